// A Quake 2 split run through the real binary in a scratch directory of its
// own, and the files it left there; shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "scratch.h"

struct Quake2Run {
    RunResult result;
    std::map<std::string, Bytes> files;  // every file left but the input
};

// Runs the tool with `options` on `input`, saved as `input_name` in a fresh
// scratch directory beside the files `present` (as an earlier run may have
// left them), and checks that the input is left as it was.
inline Quake2Run run_quake2_split(const Bytes& input, const std::vector<std::string>& options = {},
                                  const std::map<std::string, Bytes>& present = {},
                                  const std::string& input_name = "in.dm2") {
    ScratchDir dir;
    write_file(dir.file(input_name), input);
    for (const auto& [name, bytes] : present) write_file(dir.file(name), bytes);
    std::vector<std::string> args = options;
    args.push_back(input_name);
    Quake2Run run;
    run.result = run_dorvanel_in(dir.path, args);
    run.files = files_in(dir.path);
    EXPECT_TRUE(run.files[input_name] == input) << "the input must never change";
    run.files.erase(input_name);
    return run;
}

// The run left exactly the files `expected`, byte for byte.
inline void expect_files(const Quake2Run& run, const std::map<std::string, Bytes>& expected) {
    ASSERT_EQ(run.files.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        auto found = run.files.find(name);
        ASSERT_NE(found, run.files.end()) << name;
        EXPECT_EQ(first_difference(found->second, bytes), "") << name;
    }
}
