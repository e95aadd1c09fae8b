/*
 * Defines the program's title and its version text, from KORVEL_VERSION.
 */
#include "app/version.h"

const char *const Application_Title = "Ravex Korvel";
const char *const Version_Text = KORVEL_VERSION;
