/*
 * Routes the text and notes of a run to standard output, to a capture or into a note list, as the
 * calling thread's state says. Printed text ends in console_write when a capture is set, while
 * notes pass through vnote to gather and add_note, which also mark the outcome as damaged where
 * the code calls for it. Captures and note lists move to a scratch file once they grow past a
 * limit. Reading them back takes the file first and then memory, which keeps the order of writing.
 */
#include "common/console.h"

#include "common/file_system.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Each input's split runs on one thread, beside others with -j.
thread_local ConsoleMode current_mode = ConsoleMode::text;
// Borrowed, like the capture below: the list must outlive its use here or be unset first. Null
// means that notes are not gathered.
thread_local NoteList* current_notes = nullptr;
thread_local ConsoleCapture* current_capture = nullptr;
thread_local InputOutcome current_outcome;

// Both limits are tested after the new text is added, so memory can pass them by one text, and by
// more when no scratch file can be written.
constexpr size_t CAPTURE_HELD_MAX = 256 * 1024;
constexpr size_t NOTES_HELD_MAX = 64 * 1024;

// Gathers `text`, without its last newline, as one note.
void gather(NoteCode code, const std::string& text) {
    // Comes before the null test so that damage counts even when no list gathers the notes.
    if (note_code_is_damage(code)) current_outcome.damaged = true;
    if (current_notes == nullptr) return;
    size_t length = text.size();
    if (length > 0 && text[length - 1] == '\n') --length;
    add_note(*current_notes, code, text.substr(0, length));
}


// Formats twice: once to measure, on a copy because vsnprintf uses up the argument list, then into
// the buffer. "abc" measures 3, needs 4 bytes with its terminator and is cut back to 3. An empty
// result or a format error gives an empty string.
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

const char* note_code_name(NoteCode code) {
    static const char* const names[] = {
#define DORVANEL_NOTE_CODE_NAME(name) #name,
        DORVANEL_NOTE_CODES(DORVANEL_NOTE_CODE_NAME)
#undef DORVANEL_NOTE_CODE_NAME
    };
    // Right only while the enum counts up from 0 in the order of the macro's list.
    size_t index = static_cast<size_t>(code);
    return index < sizeof names / sizeof names[0] ? names[index] : "note";
}

bool note_code_is_damage(NoteCode code) {
    switch (code) {
        case NoteCode::damaged_block:
        case NoteCode::cut_short:
        case NoteCode::damaged_message:
        case NoteCode::bad_message:
        case NoteCode::hex_dump:
        case NoteCode::damaged_stream:
        case NoteCode::bad_checksum:
        case NoteCode::too_large:
        case NoteCode::no_level:
        case NoteCode::directory_lost:
            return true;
        default:
            return false;
    }
}

// The outcome lives as long as its thread, so a thread that takes several inputs must clear it
// between them, or damage and counts carry over.
void clear_input_outcome() {
    current_outcome = InputOutcome();
}

InputOutcome input_outcome() {
    return current_outcome;
}

// Saves the pointer to the note list, not its notes. The capture is not part of the state, so
// restore_console leaves it as it is.
ConsoleState save_console() {
    ConsoleState state;
    state.mode = current_mode;
    state.notes = current_notes;
    state.outcome = current_outcome;
    return state;
}

void restore_console(const ConsoleState& state) {
    current_mode = state.mode;
    current_notes = state.notes;
    current_outcome = state.outcome;
}

void count_level_found() {
    ++current_outcome.levels_found;
}

void count_level_file() {
    ++current_outcome.level_files;
}

std::string formatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = format_text(format, arguments);
    va_end(arguments);
    return text;
}

// Leaves the outcome and the capture untouched.
void set_console(ConsoleMode mode, NoteList* notes) {
    current_mode = mode;
    current_notes = notes;
}

bool console_prints_lines() {
    return current_mode == ConsoleMode::text;
}

void capture_console(ConsoleCapture* capture) {
    current_capture = capture;
}

void console_write(const char* text, size_t size) {
    ConsoleCapture* capture = current_capture;
    if (capture == nullptr) {
        std::fwrite(text, 1, size, stdout);
        return;
    }
    // New text always joins memory first and leaves it in one piece, so what the spill file holds
    // is older than what memory holds.
    capture->text.append(text, size);
    if (capture->text.size() < CAPTURE_HELD_MAX) return;
    if (capture->spill == nullptr) capture->spill = open_scratch_file();
    // Without such a file, or with a full disk, the text stays in memory.
    if (capture->spill == nullptr) return;
    if (std::fwrite(capture->text.data(), 1, capture->text.size(), capture->spill) == capture->text.size()) {
        capture->text.clear();
    }
}

static void console_vprintf(const char* format, va_list arguments) {
    if (current_capture == nullptr) {
        std::vprintf(format, arguments);
        return;
    }
    std::string text = format_text(format, arguments);
    console_write(text.data(), text.size());
}

void console_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    console_vprintf(format, arguments);
    va_end(arguments);
}

// Writes straight to standard output, past any current capture. The capture ends up empty with no
// file, ready for reuse.
void print_console_capture(ConsoleCapture& capture) {
    if (capture.spill != nullptr) {
        std::rewind(capture.spill);
        char buffer[16 * 1024];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, capture.spill)) > 0) std::fwrite(buffer, 1, got, stdout);
        std::fclose(capture.spill);
        capture.spill = nullptr;
    }
    std::fwrite(capture.text.data(), 1, capture.text.size(), stdout);
    capture.text.clear();
    capture.text.shrink_to_fit();
}

void console_line(const char* format, ...) {
    if (current_mode != ConsoleMode::text) return;
    va_list arguments;
    va_start(arguments, format);
    console_vprintf(format, arguments);
    va_end(arguments);
}

namespace {

void vnote(NoteCode code, const char* format, va_list arguments) {
    if (current_mode == ConsoleMode::text && current_notes == nullptr && current_capture == nullptr) {
        // This path skips gather, so it has to record the damage itself.
        if (note_code_is_damage(code)) current_outcome.damaged = true;
        std::vprintf(format, arguments);
        return;
    }
    std::string text = format_text(format, arguments);
    // Gathered mode keeps the note off the console; in other modes it is both printed and
    // gathered.
    if (current_mode != ConsoleMode::gathered) console_write(text.data(), text.size());
    gather(code, text);
}

}  // namespace

void console_note_as(NoteCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vnote(code, format, arguments);
    va_end(arguments);
}

void console_note(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vnote(NoteCode::note, format, arguments);
    va_end(arguments);
}

// Gathers without printing, whatever the mode; the text is taken as it stands, so a '%' in it is
// harmless.
void gather_note_text(NoteCode code, const std::string& text) {
    gather(code, text);
}

// A note is held as its code's byte and then its text.
void add_note(NoteList& notes, NoteCode code, const std::string& text) {
    // The extra 1 is the code's byte: a note "cut" counts as 4.
    notes.held_bytes += text.size() + 1;
    std::string held(1, static_cast<char>(code));
    held += text;
    notes.held.push_back(std::move(held));
    if (notes.held_bytes < NOTES_HELD_MAX) return;
    if (notes.spill == nullptr) notes.spill = open_scratch_file();
    if (notes.spill == nullptr) return;  // no such file: they stay in memory
    // Where this batch begins, to return to if writing it fails.
    long before = std::ftell(notes.spill);
    bool written = true;
    for (const std::string& note : notes.held) {
        // Each record is this length, code byte included, then the bytes. Native byte order will
        // do, as take_notes reads it back in the same process.
        uint32_t length = static_cast<uint32_t>(note.size());
        written = written && std::fwrite(&length, sizeof length, 1, notes.spill) == 1 &&
                  (length == 0 || std::fwrite(note.data(), length, 1, notes.spill) == 1);
    }
    // The flush brings out a full disk while the notes are still in memory; buffered writes alone
    // could seem to succeed.
    if (!written || std::fflush(notes.spill) != 0) {
        // The disk is full: the notes stay in memory, the file as it was.
        std::clearerr(notes.spill);
        // The next batch overwrites the partial one. Until then `spilled` is unchanged, so
        // take_notes stops before the partial records, and held_bytes stays over the limit, so the
        // next note tries again.
        std::fseek(notes.spill, before, SEEK_SET);
        return;
    }
    notes.spilled += notes.held.size();
    notes.held.clear();
    notes.held_bytes = 0;
}

size_t note_count(const NoteList& notes) {
    return notes.spilled + notes.held.size();
}

namespace {

void visit_held(const std::string& held, void (*visit)(void*, NoteCode, const std::string&), void* context) {
    if (held.empty()) return;
    // Going through uint8_t keeps a code of 128 or more from turning negative where char is
    // signed.
    visit(context, static_cast<NoteCode>(static_cast<uint8_t>(held[0])), held.substr(1));
}

}  // namespace

// Visits the oldest notes first and leaves the list empty. `visit` must not add to this same list,
// since that could move the notes being walked.
void take_notes(NoteList& notes, void (*visit)(void* context, NoteCode code, const std::string& note),
                void* context) {
    if (notes.spill != nullptr) {
        std::rewind(notes.spill);
        std::string note;
        for (size_t i = 0; i < notes.spilled; ++i) {
            uint32_t length = 0;
            // Notes are lines this run wrote, none longer than a path and
            // a sentence; a length beyond that means the file failed.
            if (std::fread(&length, sizeof length, 1, notes.spill) != 1 || length > 1024 * 1024) break;
            note.assign(length, '\0');
            if (length > 0 && std::fread(note.data(), length, 1, notes.spill) != 1) break;
            visit_held(note, visit, context);
        }
    }
    for (const std::string& note : notes.held) visit_held(note, visit, context);
    release_notes(notes);
}

// Resetting the whole list also nulls the file pointer, so a second call closes nothing and the
// list can be filled again.
void release_notes(NoteList& notes) {
    if (notes.spill != nullptr) std::fclose(notes.spill);
    notes = NoteList();
}
