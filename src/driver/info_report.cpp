#include "driver/info_report.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/console.h"
#include "common/level_selection.h"
#include "driver/json_writer.h"
#include "dorvanel_version.h"

namespace {

void console_puts(const char* text) {
    console_write(text, std::strlen(text));
}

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

Json seconds_or_null(bool has, double seconds) {
    if (!has || !std::isfinite(seconds)) return nullptr;
    // Clocks are floats of the demo; three decimals say all they hold.
    return round_half_away(seconds * 1000.0) / 1000.0;
}

// Texts that may hold any byte (paths, the demo's names) as JSON text: bytes
// that are no UTF-8 are replaced, never refused.
std::string json_text(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void seconds_member(JsonWriter& out, const char* key, bool has, double seconds) {
    if (!has || !std::isfinite(seconds)) {
        json_null(out, key);
        return;
    }
    // Clocks are floats of the demo; three decimals say all they hold.
    json_thousandths(out, key, round_half_away(seconds * 1000.0));
}

void count_member(JsonWriter& out, const char* key, const LevelCount& count) {
    if (count.known) {
        json_integer(out, key, count.value);
    } else {
        json_null(out, key);
    }
}

// A level's object, written straight into the document's text: a report of
// many levels builds no tree of values for each.
void write_level_json(JsonWriter& out, const LevelInfo& level, size_t index) {
    LevelFigures figures = level_figures(level);
    json_begin_object(out, nullptr);
    json_integer(out, "index", static_cast<int64_t>(index));
    json_integer(out, "offset", level.offset);
    json_integer(out, "size", level.size);
    if (level.cut_short) json_boolean(out, "complete", false);
    if (level.file.empty() || level.file_size < 0) {
        json_null(out, "file_size");
    } else {
        json_integer(out, "file_size", level.file_size);
    }
    json_string(out, "map", demo_text(level.map));
    json_string(out, "title", demo_text(level.title));
    json_integer(out, "protocol", level.protocol);
    if (level.has_game) {
        json_string(out, "game", demo_text(level.game));
    } else {
        json_null(out, "game");
    }
    seconds_member(out, "first_time", figures.has_times, figures.first_time);
    seconds_member(out, "last_time", figures.has_times, figures.last_time);
    seconds_member(out, "duration", figures.has_times, figures.duration);
    seconds_member(out, "completed_time", figures.completed, figures.completed_time);
    if (level.has_frames) {
        json_integer(out, "frames", level.frames);
    } else {
        json_null(out, "frames");
    }
    if (level.file.empty()) {
        json_null(out, "file");
    } else {
        json_string(out, "file", level.file);
    }
    count_member(out, "kills", level.kills);
    count_member(out, "monsters", level.monsters);
    count_member(out, "secrets", level.secrets);
    count_member(out, "total_secrets", level.total_secrets);
    json_begin_array(out, "players");
    for (const LevelPlayer& player : level.players) {
        json_begin_object(out, nullptr);
        json_integer(out, "slot", player.slot);
        json_string(out, "name", demo_text(player.name));
        count_member(out, "frags", player.frags);
        json_end_object(out);
    }
    json_end_array(out);
    if (level.recorder.known) {
        json_begin_object(out, "recorder");
        json_integer(out, "slot", level.recorder.value);
        if (level.recorder_named) {
            json_string(out, "name", demo_text(level.recorder_name));
        } else {
            json_null(out, "name");
        }
        json_end_object(out);
    } else {
        json_null(out, "recorder");
    }
    count_member(out, "frags", level.frags);
    if (level.has_scores) {
        json_begin_array(out, "scores");
        for (const LevelScore& score : level.scores) {
            json_begin_object(out, nullptr);
            json_integer(out, "client", score.client);
            if (score.named) {
                json_string(out, "name", demo_text(score.name));
            } else {
                json_null(out, "name");
            }
            json_integer(out, "score", score.score);
            json_end_object(out);
        }
        json_end_array(out);
    } else {
        json_null(out, "scores");
    }
    json_end_object(out);
}

Json sum_or_null(const RunSum& sum) {
    return sum.known ? Json(sum.value) : Json(nullptr);
}

// A table cell: one line, whatever the demo's text holds, and at most
// CELL_MAX characters.
constexpr size_t CELL_MAX = 32;
constexpr int MAP_WIDTH = 12;

std::string cell(const std::string& raw, size_t& characters) {
    std::string text = printable(raw.data(), raw.size(), true);
    size_t bytes = 0;
    characters = cut_to_characters(text.data(), text.size(), CELL_MAX, bytes);
    text.resize(bytes);
    return text;
}

void print_table_header() {
    console_printf("%5s %10s %10s  %-*s %8s %11s %11s %11s %11s %11s %9s  %s\n", "level", "offset", "size",
                   MAP_WIDTH, "map", "protocol", "start", "end", "duration", "completed", "kills", "secrets", "title");
}

// "done/all" of a count and its total, '-' for what is unknown; "-" alone
// when neither is known.
void format_pair(char* out, size_t size, bool has_done, long long done, bool has_all, long long all) {
    if (!has_done && !has_all) {
        std::snprintf(out, size, "-");
        return;
    }
    char left[24] = "-";
    char right[24] = "-";
    if (has_done) std::snprintf(left, sizeof left, "%lld", done);
    if (has_all) std::snprintf(right, sizeof right, "%lld", all);
    std::snprintf(out, size, "%s/%s", left, right);
}

// A player as the table's second line names one: [slot] "name", the name
// in quotes so that no name ("player 0", "5") reads as a number beside it.
std::string player_cell(int32_t slot, bool named, const std::string& name) {
    char number[24];
    std::snprintf(number, sizeof number, "[%d]", static_cast<int>(slot));
    std::string text = number;
    if (named) {
        size_t characters = 0;
        text += " \"";
        text += cell(name, characters);
        text += '"';
    }
    return text;
}

std::string frags_text(int32_t frags) {
    return std::to_string(frags) + (frags == 1 || frags == -1 ? " frag" : " frags");
}

// The level's players, recorder and scores on a line of their own under
// its row; nothing when the level names none.
void print_players_line(const LevelInfo& level) {
    if (level.players.empty() && !level.recorder.known && !level.has_scores) return;
    std::string line = "      ";
    const char* gap = "";
    if (!level.players.empty()) {
        line += "players: ";
        for (size_t i = 0; i < level.players.size(); ++i) {
            const LevelPlayer& player = level.players[i];
            if (i > 0) line += ", ";
            line += player_cell(player.slot, true, player.name);
            if (player.frags.known) line += ' ' + frags_text(player.frags.value);
        }
        gap = "; ";
    }
    if (level.recorder.known) {
        line += gap;
        line += "recorder: " + player_cell(level.recorder.value, level.recorder_named, level.recorder_name);
        if (level.frags.known) line += ", " + frags_text(level.frags.value);
        gap = "; ";
    }
    if (level.has_scores) {
        line += gap;
        line += "scores:";
        for (size_t i = 0; i < level.scores.size(); ++i) {
            const LevelScore& score = level.scores[i];
            line += i > 0 ? ", " : " ";
            line += player_cell(score.client, score.named, score.name) + " score " + std::to_string(score.score);
        }
    }
    line += '\n';
    console_write(line.data(), line.size());
}

void print_table_row(RunReport& run, const LevelInfo& level, size_t number) {
    if (run.levels == 1) print_table_header();
    LevelFigures figures = level_figures(level);
    char start[32] = "-";
    char end[32] = "-";
    char duration[32] = "-";
    char done[32] = "-";
    if (figures.has_times) {
        format_clock(start, sizeof start, figures.first_time);
        format_clock(end, sizeof end, figures.last_time);
        format_clock(duration, sizeof duration, figures.duration);
    }
    if (figures.completed) format_clock(done, sizeof done, figures.completed_time);
    char kills[32];
    char secrets[32];
    format_pair(kills, sizeof kills, level.kills.known, level.kills.value, level.monsters.known, level.monsters.value);
    format_pair(secrets, sizeof secrets, level.secrets.known, level.secrets.value, level.total_secrets.known,
                level.total_secrets.value);
    size_t map_characters = 0;
    size_t title_characters = 0;
    std::string map = cell(level.map, map_characters);
    std::string title = cell(level.title, title_characters);
    // Padded by characters, not bytes: a map of wide characters lines up.
    if (map_characters < static_cast<size_t>(MAP_WIDTH)) map.append(static_cast<size_t>(MAP_WIDTH) - map_characters, ' ');
    // No title, no blanks after the last column.
    const char* title_gap = title.empty() ? "" : "  ";
    console_printf("%5zu %10lld %10lld  %s %8d %11s %11s %11s %11s %11s %9s%s%s\n", number,
                   static_cast<long long>(level.offset), static_cast<long long>(level.size), map.c_str(),
                   level.protocol, start, end, duration, done, kills, secrets, title_gap, title.c_str());
    print_players_line(level);
    if (level.cut_short) console_printf("      cut short: the input was not read to the level's end\n");
}

void print_json_level(RunReport& run, const LevelInfo& level, size_t number) {
    JsonWriter& out = run.json;
    json_begin(out, 4);
    out.text += run.levels == 1 ? "\n    " : ",\n    ";
    write_level_json(out, level, number);
    console_write(out.text.data(), out.text.size());
}

void add_to_sum(RunSum& sum, const LevelCount& count) {
    if (!count.known) return;
    sum.known = true;
    sum.value += count.value;
}

// The input's sums, as the table's total line and the JSON have them.
void add_level_to_run(RunReport& run, const LevelInfo& level) {
    LevelFigures figures = level_figures(level);
    if (figures.has_times) run.played += figures.duration;
    if (figures.completed) {
        run.completed_at = figures.completed_time;
        ++run.completed;
    }
    add_to_sum(run.kills, level.kills);
    add_to_sum(run.monsters, level.monsters);
    add_to_sum(run.secrets, level.secrets);
    add_to_sum(run.total_secrets, level.total_secrets);
}

void print_note_line(void*, NoteCode, const std::string& note) {
    console_printf("%s\n", note.c_str());
}

// A note as an element of the JSON array, one a line: its code and its
// text, the words the console says.
void print_json_note(void* context, NoteCode code, const std::string& note) {
    size_t& written = *static_cast<size_t*>(context);
    std::string text = "{\"code\":" + json_quoted(note_code_name(code)) + ",\"text\":" + json_quoted(demo_text(note)) + "}";
    console_puts(written++ == 0 ? "\n    " : ",\n    ");
    console_write(text.data(), text.size());
}

void take_level(void* context, const InputReport&, const LevelInfo& level, size_t number) {
    RunReport& run = *static_cast<RunReport*>(context);
    if (!level_selected(run.selection, static_cast<int64_t>(number))) return;
    ++run.listed;
    if (level.span_missed) return;
    ++run.levels;
    add_level_to_run(run, level);
    // The library reports misuse by throwing; nothing here can misuse it,
    // but nothing may leave the report either.
    try {
        if (run.kind == ReportKind::table) print_table_row(run, level, number);
        if (run.kind == ReportKind::json) print_json_level(run, level, number);
    } catch (...) {
    }
}

}  // namespace

void format_clock(char* out, size_t size, double seconds) {
    // A clock no game shows (damage: beyond a hundred thousand hours, or no
    // number at all) is shown as unknown.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 360000000.0) {
        std::snprintf(out, size, "-");
        return;
    }
    const char* sign = "";
    if (seconds < 0) {
        // A damaged or spliced demo's server frame may lie below 0: shown as
        // it is, as the JSON has it.
        sign = "-";
        seconds = -seconds;
    }
    long long hundredths = static_cast<long long>(round_half_away(seconds * 100.0));
    long long whole = hundredths / 100;
    int fraction = static_cast<int>(hundredths % 100);
    long long hours = whole / 3600;
    int minutes = static_cast<int>(whole / 60 % 60);
    int secs = static_cast<int>(whole % 60);
    if (hours > 0) {
        std::snprintf(out, size, "%s%lld:%02d:%02d.%02d", sign, hours, minutes, secs, fraction);
    } else {
        std::snprintf(out, size, "%s%d:%02d.%02d", sign, minutes, secs, fraction);
    }
}

LevelFigures level_figures(const LevelInfo& level) {
    LevelFigures figures;
    figures.has_times = level.has_times;
    figures.first_time = level.first_time;
    figures.last_time = level.last_time;
    // A clock that runs backwards (damage) gives no length of play.
    double duration = level.last_time - level.first_time;
    figures.duration = duration > 0 ? duration : 0;
    // Nor can a level be completed before its first clock: such a
    // completion is the damage's, not the player's.
    figures.completed = level.completed && !(level.has_times && level.completed_time < level.first_time);
    figures.completed_time = level.completed_time;
    return figures;
}

size_t cut_to_characters(const char* text, size_t length, size_t characters, size_t& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(text);
    size_t count = 0;
    size_t pos = 0;
    while (pos < length && count < characters) {
        size_t size = utf8_sequence_length(data + pos, length - pos);
        pos += size == 0 ? 1 : size;
        ++count;
    }
    bytes = pos;
    return count;
}

void begin_run_report(RunReport& run, ReportKind kind) {
    run = RunReport();
    run.kind = kind;
    if (kind == ReportKind::json) console_puts("{\n \"version\": 1,\n \"inputs\": [");
}

void begin_input_report(RunReport& run, InputReport& report) {
    ++run.inputs;
    run.levels = 0;
    run.listed = 0;
    run.played = 0;
    run.completed_at = 0;
    run.completed = 0;
    run.kills = RunSum();
    run.monsters = RunSum();
    run.secrets = RunSum();
    run.total_secrets = RunSum();
    report.sink = take_level;
    report.sink_context = &run;
    if (run.kind != ReportKind::json) return;
    try {
        console_printf("%s\n  {\n   \"path\": %s,\n   \"format\": %s,", run.inputs == 1 ? "" : ",",
                       json_text(Json(report.path)).c_str(),
                       report.format != nullptr ? json_text(Json(report.format)).c_str() : "null");
        if (report.container != nullptr) {
            console_printf("\n   \"container\": %s,", json_text(Json(report.container)).c_str());
            if (!report.archive.empty()) {
                // A dz archive's files are its entries; a zip archive's its members.
                bool dz = std::strcmp(report.container, "dz") == 0;
                console_printf("\n   \"archive\": %s,\n   \"%s\": %s,", json_text(Json(report.archive)).c_str(),
                               dz ? "entry" : "member", json_text(Json(report.member)).c_str());
            }
        }
        if (!report.size_follows_levels) {
            console_printf("\n   \"size\": %s,", report.has_size ? std::to_string(report.size).c_str() : "null");
        }
        console_puts("\n   \"levels\": [");
    } catch (...) {
    }
}

void end_input_report(RunReport& run, InputReport& report) {
    hand_on_levels(report, 0);
    report.sink = nullptr;
    if (run.kind == ReportKind::table) {
        // When every level of the list lies outside the span, the notes say
        // so of each.
        if (run.levels == 0 && run.listed == 0 && report.levels_handed > 0) {
            console_printf("None of its %zu level%s is listed.\n", report.levels_handed,
                           report.levels_handed == 1 ? "" : "s");
        } else if (run.levels > 0) {
            char played[32];
            char completed[32];
            format_clock(played, sizeof played, run.played);
            format_clock(completed, sizeof completed, run.completed_at);
            std::string figures;
            if (run.kills.known || run.monsters.known || run.secrets.known || run.total_secrets.known) {
                char kills[64];
                char secrets[64];
                format_pair(kills, sizeof kills, run.kills.known, run.kills.value, run.monsters.known,
                            run.monsters.value);
                format_pair(secrets, sizeof secrets, run.secrets.known, run.secrets.value, run.total_secrets.known,
                            run.total_secrets.value);
                figures = std::string("; ") + kills + " kills, " + secrets + " secrets";
            }
            // A completion is a clock reading, not a time taken: one is
            // said with its clock, and clocks of several are not summed.
            std::string done = run.completed == 0   ? "none completed"
                               : run.completed == 1 ? std::string("1 completed, at ") + completed
                                                    : std::to_string(run.completed) + " completed";
            console_printf("Total: %zu level%s, %s played; %s%s.\n", run.levels, run.levels == 1 ? "" : "s", played,
                           done.c_str(), figures.c_str());
        }
        take_notes(report.notes, print_note_line, nullptr);
        return;
    }
    if (run.kind != ReportKind::json) return;
    try {
        console_puts(run.levels == 0 ? "],\n" : "\n   ],\n");
        if (report.size_follows_levels) {
            console_printf("   \"size\": %s,\n", report.has_size ? std::to_string(report.size).c_str() : "null");
        }
        // The sums a run of levels is judged by.
        console_printf("   \"played\": %s,\n   \"kills\": %s,\n   \"monsters\": %s,\n   \"secrets\": %s,\n"
                       "   \"total_secrets\": %s,\n",
                       json_text(seconds_or_null(run.levels > 0, run.played)).c_str(),
                       json_text(sum_or_null(run.kills)).c_str(), json_text(sum_or_null(run.monsters)).c_str(),
                       json_text(sum_or_null(run.secrets)).c_str(), json_text(sum_or_null(run.total_secrets)).c_str());
        console_puts("   \"notes\": [");
        bool any = note_count(report.notes) > 0;
        size_t written = 0;
        take_notes(report.notes, print_json_note, &written);
        console_puts(any ? "\n   ]" : "]");
        console_printf(",\n   \"status\": %d\n  }", report.status);
    } catch (...) {
    }
}

namespace {

std::string path_list(const std::vector<std::string>& paths) {
    std::string list;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) list += ", ";
        list += printable(paths[i].data(), paths[i].size(), true);
    }
    return list;
}

}  // namespace

void print_run_summary(const RunSummary& summary) {
    if (!summary.missing_levels.empty()) console_printf("No input has level %s.\n", summary.missing_levels.c_str());
    if (summary.joined && summary.join_levels == 0) console_printf("No level to join: no file written.\n");
    if (summary.joined && summary.join_levels > 0) {
        std::string name = printable(summary.join_file.data(), summary.join_file.size(), true);
        console_printf("Joined %lld level%s into %s: %lld bytes.\n", static_cast<long long>(summary.join_levels),
                       summary.join_levels == 1 ? "" : "s", name.c_str(), static_cast<long long>(summary.join_size));
    }
    if (summary.inputs < 2 || !summary.show_tally) return;
    std::string line = "Summary: " + std::to_string(summary.inputs) + " inputs";
    if (summary.listed_only) {
        line += " listed";
    } else {
        line += ", " + std::to_string(summary.level_files) + " level file" + (summary.level_files == 1 ? "" : "s") +
                " written";
    }
    if (!summary.failed.empty()) line += "; failed: " + path_list(summary.failed);
    if (!summary.damaged.empty()) line += "; damaged: " + path_list(summary.damaged);
    line += ".\n";
    console_write(line.data(), line.size());
}

void end_run_report(RunReport& run, const char* error, const RunSummary* summary) {
    if (run.kind != ReportKind::json) {
        if (summary != nullptr) print_run_summary(*summary);
        return;
    }
    console_puts(run.inputs == 0 ? "]" : "\n ]");
    if (error != nullptr) {
        try {
            console_printf(",\n \"error\": %s", json_text(Json(error)).c_str());
        } catch (...) {
        }
    }
    if (summary != nullptr && !summary->missing_levels.empty()) {
        try {
            console_printf(",\n \"missing_levels\": %s", json_text(Json(summary->missing_levels)).c_str());
        } catch (...) {
        }
    }
    if (summary != nullptr && (summary->has_from || summary->has_to)) {
        try {
            Json span;
            span["from"] = seconds_or_null(summary->has_from, summary->from);
            span["to"] = seconds_or_null(summary->has_to, summary->to);
            console_puts(",\n \"span\": ");
            console_puts(json_text(span).c_str());
        } catch (...) {
        }
    }
    if (summary != nullptr && summary->joined) {
        try {
            Json join;
            join["file"] = summary->join_file.empty() ? Json(nullptr) : Json(summary->join_file);
            join["size"] = summary->join_size;
            join["levels"] = summary->join_levels;
            console_puts(",\n \"join\": ");
            console_puts(json_text(join).c_str());
        } catch (...) {
        }
    }
    if (summary != nullptr && !summary->archives.empty()) {
        try {
            Json archives = Json::array();
            for (const RunSummary::ArchiveReport& archive : summary->archives) {
                Json entry;
                entry["path"] = archive.path;
                Json notes = Json::array();
                for (const RunSummary::ArchiveNote& note : archive.notes) {
                    Json item;
                    item["code"] = note_code_name(note.code);
                    item["text"] = demo_text(note.text);
                    notes.push_back(std::move(item));
                }
                entry["notes"] = std::move(notes);
                archives.push_back(std::move(entry));
            }
            console_puts(",\n \"archives\": ");
            console_puts(json_text(archives).c_str());
        } catch (...) {
        }
    }
    if (summary != nullptr) {
        try {
            Json tally;
            tally["inputs"] = summary->inputs;
            tally["level_files"] = summary->level_files;
            tally["failed"] = summary->failed;
            tally["damaged"] = summary->damaged;
            console_puts(",\n \"summary\": ");
            console_puts(json_text(tally).c_str());
        } catch (...) {
        }
    }
    console_puts("\n}\n");
}

void print_json_error(const char* error) {
    RunReport run;
    begin_run_report(run, ReportKind::json);
    end_run_report(run, error);
}

void print_json_version() {
    console_printf("{\n \"version\": 1,\n \"program\": \"Dorvanel\",\n \"program_version\": %s\n}\n",
                json_text(Json(DORVANEL_VERSION)).c_str());
}

void print_json_usage(const char* usage) {
    try {
        console_printf("{\n \"version\": 1,\n \"usage\": %s\n}\n", json_text(Json(usage)).c_str());
    } catch (...) {
        console_printf("{\n \"version\": 1\n}\n");
    }
}
