#include "common/console.h"

#include <cstdarg>
#include <cstdio>

namespace {

ConsoleMode current_mode = ConsoleMode::text;
std::vector<std::string>* current_notes = nullptr;

// Splits `text` into its lines, each without its newline, onto the notes.
void gather(const std::string& text) {
    if (current_notes == nullptr) return;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        current_notes->push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

std::string format_text(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) return std::string();
    std::string text(static_cast<size_t>(size) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(size));
    return text;
}

}  // namespace

void set_console(ConsoleMode mode, std::vector<std::string>* notes) {
    current_mode = mode;
    current_notes = notes;
}

bool console_prints_lines() {
    return current_mode == ConsoleMode::text;
}

void console_line(const char* format, ...) {
    if (current_mode != ConsoleMode::text) return;
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

void console_note(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (current_mode == ConsoleMode::text && current_notes == nullptr) {
        std::vprintf(format, arguments);
        va_end(arguments);
        return;
    }
    std::string text = format_text(format, arguments);
    va_end(arguments);
    if (current_mode != ConsoleMode::gathered) std::fwrite(text.data(), 1, text.size(), stdout);
    gather(text);
}

void gather_note_text(const std::string& text) {
    gather(text);
}
