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

// What a note says about its input, as a stable word that scripts read in
// the JSON (`code`), so that they need not match the text. One list: the
// enum and the names are made from it.
#define DORVANEL_NOTE_CODES(X)                                                            \
    X(note)                 /* anything else said about the input */                      \
    X(cannot_open)          /* the input cannot be opened: missing, a folder, ... */      \
    X(read_error)           /* a read failed part way */                                  \
    X(bad_extension)        /* the name ends in neither "dem" nor "dm2" */                \
    X(bad_archive)          /* no zip archive, or one damaged beyond reading */           \
    X(archive_members)      /* members of an archive passed over */                       \
    X(directory_lost)       /* an archive whose directory is lost */                      \
    X(unreadable_member)    /* a zip member that cannot be read at all */                 \
    X(damaged_block)        /* a block chain broken by a length no engine writes */       \
    X(cut_short)            /* a demo that ends inside a block, or compressed data cut */ \
    X(damaged_message)      /* a message that runs past its block or cannot be read */    \
    X(bad_message)          /* a message the game itself would refuse */                  \
    X(hex_dump)             /* the bytes of such a message's block */                     \
    X(damaged_stream)       /* compressed data that does not inflate */                   \
    X(bad_checksum)         /* a compressed demo whose checksum or length is wrong */     \
    X(too_large)            /* a compressed demo past the inflation limit */              \
    X(trailing_data)        /* bytes after the gzip data that are no gzip data */         \
    X(no_level)             /* no level found in the input */                             \
    X(no_clocks)            /* the levels' clocks could not be read (a pipe) */           \
    X(span_missed)          /* a level with no frame in --from/--to */                    \
    X(unsupported_protocol) /* a Quake 2 protocol that is not rewritten */                \
    X(write_failed)         /* a level file that could not be written or named */         \
    X(out_of_memory)        /* no memory for the work */                                  \
    X(interrupted)          /* the run was stopped */

enum class NoteCode : uint8_t {
#define DORVANEL_NOTE_CODE_ENUM(name) name,
    DORVANEL_NOTE_CODES(DORVANEL_NOTE_CODE_ENUM)
#undef DORVANEL_NOTE_CODE_ENUM
};

// The code's word: "damaged_block".
const char* note_code_name(NoteCode code);

// True for the codes that say the input's bytes are damaged or hold no
// level: such an input is named among the damaged in the run's summary.
bool note_code_is_damage(NoteCode code);

enum class ConsoleMode {
    text,     // everything printed
    notes,    // plain lines dropped, notes printed and gathered
    gathered  // nothing printed, notes gathered
};

// The notes said about one input, held until its report prints them after
// its levels. A note is its code and its text: one line, or (a hex dump)
// several. Past 64 KiB they go to a temporary file of the C library's
// own, so that a damaged demo of a million levels, a note each, is never
// held whole.
struct NoteList {
    std::vector<std::string> held;
    size_t held_bytes = 0;
    FILE* spill = nullptr;
    size_t spilled = 0;
};
void add_note(NoteList& notes, NoteCode code, const std::string& text);
size_t note_count(const NoteList& notes);
// Calls `visit` with each note in order, then lets go of them all.
void take_notes(NoteList& notes, void (*visit)(void* context, NoteCode code, const std::string& note),
                void* context);
void release_notes(NoteList& notes);

// From now on lines go as `mode` says; notes are gathered into `notes`
// (nullptr: nowhere). The driver sets this for each input.
void set_console(ConsoleMode mode, NoteList* notes);

// A plain line, printf-style; the text ends with its own newline.
// A printf-style text as a string, of any length.
std::string formatted(const char* format, ...) DORVANEL_PRINTF(1, 2);

void console_line(const char* format, ...) DORVANEL_PRINTF(1, 2);

// A note, printf-style; the text ends with its own newline. Printed as it
// is, and gathered as one note of the code: a text of several lines is one
// note holding them.
void console_note_as(NoteCode code, const char* format, ...) DORVANEL_PRINTF(2, 3);

// A note of the code `note`.
void console_note(const char* format, ...) DORVANEL_PRINTF(1, 2);

// A note already formatted, ending with its newline, that was printed
// another way (the Quake report): gathered only.
void gather_note_text(NoteCode code, const std::string& text);

// What has been said about the input this thread splits: whether a note
// said damage (note_code_is_damage), the levels found, and the level files
// named. The driver clears it before each input and reads it after.
struct InputOutcome {
    bool damaged = false;
    int64_t levels_found = 0;
    int64_t level_files = 0;
};
void clear_input_outcome();
InputOutcome input_outcome();

// This thread's mode, notes and outcome, kept across a pass over an input
// that must say nothing (the driver's reading of each level's end).
struct ConsoleState {
    ConsoleMode mode = ConsoleMode::text;
    NoteList* notes = nullptr;
    InputOutcome outcome;
};
ConsoleState save_console();
void restore_console(const ConsoleState& state);
// A splitter finds a level (written or not); names a level file.
void count_level_found();
void count_level_file();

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
