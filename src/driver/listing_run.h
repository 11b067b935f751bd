// The listing runs: --dump prints each input demo as a listing on standard
// output, --build writes the demo each input listing describes.
#pragma once

#include <string>
#include <vector>

#include "common/demo_stream.h"

// Prints the listing of one demo on standard output and writes no file:
// `file_path` read as `container` says (a zip member's `member`, a dz
// archive's `entry`), shown as
// `shown`, of `format` ("dem", "dm2", nullptr for neither). What goes wrong
// (an input that cannot be read, a name of neither format, damage) is said
// on standard error. Returns the exit status.
int dump_demo(const char* shown, const char* file_path, InputContainer container, const ZipMember* member,
              const DzEntry* entry, const char* format);

// Builds the demo of each listing in `inputs` into `output_dir` ("" for the
// current folder), named after the listing without its ".txt", never
// replacing a file. A listing with faults gets one line a fault and no
// file. Returns the exit status: 1 when any listing could not be built.
int build_listings(const std::vector<std::string>& inputs, const char* output_dir);
