// The listing runs: --dump prints each input demo as a listing on standard
// output, --build writes the demo each input listing describes.
#pragma once

#include <string>
#include <vector>

// Prints the listing of each demo in `inputs` on standard output and
// writes no file; what goes wrong (an input that cannot be read, a name of
// neither format) is said on standard error. Returns the exit status.
int dump_listings(const std::vector<std::string>& inputs);

// Builds the demo of each listing in `inputs` into `output_dir` ("" for the
// current folder), named after the listing without its ".txt", never
// replacing a file. A listing with faults gets one line a fault and no
// file. Returns the exit status: 1 when any listing could not be built.
int build_listings(const std::vector<std::string>& inputs, const char* output_dir);
