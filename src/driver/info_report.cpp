#include "driver/info_report.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace {

// Keys in the order they are written, as the README shows them.
using Json = nlohmann::ordered_json;

// True when `text` is valid UTF-8 as it stands.
bool is_utf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t size = utf8_sequence_length(bytes + i, text.size() - i);
        if (size == 0) return false;
        i += size;
    }
    return true;
}

// A text from a demo as JSON text. The games draw their text in a character
// set of their own: the upper half repeats the lower one in another colour
// (the "gold" letters), and the control range holds glyphs: brackets, gold
// digits, dots and the pieces of a drawn line. Those become their plain or
// nearest ASCII counterparts; the remaining control bytes stay, and the
// JSON writer escapes them. A text that is valid UTF-8 as it stands (a name
// typed in a modern engine) is kept as it is.
std::string demo_text(const std::string& raw) {
    if (is_utf8(raw)) return raw;
    std::string text;
    text.reserve(raw.size());
    for (unsigned char byte : raw) {
        unsigned char c = byte & 0x7F;
        if (c >= 0x12 && c <= 0x1B) {
            c = static_cast<unsigned char>('0' + (c - 0x12));
        } else if (c == 0x10) {
            c = '[';
        } else if (c == 0x11) {
            c = ']';
        } else if (c == 0x05 || c == 0x0E || c == 0x0F || c == 0x1C) {
            c = '.';
        } else if (c == 0x1D) {
            c = '<';
        } else if (c == 0x1E) {
            c = '=';
        } else if (c == 0x1F) {
            c = '>';
        }
        text += static_cast<char>(c);
    }
    return text;
}

// `x` rounded to the nearest whole number, halves away from zero, as the
// C library's round() does; the tool keeps away from the maths library,
// whose loading costs every run a quarter of a megabyte of memory. Exact:
// below 2^52 the fraction is found without rounding, and above it every
// double is whole already.
double round_half_away(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return x;  // whole, infinite or no number
    double whole = static_cast<double>(static_cast<long long>(x));
    double fraction = x - whole;
    if (fraction >= 0.5) return whole + 1;
    if (fraction <= -0.5) return whole - 1;
    // A number between -0.5 and 0 rounds to -0, as round() gives it: the
    // report shows it as -0.0.
    return whole == 0 ? x * 0.0 : whole;
}

// A level's length of play: a clock that runs backwards (damage) gives 0.
double level_duration(const LevelInfo& level) {
    double duration = level.last_time - level.first_time;
    return duration > 0 ? duration : 0;
}

Json seconds_or_null(bool has, double seconds) {
    if (!has || !std::isfinite(seconds)) return nullptr;
    // Clocks are floats of the demo; three decimals say all they hold.
    return round_half_away(seconds * 1000.0) / 1000.0;
}

Json level_json(const LevelInfo& level, size_t index) {
    Json out;
    out["index"] = index;
    out["offset"] = level.offset;
    out["size"] = level.size;
    out["file_size"] = level.file.empty() || level.file_size < 0 ? Json(nullptr) : Json(level.file_size);
    out["map"] = demo_text(level.map);
    out["title"] = demo_text(level.title);
    out["protocol"] = level.protocol;
    out["game"] = level.has_game ? Json(demo_text(level.game)) : Json(nullptr);
    out["first_time"] = seconds_or_null(level.has_times, level.first_time);
    out["last_time"] = seconds_or_null(level.has_times, level.last_time);
    out["duration"] = seconds_or_null(level.has_times, level_duration(level));
    out["completed_time"] = seconds_or_null(level.completed, level.completed_time);
    out["frames"] = level.has_frames ? Json(level.frames) : Json(nullptr);
    out["file"] = level.file.empty() ? Json(nullptr) : Json(level.file);
    return out;
}

// A table cell: one line, whatever the demo's text holds.
std::string shown(const std::string& text) {
    return printable(text.data(), text.size(), true);
}

}  // namespace

void format_clock(char* out, size_t size, double seconds) {
    // A clock no game shows (damage: beyond a hundred thousand hours, or no
    // number at all) is shown as unknown.
    if (!std::isfinite(seconds) || seconds > 360000000.0) {
        std::snprintf(out, size, "-");
        return;
    }
    if (seconds < 0) seconds = 0;
    long long hundredths = static_cast<long long>(round_half_away(seconds * 100.0));
    long long whole = hundredths / 100;
    int fraction = static_cast<int>(hundredths % 100);
    long long hours = whole / 3600;
    int minutes = static_cast<int>(whole / 60 % 60);
    int secs = static_cast<int>(whole % 60);
    if (hours > 0) {
        std::snprintf(out, size, "%lld:%02d:%02d.%02d", hours, minutes, secs, fraction);
    } else {
        std::snprintf(out, size, "%d:%02d.%02d", minutes, secs, fraction);
    }
}

void print_info_table(const InputReport& report) {
    if (report.levels.empty()) {
        std::printf("No level found.\n");
        return;
    }
    size_t map_width = 3;
    size_t title_width = 5;
    constexpr size_t WIDEST = 32;
    std::vector<std::string> maps;
    std::vector<std::string> titles;
    for (const LevelInfo& level : report.levels) {
        maps.push_back(shown(level.map).substr(0, WIDEST));
        titles.push_back(shown(level.title).substr(0, WIDEST));
        if (maps.back().size() > map_width) map_width = maps.back().size();
        if (titles.back().size() > title_width) title_width = titles.back().size();
    }
    std::printf("%5s %10s %10s  %-*s  %-*s %8s %11s %11s %11s %11s\n", "level", "offset", "size",
                static_cast<int>(map_width), "map", static_cast<int>(title_width), "title", "protocol", "start",
                "end", "duration", "completed");
    double total = 0;
    double completed_total = 0;
    size_t completed = 0;
    for (size_t i = 0; i < report.levels.size(); ++i) {
        const LevelInfo& level = report.levels[i];
        char start[32] = "-";
        char end[32] = "-";
        char duration[32] = "-";
        char done[32] = "-";
        if (level.has_times) {
            format_clock(start, sizeof start, level.first_time);
            format_clock(end, sizeof end, level.last_time);
            format_clock(duration, sizeof duration, level_duration(level));
            total += level_duration(level);
        }
        if (level.completed) {
            format_clock(done, sizeof done, level.completed_time);
            completed_total += level.completed_time;
            ++completed;
        }
        std::printf("%5zu %10lld %10lld  %-*s  %-*s %8d %11s %11s %11s %11s\n", i + 1,
                    static_cast<long long>(level.offset), static_cast<long long>(level.size),
                    static_cast<int>(map_width), maps[i].c_str(), static_cast<int>(title_width), titles[i].c_str(),
                    level.protocol, start, end, duration, done);
    }
    char total_text[32];
    char completed_text[32];
    format_clock(total_text, sizeof total_text, total);
    format_clock(completed_text, sizeof completed_text, completed_total);
    std::printf("Total: %zu level%s, %s played; %zu completed in %s.\n", report.levels.size(),
                report.levels.size() == 1 ? "" : "s", total_text, completed, completed_text);
}

void print_json_report(const std::vector<InputReport>& reports, const char* error) {
    // The library reports misuse by throwing; nothing here can misuse it,
    // but nothing may leave this function either.
    try {
        Json document;
        document["version"] = 1;
        document["inputs"] = Json::array();
        for (const InputReport& report : reports) {
            Json input;
            input["path"] = report.path;
            input["format"] = report.format != nullptr ? Json(report.format) : Json(nullptr);
            input["status"] = report.status;
            input["size"] = report.has_size ? Json(report.size) : Json(nullptr);
            Json notes = Json::array();
            for (const std::string& note : report.notes) notes.push_back(demo_text(note));
            input["notes"] = notes;
            Json levels = Json::array();
            for (size_t i = 0; i < report.levels.size(); ++i) levels.push_back(level_json(report.levels[i], i + 1));
            input["levels"] = levels;
            document["inputs"].push_back(input);
        }
        if (error != nullptr) document["error"] = error;
        // Bytes of a path that are no UTF-8 are replaced, never refused.
        std::string text = document.dump(1, ' ', false, Json::error_handler_t::replace);
        std::printf("%s\n", text.c_str());
    } catch (...) {
        std::printf("{\"version\": 1, \"inputs\": []}\n");
    }
}
