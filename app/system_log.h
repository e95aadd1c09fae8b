// File side of the system log: the month's file name and the append of one line.
#pragma once
#include <string>

// <dir>korvel_YYYY_MM.log
std::string Log_File_Name_For(const std::string &settings_dir, int year, int month);

// Appends bytes to the file, creating it when missing; failures are silent.
void Append_Log_File(const std::string &path, const std::string &bytes);
