/*
 * Defines the shared event that tells the Object List an entry was stored.
 */
#include "app/object_table_sync.h"

platform::TOwned_Ptr<platform::TEvent> Objects_Changed_Event;
