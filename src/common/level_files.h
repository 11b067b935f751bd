// Naming and moving of level files, shared by both splitters.
//
// A level file is always created in the output folder (the current
// directory unless -o names another): whatever a demo's map name holds, the
// name built here has no directory part and no drive or stream designator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/file_system.h"

// Longest file name the tool builds, in bytes (the usual file-system limit).
constexpr size_t LEVEL_FILE_NAME_MAX = 255;
constexpr size_t LEVEL_FILE_NAME_SIZE = LEVEL_FILE_NAME_MAX + 1;

// The temporary output file's name when no other run holds it (see
// create_temp_file).
constexpr const char* TEMP_FILE_NAME = "demo.tmp";

// The base of a level without a usable map name.
constexpr const char* UNNAMED_BASE = "unnamed";

// Writes "<base>_<number><extension>" (or "<base><extension>" when number is
// 0) into `out`. The base's directory separators, colons and the other
// characters a Windows file name cannot hold become '_'. A name Windows would
// take for a device ("con.dem", "COM1") gets a '_' at the end of its part
// before the first '.' ("con_.dem"), and one ending in a '.' or a blank gets
// a '_' at its end, on every platform alike. An empty base, or one that
// begins with '.', is UNNAMED_BASE, and a leading '-' becomes '_', so that
// no name is hidden or read as an option. The base is cut so that the
// whole name fits in `out_size` - 1 bytes and in LEVEL_FILE_NAME_MAX.
void format_level_file_name(char* out, size_t out_size, const char* base, size_t base_length,
                            int number, const char* extension);

// Writes into `prefix` (of LEVEL_PATH_SIZE bytes) what goes before a level
// file's name so that it lands in `output_dir`: "" for the current
// directory (an empty or absent `output_dir`), otherwise the folder and a
// separator. Returns the prefix's length.
size_t format_output_prefix(char* prefix, const char* output_dir);

// Writes `prefix` (from format_output_prefix) and then the level file name
// format_level_file_name builds into `path`, of LEVEL_PATH_SIZE bytes.
void format_level_path(char* path, const char* prefix, const char* base, size_t base_length, int number,
                       const char* extension);

