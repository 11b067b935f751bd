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
#include "driver/listing_run.h"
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
        print_json_report({}, problem.c_str());
    } else {
        std::printf("%s\n", problem.c_str());
    }
}

int split_one_input(const char* path, const SplitSettings& options, QuakeWrittenNames& quake_names,
                    InputReport* report, bool info_only) {
    FILE* input = open_file_for_reading(path);
    if (input == nullptr) {
        console_note("Error opening file: %s\n", path);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    int64_t size = 0;
    if (report != nullptr && file_size(input, size)) {
        report->has_size = true;
        report->size = size;
    }
    int status;
    if (has_extension(path, "dem")) {
        if (report != nullptr) report->format = "dem";
        status = split_quake_demo(input, path, options, quake_names, report, info_only);
    } else if (has_extension(path, "dm2")) {
        if (report != nullptr) report->format = "dm2";
        status = split_quake2_demo(input, path, options, report, info_only);
        // The last level runs to the end of the input, bytes that are no
        // whole block included.
        if (report != nullptr && report->has_size && !report->levels.empty()) {
            LevelInfo& last = report->levels.back();
            last.size = report->size - last.offset;
        }
    } else {
        console_note("File must be a .dem or .dm2\n");
        status = EXIT_STATUS_BAD_EXTENSION;
    }
    std::fclose(input);
    return status;
}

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
        std::printf("Dorvanel Version %s\n", DORVANEL_VERSION);
        return EXIT_STATUS_OK;
    }
    if (argc <= 1 || options.show_help) {
        print_usage();
        return EXIT_STATUS_OK;
    }
    if (options.dump || options.build) return run_listings(options);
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

    int status = EXIT_STATUS_OK;
    size_t count = options.inputs.size();
    std::vector<InputReport> reports;
    for (size_t i = 0; i < count; ++i) {
        const char* path = options.inputs[i].c_str();
        if (count > 1 && !options.json) std::printf("Input %zu of %zu: %s\n", i + 1, count, path);
        SplitSettings settings = options;
        settings.output_dir = output_folder_for(launch, path, options.output_dir);
        InputReport report;
        report.path = path;
        if (reporting) {
            set_console(options.json ? ConsoleMode::gathered : ConsoleMode::notes, &report.notes);
        }
        int input_status =
            split_one_input(path, settings, quake_names, reporting ? &report : nullptr, options.show_info != 0);
        set_console(ConsoleMode::text, nullptr);
        report.status = input_status;
        if (options.show_info && !options.json) print_info_table(report);
        if (options.json) reports.push_back(std::move(report));
        if (input_status == EXIT_STATUS_INTERRUPTED || interrupted()) {
            status = EXIT_STATUS_INTERRUPTED;
            break;
        }
        if (status == EXIT_STATUS_OK) status = input_status;
    }
    if (options.json) print_json_report(reports);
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
