#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/exit_status.h"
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

}  // namespace

int run_dorvanel(int argc, const char* const* argv) {
    Options options;
    parse_options(options, argc, argv);
    if (argc <= 1 || options.show_help) {
        print_usage();
        return EXIT_STATUS_OK;
    }
    print_banner();

    FILE* input = std::fopen(options.input_path, "rb");
    if (input == nullptr) {
        std::printf("Error opening file: %s\n", options.input_path);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    if (has_extension(options.input_path, "dem")) {
        return split_quake_demo(input, options.input_path);
    }
    if (has_extension(options.input_path, "dm2")) {
        int status = split_quake2_demo(input, options);
        std::fclose(input);
        return status;
    }
    std::fclose(input);
    std::printf("File must be a .dem or .dm2\n");
    return EXIT_STATUS_BAD_EXTENSION;
}
