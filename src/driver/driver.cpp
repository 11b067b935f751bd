#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/exit_status.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "driver/console_launch.h"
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
bool prepare_output_dir(const Options& options) {
    if (options.output_dir_missing) {
        std::printf("Option -o needs a folder name.\n");
        return false;
    }
    const char* dir = options.output_dir;
    if (dir[0] == '\0') return true;
    if (std::strlen(dir) > OUTPUT_DIR_MAX) {
        std::printf("Output folder name is longer than %zu bytes.\n", OUTPUT_DIR_MAX);
        return false;
    }
    if (is_directory(dir)) return true;
    if (path_exists(dir)) {
        std::printf("Output folder is not a folder: %s\n", dir);
        return false;
    }
    if (!make_directory(dir) && !is_directory(dir)) {
        std::printf("Cannot create output folder: %s\n", dir);
        return false;
    }
    return true;
}

int split_one_input(const char* path, const SplitSettings& options, QuakeWrittenNames& quake_names) {
    FILE* input = open_file_for_reading(path);
    if (input == nullptr) {
        std::printf("Error opening file: %s\n", path);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    int status;
    if (has_extension(path, "dem")) {
        status = split_quake_demo(input, path, options, quake_names);
    } else if (has_extension(path, "dm2")) {
        status = split_quake2_demo(input, path, options);
    } else {
        std::printf("File must be a .dem or .dm2\n");
        status = EXIT_STATUS_BAD_EXTENSION;
    }
    std::fclose(input);
    return status;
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
    print_banner();
    if (!prepare_output_dir(options)) return EXIT_STATUS_CANNOT_OPEN;
    expand_wildcards(options.inputs);
    if (options.inputs.empty()) {
        std::printf("Error opening file: \n");
        return EXIT_STATUS_CANNOT_OPEN;
    }

    // Level files of one input never replace another input of the run, nor
    // a Quake level an earlier input of the run wrote.
    QuakeWrittenNames quake_names;
    for (const std::string& path : options.inputs) protect_quake_input(quake_names, path.c_str());

    int status = EXIT_STATUS_OK;
    size_t count = options.inputs.size();
    for (size_t i = 0; i < count; ++i) {
        const char* path = options.inputs[i].c_str();
        if (count > 1) std::printf("Input %zu of %zu: %s\n", i + 1, count, path);
        SplitSettings settings = options;
        settings.output_dir = output_folder_for(launch, path, options.output_dir);
        int input_status = split_one_input(path, settings, quake_names);
        if (input_status == EXIT_STATUS_INTERRUPTED || interrupted()) return EXIT_STATUS_INTERRUPTED;
        if (status == EXIT_STATUS_OK) status = input_status;
    }
    return status;
}

}  // namespace

int run_dorvanel(int argc, const char* const* argv, const ConsoleFacts& console) {
    Options options;
    parse_options(options, argc, argv);
    int32_t output_dir_given = options.output_dir[0] != '\0' || options.output_dir_missing;
    ConsoleLaunch launch = plan_console_launch(console, output_dir_given);
    int status = run_with_options(argc, options, launch);
    if (launch.wait_for_enter && status != EXIT_STATUS_INTERRUPTED) finish_console_launch(launch);
    return status;
}
