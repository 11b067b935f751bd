// The progress line: drawn on standard error when it is a terminal and the
// run lasts, updated in place, erased at the end and at a stop; never on a
// pipe, with --no-progress, with TERM=dumb or when standard output is the
// terminal too; standard output the same as without it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/progress.h"
#include "quake2_builder.h"
#include "scratch.h"
#include "terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(ProgressText, SaysInputsBytesRateAndTimeLeft) {
    constexpr int64_t MIB = 1024 * 1024;
    struct Case {
        int64_t done, inputs, read, total;
        double seconds;
        const char* expected;
    } cases[] = {
        {3, 12, 412 * MIB, 980 * MIB + MIB / 2, 4.0, "3 of 12 inputs, 412.0 of 980.5 MiB read, 103.0 MiB/s, 0:06 left"},
        // One input; from a pipe there is no total, so no time left.
        {0, 1, 3 * MIB / 2, 0, 2.0, "0 of 1 input, 1.5 MiB read, 0.8 MiB/s"},
        // Too soon for a rate.
        {0, 2, 0, 10 * MIB, 0.05, "0 of 2 inputs, 0.0 of 10.0 MiB read"},
        // All read (a report reads a Quake demo twice): no time left.
        {1, 2, 20 * MIB, 10 * MIB, 10.0, "1 of 2 inputs, 20.0 of 10.0 MiB read, 2.0 MiB/s"},
        // Hours.
        {0, 1, 1 * MIB, 7201 * MIB, 1.0, "0 of 1 input, 1.0 of 7201.0 MiB read, 1.0 MiB/s, 2:00:00 left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_text(c.done, c.inputs, c.read, c.total, c.seconds), c.expected);
    }
}

// What a terminal shows at the end for what it was sent: each '\r' takes
// the cursor back to the line's start, and what follows overwrites it.
std::vector<std::string> screen_lines(const std::string& raw) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char c : raw) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
    }
    return lines;
}

bool screen_is_blank(const std::string& raw) {
    for (const std::string& line : screen_lines(raw)) {
        if (line.find_first_not_of(' ') != std::string::npos) return false;
    }
    return true;
}

// A Quake 2 demo of a few levels, large enough to come in many pieces.
Bytes demo_of_levels() {
    ByteBuilder demo;
    for (int level = 0; level < 3; ++level) {
        std::string map = "base" + std::to_string(level + 1);
        q2::block(demo, q2::concat({q2::server_data("Level " + map), q2::map_config(map + ".bsp")}));
        for (int frame = 1; frame <= 3000; ++frame) q2::block(demo, q2::game_frame(frame));
    }
    return demo.bytes;
}

// Writes `bytes` into the FIFO `path` in `pieces` over about `seconds`, so
// that the run reading it lasts that long; gives up when no reader comes
// or the reader has gone.
void feed_slowly(const std::string& path, const Bytes& bytes, int pieces, double seconds) {
    // A reader gone makes the write fail instead of ending the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = -1;
    for (auto deadline = Clock::now() + std::chrono::seconds(60); fd < 0 && Clock::now() < deadline;) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size_t piece = bytes.size() / static_cast<size_t>(pieces) + 1;
    auto pause = std::chrono::duration<double>(seconds / pieces);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t size = std::min(piece, bytes.size() - at);
        if (write(fd, bytes.data() + at, size) != static_cast<ssize_t>(size)) break;
        std::this_thread::sleep_for(pause);
    }
    close(fd);
}

struct TerminalCase {
    const char* label;
    std::vector<std::string> options;
    std::vector<std::string> environment;
    enum { output_to_file, output_on_terminal, errors_to_pipe } streams;
    bool shows;
};

TEST(ProgressLine, ShownOnATerminalForALongRunAndErasedAtItsEnd) {
    if (testing_windows_build()) GTEST_SKIP() << "FIFOs are a POSIX matter";
    REQUIRE_TERMINALS();
    Bytes demo = demo_of_levels();
    // What a run prints and leaves without any terminal.
    ScratchDir plain;
    write_file(plain.file("in.dm2"), demo);
    RunResult expected = run_dorvanel_in(plain.path, {"in.dm2"});
    ASSERT_EQ(expected.status, 0);
    std::map<std::string, Bytes> expected_files = files_in(plain.path);
    expected_files.erase("in.dm2");
    ASSERT_EQ(expected_files.size(), 3u);

    const TerminalCase cases[] = {
        {"standard output to a file", {}, {"TERM=xterm"}, TerminalCase::output_to_file, true},
        {"no TERM at all", {}, {"TERM"}, TerminalCase::output_to_file, true},
        {"--no-progress", {"--no-progress"}, {"TERM=xterm"}, TerminalCase::output_to_file, false},
        {"TERM=dumb", {}, {"TERM=dumb"}, TerminalCase::output_to_file, false},
        {"standard output on the terminal too", {}, {"TERM=xterm"}, TerminalCase::output_on_terminal, false},
        {"standard error a pipe", {}, {"TERM=xterm"}, TerminalCase::errors_to_pipe, false},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        ASSERT_EQ(mkfifo(dir.file("in.dm2").c_str(), 0600), 0);
        std::vector<std::string> args = c.options;
        args.push_back("in.dm2");
        std::vector<std::string> argv = dorvanel_command(args);
        std::string output_file;
        if (c.streams == TerminalCase::errors_to_pipe) {
            argv.insert(argv.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 >out.txt | cat >err.txt"});
        } else if (c.streams == TerminalCase::output_to_file) {
            output_file = dir.file("out.txt");
        }
        TerminalRun run;
        ASSERT_TRUE(start_in_terminal(run, dir.path, argv, output_file, c.environment));
        std::thread feeder(feed_slowly, dir.file("in.dm2"), demo, 25, 2.0);
        bool ended = wait_for_end(run, 60);
        feeder.join();
        ASSERT_TRUE(ended) << run.raw;
        EXPECT_EQ(run.status, 0);

        bool drawn = run.raw.find(" MiB read") != std::string::npos;
        EXPECT_EQ(drawn, c.shows) << run.raw;
        if (c.shows) {
            // Updated in place, several times, never on a new line.
            EXPECT_GE(std::count(run.raw.begin(), run.raw.end(), '\r'), 4) << run.raw;
            EXPECT_EQ(run.raw.find('\n'), std::string::npos) << run.raw;
            EXPECT_NE(run.raw.find("0 of 1 input, "), std::string::npos) << run.raw;
            EXPECT_TRUE(screen_is_blank(run.raw)) << "left on the terminal: " << run.raw;
        }
        std::map<std::string, Bytes> files = files_in(dir.path);
        files.erase("in.dm2");
        std::string out;
        if (c.streams == TerminalCase::output_on_terminal) {
            std::string folded;
            for (char ch : run.raw) {
                if (ch != '\r') folded += ch;
            }
            out = folded;
        } else {
            out = as_text(files["out.txt"]);
            files.erase("out.txt");
        }
        if (c.streams == TerminalCase::errors_to_pipe) {
            EXPECT_EQ(as_text(files["err.txt"]), "");
            files.erase("err.txt");
        }
        EXPECT_EQ(out, expected.out);
        EXPECT_EQ(files, expected_files);
    }
}

TEST(ProgressLine, AStopErasesIt) {
    if (testing_windows_build()) GTEST_SKIP() << "FIFOs are a POSIX matter";
    REQUIRE_TERMINALS();
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("in.dm2").c_str(), 0600), 0);
    TerminalRun run;
    ASSERT_TRUE(start_in_terminal(run, dir.path, dorvanel_command({"in.dm2"}), dir.file("out.txt"), {"TERM=xterm"}));
    Bytes demo = demo_of_levels();
    std::thread feeder(feed_slowly, dir.file("in.dm2"), demo, 60, 6.0);
    bool shown = wait_for_text(run, " MiB read", 30);
    if (shown) kill(run.pid, SIGINT);
    bool ended = wait_for_end(run, 60);
    feeder.join();
    ASSERT_TRUE(shown) << run.raw;
    ASSERT_TRUE(ended) << run.raw;
    EXPECT_EQ(run.status, 130);
    EXPECT_TRUE(screen_is_blank(run.raw)) << "left on the terminal: " << run.raw;
    std::string out = as_text(read_file(dir.file("out.txt")));
    const std::string last_line = "Interrupted; the levels completed before it are kept.\n";
    ASSERT_GE(out.size(), last_line.size());
    EXPECT_EQ(out.substr(out.size() - last_line.size()), last_line);
}

}  // namespace
