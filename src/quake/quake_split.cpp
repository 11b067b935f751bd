#include "quake/quake_split.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.h"
#include "common/console.h"
#include "common/file_system.h"
#include "common/cores.h"
#include "common/exit_status.h"
#include "common/interrupt.h"
#include "common/level_files.h"
#include "common/level_selection.h"
#include "common/naming_turns.h"
#include "common/thread_work.h"
#include "common/write_behind.h"
#include "quake/quake_block_walk.h"
#include "quake/quake_cut.h"

namespace {

// The version print that opens a level: the print message's code 0x08, the
// text's leading 0x02 (print in the console's highlight colour), a newline,
// then "VERSION" in either case.
constexpr uint8_t SIGNATURE_CODE = 0x08;
constexpr uint8_t SIGNATURE_SECOND = 0x02;
constexpr uint8_t SIGNATURE_THIRD = 0x0A;
constexpr const char* SIGNATURE_WORD = "version";
constexpr int SIGNATURE_WORD_LENGTH = 7;

// The scan reads byte by byte in meaning, but in large chunks in fact. Its
// position within a candidate signature carries from chunk to chunk.
enum ScanState : int { WANT_CODE = 0, WANT_SECOND = 1, WANT_THIRD = 2, IN_WORD = 3 };

struct SignatureScan {
    int state = WANT_CODE;
    int word_bytes = 0;        // bytes of the word read so far
    bool word_matches = true;  // every word byte so far matched
    int64_t candidate = 0;     // offset of the candidate's 0x08
};

void record_level(std::vector<int64_t>& starts, int64_t signature_offset) {
    // A signature closer than one block header to the start of the input
    // would give a level start before the file begins: not a level.
    if (signature_offset < QUAKE_BLOCK_HEADER_SIZE) return;
    starts.push_back(signature_offset - QUAKE_BLOCK_HEADER_SIZE);
}

// The first position at or after `from` where the three signature bytes
// 08 02 0A begin within the chunk; `count` when there is none. Recorded
// demos hold a 0x08 every fifty bytes or so (it is also the print message's
// code), a 0x0A about every hundred and forty: the search goes by the 0x0A.
size_t next_signature_start(const uint8_t* bytes, size_t count, size_t from) {
    for (size_t k = from + 2; k < count;) {
        const void* hit = std::memchr(bytes + k, SIGNATURE_THIRD, count - k);
        if (hit == nullptr) break;
        k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
        if (bytes[k - 1] == SIGNATURE_SECOND && bytes[k - 2] == SIGNATURE_CODE) return k - 2;
        ++k;
    }
    return count;
}

bool is_signature_byte(uint8_t b) {
    return b == SIGNATURE_CODE || b == SIGNATURE_SECOND || b == SIGNATURE_THIRD;
}

// A failed candidate never backs up: the bytes it consumed are not examined
// again as the start of another signature.
//
// Read byte by byte, that rule makes every 0x08 a candidate; but a
// candidate can only come to anything where 08 02 0A begin. So from where
// the scan wants a code byte, it skips to the next such place, or rather to
// the last byte before it that is none of 08, 02 and 0A: whatever the scan
// was doing when it reached that byte, it wants a code byte after it, since
// no signature begins in the ten bytes before it. From there it reads byte
// by byte again, as far as the place found.
void scan_chunk(SignatureScan& scan, const uint8_t* bytes, size_t count, int64_t chunk_offset,
                std::vector<int64_t>& starts) {
    size_t i = 0;
    size_t read_up_to = 0;  // below this the scan reads byte by byte
    while (i < count) {
        if (scan.state == WANT_CODE && i >= read_up_to) {
            size_t next = next_signature_start(bytes, count, i);
            size_t resume = next;
            while (resume > i && is_signature_byte(bytes[resume - 1])) --resume;
            i = resume;
            read_up_to = next < count ? next + 1 : count;
            continue;
        }
        if (scan.state == WANT_CODE) {
            const void* hit = std::memchr(bytes + i, SIGNATURE_CODE, count - i);
            if (hit == nullptr) return;
            i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
            scan.candidate = chunk_offset + static_cast<int64_t>(i);
            scan.state = WANT_SECOND;
            ++i;
            continue;
        }
        uint8_t b = bytes[i++];
        if (scan.state == WANT_SECOND) {
            scan.state = b == SIGNATURE_SECOND ? WANT_THIRD : WANT_CODE;
        } else if (scan.state == WANT_THIRD) {
            if (b == SIGNATURE_THIRD) {
                scan.state = IN_WORD;
                scan.word_bytes = 0;
                scan.word_matches = true;
            } else {
                scan.state = WANT_CODE;
            }
        } else {
            if (fold_ascii(b) != static_cast<uint8_t>(SIGNATURE_WORD[scan.word_bytes])) {
                scan.word_matches = false;
            }
            if (++scan.word_bytes == SIGNATURE_WORD_LENGTH) {
                if (scan.word_matches) record_level(starts, scan.candidate);
                scan.state = WANT_CODE;
            }
        }
    }
}

std::string folded(const char* name) {
    std::string text = name;
    for (char& c : text) c = static_cast<char>(fold_ascii(static_cast<uint8_t>(c)));
    return text;
}

// The value a written name keeps: the fingerprint of its file's identity
// in the low 31 bits, and whether the name was written as its folded form.
constexpr uint32_t WRITTEN_AS_FOLDED = 0x80000000u;

uint32_t identity_fingerprint(const FileIdentity& identity) {
    uint64_t mixed = identity.volume * 0x9E3779B97F4A7C15ull ^ identity.index;
    mixed ^= mixed >> 29;
    mixed *= 0xBF58476D1CE4E5B9ull;
    mixed ^= mixed >> 32;
    return static_cast<uint32_t>(mixed) & ~WRITTEN_AS_FOLDED;
}

bool is_name_taken(const QuakeWrittenNames& written, const char* name, const char* input_path) {
    std::string key = folded(name);
    std::vector<uint32_t> marks;
    bool written_here = find_name(written.by_folded, key.c_str(), marks);
    bool exact = key == name;
    for (uint32_t mark : marks) {
        if (exact && (mark & WRITTEN_AS_FOLDED) != 0) return true;
    }
    if (!exact && written.with_capitals.count(name) != 0) return true;
    // A folder, FIFO, socket or device is never replaced: the name is taken.
    if (!is_replaceable(name)) return true;
    FileIdentity identity;
    if (!read_file_identity(name, identity)) return false;  // nothing there yet
    if (written_here) {
        uint32_t fingerprint = identity_fingerprint(identity);
        for (uint32_t mark : marks) {
            if ((mark & ~WRITTEN_AS_FOLDED) == fingerprint) return true;
        }
    }
    return written.inputs.count(identity) != 0 || same_file(name, input_path);
}

// The level file's name: "<map>.dem", or the first free "<map>_<n>.dem" when
// this run already wrote that name or it is one of the run's inputs. A file
// left by an earlier run does not count: it is replaced. Returns the number
// used, 0 for the plain name. A name once taken stays taken for the run, so
// the search for a map name goes on from the number it stopped at last time.
// `name` (of LEVEL_PATH_SIZE bytes) receives the path in the output folder
// that `prefix` names.
int choose_level_file_name(const char* map_name, const QuakeWrittenNames& written, const char* input_path,
                           const char* prefix, char* name) {
    size_t map_length = std::strlen(map_name);
    // Keyed by the plain name the map cleans to: maps that differ only in
    // characters a name cannot hold share their numbers.
    format_level_path(name, prefix, map_name, map_length, 0, ".dem");
    auto next = written.next_number.find(name);
    int n = next == written.next_number.end() ? 0 : next->second;
    format_level_path(name, prefix, map_name, map_length, n, ".dem");
    while (is_name_taken(written, name, input_path) && n < INT_MAX) {
        ++n;
        format_level_path(name, prefix, map_name, map_length, n, ".dem");
    }
    return n;
}

void remember_level_file_name(QuakeWrittenNames& written, const char* prefix, const char* map_name,
                              const char* name, int number) {
    std::string key = folded(name);
    bool as_folded = key == name;
    if (!as_folded) written.with_capitals.insert(name);
    FileIdentity identity;
    uint32_t fingerprint = read_file_identity(name, identity) ? identity_fingerprint(identity) : ~WRITTEN_AS_FOLDED;
    add_name(written.by_folded, key.c_str(), fingerprint | (as_folded ? WRITTEN_AS_FOLDED : 0));
    char plain[LEVEL_PATH_SIZE];
    format_level_path(plain, prefix, map_name, std::strlen(map_name), 0, ".dem");
    written.next_number[plain] = number < INT_MAX ? number + 1 : number;
}

// True when the signature scan's start `scanned` belongs to the level that
// the walk found at `walked`: the version print is that very block's first
// message, or one of the messages before its server info. The scan alone
// would put a start inside the block there, 16 bytes before the print.
bool is_within_opening(int64_t scanned, const QuakeLevelStart& walked) {
    return scanned >= walked.offset && scanned < walked.offset + walked.server_info;
}

// The scan's and the walk's starts merged as the input streams past. A
// start only the scan found counts unless it lies in the opening of a block
// the walk found (before that block's server info): the walk's start stands
// for that level. Each start is taken once every start before it is known,
// so the table is never held whole: what is pending is a few entries.
struct LevelFinder {
    SignatureScan scan;
    BlockWalk walk;
    int64_t offset = 0;                  // bytes fed so far
    std::vector<int64_t> scanned;        // found by the scan, not taken yet
    std::vector<QuakeLevelStart> walked; // found by the walk, not taken yet
    size_t scanned_taken = 0;
    size_t walked_taken = 0;
    QuakeLevelStart last_walked{-1, 0};  // the walk's start taken last
};

void begin_level_finder(LevelFinder& finder) {
    finder.scan = SignatureScan();
    begin_block_walk(finder.walk);
    finder.walk.candidates = &finder.scanned;
    finder.offset = 0;
    finder.scanned.clear();
    finder.walked.clear();
    finder.scanned_taken = 0;
    finder.walked_taken = 0;
    finder.last_walked = {-1, 0};
}

// Drops the entries already taken; the vectors keep their room, so that
// nothing is allocated once they have grown to the few entries pending.
template <typename T>
void drop_taken(std::vector<T>& entries, size_t& taken) {
    entries.erase(entries.begin(), entries.begin() + static_cast<long>(taken));
    taken = 0;
}

void feed_level_finder(LevelFinder& finder, const uint8_t* bytes, size_t count) {
    size_t taken = finder.scanned_taken;
    finder.walk.judged = finder.walk.judged > taken ? finder.walk.judged - taken : 0;
    drop_taken(finder.scanned, finder.scanned_taken);
    drop_taken(finder.walked, finder.walked_taken);
    scan_chunk(finder.scan, bytes, count, finder.offset, finder.scanned);
    walk_block_chunk(finder.walk, bytes, count, finder.offset, finder.walked);
    finder.offset += static_cast<int64_t>(count);
}

// Every level start below the offset returned is known. The scan may still
// turn its current candidate into a start 16 bytes before the candidate's
// 0x08, and the walk may still find one at the block it is in the middle of,
// or judge a scanned start up to 16 bytes before that block, whose print
// lies inside it.
int64_t settled_offset(const LevelFinder& finder) {
    int64_t scan_bound = (finder.scan.state == WANT_CODE ? finder.offset : finder.scan.candidate) -
                         QUAKE_BLOCK_HEADER_SIZE;
    int64_t walk_bound = finder.walk.phase == WALK_ENDED     ? INT64_MAX
                         : finder.walk.phase == WALK_IN_CHAIN ? finder.walk.block_offset - QUAKE_BLOCK_HEADER_SIZE
                                                              : finder.offset;
    return scan_bound < walk_bound ? scan_bound : walk_bound;
}

// Takes the next level start below `limit`, which must not pass
// settled_offset (or be INT64_MAX at the end of the input); false when there
// is none.
bool take_level_start(LevelFinder& finder, int64_t limit, QuakeLevelStart& start) {
    for (;;) {
        bool have_scanned = finder.scanned_taken < finder.scanned.size();
        bool have_walked = finder.walked_taken < finder.walked.size();
        if (have_scanned) {
            int64_t scanned = finder.scanned[finder.scanned_taken];
            if (scanned == QUAKE_STRAY_PRINT) {
                ++finder.scanned_taken;
                continue;
            }
            if ((finder.last_walked.offset >= 0 && is_within_opening(scanned, finder.last_walked)) ||
                (have_walked && is_within_opening(scanned, finder.walked[finder.walked_taken]))) {
                ++finder.scanned_taken;
                continue;
            }
            if (!have_walked || scanned < finder.walked[finder.walked_taken].offset) {
                if (scanned >= limit) return false;
                start = {scanned, QUAKE_INFO_AFTER_PRINT};
                ++finder.scanned_taken;
                return true;
            }
        }
        if (!have_walked || finder.walked[finder.walked_taken].offset >= limit) return false;
        start = finder.walked[finder.walked_taken++];
        finder.last_walked = start;
        return true;
    }
}

void print_level_found(const QuakeLevelStart& start) {
    console_line("Found level at offset: %lld %llX (hex)\n", static_cast<long long>(start.offset),
                static_cast<unsigned long long>(start.offset));
}

// The level being copied while the input streams past. Its first
// QUAKE_COPY_BUFFER_SIZE bytes are kept in the copy buffer, where its title
// and map name are read once the level is complete.
struct LevelCopy {
    bool active = false;       // a level has begun
    QuakeLevelStart start;
    TempFile temp;             // its file is nullptr when none could be created
    const char* prefix = "";   // the output folder, as format_output_prefix gives it
    InputReport* report = nullptr;  // where levels are reported, when they are
    // With a report on a file, the levels found wait here for the pass that
    // reads their clocks; otherwise they are reported as they are found.
    QuakeLevelSpans* spans = nullptr;
    bool info_only = false;         // levels are reported, not written
    const SplitSettings* settings = nullptr;
    int64_t number = 0;             // the level's number in the input, from 1
    bool left_out = false;          // --levels leaves it out: read, not written
    WriteBehind* writer = nullptr;
    // The input, when it is a regular file whose level bytes the kernel
    // copies: the bytes are then never handed over from the windows, and
    // the level's first bytes are read again for its names once it ends.
    FILE* source = nullptr;
    bool write_ok = true;
    int64_t joined_size = -1;  // --join: the bytes the level took in the joined demo
    uint8_t* head = nullptr;   // the copy buffer
    size_t head_length = 0;
};

// What the writing of the levels prints. The level table is printed before
// it, and the table is complete only at the end of the input, so these
// lines are gathered and printed then.
struct WritingReport {
    std::string text;       // the lines not yet spilled
    FILE* spill = nullptr;  // the lines before them, once there were many
    int status = EXIT_STATUS_OK;
};

// Past this many bytes the gathered lines go to a temporary file of the C
// library's own, so that memory stays flat however many levels (and however
// long their titles) a demo holds. Without such a file they stay in memory.
constexpr size_t REPORT_HELD_MAX = 64 * 1024;

void spill_report(WritingReport& report) {
    if (report.text.size() < REPORT_HELD_MAX) return;
    // Lines that will not be printed (info mode, --json) are not kept.
    if (!console_prints_lines()) {
        report.text.clear();
        return;
    }
    if (report.spill == nullptr) report.spill = open_scratch_file();
    if (report.spill == nullptr) return;
    if (std::fwrite(report.text.data(), 1, report.text.size(), report.spill) != report.text.size()) {
        // The disk is full: what could not be written stays in memory.
        std::fclose(report.spill);
        report.spill = nullptr;
        return;
    }
    report.text.clear();
}

// Prints the gathered lines in order and lets go of them; when plain lines
// are not printed, lets go of them unprinted.
void print_report(WritingReport& report) {
    if (!console_prints_lines()) {
        if (report.spill != nullptr) std::fclose(report.spill);
        report.spill = nullptr;
        report.text.clear();
        return;
    }
    if (report.spill != nullptr) {
        std::rewind(report.spill);
        char buffer[16 * 1024];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, report.spill)) > 0) console_write(buffer, got);
        std::fclose(report.spill);
        report.spill = nullptr;
    }
    console_write(report.text.data(), report.text.size());
    report.text.clear();
}

// Levels that have ended while the kernel may still be copying their
// bytes. A level's file is named only once its bytes are all in it, and
// the levels are named in input order; meanwhile the next levels are read
// and copied, each by a writer of its own, so that several level files
// fill side by side.
constexpr int LEVEL_WRITERS_MAX = 4;

struct EndedLevel {
    LevelCopy copy;
    int64_t end = 0;
};

struct LevelPipeline {
    WriteBehind* writers = nullptr;  // LEVEL_WRITERS_MAX of them
    EndedLevel* ended = nullptr;     // a ring of LEVEL_WRITERS_MAX
    int running = 1;                 // the writers in use: the levels that may be in flight
    int slot = 0;                    // the writer of the level being read
    int first = 0;                   // the oldest ended level in the ring
    int held = 0;                    // the ended levels not yet named
    const char* input_path = nullptr;
    QuakeWrittenNames* written = nullptr;
};

void end_level_copy(LevelCopy& copy, int64_t end, const char* input_path, QuakeWrittenNames& written,
                    WritingReport& report);

// Names the ended levels, oldest first, until no more than `keep` are held.
void complete_ended_levels(LevelPipeline& line, WritingReport& report, int keep) {
    while (line.held > keep) {
        EndedLevel& level = line.ended[line.first];
        end_level_copy(level.copy, level.end, line.input_path, *line.written, report);
        line.first = (line.first + 1) % LEVEL_WRITERS_MAX;
        --line.held;
    }
}

void begin_level_copy(LevelCopy& copy, const QuakeLevelStart& start, WritingReport& report,
                      LevelPipeline& line) {
    static const uint8_t header_line[3] = {'-', '1', '\n'};
    if (line.running > 1) {
        // The writer taken next is free once the level it wrote is named.
        complete_ended_levels(line, report, line.running - 1);
        line.slot = (line.slot + 1) % line.running;
        copy.writer = &line.writers[line.slot];
    }
    copy.active = true;
    copy.start = start;
    copy.head_length = 0;
    ++copy.number;
    count_level_found();
    copy.left_out = !level_selected(copy.settings->levels, copy.number);
    if (copy.info_only || copy.left_out) return;
    // The level's bytes go out in the reading chunks' large pieces: the
    // temporary file has no stream buffer.
    if (!create_temp_file(copy.temp, copy.prefix)) {
        // Said after the levels before it.
        complete_ended_levels(line, report, 0);
        std::string text = std::string("Error opening file: ") + copy.temp.path + " for writing.\n";
        report.text += text;
        gather_note_text(NoteCode::write_failed, text);
        report.status = EXIT_STATUS_WRITE_FAILED;
        return;
    }
    copy.write_ok = true;
    write_behind(*copy.writer, copy.temp.file, header_line, sizeof header_line);
}

// The level's `count` bytes at input offset `offset`, which the window
// holds at `bytes`.
void copy_level_bytes(LevelCopy& copy, const uint8_t* bytes, int64_t offset, size_t count) {
    if (!copy.active || (copy.temp.file == nullptr && !copy.info_only && !copy.left_out) || count == 0) return;
    if (copy.head_length < QUAKE_COPY_BUFFER_SIZE) {
        size_t keep = QUAKE_COPY_BUFFER_SIZE - copy.head_length < count ? QUAKE_COPY_BUFFER_SIZE - copy.head_length : count;
        if (copy.source == nullptr) std::memcpy(copy.head + copy.head_length, bytes, keep);
        copy.head_length += keep;
    }
    if (copy.temp.file == nullptr) return;
    if (copy.source != nullptr) {
        copy_behind(*copy.writer, copy.temp.file, copy.source, offset, count);
    } else {
        write_behind(*copy.writer, copy.temp.file, bytes, count);
    }
}

// The level's first bytes, for its names, when they were not kept as they
// streamed past: read again from the input. Fewer when the input shrank.
void reread_level_head(LevelCopy& copy) {
    if (copy.source == nullptr || copy.head_length == 0) return;
    int64_t got = read_file_at(copy.source, copy.head, copy.head_length, copy.start.offset);
    copy.head_length = got > 0 ? static_cast<size_t>(got) : 0;
}

// Drops the level being copied: its temporary file is removed.
void abandon_level_copy(LevelCopy& copy) {
    if (!copy.active) return;
    copy.active = false;
    if (copy.temp.file == nullptr) return;
    finish_writes(*copy.writer);
    discard_temp_file(copy.temp);
}

// --join: the level's blocks, without their header line, go into the
// joined demo, and its temporary file goes.
void join_level_copy(LevelCopy& copy, const QuakeLevelNames& names, WritingReport& report) {
    JoinTarget& join = *copy.settings->join;
    if (!finish_writes(*copy.writer)) copy.write_ok = false;
    copy.joined_size = -1;
    int64_t added = 0;
    bool joined = copy.write_ok && append_to_join_target(join, copy.temp.path, 3, copy.settings->input_number, added);
    discard_temp_file(copy.temp);
    append_printable(report.text, names.title, names.title_length);
    report.text += "\nAdding level to: ";
    append_printable(report.text, reinterpret_cast<const uint8_t*>(join.path), std::strlen(join.path));
    report.text += "\n";
    if (joined) {
        copy.joined_size = added;
        return;
    }
    std::string line = std::string("Error writing file: ") + join.path + " holds the levels only up to the write that failed.\n";
    report.text += line;
    gather_note_text(NoteCode::write_failed, line);
    report.status = EXIT_STATUS_WRITE_FAILED;
}

// --from, --to: the level, complete in its temporary file, is cut to the
// span there, into a temporary file of its own that takes the first one's
// place. False when nothing of it is to be named: no frame lies in the span
// (said in a line), or the cut failed (status 2).
bool cut_level_copy(LevelCopy& copy, const QuakeLevelNames& names, WritingReport& report, int64_t& size) {
    if (!finish_writes(*copy.writer)) copy.write_ok = false;
    TempFile cut;
    if (!create_temp_file(cut, copy.prefix)) {
        std::string line = std::string("Error opening file: ") + cut.path + " for writing.\n";
        report.text += line;
        gather_note_text(NoteCode::write_failed, line);
        report.status = EXIT_STATUS_WRITE_FAILED;
        discard_temp_file(copy.temp);
        return false;
    }
    QuakeCutResult result =
        copy.write_ok ? cut_quake_level_file(copy.temp.path, cut.file, span_of_level(*copy.settings, copy.number))
                      : QuakeCutResult::failed;
    discard_temp_file(copy.temp);
    take_temp_file(copy.temp, cut);
    if (result == QuakeCutResult::written && file_size(copy.temp.file, size)) return true;
    discard_temp_file(copy.temp);
    // A stop during the cut drops the level, as a stop during its reading would.
    if (result == QuakeCutResult::failed && interrupted()) return false;
    std::string line;
    NoteCode code = NoteCode::span_missed;
    if (result == QuakeCutResult::missed) {
        line = span_missed_line(copy.number, names.map_name, *copy.settings) + "\n";
    } else {
        line = "Error writing file: level " + std::to_string(copy.number) + " could not be cut; no file.\n";
        code = NoteCode::write_failed;
        report.status = EXIT_STATUS_WRITE_FAILED;
    }
    report.text += line;
    gather_note_text(code, line);
    return false;
}

void end_level_copy(LevelCopy& copy, int64_t end, const char* input_path, QuakeWrittenNames& written,
                    WritingReport& report) {
    if (!copy.active || (copy.temp.file == nullptr && !copy.info_only && !copy.left_out)) return;
    copy.active = false;
    reread_level_head(copy);
    QuakeLevelNames names;
    read_quake_level_names(copy.head, copy.head_length, copy.start.server_info, names);
    // The level is reported once its file is named: at once when there is
    // no pass for its clocks, after that pass when there is one.
    LevelInfo info;
    QuakeLevelSpan span{copy.start.offset, end - copy.start.offset, copy.start.server_info, std::string(), -1};
    auto report_level = [&] {
        if (copy.spans != nullptr) {
            add_level_span(*copy.spans, std::move(span));
        } else if (copy.report != nullptr) {
            fill_quake_level_info(info, span, names);
            copy.report->levels.push_back(std::move(info));
            hand_on_levels(*copy.report, 0);
        }
    };
    if (copy.info_only || copy.left_out) {
        report_level();
        return;
    }
    // The size of the file written: the level's bytes and its header line.
    int64_t level_size = end - copy.start.offset + 3;
    if (has_span(*copy.settings) && !cut_level_copy(copy, names, report, level_size)) {
        report_level();
        spill_report(report);
        return;
    }
    // Beside other inputs (-j), the level is named once every input before
    // this one is done; a stop while it waits drops it.
    if (!wait_for_naming_turn()) {
        finish_writes(*copy.writer);
        discard_temp_file(copy.temp);
        return;
    }
    if (copy.settings->join != nullptr) {
        join_level_copy(copy, names, report);
        span.file = copy.settings->join->path;
        span.file_size = copy.joined_size;
        report_level();
        spill_report(report);
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "level demo size = %lld\n", static_cast<long long>(level_size));
    report.text += line;
    // A cut carries its span in its name, so that it never takes the whole
    // level's, and replaces nothing at all: the next free number.
    bool cut = has_span(*copy.settings);
    std::string cut_base;
    if (cut) cut_base = (names.map_name[0] != '\0' ? names.map_name : UNNAMED_BASE) + span_name_suffix(*copy.settings);
    const char* base = cut ? cut_base.c_str() : names.map_name;
    char name[LEVEL_PATH_SIZE];
    int number = choose_level_file_name(base, written, input_path, copy.prefix, name);

    if (!finish_writes(*copy.writer)) copy.write_ok = false;
    int64_t written_size = -1;
    if (copy.report != nullptr && !file_size(copy.temp.file, written_size)) written_size = -1;
    // The move replaces an earlier run's file of that name in one step, so
    // that no reader and no parallel run ever sees a torn level.
    bool committed = false;
    if (cut) {
        for (;;) {
            while (path_exists(name) && number < INT_MAX) {
                ++number;
                format_level_path(name, copy.prefix, base, std::strlen(base), number, ".dem");
            }
            MoveResult moved = commit_temp_file_no_replace(copy.temp, name);
            committed = moved == MoveResult::done;
            if (moved != MoveResult::target_exists || number == INT_MAX) break;
        }
    } else {
        committed = commit_temp_file_replacing(copy.temp, name);
    }
    append_printable(report.text, names.title, names.title_length);
    report.text += "\nWriting demo to: ";
    append_printable(report.text, reinterpret_cast<const uint8_t*>(name), std::strlen(name));
    report.text += "\n";
    const char* kept_in = name;
    if (committed) {
        remember_level_file_name(written, copy.prefix, base, name, number);
        count_level_file();
        span.file = name;
        span.file_size = written_size;
    } else {
        report.text += naming_failure_line(name, copy.temp.path);
        gather_note_text(NoteCode::write_failed, naming_failure_line(name, copy.temp.path));
        keep_temp_file(copy.temp);
        kept_in = copy.temp.path;
        report.status = EXIT_STATUS_WRITE_FAILED;
    }
    if (!copy.write_ok) {
        // What was written before the failure is the level's start.
        report.text += write_failure_line(kept_in);
        gather_note_text(NoteCode::write_failed, write_failure_line(kept_in));
        report.status = EXIT_STATUS_WRITE_FAILED;
    }
    report_level();
    spill_report(report);
}

// The level being read ends at `end`: named now, or, while writers copy
// side by side, once its bytes are in its file and the levels before it
// are named.
void finish_level_copy(LevelCopy& copy, int64_t end, LevelPipeline& line, WritingReport& report) {
    if (line.running <= 1 || !copy.active) {
        end_level_copy(copy, end, line.input_path, *line.written, report);
        return;
    }
    EndedLevel& level = line.ended[(line.first + line.held) % LEVEL_WRITERS_MAX];
    level.copy = copy;
    take_temp_file(level.copy.temp, copy.temp);
    level.end = end;
    ++line.held;
    copy.active = false;
}

// Levels are found as the input is read and copied in the same pass. A
// level's bytes are written once no level start can come before them; the
// bytes after that point (at most a block, while the walk gathers it, and
// the block header's length before it, where a scanned start waits for its
// print to be judged) wait in the window for the next chunk. The bytes are
// written behind, straight from the window they were read into, so two
// windows take turns: the next chunk is read into one while the other may
// still be being written.
constexpr size_t QUAKE_CARRY_MAX = 2 * QUAKE_BLOCK_HEADER_SIZE + QUAKE_MAX_BLOCK_LENGTH;

// Read at a time when the kernel copies the levels: the window is then
// only read and scanned, and a smaller one keeps less memory in use.
constexpr size_t QUAKE_SCAN_CHUNK_SIZE = 128 * 1024;

struct ReadWindow {
    uint8_t bytes[QUAKE_CARRY_MAX + QUAKE_READ_CHUNK_SIZE];
};

// What one split works in, a few megabytes: allocated for each split, so
// that splits never share it.
struct QuakeSplitWork {
    LevelFinder finder;
    ReadWindow windows[2];
    uint8_t head[QUAKE_COPY_BUFFER_SIZE];
    WriteBehind writers[LEVEL_WRITERS_MAX];
    EndedLevel ended[LEVEL_WRITERS_MAX];
};

// Says where the block chain broke or was cut, in the words of the clock
// pass (quake_clocks.cpp), which says it when it runs: within its level
// (which ends at `level_end`). A chain that breaks before any level is said
// by "No level found." alone.
void say_chain_end(const BlockWalk& walk, int64_t level, int64_t level_end) {
    if (level <= 0) return;
    int64_t at = walk.block_offset;
    bool broken = walk.phase == WALK_ENDED;
    if (!broken && !(walk.phase == WALK_IN_CHAIN && walk.gathered > 0)) return;
    if (!broken && level_end - at < static_cast<int64_t>(QUAKE_BLOCK_HEADER_SIZE)) {
        console_note_as(NoteCode::cut_short, "%s\n", block_cut_short_note(level, at).c_str());
        return;
    }
    console_note_as(NoteCode::damaged_block, "%s\n", block_damaged_note(level, at).c_str());
}

// How the reading of the input ended.
enum class ReadEnd { end_of_input, read_error, interrupted };

int copy_levels_through_windows(DemoStream& input, QuakeSplitWork& work, LevelCopy& copy, LevelPipeline& line) {
    LevelFinder& finder = work.finder;
    ReadWindow* windows = work.windows;
    // Level bytes copied by the kernel are never handed over from a window:
    // one window serves, and it is refilled at once.
    bool by_kernel = copy.source != nullptr;
    size_t chunk_size = by_kernel ? QUAKE_SCAN_CHUNK_SIZE : QUAKE_READ_CHUNK_SIZE;
    begin_level_finder(finder);
    WritingReport report;
    bool any_level = false;
    ReadEnd read_end = ReadEnd::end_of_input;

    // Where the walk of the block chain ended before the input did: said
    // when no clock pass will say it. The walk's last block lies in the
    // level numbered `walk_level`, which ends at `walk_level_end` (-1: at
    // the input's end). No start after the walk's block is taken while the
    // walk is in the chain, so the starts taken tell both.
    int64_t walk_level = 0;
    int64_t walk_level_end = -1;

    int current = 0;             // the window being read into
    int last_written = -1;       // the window of the last piece handed to the writer
    int64_t window_offset = 0;   // input offset of the current window's first byte
    size_t carried = 0;          // bytes at the front of the window from the last chunk
    for (;;) {
        uint8_t* window = windows[current].bytes;
        if (last_written == current) {
            // A piece of this window may still be in flight.
            wait_for_writes(*copy.writer);
            last_written = -1;
        }
        size_t got = read_demo_stream(input, window + carried, chunk_size);
        // A stop cuts a read from a pipe short: what was read still
        // completes the levels it ends, then the split stops.
        bool stopping = interrupted();
        if (stopping && got == 0) {
            read_end = ReadEnd::interrupted;
            break;
        }
        if (got == 0 && demo_stream_failed(input)) {
            read_end = ReadEnd::read_error;
            break;
        }
        if (got > 0) feed_level_finder(finder, window + carried, got);
        // While the walk is in the chain no start after its block is
        // taken, so the level it ended in is the one under way then.
        int64_t window_end = window_offset + static_cast<int64_t>(carried + got);
        int64_t limit = got == 0 ? INT64_MAX : settled_offset(finder);

        int64_t done = window_offset;  // bytes before this are written or belong to no level
        QuakeLevelStart start;
        while (take_level_start(finder, limit, start)) {
            if (start.offset <= finder.walk.block_offset) {
                walk_level = copy.number + 1;
            } else if (walk_level_end < 0) {
                walk_level_end = start.offset;
            }
            print_level_found(start);
            if (start.offset > done) {
                copy_level_bytes(copy, window + (done - window_offset), done, static_cast<size_t>(start.offset - done));
                if (!by_kernel) last_written = current;
            }
            finish_level_copy(copy, start.offset, line, report);
            begin_level_copy(copy, start, report, line);
            any_level = true;
            done = start.offset;
        }
        int64_t upto = limit < window_end ? limit : window_end;
        // The scan and the walk never hold back more than a block; the
        // window is never overrun even so.
        if (window_end - upto > static_cast<int64_t>(QUAKE_CARRY_MAX)) upto = window_end - static_cast<int64_t>(QUAKE_CARRY_MAX);
        if (upto < done) upto = done;
        if (upto > done) {
            copy_level_bytes(copy, window + (done - window_offset), done, static_cast<size_t>(upto - done));
            if (!by_kernel) last_written = current;
        }
        if (got == 0) {
            finish_level_copy(copy, window_end, line, report);
            break;
        }
        if (stopping) {
            read_end = ReadEnd::interrupted;
            break;
        }
        carried = static_cast<size_t>(window_end - upto);
        int next = by_kernel ? current : current ^ 1;
        if (last_written == next) {
            wait_for_writes(*copy.writer);
            last_written = -1;
        }
        std::memmove(windows[next].bytes, window + (upto - window_offset), carried);
        window_offset = upto;
        current = next;
    }
    // The levels that ended are named; a level cut short by a failed read
    // or a stop is not kept.
    complete_ended_levels(line, report, 0);
    abandon_level_copy(copy);
    if (any_level) {
        console_line("Writing files...\n");
        print_report(report);
    }
    if (read_end == ReadEnd::end_of_input && copy.spans == nullptr) {
        say_chain_end(finder.walk, walk_level, walk_level_end >= 0 ? walk_level_end : finder.offset);
    }
    if (read_end == ReadEnd::interrupted) {
        print_interrupted();
        return EXIT_STATUS_INTERRUPTED;
    }
    if (read_end == ReadEnd::read_error) {
        print_demo_stream_failure(input, line.input_path, finder.offset);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    return report.status;
}

}  // namespace

void fill_quake_level_info(LevelInfo& info, const QuakeLevelSpan& span, const QuakeLevelNames& names) {
    info.offset = span.offset;
    info.size = span.size;
    info.map = names.map_name;
    info.title.assign(reinterpret_cast<const char*>(names.title), names.title_length);
    info.protocol = names.protocol;
    info.file = span.file;
    info.file_size = span.file_size;
}

std::vector<QuakeLevelStart> find_quake_levels(DemoStream& input, int64_t& input_length) {
    std::vector<QuakeLevelStart> starts;
    input_length = 0;
    std::unique_ptr<LevelFinder> finder(new (std::nothrow) LevelFinder);
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[QUAKE_READ_CHUNK_SIZE]);
    if (finder == nullptr || chunk == nullptr) return starts;
    begin_level_finder(*finder);
    QuakeLevelStart start;
    for (;;) {
        size_t count = read_demo_stream(input, chunk.get(), QUAKE_READ_CHUNK_SIZE);
        if (count > 0) feed_level_finder(*finder, chunk.get(), count);
        int64_t limit = count == 0 ? INT64_MAX : settled_offset(*finder);
        while (take_level_start(*finder, limit, start)) {
            print_level_found(start);
            starts.push_back(start);
        }
        if (count == 0) break;
    }
    input_length = finder->offset;
    return starts;
}

void read_quake_level_names(const uint8_t* chunk, size_t length, int64_t server_info,
                            QuakeLevelNames& names) {
    names.title = chunk;
    names.title_length = 0;
    names.map_name[0] = '\0';

    // For a start the scan found, offset 16 holds the version print; its text
    // ends with a zero byte and the server-info message follows. Its code
    // byte is not looked at.
    size_t info_pos;
    if (server_info == QUAKE_INFO_AFTER_PRINT) {
        size_t print_end;
        if (!find_text_end(chunk, length, static_cast<size_t>(QUAKE_BLOCK_HEADER_SIZE), print_end)) {
            return;
        }
        info_pos = print_end + 1;
    } else {
        info_pos = static_cast<size_t>(server_info);
    }
    // The title follows the protocol, the flags of protocol 999, and the
    // maximum client count and game type bytes.
    int32_t protocol;
    size_t title_pos;
    if (!locate_quake_title(chunk, length, info_pos, protocol, title_pos)) return;
    names.protocol = protocol;
    size_t title_end;
    if (!find_text_end(chunk, length, title_pos, title_end)) return;
    names.title = chunk + title_pos;
    names.title_length = title_end - title_pos;

    // The first model name is "maps/<map>.bsp": its first five characters are
    // skipped unseen, and the map name runs to the first '.' or its end. A
    // name that ends within those five characters names no map: what follows
    // its zero is the next model's name.
    size_t model_pos = title_end + 1;
    for (size_t i = 0; i < QUAKE_MAP_PREFIX_LENGTH; ++i) {
        if (model_pos + i >= length || chunk[model_pos + i] == 0) return;
    }
    size_t map_pos = model_pos + QUAKE_MAP_PREFIX_LENGTH;
    size_t map_length = 0;
    for (;;) {
        if (map_pos + map_length >= length) return;  // the name does not end within the chunk
        uint8_t c = chunk[map_pos + map_length];
        if (c == '.' || c == 0) break;
        ++map_length;
    }
    if (map_length > QUAKE_MAP_NAME_MAX) map_length = QUAKE_MAP_NAME_MAX;
    std::memcpy(names.map_name, chunk + map_pos, map_length);
    names.map_name[map_length] = '\0';
}

void protect_quake_input(QuakeWrittenNames& written, const FileIdentity& identity) {
    written.inputs.insert(identity);
}

int split_quake_demo(DemoStream& input, const char* input_path, const SplitSettings& settings,
                     QuakeWrittenNames& written, InputReport* report, bool info_only) {
    console_line("Locating levels...\n");
    QuakeSplitWork* work = take_thread_work<QuakeSplitWork>();
    if (work == nullptr) {
        console_note_as(NoteCode::out_of_memory, "Unable to allocate buffer.\n");
        return EXIT_STATUS_WRITE_FAILED;
    }
    char prefix[LEVEL_PATH_SIZE];
    format_output_prefix(prefix, settings.output_dir);
    LevelCopy copy;
    copy.head = work->head;
    copy.prefix = prefix;
    copy.writer = &work->writers[0];
    copy.report = report;
    copy.info_only = info_only;
    copy.settings = &settings;
    // The clocks are read in a second pass over the levels' blocks, which a
    // pipe cannot give; a compressed demo is inflated (or rebuilt) again for it.
    bool seekable = demo_stream_rewinds(input);
    QuakeLevelSpans spans;
    if (report != nullptr && seekable) copy.spans = &spans;
    LevelPipeline line;
    line.writers = work->writers;
    line.ended = work->ended;
    line.input_path = input_path;
    line.written = &written;
    start_write_behind(work->writers[0]);
    // A regular file's level bytes are copied by the kernel, each level by a
    // writer of its own while there are cores for them. Not where the
    // pieces are written inline (small inputs split side by side): a copy
    // call costs more than the write of bytes the window holds, still in
    // the cache, and with no writer beside it nothing is gained.
    if (RANGE_COPIES && !info_only && writes_behind(work->writers[0])) {
        copy.source = demo_stream_random_access(input);
    }
    if (copy.source != nullptr) {
        int64_t cores = usable_cores();
        int wanted = cores - 1 < LEVEL_WRITERS_MAX ? static_cast<int>(cores - 1) : LEVEL_WRITERS_MAX;
        while (line.running < wanted) {
            start_write_behind(work->writers[line.running]);
            if (!writes_behind(work->writers[line.running])) break;
            ++line.running;
        }
    }
    int status = copy_levels_through_windows(input, *work, copy, line);
    for (WriteBehind& writer : work->writers) stop_write_behind(writer);
    note_input_levels(settings.levels, copy.number);
    if (report != nullptr && seekable) {
        report_quake_levels(input, spans, *report, has_span(settings) ? &settings : nullptr, info_only);
        release_level_spans(spans);
    } else if (report != nullptr && status != EXIT_STATUS_INTERRUPTED && reported_level_count(*report) > 0) {
        console_note_as(NoteCode::no_clocks, "The levels' clocks are read from a file, not a pipe: this input gives none.\n");
    }
    return status;
}

namespace {

// Levels held in memory before they go to the spill file.
constexpr size_t SPANS_HELD_MAX = 4096;

bool write_span(FILE* file, const QuakeLevelSpan& span) {
    int64_t fields[4] = {span.offset, span.size, span.server_info, span.file_size};
    uint32_t name_length = static_cast<uint32_t>(span.file.size());
    return std::fwrite(fields, sizeof fields, 1, file) == 1 && std::fwrite(&name_length, sizeof name_length, 1, file) == 1 &&
           (name_length == 0 || std::fwrite(span.file.data(), name_length, 1, file) == 1);
}

bool read_span(FILE* file, QuakeLevelSpan& span) {
    int64_t fields[4];
    uint32_t name_length = 0;
    if (std::fread(fields, sizeof fields, 1, file) != 1 || std::fread(&name_length, sizeof name_length, 1, file) != 1 ||
        name_length >= LEVEL_PATH_SIZE) {
        return false;
    }
    span.offset = fields[0];
    span.size = fields[1];
    span.server_info = fields[2];
    span.file_size = fields[3];
    span.file.assign(name_length, '\0');
    return name_length == 0 || std::fread(span.file.data(), name_length, 1, file) == 1;
}

}  // namespace

void add_level_span(QuakeLevelSpans& spans, QuakeLevelSpan span) {
    spans.held.push_back(std::move(span));
    if (spans.held.size() < SPANS_HELD_MAX) return;
    if (spans.spill == nullptr) spans.spill = open_scratch_file();
    if (spans.spill == nullptr) return;  // no such file: they stay in memory
    long before = std::ftell(spans.spill);
    bool written = true;
    for (const QuakeLevelSpan& held : spans.held) written = written && write_span(spans.spill, held);
    if (!written || std::fflush(spans.spill) != 0) {
        // The disk is full: what could not be written stays in memory, and
        // the file keeps what it held before.
        std::clearerr(spans.spill);
        std::fseek(spans.spill, before, SEEK_SET);
        return;
    }
    spans.spilled += spans.held.size();
    spans.held.clear();
}

bool take_level_spans(QuakeLevelSpans& spans, std::vector<QuakeLevelSpan>& batch, size_t count) {
    batch.clear();
    if (spans.read == 0 && spans.spill != nullptr) std::rewind(spans.spill);
    while (batch.size() < count && spans.read < spans.spilled) {
        QuakeLevelSpan span;
        if (!read_span(spans.spill, span)) {
            spans.read = spans.spilled;  // the file failed: what it held is lost to the report
            break;
        }
        batch.push_back(std::move(span));
        ++spans.read;
    }
    while (batch.size() < count && spans.held_read < spans.held.size()) {
        batch.push_back(std::move(spans.held[spans.held_read++]));
        ++spans.read;
    }
    return !batch.empty();
}

void release_level_spans(QuakeLevelSpans& spans) {
    if (spans.spill != nullptr) std::fclose(spans.spill);
    spans = QuakeLevelSpans();
}
