#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"
#include "common/exit_status.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "driver/console_launch.h"
#include "driver/info_report.h"
#include "driver/options.h"
#include "quake/quake_split.h"
#include "quake2/block_loop.h"

namespace {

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
int split_one_input(const char* path, const SplitSettings& options, QuakeWrittenNames& quake_names,
                    RunReport& run, InputReport* report, bool info_only) {
    // The name alone says the format, whether the file opens or not.
    bool quake = has_extension(path, "dem");
    bool quake2 = !quake && has_extension(path, "dm2");
    if (report != nullptr) report->format = quake ? "dem" : quake2 ? "dm2" : nullptr;
    FILE* input = open_file_for_reading(path);
    int64_t size = 0;
    if (report != nullptr && input != nullptr && file_size(input, size)) {
        report->has_size = true;
        report->size = size;
    }
    if (report != nullptr) begin_input_report(run, *report);
    if (input == nullptr) {
        console_note("Error opening file: %s\n", path);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    int status;
    if (quake) {
        status = split_quake_demo(input, path, options, quake_names, report, info_only);
    } else if (quake2) {
        status = split_quake2_demo(input, path, options, report, info_only);
    } else {
        console_note("File must be a .dem or .dm2\n");
        status = EXIT_STATUS_BAD_EXTENSION;
    }
    std::fclose(input);
    return status;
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
    bool reporting = options.show_info || options.json;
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

    // Level files of one input never replace another input of the run, nor
    // a Quake level an earlier input of the run wrote.
    QuakeWrittenNames quake_names;
    for (const std::string& path : options.inputs) protect_quake_input(quake_names, path.c_str());

    RunReport run;
    begin_run_report(run, options.json ? ReportKind::json : options.show_info ? ReportKind::table : ReportKind::none);
    int status = EXIT_STATUS_OK;
    size_t count = options.inputs.size();
    for (size_t i = 0; i < count; ++i) {
        const char* path = options.inputs[i].c_str();
        if (count > 1 && !options.json) std::printf("Input %zu of %zu: %s\n", i + 1, count, path);
        SplitSettings settings = options;
        settings.output_dir = output_folder_for(launch, path, options.output_dir);
        InputReport report;
        report.path = path;
        // The table's rows go out as they come; what is said about the
        // input follows its table.
        if (reporting) set_console(ConsoleMode::gathered, &report.notes);
        int input_status = split_one_input(path, settings, quake_names, run, reporting ? &report : nullptr,
                                           options.show_info != 0);
        // A stop that came after the input's last read: the input is
        // complete, the run stops here all the same, and says so.
        if (input_status != EXIT_STATUS_INTERRUPTED && interrupted()) {
            print_interrupted();
            input_status = EXIT_STATUS_INTERRUPTED;
        }
        set_console(ConsoleMode::text, nullptr);
        report.status = input_status;
        if (reporting) end_input_report(run, report);
        if (input_status == EXIT_STATUS_INTERRUPTED) {
            status = EXIT_STATUS_INTERRUPTED;
            break;
        }
        if (status == EXIT_STATUS_OK) status = input_status;
    }
    end_run_report(run);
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
