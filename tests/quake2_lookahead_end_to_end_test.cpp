// The helpers that measure entity lists ahead run for a regular input file;
// a FIFO is read by the rewrite alone. Both must give the very same run:
// here on inputs of many reading batches, intact and damaged in the ways
// that end the helpers' chain of whole blocks early. The run on the file is
// made in this process, where the rewrite's count of the lists it took from
// the helpers shows that they did run; the run on the FIFO by the binary.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "driver/console_launch.h"
#include "driver/options.h"
#include "quake2/lookahead.h"
#include "quake2/rewrite_state.h"
#include "quake2_random.h"
#include "scratch.h"

namespace {

constexpr size_t LOOKAHEAD_TEST_BATCH = LOOKAHEAD_BATCH_READ;

// Lists the rewrite took from the helpers, and plain blocks it wrote in
// runs, over the splits since they were last set to 0.
int64_t lists_recalled = 0;
int64_t blocks_in_runs = 0;

void count_recalled_lists(const Lookahead& ahead) {
    lists_recalled += ahead.lists_recalled;
    blocks_in_runs += ahead.blocks_in_runs;
}

// Runs the tool's own code in this process on the regular file `name` in
// `dir`, as the binary would run it there, and counts the lists the
// rewrite took from the helpers.
RunResult run_in_process(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& options,
                         int64_t& recalled, int64_t& in_runs) {
    std::vector<std::string> args = {"dorvanel"};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& arg : {std::string("-o"), dir.path, dir.file(name)}) args.push_back(arg);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    lists_recalled = 0;
    blocks_in_runs = 0;
    lookahead_stopping_hook = count_recalled_lists;
    testing::internal::CaptureStdout();
    RunResult result;
    result.status = run_dorvanel(static_cast<int>(argv.size()), argv.data(), read_console_facts());
    std::fflush(stdout);
    result.out = testing::internal::GetCapturedStdout();
    lookahead_stopping_hook = nullptr;
    recalled = lists_recalled;
    in_runs = blocks_in_runs;
    return result;
}

// Runs the tool on `input` from a regular file, in this process, and from
// a FIFO, by the binary, and expects the same status, output and files.
// The run on the file must take lists from the helpers, and with
// `in_runs_min` write more than that many blocks in runs.
void expect_file_and_fifo_runs_alike(const Bytes& input, const std::vector<std::string>& options, int64_t in_runs_min) {
    ScratchDir by_file;
    write_file(by_file.file("demo.dm2"), input);
    int64_t recalled = 0;
    int64_t in_runs = 0;
    RunResult file_run = run_in_process(by_file, "demo.dm2", options, recalled, in_runs);
    if (in_runs_min > 0) {
        EXPECT_GT(in_runs, in_runs_min) << "the run on the file wrote few plain blocks in runs";
    }
    EXPECT_GT(recalled, 0) << "the run on the file took no list from the helpers";

    ScratchDir by_fifo;
    RunResult fifo_run = run_dorvanel_on_fifo(by_fifo, "demo.dm2", input, options);
    EXPECT_EQ(file_run.status, fifo_run.status);
    // The run in process writes into its folder by name, and says so.
    std::string file_out = file_run.out;
    const std::string folder = by_file.path + "/";
    for (size_t at = file_out.find(folder); at != std::string::npos; at = file_out.find(folder, at)) {
        file_out.erase(at, folder.size());
    }
    EXPECT_EQ(file_out, fifo_run.out);
    std::map<std::string, Bytes> from_file = files_in(by_file.path);
    from_file.erase("demo.dm2");
    std::map<std::string, Bytes> from_fifo = files_in(by_fifo.path);
    EXPECT_GT(from_file.size(), 1u);
    ASSERT_EQ(from_file.size(), from_fifo.size());
    for (const auto& [name, bytes] : from_file) {
        EXPECT_EQ(first_difference(from_fifo[name], bytes), "") << name;
    }
}

TEST(LookaheadEndToEnd, RegularFileAndFifoGiveTheSameRun) {
    if (testing_windows_build()) GTEST_SKIP() << "FIFOs are a POSIX matter";
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) < 2) {
        GTEST_SKIP() << "on one core no helpers run, so both runs would read alone";
    }
    Bytes intact = q2::RandomDemoMaker(11).make(60).file;
    ASSERT_GT(intact.size(), 6 * LOOKAHEAD_TEST_BATCH);

    struct Case {
        const char* label;
        Bytes input;
        bool mostly_plain = false;  // nearly every block can go out in a run
    };
    std::vector<Case> cases;
    cases.push_back({"intact", intact});
    cases.push_back({"cut inside a block", Bytes(intact.begin(), intact.begin() + 3 * LOOKAHEAD_TEST_BATCH + 777)});
    // A length beyond any block part way: the helpers' chain ends there, and
    // the rewrite reads on by itself up to it.
    Bytes bad_length = intact;
    size_t at = 0;
    for (q2::BlockChain chain = q2::split_blocks(intact); const Bytes& block : chain.blocks) {
        if (at > 2 * LOOKAHEAD_TEST_BATCH + 5000) break;
        at += 4 + block.size();
    }
    bad_length.insert(bad_length.begin() + static_cast<long>(at), {0x00, 0x00, 0x02, 0x00});
    cases.push_back({"length beyond any block", bad_length});
    // Lengths of 0 and -1 are blocks with no bytes: the chain goes on.
    Bytes empty_blocks = intact;
    empty_blocks.insert(empty_blocks.begin() + static_cast<long>(at), {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    cases.push_back({"blocks of no bytes", empty_blocks});
    // Shaped as recorded: nearly every block plain, with stalls, pauses and
    // blocks of no bytes among them, so that runs of plain blocks are cut
    // by every rule, across many batches.
    constexpr int recorded_frames = 6000;  // a level
    Bytes recorded = q2::RandomDemoMaker(12).make_recording(3, recorded_frames).file;
    ASSERT_GT(recorded.size(), 6 * LOOKAHEAD_TEST_BATCH);
    cases.push_back({"shaped as recorded", recorded, true});
    {
        // Among the recorded blocks: runs of one length that a block of no
        // bytes cuts in two (no stall, as the general loop counts them),
        // and frames in blocks beyond 32767 bytes that no server data
        // opens (never plain: slow motion repeats their frames), longer
        // than a batch reads at first.
        ByteBuilder edges;
        Bytes big_text(60000, 'b');
        size_t pos = 0;
        for (size_t i = 0; recorded.size() - pos >= 4; ++i) {
            size_t length = recorded[pos] | (recorded[pos + 1] << 8) | (recorded[pos + 2] << 16);
            Bytes messages(recorded.begin() + static_cast<long>(pos + 4),
                           recorded.begin() + static_cast<long>(pos + 4 + length));
            pos += 4 + length;
            if (messages.empty()) {
                edges.le32(0);
                continue;
            }
            q2::block(edges, messages);
            if (i % 200 == 100) {
                for (int j = 0; j < 6; ++j) q2::block(edges, messages);
                edges.le32(0);
                for (int j = 0; j < 8; ++j) q2::block(edges, messages);
            }
            if (i % 500 == 250 && messages.size() > 0 && messages[0] == 20) {
                q2::block(edges, q2::concat({messages, q2::config_string(40, std::string(big_text.begin(), big_text.end()))}));
            }
        }
        cases.push_back({"stalls cut by blocks of no bytes, and blocks beyond 32767 bytes", edges.bytes, true});
    }

    for (const Case& c : cases) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, std::vector<std::string>{"-t"}, std::vector<std::string>{"-t", "-s2"}}) {
            SCOPED_TRACE(testing::Message() << c.label << " with " << options.size() << " options");
            // Without slow motion, plain blocks go out in runs; the other
            // blocks take their lists from the helpers. The helpers may read
            // batches ahead with the protocol of the level before, whose
            // frames differ only for the oldest: at most the last of the
            // three levels is walked.
            expect_file_and_fifo_runs_alike(c.input, options, c.mostly_plain && options.size() < 2 ? recorded_frames : 0);
        }
    }
}

// The real demos one after another, levels of every protocol the rewrite
// takes, read from a file by the helpers and the rewrite and written
// through the output ring, against the same read from a FIFO.
TEST(LookaheadEndToEnd, RealDemosGiveTheSameRunFromAFileAndAFifo) {
    if (testing_windows_build()) GTEST_SKIP() << "FIFOs are a POSIX matter";
    REQUIRE_REAL_DEMOS();
    Bytes input;
    for (const char* name : {"q2-libq2-testduel.dm2", "q2-q2demo-myr.dm2", "q2-libq2-test.dm2", "q2-libq2-testduel.dm2"}) {
        Bytes demo = read_file(real_demos_dir() + "/" + name);
        ASSERT_FALSE(demo.empty()) << name;
        input.insert(input.end(), demo.begin(), demo.end());
    }
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-t"}, std::vector<std::string>{"-s2"}}) {
        SCOPED_TRACE(testing::Message() << options.size() << " options");
        expect_file_and_fifo_runs_alike(input, options, options.empty() ? 1000 : 0);
    }
}

// The report's figures do not depend on how the input is read: the last
// level runs to the input's end, whether the rewrite reads that far or
// stops before it.
TEST(LookaheadEndToEnd, ReportedSizesAreTheSameFromAFileAndAFifo) {
    if (testing_windows_build()) GTEST_SKIP() << "FIFOs are a POSIX matter";
    Bytes level = q2::RandomDemoMaker(21).make_recording(1, 3000).file;
    struct Case {
        const char* label;
        Bytes tail;  // after the level
    } cases[] = {
        {"a refused protocol, then more", q2::concat({q2::block_bytes(q2::concat({q2::server_data("Old", 25, 0),
                                                                                  q2::map_config("old.bsp")})),
                                                      Bytes(100000, 7)})},
        {"bytes that are no whole block", {0x10, 0x00}},
        {"a block cut short", {0x20, 0x00, 0x00, 0x00, 20, 1, 2}},
        {"a length beyond any block, then more", q2::concat({{0x00, 0x00, 0x02, 0x00}, Bytes(70000, 9)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes input = q2::concat({level, c.tail});
        ScratchDir by_file;
        write_file(by_file.file("demo.dm2"), input);
        RunResult file_run = run_dorvanel_in(by_file.path, {"-i", "--json", "demo.dm2"});
        ScratchDir by_fifo;
        RunResult fifo_run = run_dorvanel_on_fifo(by_fifo, "demo.dm2", input, {"-i", "--json"});
        nlohmann::json from_file = nlohmann::json::parse(file_run.out, nullptr, false);
        nlohmann::json from_fifo = nlohmann::json::parse(fifo_run.out, nullptr, false);
        ASSERT_FALSE(from_file.is_discarded()) << file_run.out;
        ASSERT_FALSE(from_fifo.is_discarded()) << fifo_run.out;
        EXPECT_EQ(file_run.status, fifo_run.status);
        const nlohmann::json& levels = from_file["inputs"][0]["levels"];
        EXPECT_EQ(levels, from_fifo["inputs"][0]["levels"]);
        ASSERT_FALSE(levels.empty());
        const nlohmann::json& last = levels.back();
        EXPECT_EQ(last["offset"].get<int64_t>() + last["size"].get<int64_t>(), static_cast<int64_t>(input.size()));
        EXPECT_EQ(from_file["inputs"][0]["notes"], from_fifo["inputs"][0]["notes"]);
    }
}

}  // namespace
