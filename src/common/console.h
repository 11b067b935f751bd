// What the splitters print. Plain lines are a run's account of its work
// ("Found level at offset", "New map found"); notes are about damage,
// refusal and failure. Printed as they come when splitting with the console
// text; in info mode and with --json the plain lines are left out and the
// notes gathered for the input's report instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The format checks of printf; MinGW's runtime takes the GNU conversions.
#if defined(__MINGW32__)
#define DORVANEL_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define DORVANEL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

enum class ConsoleMode {
    text,     // everything printed
    notes,    // plain lines dropped, notes printed and gathered
    gathered  // nothing printed, notes gathered
};

// The notes said about one input, held until its report prints them after
// its levels. Past 64 KiB they go to a temporary file of the C library's
// own, so that a damaged demo of a million levels, a note each, is never
// held whole.
struct NoteList {
    std::vector<std::string> held;
    size_t held_bytes = 0;
    FILE* spill = nullptr;
    size_t spilled = 0;
};
void add_note(NoteList& notes, std::string text);
size_t note_count(const NoteList& notes);
// Calls `visit` with each note in order, then lets go of them all.
void take_notes(NoteList& notes, void (*visit)(void* context, const std::string& note), void* context);
void release_notes(NoteList& notes);

// From now on lines go as `mode` says; notes are gathered into `notes`
// (nullptr: nowhere). The driver sets this for each input.
void set_console(ConsoleMode mode, NoteList* notes);

// A plain line, printf-style; the text ends with its own newline.
// A printf-style text as a string, of any length.
std::string formatted(const char* format, ...) DORVANEL_PRINTF(1, 2);

void console_line(const char* format, ...) DORVANEL_PRINTF(1, 2);

// A note, printf-style; the text ends with its own newline.
void console_note(const char* format, ...) DORVANEL_PRINTF(1, 2);

// A note already formatted, possibly of several lines, that was printed
// another way (the Quake report): gathered only.
void gather_note_text(const std::string& text);

// True when plain lines are printed.
bool console_prints_lines();

// What a split prints while it runs beside others: held, so that each
// input's part of the console text goes out whole and in input order.
// Past a quarter of a megabyte it goes to a temporary file of the C
// library's own, so that memory stays flat.
struct ConsoleCapture {
    std::string text;
    FILE* spill = nullptr;
};

// From now on what this thread prints goes into `capture` (nullptr: to
// standard output). The mode and the notes are this thread's too.
void capture_console(ConsoleCapture* capture);

// Writes what `capture` holds to standard output and lets go of it.
void print_console_capture(ConsoleCapture& capture);

// The way every text reaches standard output, or this thread's capture.
void console_write(const char* text, size_t size);
void console_printf(const char* format, ...) DORVANEL_PRINTF(1, 2);
