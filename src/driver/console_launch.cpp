/*
 * Decides from the console facts whether a run owns its window, and carries that decision through
 * the run. The facts become two flags in a ConsoleLaunch; each input then asks for its output
 * folder, which is also collected there, and the closing lines print that collection before
 * waiting for a key.
 */
#include "driver/console_launch.h"

#include <cstdio>

#include "common/file_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

bool is_folder_separator(char c) {
    return c == '/' || c == '\\' || c == ':';
}

// The current folder in full, for the closing line of a run whose inputs
// were given without a folder; "the current folder" when it cannot be read.
std::string current_folder() {
#ifdef _WIN32
    wchar_t wide[32768];
    // The call returns 0 on failure and the size needed when the buffer is too small, so only a
    // length between the two means a path was stored.
    DWORD length = GetCurrentDirectoryW(sizeof wide / sizeof wide[0], wide);
    if (length > 0 && length < sizeof wide / sizeof wide[0]) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
        // The size counts the terminating null, which is trimmed off after the conversion.
        if (size > 1) {
            std::string text(static_cast<size_t>(size), '\0');
            WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
            text.resize(static_cast<size_t>(size) - 1);
            return text;
        }
    }
#else
    char text[4096];
    if (getcwd(text, sizeof text) != nullptr) return text;
#endif
    return "the current folder";
}

}  // namespace

#ifdef _WIN32

ConsoleFacts read_console_facts() {
    ConsoleFacts facts;
    // With a list too small for every process the call returns how many
    // there are, which is all we want to know.
    DWORD ids[4];
    facts.console_processes = GetConsoleProcessList(ids, sizeof ids / sizeof ids[0]);
    DWORD mode = 0;
    facts.output_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    return facts;
}

#else

ConsoleFacts read_console_facts() {
    // Zero processes keeps both launch flags off in the plan.
    return ConsoleFacts{};
}

#endif

ConsoleLaunch plan_console_launch(const ConsoleFacts& facts, int32_t output_dir_given) {
    ConsoleLaunch launch;
    bool own_console = facts.console_processes == 1 && facts.output_is_console != 0;
    launch.wait_for_enter = own_console;
    launch.levels_beside_inputs = own_console && output_dir_given == 0;
    return launch;
}

std::string folder_of_input(const char* path) {
    // One past the last separator: in "C:run.dm2" the colon is at index 1, so end is 2 and "C:" is
    // returned.
    size_t end = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
        if (is_folder_separator(path[i])) end = i + 1;
    }
    return std::string(path, end);
}

const char* output_folder_for(ConsoleLaunch& launch, const char* path, const char* output_dir) {
    launch.input_folder = launch.levels_beside_inputs ? folder_of_input(path) : output_dir;
    if (launch.input_folder.size() > OUTPUT_DIR_MAX) launch.input_folder.clear();
    if (launch.wait_for_enter) {
        bool known = false;
        // Names are compared byte for byte, so two spellings of one folder are listed separately.
        for (const std::string& folder : launch.output_folders) known = known || folder == launch.input_folder;
        if (!known) launch.output_folders.push_back(launch.input_folder);
    }
    return launch.input_folder.c_str();
}

void finish_console_launch(const ConsoleLaunch& launch) {
    std::printf("\n");
    for (const std::string& folder : launch.output_folders) {
        // The temporary string from current_folder lives until printf returns.
        std::printf("Level files are written to %s\n", folder.empty() ? current_folder().c_str() : folder.c_str());
    }
    std::printf("Press Enter to close this window.\n");
    std::fflush(stdout);
    // An int, so that EOF stays distinct from every character read.
    int c;
    do {
        c = std::getchar();
    } while (c != '\n' && c != EOF);
}
