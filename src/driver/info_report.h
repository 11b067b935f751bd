// The reports made from a run's InputReports: the console table of info
// mode and the JSON document of --json.
#pragma once

#include <vector>

#include "common/level_report.h"

// Prints the levels of one input as a table, with a total line.
void print_info_table(const InputReport& report);

// Prints the JSON document for every input of the run on standard output;
// `error`, when given, says why the run read no input at all.
void print_json_report(const std::vector<InputReport>& reports, const char* error = nullptr);

// A clock as the table shows it: M:SS.ss, or H:MM:SS.ss from an hour on.
void format_clock(char* out, size_t size, double seconds);
