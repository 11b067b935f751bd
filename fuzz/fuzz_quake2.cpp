// Fuzzes the Quake 2 rewriter with whole .dm2 inputs. The first byte of the
// input, which is also the demo's first byte, chooses the options: bit 0 is
// -t, bits 1-2 pick -s0, -s1, -s2 or -s-1, bit 3 a span (--from the second
// byte's tenths of a second, --to three seconds later), so that each level
// is cut. Each input is written to a file in
// the sandbox and rewritten there; then everything the run left is checked:
// - the input file is the same file with the same bytes, and so are two
//   files planted as if left by an earlier run, named as levels of the seeds
//   would be: the rewriter only ever picks free names;
// - nothing was made outside the current directory, nothing but plain files
//   in it, and no file is left open;
// - every file the run wrote is a clean chain of blocks, each length field
//   equal to the message bytes that follow it, none empty, no end marker,
//   and none longer than the game's 1400 bytes unless the input already had
//   a longer block before the point where the rewriter stopped reading (a
//   cut level's first frame, written whole, may be longer);
// - no temporary file is left behind;
// - in info mode, the report's levels and figures hold (report_check.h).
#include <cstdio>
#include <cstring>

#include "common/bytes.h"

#include "dm2_block_chain.h"
#include "common/split_settings.h"
#include "quake2/block_loop.h"
#include "quake2/rewrite_state.h"
#include "report_check.h"
#include "sandbox.h"

namespace {

constexpr const char* INPUT_NAME = "input.dm2";
constexpr int32_t SLOW_MOTION_CHOICES[4] = {0, 1, 2, -1};
constexpr const char* PLANTED_NAMES[] = {"q2dm1.dm2", "base1"};
constexpr uint8_t PLANTED_BYTES[] = "left by an earlier run";

// The longest block the rewriter reads from `data`, following the chain as
// it does: lengths of 0 or less are skipped, and reading stops at a length
// beyond its largest block or at a block cut by the end of the input.
size_t longest_input_block(const uint8_t* data, size_t size) {
    size_t longest = 0;
    size_t pos = 0;
    while (size - pos >= 4) {
        int32_t length = read_le32_signed(data + pos);
        pos += 4;
        if (length <= 0) continue;
        if (length > MAX_BLOCK_LENGTH || static_cast<size_t>(length) > size - pos) break;
        if (static_cast<size_t>(length) > longest) longest = static_cast<size_t>(length);
        pos += static_cast<size_t>(length);
    }
    return longest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox_enter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SplitSettings options;
    if (size > 0) {
        options.show_timer = data[0] & 1;
        options.slow_motion = SLOW_MOTION_CHOICES[(data[0] >> 1) & 3];
        if (data[0] & 8) {
            options.has_from = options.has_to = 1;
            options.from = (size > 1 ? data[1] : 0) / 10.0;
            options.to = options.from + 3;
        }
    }
    ino_t inode = sandbox_put_file(INPUT_NAME, data, size);
    ino_t planted_inodes[2];
    for (int i = 0; i < 2; ++i) planted_inodes[i] = sandbox_put_file(PLANTED_NAMES[i], PLANTED_BYTES, sizeof PLANTED_BYTES);
    int descriptors = open_descriptor_count();
    FILE* input = std::fopen(INPUT_NAME, "rb");
    FUZZ_CHECK(input != nullptr, "cannot open the input");
    DemoStream plain = plain_demo_stream(input, INPUT_NAME);
    split_quake2_demo(plain, INPUT_NAME, options);
    std::fclose(input);
    std::string out = sandbox_take_output();
    FUZZ_CHECK(out.size() <= 64 * size + 4096, "%zu bytes of console text for %zu bytes of input", out.size(), size);
    FUZZ_CHECK(open_descriptor_count() == descriptors, "a file was left open");

    std::vector<SandboxFile> files = sandbox_files();
    check_file_unchanged(files, INPUT_NAME, inode, data, size);
    for (int i = 0; i < 2; ++i) {
        check_file_unchanged(files, PLANTED_NAMES[i], planted_inodes[i], PLANTED_BYTES, sizeof PLANTED_BYTES);
    }
    size_t allowed = longest_input_block(data, size);
    if (allowed < static_cast<size_t>(GAME_MAX_MESSAGE)) allowed = GAME_MAX_MESSAGE;
    if (has_span(options)) allowed = MAX_BLOCK_LENGTH;
    for (const SandboxFile& file : files) {
        if (file.name == INPUT_NAME || file.name == PLANTED_NAMES[0] || file.name == PLANTED_NAMES[1]) continue;
        FUZZ_CHECK(file.name.size() < 4 || file.name.compare(file.name.size() - 4, 4, ".tmp") != 0,
                   "%s was left behind", file.name.c_str());
        FUZZ_CHECK(file.name[0] != '-' && file.name[0] != '.', "level file %s is hidden or reads as an option",
                   file.name.c_str());
        Dm2ChainCheck check = check_dm2_block_chain(file.bytes.data(), file.bytes.size(), allowed);
        FUZZ_CHECK(check.clean, "%s is no clean block chain: %s", file.name.c_str(), check.problem.c_str());
        FUZZ_CHECK(check.empty_blocks == 0, "%s holds a block of length 0", file.name.c_str());
        FUZZ_CHECK(!check.end_marker, "%s ends with an end marker", file.name.c_str());
    }

    // The same input in info mode: no file, and a report that holds.
    input = std::fopen(INPUT_NAME, "rb");
    FUZZ_CHECK(input != nullptr, "cannot open the input");
    InputReport report;
    DemoStream info_input = plain_demo_stream(input, INPUT_NAME);
    split_quake2_demo(info_input, INPUT_NAME, options, &report, true);
    std::fclose(input);
    sandbox_take_output();
    check_level_figures(report, size);
    FUZZ_CHECK(sandbox_files().size() == files.size(), "info mode wrote a file");

    sandbox_clear();
    return 0;
}
