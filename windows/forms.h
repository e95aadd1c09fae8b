// The operator windows besides the main window, each in its own files; one include for all.
#pragma once

#include "automation/com_settings.h"
#include "windows/about.h"
#include "windows/event_list.h"
#include "windows/log_windows.h"
#include "windows/object_list.h"
