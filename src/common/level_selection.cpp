#include "common/level_selection.h"

#include <cstring>

#include "common/split_settings.h"

#define HOLD_JOIN_LOCK(target) std::lock_guard<std::mutex> hold((target).lock)

namespace {

// Reads the digits at `text`: false when there is none or more than 18.
bool read_level_number(const char*& text, int64_t& number) {
    number = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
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
        if (*text == '\0') return true;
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
        append_range(out, range.first > most ? range.first : most + 1, range.last);
    }
    return out;
}

bool parse_clock_time(const char* text, double& seconds) {
    double parts[3] = {0, 0, 0};
    int count = 0;
    const char* p = text;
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
    return true;
}

namespace {

// A span's end as the table shows clocks: M:SS.ss, H:MM:SS.ss from an hour.
std::string span_clock(double seconds) {
    long long hundredths = static_cast<long long>(seconds * 100.0 + 0.5);
    long long whole = hundredths / 100;
    char text[48];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02d:%02d.%02d", whole / 3600, static_cast<int>(whole / 60 % 60),
                      static_cast<int>(whole % 60), static_cast<int>(hundredths % 100));
    } else {
        std::snprintf(text, sizeof text, "%d:%02d.%02d", static_cast<int>(whole / 60), static_cast<int>(whole % 60),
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

bool open_join_target(JoinTarget& target, const char* requested, bool quake) {
    target.quake = quake;
    target.failed = false;
    target.size = 0;
    target.levels = 0;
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

bool append_to_join_target(JoinTarget& target, const char* level_path, int64_t skip, int64_t& added) {
    HOLD_JOIN_LOCK(target);
    added = 0;
    if (target.file == nullptr || target.failed) return false;
    FILE* level = open_file_for_reading(level_path);
    if (level == nullptr) {
        target.failed = true;
        return false;
    }
    bool ok = skip <= 0 || seek_file(level, skip) == 0;
    while (ok) {
        size_t got = std::fread(target.buffer, 1, sizeof target.buffer, level);
        if (got == 0) {
            ok = std::ferror(level) == 0;
            break;
        }
        if (std::fwrite(target.buffer, 1, got, target.file) != got) ok = false;
        added += static_cast<int64_t>(got);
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
    if (std::fclose(target.file) != 0) target.failed = true;
    target.file = nullptr;
    return !target.failed;
}
