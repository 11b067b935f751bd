#include "common/level_selection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/split_settings.h"

#define HOLD_JOIN_LOCK(target) std::lock_guard<std::mutex> hold((target).lock)

namespace {

// Reads the digits at `text`: false when there is none or more than 18.
bool read_level_number(const char*& text, int64_t& number) {
    number = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Eighteen digits stay below 10^18, which fits an int64_t and cannot reach
        // LEVEL_LIST_OPEN. Leading zeros count as digits too.
        if (++digits > 18) return false;
        number = number * 10 + (*text - '0');
    }
    return digits > 0;
}

void append_range(std::string& out, int64_t first, int64_t last) {
    if (!out.empty()) out += ", ";
    out += std::to_string(first);
    if (last == LEVEL_LIST_OPEN) {
        out += "-";
    } else if (last != first) {
        out += '-';
        out += std::to_string(last);
    }
}

// The ranges in order, those that overlap or touch made one, so that a
// number is said once whatever the list repeats: "1-3,2" is "1-3", "2,2"
// is "2", "4,3" is "3-4".
void merge_level_ranges(LevelSelection& selection) {
    LevelRange* ranges = selection.ranges;
    std::sort(ranges, ranges + selection.count,
              [](const LevelRange& a, const LevelRange& b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t i = 0; i < selection.count; ++i) {
        LevelRange& last = ranges[kept - (kept > 0 ? 1 : 0)];
        if (kept > 0 && (last.last == LEVEL_LIST_OPEN || ranges[i].first <= last.last + 1)) {
            if (ranges[i].last > last.last) last.last = ranges[i].last;
            continue;
        }
        ranges[kept++] = ranges[i];
    }
    selection.count = kept;
}

}  // namespace

bool parse_level_list(const char* text, LevelSelection& selection) {
    selection.count = 0;
    for (;;) {
        if (selection.count == LEVEL_LIST_MAX) return false;
        LevelRange range;
        if (!read_level_number(text, range.first) || range.first == 0) return false;
        range.last = range.first;
        if (*text == '-') {
            ++text;
            if (*text == ',' || *text == '\0') {
                range.last = LEVEL_LIST_OPEN;
            } else if (!read_level_number(text, range.last) || range.last < range.first) {
                return false;
            }
        }
        selection.ranges[selection.count++] = range;
        if (*text == '\0') {
            merge_level_ranges(selection);
            return true;
        }
        if (*text != ',') return false;
        ++text;
    }
}

bool level_selected(const LevelSelection* selection, int64_t number) {
    if (selection == nullptr) return true;
    for (size_t i = 0; i < selection->count; ++i) {
        if (number >= selection->ranges[i].first && number <= selection->ranges[i].last) return true;
    }
    return false;
}

void note_input_levels(LevelSelection* selection, int64_t count) {
    if (selection == nullptr) return;
    int64_t most = selection->most_levels.load();
    // On failure compare_exchange_weak reloads `most`, so the loop tests `count` against the value
    // another thread has just stored and ends when that is as large. The maximum never goes down.
    while (count > most && !selection->most_levels.compare_exchange_weak(most, count)) {
    }
}

std::string missing_levels(const LevelSelection& selection) {
    std::string out;
    int64_t most = selection.most_levels.load();
    for (size_t i = 0; i < selection.count; ++i) {
        const LevelRange& range = selection.ranges[i];
        // An open range asks for what there is from its first level on.
        if (range.last <= most || (range.last == LEVEL_LIST_OPEN && range.first <= most)) continue;
        // With five levels at most in one input, "4-7" is cut to "6-7" and "8-" stays "8-"; "5"
        // and "3-" were skipped above.
        append_range(out, range.first > most ? range.first : most + 1, range.last);
    }
    return out;
}

bool parse_clock_time(const char* text, double& seconds) {
    double parts[3] = {0, 0, 0};
    int count = 0;
    // A '-' counts back from the level's last clock.
    bool back = text[0] == '-';
    const char* p = back ? text + 1 : text;
    for (;;) {
        if (count == 3) return false;
        const char* digits = p;
        double whole = 0;
        while (*p >= '0' && *p <= '9' && p - digits < 12) whole = whole * 10 + (*p++ - '0');
        size_t length = static_cast<size_t>(p - digits);
        if (length == 0 || (*p >= '0' && *p <= '9')) return false;
        // After a colon: two digits, below 60.
        if (count > 0 && (length != 2 || whole >= 60)) return false;
        parts[count++] = whole;
        if (*p == ':') {
            ++p;
            continue;
        }
        if (*p == '.') {
            ++p;
            double scale = 0.1;
            const char* decimals = p;
            while (*p >= '0' && *p <= '9' && p - decimals < 9) {
                parts[count - 1] += (*p++ - '0') * scale;
                scale /= 10;
            }
            if (p == decimals) return false;
        }
        if (*p != '\0') return false;
        break;
    }
    seconds = 0;
    for (int i = 0; i < count; ++i) seconds = seconds * 60 + parts[i];
    // "-0" would count back nothing, and read as 0 it would be the start.
    if (back && seconds == 0) return false;
    if (back) seconds = -seconds;
    return true;
}

namespace {

// A span's end as the table shows clocks: M:SS.ss, H:MM:SS.ss from an hour.
// A time counted back from the level's end has its '-'.
std::string span_clock(double seconds) {
    const char* sign = seconds < 0 ? "-" : "";
    if (seconds < 0) seconds = -seconds;
    long long hundredths = static_cast<long long>(seconds * 100.0 + 0.5);
    long long whole = hundredths / 100;
    char text[64];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%s%lld:%02d:%02d.%02d", sign, whole / 3600, static_cast<int>(whole / 60 % 60),
                      static_cast<int>(whole % 60), static_cast<int>(hundredths % 100));
    } else {
        std::snprintf(text, sizeof text, "%s%d:%02d.%02d", sign, static_cast<int>(whole / 60), static_cast<int>(whole % 60),
                      static_cast<int>(hundredths % 100));
    }
    return text;
}

}  // namespace

std::string span_missed_line(int64_t number, const char* map, const SplitSettings& settings) {
    std::string line = "Level " + std::to_string(number) + " (";
    line += map;
    line += ") has no frame ";
    if (settings.has_from) line += "from " + span_clock(settings.from) + (settings.has_to ? " " : "");
    if (settings.has_to) line += "to " + span_clock(settings.to);
    line += ": no file.";
    return line;
}

namespace {

// Seconds as a file name holds them: "39s32", "75s", "-10s".
std::string name_seconds(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? -seconds : seconds);
    std::string digits = text;
    while (digits.back() == '0') digits.pop_back();
    size_t point = digits.find('.');
    if (point != std::string::npos) digits[point] = 's';
    return (seconds < 0 ? "-" : "") + digits;
}

}  // namespace

std::string span_name_suffix(const SplitSettings& settings) {
    std::string suffix;
    if (settings.has_from) suffix += "_from" + name_seconds(settings.from);
    if (settings.has_to) suffix += "_to" + name_seconds(settings.to);
    return suffix;
}

bool open_join_target(JoinTarget& target, const char* requested, bool quake) {
    target.quake = quake;
    target.failed = false;
    target.size = 0;
    target.levels = 0;
    target.closing_held = false;
    size_t length = std::strlen(requested);
    // The numbers go before the extension of the file's own name, not of a
    // folder on its path.
    size_t name_start = length;
    while (name_start > 0 && requested[name_start - 1] != '/' && requested[name_start - 1] != '\\') --name_start;
    const char* dot = std::strrchr(requested + name_start, '.');
    size_t stem = dot != nullptr && dot != requested + name_start ? static_cast<size_t>(dot - requested) : length;
    for (int number = 0; number < 1000000; ++number) {
        if (number == 0) {
            std::snprintf(target.path, sizeof target.path, "%s", requested);
        } else {
            std::snprintf(target.path, sizeof target.path, "%.*s_%d%s", static_cast<int>(stem), requested, number,
                          requested + stem);
        }
        bool exists = false;
        target.file = create_file_exclusively(target.path, exists);
        if (target.file != nullptr) break;
        if (!exists) return false;
    }
    if (target.file == nullptr) return false;
    if (quake) {
        static const char header_line[3] = {'-', '1', '\n'};
        if (std::fwrite(header_line, 1, sizeof header_line, target.file) != sizeof header_line) target.failed = true;
        target.size = sizeof header_line;
    }
    return true;
}

namespace {

// Follows a Quake block chain (a length, the view angles, the messages)
// over bytes handed on in pieces, as they are copied.
struct QuakeChain {
    int64_t next = 0;        // where the next block's length field begins
    int64_t last = -1;       // where the last block begun began
    uint32_t last_length = 0;
    uint8_t field[4] = {};   // the bytes of the next length field so far
    int field_bytes = 0;
};

void follow_quake_chain(QuakeChain& chain, const uint8_t* bytes, size_t count, int64_t at) {
    constexpr int64_t head_size = 4 + 12;  // length, view angles
    int64_t end = at + static_cast<int64_t>(count);
    for (;;) {
        int64_t wanted = chain.next + chain.field_bytes;
        if (wanted >= end) return;
        chain.field[chain.field_bytes++] = bytes[wanted - at];
        if (chain.field_bytes < 4) continue;
        chain.field_bytes = 0;
        chain.last = chain.next;
        chain.last_length = read_le32(chain.field);
        chain.next += head_size + static_cast<int64_t>(chain.last_length);
    }
}

// True when the chain followed over `length` bytes ends exactly there in a
// closing block, whose last byte is `last_byte`. A chain that breaks, as in
// a damaged input whose levels the scan found, has no closing block.
bool ends_in_quake_closing_block(const QuakeChain& chain, int64_t length, uint8_t last_byte) {
    return chain.field_bytes == 0 && chain.next == length && chain.last >= 0 &&
           length - chain.last == static_cast<int64_t>(QUAKE_CLOSING_BLOCK_SIZE) && chain.last_length == 1 &&
           last_byte == QUAKE_CLOSING_MESSAGE;
}

bool write_held_closing_block(JoinTarget& target) {
    if (!target.closing_held) return true;
    target.closing_held = false;
    if (std::fwrite(target.closing, 1, sizeof target.closing, target.file) != sizeof target.closing) return false;
    target.size += static_cast<int64_t>(sizeof target.closing);
    return true;
}

}  // namespace

bool append_to_join_target(JoinTarget& target, const char* level_path, int64_t skip, int64_t input, int64_t& added) {
    HOLD_JOIN_LOCK(target);
    added = 0;
    if (target.file == nullptr || target.failed) return false;
    FILE* level = open_file_for_reading(level_path);
    if (level == nullptr) {
        target.failed = true;
        return false;
    }
    // The input before ended with the level that closed it: a real engine
    // would stop playing there.
    if (target.closing_held && target.closing_input != input) target.closing_held = false;
    bool ok = write_held_closing_block(target) && (skip <= 0 || seek_file(level, skip) == 0);
    // A Quake level's last bytes, as many as a closing block has, wait in
    // `tail` until the end shows whether they are one.
    constexpr size_t tail_size = QUAKE_CLOSING_BLOCK_SIZE;
    uint8_t tail[tail_size];
    size_t tail_length = 0;
    QuakeChain chain;
    int64_t copied = 0;
    while (ok) {
        size_t got = std::fread(target.buffer, 1, sizeof target.buffer, level);
        if (got == 0) {
            ok = std::ferror(level) == 0;
            break;
        }
        size_t out = got;
        if (target.quake) {
            follow_quake_chain(chain, target.buffer, got, copied);
            // The held bytes go first, then all but the new last ones.
            size_t keep = got < tail_size ? got : tail_size;
            size_t freed = tail_length + keep > tail_size ? tail_length + keep - tail_size : 0;
            if (freed > 0 && std::fwrite(tail, 1, freed, target.file) != freed) ok = false;
            std::memmove(tail, tail + freed, tail_length - freed);
            tail_length -= freed;
            out = got - keep;
            if (std::fwrite(target.buffer, 1, out, target.file) != out) ok = false;
            std::memcpy(tail + tail_length, target.buffer + out, keep);
            tail_length += keep;
            added += static_cast<int64_t>(freed);
        } else if (std::fwrite(target.buffer, 1, got, target.file) != got) {
            ok = false;
        }
        added += static_cast<int64_t>(out);
        copied += static_cast<int64_t>(got);
    }
    if (ok && tail_length == tail_size && ends_in_quake_closing_block(chain, copied, tail[tail_size - 1])) {
        std::memcpy(target.closing, tail, tail_size);
        target.closing_held = true;
        target.closing_input = input;
    } else if (ok && tail_length > 0) {
        ok = std::fwrite(tail, 1, tail_length, target.file) == tail_length;
        added += static_cast<int64_t>(tail_length);
    }
    std::fclose(level);
    target.size += added;
    if (!ok) {
        target.failed = true;
        return false;
    }
    ++target.levels;
    return true;
}

bool close_join_target(JoinTarget& target) {
    if (target.file == nullptr) return !target.failed;
    if (!target.failed && !write_held_closing_block(target)) target.failed = true;
    if (std::fclose(target.file) != 0) target.failed = true;
    target.file = nullptr;
    return !target.failed;
}
