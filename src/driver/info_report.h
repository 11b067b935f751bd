// The reports of a run: the console table of info mode and the JSON document
// of --json. Both are written as the run goes, each level as soon as it is
// complete, so that memory does not grow with the number of levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/level_report.h"
#include "driver/json_writer.h"

struct LevelSelection;

enum class ReportKind {
    none,   // splitting with the console text: no report
    table,  // -i: a table of each input's levels
    json    // --json: one JSON document for the run
};

// A figure summed over the levels of an input; known when one level told it.
struct RunSum {
    bool known = false;
    int64_t value = 0;
};

// One run's report while it is written. Everything goes to standard output.
struct RunReport {
    ReportKind kind = ReportKind::none;
    size_t inputs = 0;  // inputs begun so far
    // --levels: only these levels are shown, under their numbers in the
    // input; every level without it.
    const LevelSelection* selection = nullptr;
    // The input being reported: its levels shown, and those of the list
    // whether shown or left out for having no frame in the span.
    size_t levels = 0;
    size_t listed = 0;
    double played = 0;
    double completed_at = 0;  // the clock of the last completion, said when there is one
    size_t completed = 0;
    // The status bar's figures summed over the levels that tell them.
    RunSum kills;
    RunSum monsters;
    RunSum secrets;
    RunSum total_secrets;
    // The JSON of a level is written here, its memory kept from one level
    // to the next.
    JsonWriter json;
};

// Starts the report: with JSON, the document's opening.
void begin_run_report(RunReport& run, ReportKind kind);

// Starts the report of one input: `report` holds its path, format and
// size, and from now on hands each level to the report as it completes.
void begin_input_report(RunReport& run, InputReport& report);

// Ends the report of one input: the levels still held, the notes gathered,
// its status, and the table's total line.
void end_input_report(RunReport& run, InputReport& report);

// What the run as a whole says after its inputs: the levels of the list
// that no input had, and the demo --join wrote.
struct RunSummary {
    std::string missing_levels;  // as the list writes them; empty when none
    // --from, --to: the span each level written holds of its clock.
    bool has_from = false;
    double from = 0;
    bool has_to = false;
    double to = 0;
    bool joined = false;
    std::string join_file;
    int64_t join_size = 0;
    int64_t join_levels = 0;
    // The inputs that ran, the level files they wrote (a join writes
    // none), and the paths of those that failed (a status other than
    // 0) or that said damage or no level but kept status 0, in input order.
    // The console says them in one line when the run had several inputs.
    bool listed_only = false;  // info mode: nothing is written
    bool show_tally = true;    // the console's line; not after a stop
    size_t inputs = 0;
    int64_t level_files = 0;
    std::vector<std::string> failed;
    std::vector<std::string> damaged;
    // What the run said of each archive itself (members passed over, a
    // lost directory): the JSON's "archives", never a member's notes.
    struct ArchiveNote {
        NoteCode code = NoteCode::note;
        std::string text;
    };
    struct ArchiveReport {
        std::string path;
        std::vector<ArchiveNote> notes;
    };
    std::vector<ArchiveReport> archives;
};

// The lines of a summary in the console text.
void print_run_summary(const RunSummary& summary);

// Ends the report; `error`, when given, says why the run read no input,
// and `summary` what the run says after its inputs.
void end_run_report(RunReport& run, const char* error = nullptr, const RunSummary* summary = nullptr);

// A JSON document for the whole run that read no input: `error` says why.
void print_json_error(const char* error);

// --version and --help as JSON documents.
void print_json_version();
void print_json_usage(const char* usage);

// A clock as the table shows it: M:SS.ss, or H:MM:SS.ss from an hour on,
// with a '-' before a clock below 0.
void format_clock(char* out, size_t size, double seconds);

// What the table and the JSON show of a level's clocks, so that they agree:
// the length of play (0 when the clock runs back) and the completion, which
// never lies before the level's first clock.
struct LevelFigures {
    bool has_times = false;
    double first_time = 0;
    double last_time = 0;
    double duration = 0;
    bool completed = false;
    double completed_time = 0;
};
LevelFigures level_figures(const LevelInfo& level);

// The first `characters` characters of a table cell, and their count:
// a valid UTF-8 sequence is one character, any other byte another.
size_t cut_to_characters(const char* text, size_t length, size_t characters, size_t& bytes);
