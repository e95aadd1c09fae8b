// The event that tells the Object List that the receiver stored an entry. Made by the start-up,
// freed once the threads have ended.
#pragma once
#include "platform/owned_ptr.h"
#include "platform/sync.h"

extern platform::TOwned_Ptr<platform::TEvent> Objects_Changed_Event;
