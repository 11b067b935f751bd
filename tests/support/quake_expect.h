// What the Quake splitter is expected to print and leave for a demo, given
// where its levels start and what each is called; shared by the end-to-end
// and the property tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "scratch.h"

struct Level {
    int64_t start;
    std::string title;
    std::string file;
};

// Where each block of an intact demo begins, after its "-1" line, and its
// end after the last: the chain its length fields make.
inline std::vector<int64_t> block_offsets(const Bytes& demo) {
    std::vector<int64_t> offsets;
    size_t pos = as_text(demo).find('\n') + 1;
    while (pos + 4 <= demo.size()) {
        offsets.push_back(static_cast<int64_t>(pos));
        uint32_t length = static_cast<uint32_t>(demo[pos] | demo[pos + 1] << 8 | demo[pos + 2] << 16 | demo[pos + 3] << 24);
        pos += 16 + length;
    }
    offsets.push_back(static_cast<int64_t>(pos));
    return offsets;
}

// Starts of the levels in a demo built with quake_fixture::level: every
// level's first block begins with the version print.
inline std::vector<int64_t> level_starts(const Bytes& demo) {
    std::vector<int64_t> starts;
    const std::string sig = "\x08\x02\nVERSION";
    std::string text = as_text(demo);
    for (size_t at = text.find(sig); at != std::string::npos; at = text.find(sig, at + sig.size())) {
        starts.push_back(static_cast<int64_t>(at) - 16);
    }
    return starts;
}

// The line the splitter prints for each level start it finds.
inline std::string hex_line(int64_t start) {
    char line[96];
    std::snprintf(line, sizeof line, "Found level at offset: %lld %llX (hex)\n",
                  static_cast<long long>(start), static_cast<unsigned long long>(start));
    return line;
}

// What the tool prints and leaves for `demo`, given each level's title and
// file name; the level bytes run to the next level or the end of `demo`.
struct Expected {
    std::string out;
    std::map<std::string, Bytes> files;
};

// A title as the console shows it: control bytes but tab and newline, and
// DEL, in caret notation, as `cat -v` does.
inline std::string shown_on_console(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        if (c == 0x7F) {
            shown += "^?";
        } else if (c < 0x20 && c != '\t' && c != '\n') {
            shown += '^';
            shown += static_cast<char>('@' + c);
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// The lines a split says after its levels about a demo whose block chain
// is cut: "No level found." when it has none; when its last block lacks
// bytes, where (the level it lies in, the offset of its length field) and
// whether its whole header is there. `last_block` is where the last block
// begins that the chain reaches, `end` the end of its level; a block of a
// length no engine writes is damaged wherever it lies.
inline std::string said_of_cut_chain(const std::vector<Level>& levels, int64_t last_block, int64_t end,
                                     bool bad_length = false) {
    if (levels.empty()) return "No level found.\n";
    if (last_block >= end && !bad_length) return "";
    char line[160];
    if (!bad_length && end - last_block < 16) {
        std::snprintf(line, sizeof line, "Level %zu: its last block at offset %lld is cut short; its clock ends before it.\n",
                      levels.size(), static_cast<long long>(last_block));
    } else {
        std::snprintf(line, sizeof line, "Level %zu: the block at offset %lld is damaged; its clock ends before it.\n",
                      levels.size(), static_cast<long long>(last_block));
    }
    return line;
}

// What a split says after the levels of `demo`, read as a model of its
// block chain: from the first newline on, block after block, up to a
// length below 0 or above 65536 or a block the demo does not hold whole.
inline std::string said_of_chain(const Bytes& demo, const std::vector<Level>& levels) {
    size_t newline = as_text(demo).find('\n');
    if (newline == std::string::npos) return levels.empty() ? "No level found.\n" : "";
    size_t pos = newline + 1;
    bool whole = true;
    bool bad_length = false;
    while (pos < demo.size()) {
        if (demo.size() - pos < 4) {
            whole = false;
            break;
        }
        int32_t length = static_cast<int32_t>(static_cast<uint32_t>(demo[pos]) | static_cast<uint32_t>(demo[pos + 1]) << 8 |
                                              static_cast<uint32_t>(demo[pos + 2]) << 16 |
                                              static_cast<uint32_t>(demo[pos + 3]) << 24);
        bad_length = length < 0 || length > 65536;
        if (bad_length || demo.size() - pos < 16 + static_cast<size_t>(length)) {
            whole = false;
            break;
        }
        pos += 16 + static_cast<size_t>(length);
    }
    if (levels.empty()) return "No level found.\n";
    if (whole) return "";
    // The level the chain broke in, and where that level ends.
    std::vector<Level> before;
    int64_t level_end = static_cast<int64_t>(demo.size());
    for (const Level& level : levels) {
        if (level.start <= static_cast<int64_t>(pos)) {
            before.push_back(level);
        } else if (level_end == static_cast<int64_t>(demo.size())) {
            level_end = level.start;
        }
    }
    if (before.empty()) return "";
    return said_of_cut_chain(before, static_cast<int64_t>(pos), level_end, bad_length);
}

// `said`: the lines said after the levels (damage, no level).
inline Expected expect_split(const Bytes& demo, const std::vector<Level>& levels, const std::string& said) {
    Expected e;
    e.out = BANNER + "Locating levels...\n";
    for (const Level& level : levels) e.out += hex_line(level.start);
    if (!levels.empty()) e.out += "Writing files...\n";
    for (size_t i = 0; i < levels.size(); ++i) {
        int64_t end = i + 1 < levels.size() ? levels[i + 1].start : static_cast<int64_t>(demo.size());
        Bytes file = as_bytes("-1\n");
        file.insert(file.end(), demo.begin() + levels[i].start, demo.begin() + end);
        e.out += "level demo size = " + std::to_string(file.size()) + "\n";
        e.out += shown_on_console(levels[i].title) + "\n";
        e.out += "Writing demo to: " + levels[i].file + "\n";
        e.files[levels[i].file] = file;
    }
    e.out += said;
    return e;
}

// What a split says of a demo whose chain the model above reads.
inline Expected expect_split(const Bytes& demo, const std::vector<Level>& levels) {
    return expect_split(demo, levels, said_of_chain(demo, levels));
}

inline void expect_files(const ScratchDir& dir, const std::map<std::string, Bytes>& expected) {
    std::map<std::string, Bytes> actual = files_in(dir.path);
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        ASSERT_TRUE(actual.count(name)) << name;
        EXPECT_TRUE(actual[name] == bytes) << name << " differs";
    }
}

// Runs the tool in `dir` with `args` and checks that it ends with status 0,
// prints `e.out` and leaves exactly `e.files` (the input among them).
inline void expect_run_matches(const ScratchDir& dir, const std::vector<std::string>& args, const Expected& e) {
    RunResult r = run_dorvanel_in(dir.path, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, e.out);
    expect_files(dir, e.files);
}

// Saves `demo` as `input_name` in a fresh scratch directory, runs the tool
// on it and checks the run against what expect_split gives for `levels`:
// the input stays beside the level files, unchanged.
inline void expect_quake_split_run(const Bytes& demo, const std::vector<Level>& levels,
                                   const std::string& input_name, const std::string& said) {
    ScratchDir dir;
    write_file(dir.file(input_name), demo);
    Expected e = expect_split(demo, levels, said);
    e.files[input_name] = demo;
    expect_run_matches(dir, {input_name}, e);
}

inline void expect_quake_split_run(const Bytes& demo, const std::vector<Level>& levels,
                                   const std::string& input_name = "in.dem") {
    expect_quake_split_run(demo, levels, input_name, said_of_chain(demo, levels));
}

// The names the splitter gives to levels on `maps`, in order, run on the
// input file `input_name` in a directory of its own: "<map>.dem", or the first
// "<map>_<n>.dem" not yet given and not the input. Map names here are short
// enough never to be cut.
inline std::vector<std::string> numbered_level_names(const std::vector<std::string>& maps,
                                                     const std::string& input_name) {
    std::map<std::string, bool> taken{{input_name, true}};
    std::vector<std::string> names;
    for (const std::string& map : maps) {
        std::string name = map + ".dem";
        for (int n = 1; taken[name]; ++n) name = map + "_" + std::to_string(n) + ".dem";
        taken[name] = true;
        names.push_back(name);
    }
    return names;
}
