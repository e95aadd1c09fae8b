// The program's names: its title (the main window's caption) and its version (the About window).
#pragma once

extern const char *const Application_Title;
// The project's version in CMakeLists.txt: major and a two-digit minor.
extern const char *const Version_Text;
