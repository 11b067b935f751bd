// Fuzzes the Quake splitter with whole .dem inputs. Each input is written to
// a file in the sandbox and split there; then everything the run left is
// checked against the input:
// - the input file is the same file with the same bytes;
// - nothing was made outside the current directory, and nothing but plain
//   files in it;
// - no file is left open, the status is 0 and no demo.tmp remains (in a fresh
//   directory every level can be named);
// - the level files are exactly the levels the run reported: each is the line
//   "-1\n" followed by the input's bytes from its level's start to the next
//   level's start or the end of the input;
// - in info mode, the report's levels and figures hold (report_check.h).
// - each level file cut to a span (--from the input's first byte in tenths
//   of a second, --to five seconds later) gives "-1\n" and a clean chain of
//   blocks, or nothing when no frame lies in the span.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "quake/quake_block_walk.h"
#include "quake/quake_cut.h"
#include "quake/quake_split.h"
#include "report_check.h"
#include "sandbox.h"

namespace {

constexpr const char* INPUT_NAME = "input.dem";
constexpr const char* FOUND_PREFIX = "Found level at offset: ";

// The level starts from the "Found level" lines, which the scan prints before
// "Writing files...". Titles come after that line, so no text from the demo
// can pose as one of these lines.
std::vector<int64_t> reported_level_starts(const std::string& out) {
    std::vector<int64_t> starts;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line == "Writing files...") break;
        if (line.compare(0, std::strlen(FOUND_PREFIX), FOUND_PREFIX) != 0) continue;
        long long decimal = -1;
        unsigned long long hex = 0;
        char tail[8] = {};
        int fields = std::sscanf(line.c_str() + std::strlen(FOUND_PREFIX), "%lld %llX %7s", &decimal, &hex, tail);
        FUZZ_CHECK(fields == 3 && std::strcmp(tail, "(hex)") == 0, "malformed line: %s", line.c_str());
        FUZZ_CHECK(decimal >= 0 && static_cast<unsigned long long>(decimal) == hex,
                   "decimal and hexadecimal offsets differ: %s", line.c_str());
        starts.push_back(decimal);
    }
    return starts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox_enter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ino_t inode = sandbox_put_file(INPUT_NAME, data, size);
    int descriptors = open_descriptor_count();
    FILE* input = std::fopen(INPUT_NAME, "rb");
    FUZZ_CHECK(input != nullptr, "cannot open the input");
    DemoStream plain = plain_demo_stream(input, INPUT_NAME);
    SplitSettings settings;
    QuakeWrittenNames written;
    int status = split_quake_demo(plain, INPUT_NAME, settings, written);
    std::fclose(input);
    std::string out = sandbox_take_output();
    // Console text stays linear in the input: no block or title is printed
    // over and over.
    FUZZ_CHECK(out.size() <= 64 * size + 4096, "%zu bytes of console text for %zu bytes of input", out.size(), size);
    FUZZ_CHECK(open_descriptor_count() == descriptors, "a file was left open");
    FUZZ_CHECK(status == 0, "status %d in a fresh directory", status);

    std::vector<int64_t> starts = reported_level_starts(out);
    for (size_t i = 0; i < starts.size(); ++i) {
        FUZZ_CHECK(starts[i] < static_cast<int64_t>(size), "level start %" PRId64 " past the input's end", starts[i]);
        FUZZ_CHECK(i == 0 || starts[i] > starts[i - 1], "level starts out of order at %" PRId64, starts[i]);
    }

    std::vector<SandboxFile> files = sandbox_files();
    check_file_unchanged(files, INPUT_NAME, inode, data, size);
    std::vector<Bytes> level_files;
    for (SandboxFile& file : files) {
        if (file.name == INPUT_NAME) continue;
        FUZZ_CHECK(file.name != "demo.tmp", "demo.tmp left although every level was named");
        FUZZ_CHECK(file.name[0] != '-' && file.name[0] != '.', "level file %s is hidden or reads as an option",
                   file.name.c_str());
        level_files.push_back(std::move(file.bytes));
    }
    std::vector<Bytes> expected;
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t begin = static_cast<size_t>(starts[i]);
        size_t end = i + 1 < starts.size() ? static_cast<size_t>(starts[i + 1]) : size;
        Bytes level = {'-', '1', '\n'};
        level.insert(level.end(), data + begin, data + end);
        expected.push_back(std::move(level));
    }
    FUZZ_CHECK(level_files.size() == expected.size(), "%zu level files for %zu levels", level_files.size(),
               expected.size());
    std::sort(level_files.begin(), level_files.end());
    std::sort(expected.begin(), expected.end());
    FUZZ_CHECK(level_files == expected, "a level file is not its level's bytes behind \"-1\\n\"");

    // The same input in info mode, whose walk reads every message.
    input = std::fopen(INPUT_NAME, "rb");
    FUZZ_CHECK(input != nullptr, "cannot open the input");
    QuakeWrittenNames info_written;
    InputReport report;
    DemoStream info_input = plain_demo_stream(input, INPUT_NAME);
    split_quake_demo(info_input, INPUT_NAME, settings, info_written, &report, true);
    std::fclose(input);
    sandbox_take_output();
    check_level_figures(report, size);
    FUZZ_CHECK(report.levels.size() == starts.size(), "%zu levels reported for %zu found", report.levels.size(),
               starts.size());

    SplitSettings span;
    span.has_from = span.has_to = 1;
    span.from = (size > 0 ? data[0] : 0) / 10.0;
    span.to = span.from + 5;
    for (const SandboxFile& file : files) {
        if (file.name == INPUT_NAME) continue;
        FILE* cut = std::fopen("cut.out", "w+b");
        FUZZ_CHECK(cut != nullptr, "cannot open the cut's file");
        QuakeCutResult result = cut_quake_level_file(file.name.c_str(), cut, span);
        FUZZ_CHECK(result != QuakeCutResult::failed, "the cut of %s failed", file.name.c_str());
        std::fflush(cut);
        std::rewind(cut);
        Bytes bytes;
        uint8_t buffer[65536];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, cut)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
        std::fclose(cut);
        std::remove("cut.out");
        if (result == QuakeCutResult::missed) continue;
        FUZZ_CHECK(bytes.size() >= 3 && bytes[0] == '-' && bytes[1] == '1' && bytes[2] == '\n', "a cut without its header line");
        for (size_t pos = 3; pos < bytes.size();) {
            FUZZ_CHECK(bytes.size() - pos >= 16, "a cut ends inside a block header at %zu", pos);
            int32_t length = read_le32_signed(bytes.data() + pos);
            FUZZ_CHECK(length >= 0 && length <= QUAKE_MAX_BLOCK_LENGTH && static_cast<size_t>(length) <= bytes.size() - pos - 16,
                       "a cut's block at %zu has length %d", pos, length);
            pos += 16 + static_cast<size_t>(length);
        }
    }

    sandbox_clear();
    return 0;
}
