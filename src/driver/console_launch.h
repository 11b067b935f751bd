// A run started from Explorer: a demo dropped on dorvanel.exe, or the
// program opened by a double-click. Windows then makes a console window for
// this process alone and closes it the moment the process ends, and the
// current folder is whatever Explorer chose. Such a run writes each input's
// level files beside the input, says where they went and waits for Enter
// before the window closes. Started from a console, a script or a pipe, or
// with its output redirected, a run is as it always is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What Windows tells about the console the process runs in.
struct ConsoleFacts {
    uint32_t console_processes = 0;  // processes attached to our console (GetConsoleProcessList), 0 without one
    int32_t output_is_console = 0;   // standard output writes to that console, not to a file or a pipe
};

// What a run does differently because of the way it was started.
struct ConsoleLaunch {
    int32_t levels_beside_inputs = 0;  // each input's level files go to the input's own folder
    int32_t wait_for_enter = 0;        // the run ends saying where the files went and waits for Enter
    std::vector<std::string> output_folders;  // the folders written to, each once, in input order
    std::string input_folder;                 // the folder output_folder_for last gave
};

// The facts of this process: read from Windows there, none elsewhere (no
// other system closes a terminal behind a program).
ConsoleFacts read_console_facts();

// The decision. A console of our own that we write to is Explorer's doing:
// a console program started from a console or a script shares that console
// with its parent, one started with its output redirected does not write to
// a console, and a detached one has none. An output folder given on the
// command line (`output_dir_given`, -o with or without its name) is kept.
ConsoleLaunch plan_console_launch(const ConsoleFacts& facts, int32_t output_dir_given);

// The folder part of `path`, as Windows reads a path ('/', '\\' and a drive's
// ':' separate; the rules are the same on every build, since only Windows
// takes this route): everything up to the last separator, which is kept, so
// "C:\\demos\\run.dm2" gives "C:\\demos\\" and "C:run.dm2" gives "C:". A
// bare file name gives "", the current folder.
std::string folder_of_input(const char* path);

// The output folder of the input `path`: its own folder when levels go
// beside the inputs, else `output_dir` (-o's folder, or "" for the current
// one). A folder too long for an output folder is not taken: the levels then
// go to the current folder, which the closing lines name. With
// `wait_for_enter` the folder is noted for the closing lines, once. The
// text stays valid until the next call.
const char* output_folder_for(ConsoleLaunch& launch, const char* path, const char* output_dir);

// The run's last lines: where the level files went, then the prompt; then
// waits until Enter is pressed or the input ends.
void finish_console_launch(const ConsoleLaunch& launch);
