// Fuzzes the command line. The input is split at its zero bytes into the
// arguments after the program's name; each argument gets an allocation of
// its own, exactly as long as it is, so that reading past one is caught.
// Checked:
// - the inputs are the arguments that are not options, in order and whole:
//   those that begin with neither '-' nor '/', and those beginning with '/'
//   that hold a second '/' or name something that exists; the argument
//   after a bare -o is the output folder, never an input, and so is a
//   number after a bare -j and the argument after --levels, --join,
//   --from or --to (written so, without a '='); a lone "--" ends the
//   options, and every argument after it is an input;
// - the count of -j lies between 0 (one for each core) and its cap;
// - the flags are 0 or 1;
// - slow_motion is the number of the last -s argument as the C library reads
//   a decimal number, brought into the 32-bit range, or 0 without one.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "driver/options.h"
#include "sandbox.h"

namespace {

// The C library's reading of a decimal number (white space, sign, digits),
// saturated at the ends of the 32-bit range.
int32_t reference_number(const char* text) {
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool is_option(const char* arg) {
    if (arg[0] == '-') return true;
    return arg[0] == '/' && std::strchr(arg + 1, '/') == nullptr && !path_exists(arg);
}

char* copy_of(const uint8_t* bytes, size_t length) {
    char* text = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(text, bytes, length);
    text[length] = '\0';
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char*> argv;
    argv.push_back(copy_of(reinterpret_cast<const uint8_t*>("dorvanel"), 8));
    size_t begin = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            argv.push_back(copy_of(data + begin, i - begin));
            begin = i + 1;
        }
    }

    Options options;
    parse_options(options, static_cast<int>(argv.size()), argv.data());

    std::vector<std::string> inputs;
    const char* last_slow = nullptr;
    for (size_t i = 1; i < argv.size(); ++i) {
        if (!is_option(argv[i])) {
            inputs.push_back(argv[i]);
            continue;
        }
        if (std::strcmp(argv[i], "--") == 0) {
            for (++i; i < argv.size(); ++i) inputs.push_back(argv[i]);
            break;
        }
        bool help = std::strcmp(argv[i], "--help") == 0 || argv[i][1] == 'h' || argv[i][1] == '?';
        if (!help && argv[i][1] == 's') last_slow = argv[i] + 2;
        if (std::strcmp(argv[i], "--levels") == 0 || std::strcmp(argv[i], "--join") == 0 ||
            std::strcmp(argv[i], "--from") == 0 || std::strcmp(argv[i], "--to") == 0) {
            ++i;  // the list's or the file's argument, whatever it is
        } else if (!help && argv[i][1] == 'o' && argv[i][2] == '\0') {
            ++i;  // the folder's argument
        } else if (!help && argv[i][1] == 'j' && argv[i][2] == '\0' && i + 1 < argv.size() &&
                   argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
            ++i;  // a bare -j takes the next argument when that is a number
        }
    }
    FUZZ_CHECK(options.inputs == inputs, "%zu inputs, expected %zu", options.inputs.size(), inputs.size());
    FUZZ_CHECK(options.show_timer == 0 || options.show_timer == 1, "show_timer is %d", options.show_timer);
    FUZZ_CHECK(options.show_help == 0 || options.show_help == 1, "show_help is %d", options.show_help);
    FUZZ_CHECK(options.jobs >= 0 && options.jobs <= JOBS_MAX, "jobs is %d", options.jobs);
    int32_t expected_slow = last_slow == nullptr ? 0 : reference_number(last_slow);
    FUZZ_CHECK(options.slow_motion == expected_slow, "slow_motion %d, the C library reads %d", options.slow_motion,
               expected_slow);

    // The whole input as one text, so that numbers of any length are tried.
    char* whole = copy_of(data, size);
    int32_t number = parse_slow_motion_number(whole);
    FUZZ_CHECK(number == reference_number(whole), "\"%s\" read as %d", whole, number);
    std::free(whole);

    for (char* arg : argv) std::free(arg);
    return 0;
}
