#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
// Inputs split side by side (-j); the MinGW runtime has no threads, and the
// Windows build splits them one after another.
#define DORVANEL_INPUT_THREADS 1
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#include "common/bytes.h"
#include "common/console.h"
#include "common/cores.h"
#include "common/level_files.h"
#include "common/level_selection.h"
#include "common/naming_turns.h"
#include "common/exit_status.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "driver/console_launch.h"
#include "driver/info_report.h"
#include "driver/listing_run.h"
#include "driver/options.h"
#include "quake/quake_split.h"
#include "quake2/block_loop.h"
#include "quake2/first_protocol.h"

namespace {

// Below this size an input is split with no threads of its own.
constexpr int64_t SMALL_INPUT_SIZE = 2 * 1024 * 1024;

// What naming needs over the whole run: the Quake names written, and where
// each Quake 2 name's search for a free number starts.
struct RunNames {
    QuakeWrittenNames quake;
    LevelNumbers quake2;
};

// The last three characters of the path decide the format; the dot in front
// of them is not required.
bool has_extension(const char* path, const char* extension) {
    size_t length = std::strlen(path);
    if (length < 3) return false;
    const char* tail = path + length - 3;
    for (int i = 0; i < 3; ++i) {
        if (fold_ascii(static_cast<uint8_t>(tail[i])) != static_cast<uint8_t>(extension[i])) return false;
    }
    return true;
}

// Makes sure the output folder is there before any input is read: made when
// missing (its parent must exist), refused when something else has the
// name. Prints why and returns false when it cannot be used.
bool prepare_output_dir(const Options& options, std::string& problem) {
    char line[OUTPUT_DIR_MAX + 64];
    if (options.output_dir_missing) {
        problem = "Option -o needs a folder name.";
        return false;
    }
    const char* dir = options.output_dir;
    if (dir[0] == '\0') return true;
    if (std::strlen(dir) > OUTPUT_DIR_MAX) {
        std::snprintf(line, sizeof line, "Output folder name is longer than %zu bytes.", OUTPUT_DIR_MAX);
        problem = line;
        return false;
    }
    if (is_directory(dir)) return true;
    if (path_exists(dir)) {
        problem = std::string("Output folder is not a folder: ") + dir;
        return false;
    }
    if (!make_directory(dir) && !is_directory(dir)) {
        problem = std::string("Cannot create output folder: ") + dir;
        return false;
    }
    return true;
}

// --levels and --join, read and checked before any input is read: false
// with the line that says why the run cannot begin. The joined demo is
// created here, unless the run only reports.
bool prepare_cut_and_join(Options& options, LevelSelection& selection, JoinTarget& join, std::string& problem) {
    if (options.levels_given && !parse_level_list(options.levels_list.c_str(), selection)) {
        problem = "Option --levels needs a list of level numbers such as 2, 1,3, 2-4 or 3-.";
        return false;
    }
    for (int end = 0; end < 2; ++end) {
        bool given = end == 0 ? options.from_given : options.to_given;
        const std::string& text = end == 0 ? options.from_text : options.to_text;
        double& seconds = end == 0 ? options.from : options.to;
        if (!given) continue;
        if (!parse_clock_time(text.c_str(), seconds)) {
            problem = std::string("Option ") + (end == 0 ? "--from" : "--to") +
                      " needs a time such as 75.5, 1:15.5 or 1:01:15.5.";
            return false;
        }
        (end == 0 ? options.has_from : options.has_to) = 1;
    }
    if (options.has_from && options.has_to && options.to < options.from) {
        char from[32];
        char to[32];
        format_clock(from, sizeof from, options.from);
        format_clock(to, sizeof to, options.to);
        problem = std::string("Option --to (") + to + ") comes before --from (" + from + ").";
        return false;
    }

    if (!options.join_given) return true;
    if (options.join_path.empty()) {
        problem = "Option --join needs a file name.";
        return false;
    }
    // One demo holds one game's levels, and a Quake 2 demo one protocol's.
    bool quake = has_extension(options.inputs[0].c_str(), "dem");
    for (const std::string& path : options.inputs) {
        bool same = quake ? has_extension(path.c_str(), "dem") : has_extension(path.c_str(), "dm2");
        if (!same) {
            problem = "Option --join needs inputs of one format, all .dem or all .dm2: " + path + " is not.";
            return false;
        }
    }
    if (!quake) {
        int32_t first = 0;
        std::string first_path;
        for (const std::string& path : options.inputs) {
            FILE* input = open_file_for_reading(path.c_str());
            if (input == nullptr) continue;
            int32_t protocol = 0;
            bool found = read_first_protocol(input, protocol);
            std::fclose(input);
            if (!found) continue;
            if (first_path.empty()) {
                first = protocol;
                first_path = path;
            } else if (protocol != first) {
                problem = "Option --join needs demos of one protocol: " + first_path + " is of protocol " +
                          std::to_string(first) + ", " + path + " of protocol " + std::to_string(protocol) + ".";
                return false;
            }
        }
    }
    if (options.show_info) return true;
    if (!open_join_target(join, options.join_path.c_str(), quake)) {
        problem = std::string("Cannot create the joined demo: ") + join.path;
        return false;
    }
    return true;
}

// Says why the run cannot begin: a line of the console text, or with
// --json a document with no inputs and the line as its error.
void say_run_problem(const Options& options, const std::string& problem) {
    if (options.json) {
        print_json_error(problem.c_str());
    } else {
        std::printf("%s\n", problem.c_str());
    }
}

// With a `report`, its head (the format, the size) is said in `run` before
// any level, which go out as they complete, the notes after them.
int split_one_input(const char* path, const SplitSettings& options, RunNames& names, RunReport& run,
                    InputReport* report, bool info_only, bool many_inputs) {
    // The name alone says the format, whether the file opens or not.
    bool quake = has_extension(path, "dem");
    bool quake2 = !quake && has_extension(path, "dm2");
    if (report != nullptr) report->format = quake ? "dem" : quake2 ? "dm2" : nullptr;
    FILE* input = open_file_for_reading(path);
    int64_t size = 0;
    bool has_size = input != nullptr && file_size(input, size);
    if (report != nullptr && has_size) {
        report->has_size = true;
        report->size = size;
    }
    if (report != nullptr) begin_input_report(run, *report);
    if (input == nullptr) {
        console_note("Error opening file: %s\n", path);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    // In a run of many inputs, a small demo is split sooner on this thread
    // alone than with helper and writer threads started for it: their start
    // costs more than they save.
    bool threads_allowed = split_threads_allowed();
    if (threads_allowed && many_inputs && has_size && size < SMALL_INPUT_SIZE) allow_split_threads(false);
    int status;
    if (quake) {
        status = split_quake_demo(input, path, options, names.quake, report, info_only);
    } else if (quake2) {
        status = split_quake2_demo(input, path, options, report, info_only, &names.quake2);
    } else {
        console_note("File must be a .dem or .dm2\n");
        status = EXIT_STATUS_BAD_EXTENSION;
    }
    allow_split_threads(threads_allowed);
    std::fclose(input);
    return status;
}

// One input of the run, its console text (or its part of the report) and
// its status, as if it ran alone after the inputs before it.
int split_input_of_run(const Options& options, size_t index, const char* output_dir, RunNames& names,
                       RunReport& run) {
    bool reporting = options.show_info || options.json;
    size_t count = options.inputs.size();
    const char* path = options.inputs[index].c_str();
    if (count > 1 && !options.json) console_printf("Input %zu of %zu: %s\n", index + 1, count, path);
    SplitSettings settings = options;
    settings.output_dir = output_dir;
    InputReport report;
    report.path = path;
    run.inputs = index;
    // The table's rows go out as they come; what is said about the input
    // follows its table.
    if (reporting) set_console(ConsoleMode::gathered, &report.notes);
    int input_status = split_one_input(path, settings, names, run, reporting ? &report : nullptr,
                                       options.show_info != 0, count > 1);
    // A stop that came after the input's last read: the input is complete,
    // the run stops here all the same, and says so.
    if (input_status != EXIT_STATUS_INTERRUPTED && interrupted()) {
        print_interrupted();
        input_status = EXIT_STATUS_INTERRUPTED;
    }
    set_console(ConsoleMode::text, nullptr);
    report.status = input_status;
    if (reporting) end_input_report(run, report);
    release_notes(report.notes);
    return input_status;
}

#if DORVANEL_INPUT_THREADS

// One input split beside others: what it printed waits here for the inputs
// before it.
struct InputPart {
    ConsoleCapture capture;
    int status = EXIT_STATUS_OK;
    bool taken = false;
    bool done = false;
};

// Up to `workers` inputs split at once, each on a thread of its own, with
// no threads of its own beside it. The result is that of one input after
// another: each input's console text (or its part of the report) is
// printed whole, in input order, and its level files are named only once
// every input before it is done. A stop ends every input at its next block
// or chunk; the inputs after the one it ended are not reported.
int split_inputs_side_by_side(const Options& options, ConsoleLaunch& launch, RunNames& names,
                              RunReport& run, size_t workers) {
    size_t count = options.inputs.size();
    std::vector<std::string> folders(count);
    for (size_t i = 0; i < count; ++i) folders[i] = output_folder_for(launch, options.inputs[i].c_str(), options.output_dir);
    std::vector<InputPart> parts(count);
    NamingTurns turns;
    std::mutex lock;
    std::condition_variable changed;
    size_t next = 0;
    size_t finished = 0;  // inputs 0 to finished - 1 are done
    auto work = [&](size_t worker) {
        allow_split_threads(false);
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (next >= count || interrupted()) return;
                i = next++;
                parts[i].taken = true;
            }
            capture_console(&parts[i].capture);
            take_naming_turns(&turns, i);
            start_temp_names_at(static_cast<int>(worker));
            RunReport own = run;
            int input_status = split_input_of_run(options, i, folders[i].c_str(), names, own);
            take_naming_turns(nullptr, 0);
            capture_console(nullptr);
            std::lock_guard<std::mutex> hold(lock);
            parts[i].status = input_status;
            parts[i].done = true;
            // The inputs done from the first on: the next may name its
            // files. A stopped input lets no later one name any.
            while (finished < count && parts[finished].done && parts[finished].status != EXIT_STATUS_INTERRUPTED) {
                ++finished;
            }
            mark_inputs_done(turns, finished);
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) {
        try {
            threads.emplace_back(work, i);
        } catch (...) {
            break;  // no more threads: those there are take every input
        }
    }
    if (threads.empty()) work(0);

    int status = EXIT_STATUS_OK;
    size_t printed = 0;
    for (size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> hold(lock);
        while (!parts[i].done) {
            // A worker waiting on a pipe is woken by the stop itself.
            if (interrupted() && !parts[i].taken && next <= i) break;  // no worker will take it now
            changed.wait_for(hold, std::chrono::milliseconds(20));
        }
        if (!parts[i].done) break;
        int input_status = parts[i].status;
        hold.unlock();
        print_console_capture(parts[i].capture);
        ++printed;
        if (input_status == EXIT_STATUS_INTERRUPTED) {
            status = EXIT_STATUS_INTERRUPTED;
            break;
        }
        if (status == EXIT_STATUS_OK) status = input_status;
    }
    if (interrupted()) status = EXIT_STATUS_INTERRUPTED;
    for (std::thread& thread : threads) thread.join();
    // What the inputs after a stop printed is not shown, as they would not
    // have run.
    for (size_t i = printed; i < count; ++i) {
        if (parts[i].capture.spill != nullptr) std::fclose(parts[i].capture.spill);
    }
    run.inputs = printed;
    return status;
}

#endif


// --dump and --build: the listing goes alone to standard output, so no
// banner comes before it.
int run_listings(Options& options) {
    std::string problem;
    if (options.dump && options.build) {
        std::printf("Options --dump and --build cannot be given together.\n");
        return EXIT_STATUS_CANNOT_OPEN;
    }
    if (options.build && !prepare_output_dir(options, problem)) {
        std::printf("%s\n", problem.c_str());
        return EXIT_STATUS_CANNOT_OPEN;
    }
    expand_wildcards(options.inputs);
    if (options.inputs.empty()) {
        std::printf("Error opening file: \n");
        return EXIT_STATUS_CANNOT_OPEN;
    }
    return options.dump ? dump_listings(options.inputs) : build_listings(options.inputs, options.output_dir);
}

int run_with_options(int argc, Options& options, ConsoleLaunch& launch) {
    if (options.show_version) {
        if (options.json) {
            print_json_version();
        } else {
            std::printf("Dorvanel Version %s\n", DORVANEL_VERSION);
        }
        return EXIT_STATUS_OK;
    }
    if (argc <= 1 || options.show_help) {
        if (options.json) {
            print_json_usage(usage_text());
        } else {
            print_usage();
        }
        return EXIT_STATUS_OK;
    }
    if (options.dump || options.build) return run_listings(options);
    if (!options.json) print_banner();
    // Info mode writes nothing, so it makes no output folder either.
    std::string problem;
    if (!options.show_info && !prepare_output_dir(options, problem)) {
        say_run_problem(options, problem);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    expand_wildcards(options.inputs);
    if (options.inputs.empty()) {
        say_run_problem(options, "Error opening file: ");
        return EXIT_STATUS_CANNOT_OPEN;
    }

    LevelSelection selection;
    JoinTarget join;
    if (!prepare_cut_and_join(options, selection, join, problem)) {
        say_run_problem(options, problem);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    if (options.levels_given) options.levels = &selection;
    if (join.file != nullptr) {
        options.join = &join;
        // The name taken is said when it is not the one asked for.
        if (!options.json && options.join_path != join.path) {
            std::printf("%s exists: the levels go into %s.\n", printable(options.join_path.data(), options.join_path.size(), true).c_str(),
                        printable(join.path, std::strlen(join.path), true).c_str());
        }
    }

    // Level files of one input never replace another input of the run, nor
    // a Quake level an earlier input of the run wrote.
    RunNames names;
    for (const std::string& path : options.inputs) protect_quake_input(names.quake, path.c_str());

    RunReport run;
    begin_run_report(run, options.json ? ReportKind::json : options.show_info ? ReportKind::table : ReportKind::none);
    run.selection = options.levels;
    size_t count = options.inputs.size();
    size_t workers = options.jobs > 0 ? static_cast<size_t>(options.jobs) : static_cast<size_t>(usable_cores());
    if (workers > count) workers = count;
    int status = EXIT_STATUS_OK;
#if DORVANEL_INPUT_THREADS
    if (workers > 1) {
        status = split_inputs_side_by_side(options, launch, names, run, workers);
    } else
#endif
    {
        for (size_t i = 0; i < count; ++i) {
            const char* output_dir = output_folder_for(launch, options.inputs[i].c_str(), options.output_dir);
            int input_status = split_input_of_run(options, i, output_dir, names, run);
            if (input_status == EXIT_STATUS_INTERRUPTED) {
                status = EXIT_STATUS_INTERRUPTED;
                break;
            }
            if (status == EXIT_STATUS_OK) status = input_status;
        }
    }
    RunSummary summary;
    summary.has_from = options.has_from != 0;
    summary.from = options.from;
    summary.has_to = options.has_to != 0;
    summary.to = options.to;
    // A stopped run has not read every input: it cannot tell which
    // numbers none has.
    if (options.levels != nullptr && status != EXIT_STATUS_INTERRUPTED) summary.missing_levels = missing_levels(selection);
    if (options.join != nullptr) {
        if (!close_join_target(join) && status == EXIT_STATUS_OK) {
            console_note("Error writing file: %s holds the levels only up to the write that failed.\n", join.path);
            status = EXIT_STATUS_WRITE_FAILED;
        }
        summary.joined = true;
        summary.join_file = join.path;
        summary.join_size = join.size;
        summary.join_levels = join.levels;
        // No level to join: no demo either.
        if (join.levels == 0) {
            remove_file(join.path);
            summary.join_file.clear();
        }
    }
    end_run_report(run, nullptr, &summary);
    return status;
}

}  // namespace

int run_dorvanel(int argc, const char* const* argv, const ConsoleFacts& console) {
    Options options;
    parse_options(options, argc, argv);
    int32_t output_dir_given = options.output_dir[0] != '\0' || options.output_dir_missing;
    ConsoleLaunch launch = plan_console_launch(console, output_dir_given);
    // Info mode writes no file, and the JSON document must stay one: no
    // line about where files went. The window still waits.
    bool reporting = options.show_info || options.json;
    int status = run_with_options(argc, options, launch);
    if (reporting) launch.output_folders.clear();
    if (launch.wait_for_enter && status != EXIT_STATUS_INTERRUPTED) finish_console_launch(launch);
    return status;
}

int finish_standard_output(int status) {
    bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!lost) return status;
    std::fprintf(stderr, "dorvanel: standard output could not be written; what the run printed there is "
                         "incomplete.\n");
    return status == EXIT_STATUS_OK ? EXIT_STATUS_OUTPUT_LOST : status;
}
