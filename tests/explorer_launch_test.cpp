// dorvanel.exe started the way Explorer starts it when demos are dropped on
// it: in a console of its own, which closes when the program ends. Under
// Wine a console program started from a terminal gets just that, a console
// bound to the terminal with the program alone in it; these tests play the
// terminal through a pseudo-terminal, read what it shows and press Enter.
// Started through "cmd /c" the program shares cmd's console, as it does when
// typed in a console window. Built into the Windows tests alone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "quake2_builder.h"
#include "quake_expect.h"
#include "sample_demo.h"
#include "scratch.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How Windows under Wine names a path of this machine: drive Z: is the root.
std::string windows_path(const std::string& path) {
    std::string windows = "Z:" + path;
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    return windows;
}

Bytes quake2_demo(const std::string& map) {
    ByteBuilder demo;
    q2::block(demo, q2::concat({q2::server_data("Level " + map), q2::map_config(map + ".bsp")}));
    for (int frame = 1; frame <= 5; ++frame) q2::block(demo, q2::game_frame(frame));
    return demo.bytes;
}

std::string after_banner(const std::string& out) {
    return out.compare(0, BANNER.size(), BANNER) == 0 ? out.substr(BANNER.size()) : out;
}

// The files in `dir` other than `input`, removed after they are read.
std::map<std::string, Bytes> take_level_files(const std::string& dir, const std::string& input) {
    std::map<std::string, Bytes> files = files_in(dir);
    files.erase(input);
    for (const auto& entry : files) fs::remove(dir + "/" + entry.first);
    return files;
}

TEST(ExplorerLaunch, DroppedDemosGoBesideThemAndTheWindowWaitsForEnter) {
    REQUIRE_TERMINALS();
    ScratchDir dir;
    // Explorer's current folder is its own choice, never the demos' folder.
    fs::create_directory(dir.file("Explorer's folder"));
    fs::create_directory(dir.file("My Demos"));
    fs::create_directory(dir.file("q2"));
    write_file(dir.file("My Demos/run.dem"), two_level_sample_demo());
    write_file(dir.file("q2/base.dm2"), quake2_demo("base1"));
    const std::string quake_input = windows_path(dir.file("My Demos/run.dem"));
    const std::string quake2_input = windows_path(dir.file("q2/base.dm2"));
    const std::string quake_folder = windows_path(dir.file("My Demos")) + "\\";
    const std::string quake2_folder = windows_path(dir.file("q2")) + "\\";

    // What each demo gives when it is split from a console into its folder.
    RunResult quake_alone = run_dorvanel_in(dir.file("Explorer's folder"), {"-o", quake_folder, quake_input});
    std::map<std::string, Bytes> quake_levels = take_level_files(dir.file("My Demos"), "run.dem");
    RunResult quake2_alone = run_dorvanel_in(dir.file("Explorer's folder"), {"-o", quake2_folder, quake2_input});
    std::map<std::string, Bytes> quake2_levels = take_level_files(dir.file("q2"), "base.dm2");
    ASSERT_EQ(quake_alone.status, 0) << quake_alone.out;
    ASSERT_EQ(quake2_alone.status, 0) << quake2_alone.out;
    ASSERT_EQ(quake_levels.size(), 2u);
    ASSERT_EQ(quake2_levels.size(), 1u);

    // Two demos dropped at once are two inputs.
    TerminalRun run;
    ASSERT_TRUE(start_in_terminal(run, dir.file("Explorer's folder"),
                                  {DORVANEL_RUNNER, DORVANEL_BINARY, quake_input, quake2_input}));
    const std::string prompt = "Press Enter to close this window.\n";
    ASSERT_TRUE(wait_for_text(run, prompt, 120)) << rendered(run.raw);
    // It waits for the key, not for a while.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    read_terminal(run, 0);
    ASSERT_FALSE(has_ended(run)) << "ended before Enter was pressed: " << rendered(run.raw);
    ASSERT_EQ(write(run.master, "\r", 1), 1);
    ASSERT_TRUE(wait_for_end(run, 60)) << "still running after Enter: " << rendered(run.raw);

    EXPECT_EQ(run.status, 0);
    const std::string expected = BANNER + "Input 1 of 2: " + quake_input + "\n" + after_banner(quake_alone.out) +
                                 "Input 2 of 2: " + quake2_input + "\n" + after_banner(quake2_alone.out) +
                                 "Summary: 2 inputs, 3 level files written.\n\n" +
                                 "Level files are written to " + quake_folder + "\n" +
                                 "Level files are written to " + quake2_folder + "\n" + prompt;
    std::string screen = rendered(run.raw);
    EXPECT_EQ(screen.substr(0, expected.size()), expected);
    // After the prompt only the Enter the console echoes.
    EXPECT_EQ(screen.find_first_not_of('\n', expected.size()), std::string::npos) << screen;

    std::map<std::string, Bytes> quake_expected = quake_levels;
    quake_expected["run.dem"] = two_level_sample_demo();
    std::map<std::string, Bytes> quake2_expected = quake2_levels;
    quake2_expected["base.dm2"] = quake2_demo("base1");
    EXPECT_EQ(files_in(dir.file("My Demos")), quake_expected);
    EXPECT_EQ(files_in(dir.file("q2")), quake2_expected);
    EXPECT_TRUE(files_in(dir.file("Explorer's folder")).empty());
}

TEST(ExplorerLaunch, StartedFromAConsoleOrRedirectedNothingChanges) {
    REQUIRE_TERMINALS();
    // What a plain run prints and leaves.
    ScratchDir plain;
    write_file(plain.file("run.dem"), two_level_sample_demo());
    RunResult expected = run_dorvanel_in(plain.path, {"run.dem"});
    ASSERT_EQ(expected.status, 0);
    std::map<std::string, Bytes> expected_files = files_in(plain.path);

    struct Case {
        const char* label;
        bool through_cmd;     // typed in a console: cmd shares its console with the program
        bool output_to_file;  // a console of its own, the output redirected
    };
    for (const Case& c : {Case{"from a console", true, false}, Case{"output redirected", false, true}}) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir.file("run.dem"), two_level_sample_demo());
        std::vector<std::string> argv = {DORVANEL_RUNNER};
        if (c.through_cmd) {
            argv.insert(argv.end(), {"cmd", "/c", windows_path(DORVANEL_BINARY)});
        } else {
            argv.push_back(DORVANEL_BINARY);
        }
        argv.push_back("run.dem");
        ScratchDir output;
        std::string output_file = c.output_to_file ? output.file("out.txt") : "";
        TerminalRun run;
        ASSERT_TRUE(start_in_terminal(run, dir.path, argv, output_file));
        // It ends by itself: nobody presses Enter.
        ASSERT_TRUE(wait_for_end(run, 120)) << "still running: " << rendered(run.raw);
        EXPECT_EQ(run.status, 0);
        std::string out = c.output_to_file ? as_text(read_file(output_file)) : rendered(run.raw);
        std::string folded;
        for (char ch : out) {
            if (ch != '\r') folded += ch;
        }
        EXPECT_EQ(folded, expected.out);
        EXPECT_EQ(files_in(dir.path), expected_files);
    }
}

}  // namespace
