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
#include "common/demo_stream.h"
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

// Inputs split at once by default when they are small on average.
constexpr size_t SMALL_INPUT_WRITERS = 4;

// What naming needs over the whole run: the Quake names written, and where
// each Quake 2 name's search for a free number starts.
struct RunNames {
    QuakeWrittenNames quake;
    LevelNumbers quake2;
};

// True when the name's last characters are `ending`, in any case.
bool ends_with(const std::string& name, const char* ending) {
    size_t length = std::strlen(ending);
    if (name.size() < length) return false;
    const char* tail = name.data() + name.size() - length;
    for (size_t i = 0; i < length; ++i) {
        if (fold_ascii(static_cast<uint8_t>(tail[i])) != static_cast<uint8_t>(ending[i])) return false;
    }
    return true;
}

// The last three characters of the name decide the format; the dot in front
// of them is not required.
const char* format_of(const std::string& name) {
    if (ends_with(name, "dem")) return "dem";
    if (ends_with(name, "dm2")) return "dm2";
    return nullptr;
}

// One input of the run: a file named on the command line, or a demo inside
// an archive named there.
struct RunInput {
    std::string path;  // as it is shown: the name given, or "<archive>/<member>"
    std::string file;  // the file that is opened
    InputContainer container = InputContainer::none;
    ZipMember member;
    const char* format = nullptr;
    std::string note;     // said before the input is read
    std::string refusal;  // when set, the input is not read: the line said instead
    int refusal_status = EXIT_STATUS_OK;
};

// The inputs of an archive: each member whose name ends in "dem" or "dm2",
// in the order of the archive's directory. Other members (folders, other
// files, links, archives within) are passed over and counted. No name from
// the archive is ever used as a path: a member is shown by its name, and
// its levels are named by their maps.
void add_archive_inputs(const std::string& archive, std::vector<RunInput>& inputs) {
    RunInput whole;
    whole.path = archive;
    whole.file = archive;
    whole.container = InputContainer::zip;
    FILE* file = open_input_file(archive.c_str());
    if (file == nullptr && interrupted()) {
        // A stop while the open waited for a FIFO's writer: the input's
        // split says so, as any input's does after a stop.
        inputs.push_back(std::move(whole));
        return;
    }
    if (file == nullptr) {
        whole.refusal = "Error opening file: " + archive;
        whole.refusal_status = EXIT_STATUS_CANNOT_OPEN;
        inputs.push_back(std::move(whole));
        return;
    }
    std::vector<ZipMember> members;
    bool directory_lost = false;
    std::string problem;
    bool read = read_zip_directory(file, members, directory_lost, problem);
    std::fclose(file);
    if (!read) {
        whole.refusal = archive + " " + problem;
        whole.refusal_status = EXIT_STATUS_CANNOT_OPEN;
        inputs.push_back(std::move(whole));
        return;
    }
    size_t first = inputs.size();
    size_t passed_over = 0;
    for (ZipMember& member : members) {
        const char* format = format_of(member.name);
        if (format == nullptr || ends_with(member.name, "/") || zip_member_is_link(member)) {
            ++passed_over;
            continue;
        }
        RunInput input;
        // The member's name as the console shows any text of unknown bytes.
        input.path = archive + "/" + printable(member.name.data(), member.name.size(), true);
        input.file = archive;
        input.container = InputContainer::zip;
        input.format = format;
        input.member = std::move(member);
        inputs.push_back(std::move(input));
    }
    char line[256];
    std::string note;
    if (directory_lost) {
        note += archive + " has lost its directory (it is cut short or damaged): its members are read as they "
                          "follow one another.\n";
    }
    if (inputs.size() == first) {
        std::snprintf(line, sizeof line, " holds no .dem or .dm2 demo; its %zu member%s passed over.",
                      passed_over, passed_over == 1 ? " is" : "s are");
        whole.refusal = note + archive + line;
        whole.refusal_status = EXIT_STATUS_BAD_EXTENSION;
        inputs.push_back(std::move(whole));
        return;
    }
    if (passed_over > 0) {
        std::snprintf(line, sizeof line, ": %zu member%s not a .dem or .dm2 demo %s passed over.\n", passed_over,
                      passed_over == 1 ? " that is" : "s that are", passed_over == 1 ? "is" : "are");
        note += archive + line;
    }
    inputs[first].note = note;
}

// The run's inputs, archives opened into their demos.
std::vector<RunInput> run_inputs(const std::vector<std::string>& paths) {
    std::vector<RunInput> inputs;
    inputs.reserve(paths.size());
    for (const std::string& path : paths) {
        if (ends_with(path, ".zip")) {
            add_archive_inputs(path, inputs);
            continue;
        }
        RunInput input;
        input.path = path;
        input.file = path;
        if (ends_with(path, ".dem.gz") || ends_with(path, ".dm2.gz")) {
            input.container = InputContainer::gzip;
            input.format = format_of(path.substr(0, path.size() - 3));
        } else {
            input.format = format_of(path);
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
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
// `inputs` is filled (archives opened) only when the join needs them, so
// that a fault of the options is said before any input is read.
bool prepare_cut_and_join(Options& options, std::vector<RunInput>& inputs, LevelSelection& selection,
                          JoinTarget& join, std::string& problem) {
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
    inputs = run_inputs(options.inputs);
    bool quake = inputs[0].format != nullptr && std::strcmp(inputs[0].format, "dem") == 0;
    for (const RunInput& input : inputs) {
        const char* format = quake ? "dem" : "dm2";
        bool same = input.format != nullptr && std::strcmp(input.format, format) == 0;
        if (!same) {
            problem = "Option --join needs inputs of one format, all .dem or all .dm2: " + input.path + " is not.";
            return false;
        }
    }
    if (!quake) {
        int32_t first = 0;
        std::string first_path;
        for (const RunInput& source : inputs) {
            if (!source.refusal.empty()) continue;
            const std::string& path = source.path;
            FILE* file = open_input_file(source.file.c_str());
            if (file == nullptr) continue;
            DemoStream input;
            int32_t protocol = 0;
            bool found = open_demo_stream(input, file, path.c_str(), source.container, &source.member) &&
                         read_first_protocol(input, protocol);
            close_demo_stream(input);
            std::fclose(file);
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

const char* container_name(InputContainer container) {
    switch (container) {
        case InputContainer::gzip: return "gzip";
        case InputContainer::zip: return "zip";
        case InputContainer::none: break;
    }
    return nullptr;
}

// With a `report`, its head (the format, the size) is said in `run` before
// any level, which go out as they complete, the notes after them.
int split_one_input(const RunInput& source, const SplitSettings& options, RunNames& names, RunReport& run,
                    InputReport* report, bool info_only, bool many_inputs) {
    const char* path = source.path.c_str();
    // The name alone says the format, whether the file opens or not.
    bool quake = source.format != nullptr && std::strcmp(source.format, "dem") == 0;
    bool quake2 = source.format != nullptr && !quake;
    bool compressed = source.container != InputContainer::none;
    if (report != nullptr) {
        report->format = source.format;
        report->container = container_name(source.container);
        if (source.container == InputContainer::zip && source.refusal.empty()) {
            report->archive = source.file;
            report->member = source.member.name;
        }
        // A compressed demo's size is known once it is read.
        report->size_follows_levels = compressed && source.refusal.empty();
    }
    if (!source.note.empty()) console_note("%s", source.note.c_str());
    if (!source.refusal.empty()) {
        if (report != nullptr) begin_input_report(run, *report);
        console_note("%s\n", source.refusal.c_str());
        return source.refusal_status;
    }
    FILE* file = open_input_file(source.file.c_str());
    DemoStream input;
    bool opened = file != nullptr && open_demo_stream(input, file, path, source.container, &source.member);
    int64_t size = 0;
    bool has_size = opened && demo_stream_size(input, size);
    if (report != nullptr && has_size) {
        report->has_size = true;
        report->size = size;
    }
    if (report != nullptr && !opened) report->size_follows_levels = false;
    if (report != nullptr) begin_input_report(run, *report);
    if (file == nullptr && interrupted()) {
        // A stop while the open waited for a FIFO's writer.
        print_interrupted();
        return EXIT_STATUS_INTERRUPTED;
    }
    if (file == nullptr) {
        console_note("Error opening file: %s\n", source.file.c_str());
        return EXIT_STATUS_CANNOT_OPEN;
    }
    if (!opened) {
        console_note("%s\n", input.problem.c_str());
        close_demo_stream(input);
        std::fclose(file);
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
    if (report != nullptr && compressed) {
        report->has_size = true;
        report->size = demo_stream_length_read(input);
    }
    close_demo_stream(input);
    std::fclose(file);
    return status;
}

// One input of the run, its console text (or its part of the report) and
// its status, as if it ran alone after the inputs before it.
int split_input_of_run(const Options& options, const std::vector<RunInput>& inputs, size_t index,
                       const char* output_dir, RunNames& names, RunReport& run) {
    bool reporting = options.show_info || options.json;
    size_t count = inputs.size();
    const char* path = inputs[index].path.c_str();
    if (count > 1 && !options.json) console_printf("Input %zu of %zu: %s\n", index + 1, count, path);
    SplitSettings settings = options;
    settings.output_dir = output_dir;
    InputReport report;
    report.path = path;
    run.inputs = index;
    // The table's rows go out as they come; what is said about the input
    // follows its table.
    if (reporting) set_console(ConsoleMode::gathered, &report.notes);
    int input_status = split_one_input(inputs[index], settings, names, run, reporting ? &report : nullptr,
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
int split_inputs_side_by_side(const Options& options, const std::vector<RunInput>& inputs, ConsoleLaunch& launch,
                              RunNames& names, RunReport& run, size_t workers) {
    size_t count = inputs.size();
    std::vector<std::string> folders(count);
    for (size_t i = 0; i < count; ++i) folders[i] = output_folder_for(launch, inputs[i].file.c_str(), options.output_dir);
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
            int input_status = split_input_of_run(options, inputs, i, folders[i].c_str(), names, own);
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

    std::vector<RunInput> inputs;
    LevelSelection selection;
    JoinTarget join;
    if (!prepare_cut_and_join(options, inputs, selection, join, problem)) {
        say_run_problem(options, problem);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    if (inputs.empty()) inputs = run_inputs(options.inputs);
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
    int64_t input_bytes = 0;
    for (const std::string& path : options.inputs) {
        FileIdentity identity;
        int64_t size = 0;
        if (!read_file_identity(path.c_str(), identity, &size)) continue;
        protect_quake_input(names.quake, identity);
        input_bytes += size;
    }

    RunReport run;
    begin_run_report(run, options.json ? ReportKind::json : options.show_info ? ReportKind::table : ReportKind::none);
    run.selection = options.levels;
    size_t count = inputs.size();
    size_t workers = options.jobs > 0 ? static_cast<size_t>(options.jobs) : static_cast<size_t>(usable_cores());
    // Small demos split into one folder are bound by the file system, not
    // the processor: past a few at once, creating and renaming their level
    // files in the folder contend in the kernel, and more workers only slow
    // the run (a folder of 1,200 real demos: 0.25 s with four, 0.54 s with
    // fifteen). Info mode writes nothing and takes every core.
    if (options.jobs <= 0 && !options.show_info && count > 0 &&
        input_bytes / static_cast<int64_t>(count) < SMALL_INPUT_SIZE && workers > SMALL_INPUT_WRITERS) {
        workers = SMALL_INPUT_WRITERS;
    }
    if (workers > count) workers = count;
    int status = EXIT_STATUS_OK;
#if DORVANEL_INPUT_THREADS
    if (workers > 1) {
        status = split_inputs_side_by_side(options, inputs, launch, names, run, workers);
    } else
#endif
    {
        for (size_t i = 0; i < count; ++i) {
            const char* output_dir = output_folder_for(launch, inputs[i].file.c_str(), options.output_dir);
            int input_status = split_input_of_run(options, inputs, i, output_dir, names, run);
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
