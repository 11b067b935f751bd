#include <cstdio>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "common/interrupt.h"
#include "driver/console_launch.h"
#include "driver/options.h"

#ifdef _WIN32
#include <windows.h>

// Arguments reach the program as typed, as the Windows console passes them:
// the MinGW runtime must not expand wildcards in them ("/?" holds one). The
// driver expands those of the input names itself.
extern "C" {
int _dowildcard = 0;
}

// The arguments come in UTF-16, so that no name outside the ANSI code page
// is lost; inside the tool they are UTF-8, and so is what it prints.
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? static_cast<size_t>(size) : 1, '\0');
        if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, text.data(), size, nullptr, nullptr);
        text.resize(std::char_traits<char>::length(text.c_str()));
        arguments.push_back(text);
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    ensure_standard_streams();
    UINT console_page = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    install_interrupt_handlers();
    int status = finish_standard_output(run_dorvanel(argc, argv.data(), read_console_facts()));
    stop_interrupt_watchdog();
    SetConsoleOutputCP(console_page);
    return status;
}

#else

int main(int argc, char** argv) {
    ensure_standard_streams();
    install_interrupt_handlers();
    int status = finish_standard_output(run_dorvanel(argc, argv, read_console_facts()));
    stop_interrupt_watchdog();
    return status;
}

#endif
