// The decision a run started from Explorer takes, from what Windows reports
// about its console, and the folders its level files go to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_system.h"
#include "driver/console_launch.h"

namespace {

struct LaunchCase {
    const char* label;
    uint32_t console_processes;
    int32_t output_is_console;
    int32_t output_dir_given;
    int32_t levels_beside_inputs;
    int32_t wait_for_enter;
};

TEST(ConsoleLaunch, DecisionTable) {
    const std::vector<LaunchCase> cases = {
        {"dropped on the program in Explorer", 1, 1, 0, 1, 1},
        {"Explorer, -o given in a shortcut: the folder is kept, the window still waits", 1, 1, 1, 0, 1},
        {"typed in a console: the shell shares the console", 2, 1, 0, 0, 0},
        {"run by a batch file in a console", 3, 1, 0, 0, 0},
        {"a console of its own, output redirected to a file", 1, 0, 0, 0, 0},
        {"piped from a console", 2, 0, 0, 0, 0},
        {"no console at all (detached, or a service)", 0, 0, 0, 0, 0},
        {"no console, yet an output handle that answers as one", 0, 1, 0, 0, 0},
    };
    for (const LaunchCase& c : cases) {
        SCOPED_TRACE(c.label);
        ConsoleFacts facts;
        facts.console_processes = c.console_processes;
        facts.output_is_console = c.output_is_console;
        ConsoleLaunch launch = plan_console_launch(facts, c.output_dir_given);
        EXPECT_EQ(launch.levels_beside_inputs, c.levels_beside_inputs);
        EXPECT_EQ(launch.wait_for_enter, c.wait_for_enter);
    }
}

TEST(ConsoleLaunch, FolderOfAnInput) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Users\\me\\Demos\\run.dm2", "C:\\Users\\me\\Demos\\"},
        {"C:\\run.dem", "C:\\"},
        {"C:run.dem", "C:"},
        {"\\\\server\\share\\demos\\x.dm2", "\\\\server\\share\\demos\\"},
        {"Z:/tmp/demos/x.dem", "Z:/tmp/demos/"},
        {"demos/sub\\x.dem", "demos/sub\\"},
        {"run.dem", ""},
        {"", ""},
    };
    for (const auto& [path, folder] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(folder_of_input(path.c_str()), folder);
    }
}

TEST(ConsoleLaunch, OutputFolderOfEachInput) {
    ConsoleFacts explorer;
    explorer.console_processes = 1;
    explorer.output_is_console = 1;

    // Dropped from two folders: each input's levels beside it, each folder
    // named once in the closing lines, in the order of the inputs.
    ConsoleLaunch dropped = plan_console_launch(explorer, 0);
    EXPECT_STREQ(output_folder_for(dropped, "C:\\a\\1.dem", ""), "C:\\a\\");
    EXPECT_STREQ(output_folder_for(dropped, "D:\\b\\2.dm2", ""), "D:\\b\\");
    EXPECT_STREQ(output_folder_for(dropped, "C:\\a\\3.dm2", ""), "C:\\a\\");
    EXPECT_STREQ(output_folder_for(dropped, "4.dem", ""), "");
    EXPECT_EQ(dropped.output_folders, (std::vector<std::string>{"C:\\a\\", "D:\\b\\", ""}));

    // A folder longer than an output folder may be: the current folder.
    std::string deep = "C:\\" + std::string(OUTPUT_DIR_MAX, 'd') + "\\x.dem";
    ConsoleLaunch too_deep = plan_console_launch(explorer, 0);
    EXPECT_STREQ(output_folder_for(too_deep, deep.c_str(), ""), "");
    EXPECT_EQ(too_deep.output_folders, (std::vector<std::string>{""}));

    // Started from Explorer with -o: that folder, named once.
    ConsoleLaunch with_folder = plan_console_launch(explorer, 1);
    EXPECT_STREQ(output_folder_for(with_folder, "C:\\a\\1.dem", "levels"), "levels");
    EXPECT_STREQ(output_folder_for(with_folder, "D:\\b\\2.dm2", "levels"), "levels");
    EXPECT_EQ(with_folder.output_folders, (std::vector<std::string>{"levels"}));

    // From a console: -o's folder or the current one, nothing noted.
    ConsoleLaunch console = plan_console_launch(ConsoleFacts{}, 0);
    EXPECT_STREQ(output_folder_for(console, "C:\\a\\1.dem", ""), "");
    EXPECT_STREQ(output_folder_for(console, "C:\\a\\1.dem", "out"), "out");
    EXPECT_TRUE(console.output_folders.empty());
}

}  // namespace
