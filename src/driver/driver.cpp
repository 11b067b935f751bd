#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

// Inputs split side by side (-j).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/bytes.h"
#include "common/console.h"
#include "common/cores.h"
#include "common/demo_stream.h"
#include "common/level_files.h"
#include "common/level_selection.h"
#include "common/progress.h"
#include "common/naming_turns.h"
#include "common/exit_status.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "driver/console_launch.h"
#include "driver/info_report.h"
#include "driver/listing_run.h"
#include "driver/options.h"
#include "quake/dz_demo.h"
#include "quake/quake_split.h"
#include "quake2/block_loop.h"
#include "quake2/first_protocol.h"
#include "quake2/rewrite_state.h"

namespace {

// Said after the old command line's "Error opening file: " when no input
// was named at all.
constexpr const char* NO_INPUT_HINT =
    "No demo was named: give one or more .dem, .dm2, .gz, .zip or .dz files; dorvanel --help lists the options.";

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

// A note said of an input before it is read.
struct InputNote {
    NoteCode code = NoteCode::note;
    std::string text;  // one line, without its newline
};

// One input of the run: a file named on the command line, or a demo inside
// an archive named there.
struct RunInput {
    std::string path;  // as it is shown: the name given, or "<archive>/<member>"
    std::string file;  // the file that is opened
    InputContainer container = InputContainer::none;
    ZipMember member;
    DzEntry entry;  // for a dz entry
    // A member that is itself a gzip-compressed demo (".dm2.gz"): it is
    // inflated into a temporary file, which is then read as gzip.
    bool gzip_in_zip = false;
    const char* format = nullptr;
    std::vector<InputNote> notes;  // said before the input is read
    // When set, the input is not read: the lines said instead.
    std::vector<InputNote> refusal;
    int refusal_status = EXIT_STATUS_OK;
};

// The demo entries of a dz archive shown as `shown`, in the order of its
// directory, added to `inputs`; folders, paks (with the files they hold),
// archives within and other files are passed over and counted. An entry
// of a type that cannot be read stays an input, refused when it is opened,
// so that the others go on. `member` is the zip member that holds the
// archive, or nullptr.
size_t add_dz_entries(const std::string& shown, const std::string& file, std::vector<DzEntry>& entries,
                      const ZipMember* member, std::vector<RunInput>& inputs, const std::string* only = nullptr) {
    size_t passed_over = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        DzEntry& entry = entries[i];
        if (only != nullptr && entry.name != *only) continue;
        const char* format = format_of(entry.name);
        if (entry.type == DZ_TYPE_PAK) {
            // The pak's files follow it; a count beyond the directory is
            // held to it.
            size_t held = std::min<size_t>(entry.pak, entries.size() - i - 1);
            passed_over += 1 + held;
            i += held;
            continue;
        }
        if (format == nullptr || entry.type == DZ_TYPE_FOLDER || entry.type == DZ_TYPE_DZ) {
            ++passed_over;
            continue;
        }
        RunInput input;
        input.path = shown + "/" + printable(entry.name.data(), entry.name.size(), true);
        input.file = file;
        input.container = InputContainer::dz;
        input.format = format;
        if (member != nullptr) {
            input.member = *member;
            entry.in_zip_member = true;
        }
        input.entry = std::move(entry);
        inputs.push_back(std::move(input));
    }
    return passed_over;
}

// The files of a folder given as an input that the run would read, so
// that the line about the folder can name them: at most `shown`, sorted,
// and the count of all.
std::vector<std::string> demos_in_folder(const std::string& folder, size_t shown, size_t& count) {
    std::vector<std::string> names;
    count = 0;
    std::error_code error;
    std::u8string wide(folder.begin(), folder.end());
    std::filesystem::directory_iterator entries(std::filesystem::path(wide), error);
    if (error) return names;
    for (const std::filesystem::directory_entry& entry : entries) {
        std::u8string name8 = entry.path().filename().u8string();
        std::string name(name8.begin(), name8.end());
        std::error_code kind_error;
        if (!entry.is_regular_file(kind_error)) continue;
        if (!ends_with(name, ".dem") && !ends_with(name, ".dm2") && !ends_with(name, ".dem.gz") &&
            !ends_with(name, ".dm2.gz") && !ends_with(name, ".zip") && !ends_with(name, ".dz")) {
            continue;
        }
        ++count;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (names.size() > shown) names.resize(shown);
    return names;
}

// The line after "Error opening file: <path>" that says why, and what to
// do about a folder. `error` is errno as the open left it.
std::string open_failure_reason(const std::string& path, int error) {
    std::string shown = printable(path.data(), path.size(), true);
    if (is_directory(path.c_str())) {
        size_t count = 0;
        std::vector<std::string> names = demos_in_folder(path, 3, count);
        if (count == 0) return shown + " is a folder, and holds no demo.";
        std::string line = shown + " is a folder; name the demos in it: ";
        std::string separator = path.back() == '/' || path.back() == '\\' ? "" : "/";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) line += i + 1 == names.size() && count == names.size() ? " and " : ", ";
            line += printable((path + separator + names[i]).data(), path.size() + separator.size() + names[i].size(), true);
        }
        if (count > names.size()) line += " and " + std::to_string(count - names.size()) + " more";
        return line + ".";
    }
    if (!path_exists(path.c_str())) return shown + ": there is no such file.";
#if defined(_WIN32)
    (void)error;
    return shown + ": it cannot be opened for reading.";
#else
    if (error == EACCES || error == EPERM) return shown + ": permission to read it is denied.";
    return shown + ": " + std::strerror(error) + ".";
#endif
}

// The lines said of an input that cannot be opened: the old command
// line's, then why.
std::vector<InputNote> open_failure(const std::string& path, int error) {
    return {{NoteCode::cannot_open, "Error opening file: " + path + "\n" + open_failure_reason(path, error)}};
}

// An archive opened for its directory, `whole` standing for it: nullptr
// when it cannot be opened, `whole` then an input that says why (or, after
// a stop while the open waited for a FIFO's writer, one whose split says
// so, as any input's does after a stop).
FILE* open_archive(const std::string& archive, InputContainer container, RunInput& whole,
                   std::vector<RunInput>& inputs) {
    whole.path = archive;
    whole.file = archive;
    whole.container = container;
    errno = 0;
    FILE* file = open_input_file(archive.c_str());
    if (file != nullptr) return file;
    if (!interrupted()) {
        whole.refusal = open_failure(archive, errno);
        whole.refusal_status = EXIT_STATUS_CANNOT_OPEN;
    }
    inputs.push_back(std::move(whole));
    return nullptr;
}

// The archive's directory could not be read: one input that says why.
void refuse_archive(RunInput& whole, const std::string& problem, std::vector<RunInput>& inputs) {
    whole.refusal = {{NoteCode::bad_archive, whole.path + " " + problem}};
    whole.refusal_status = EXIT_STATUS_CANNOT_OPEN;
    inputs.push_back(std::move(whole));
}

// The inputs of an archive: each member whose name ends in "dem" or "dm2",
// in the order of the archive's directory. Other members (folders, other
// files, links, archives within) are passed over and counted. No name from
// the archive is ever used as a path: a member is shown by its name, and
// its levels are named by their maps.
//
// With `only`, the one member of that name is the input: "pack.zip/misc/
// x.dm2" as the run shows it, given back to run it again alone.
void add_archive_inputs(const std::string& archive, std::vector<RunInput>& inputs, const std::string* only = nullptr) {
    RunInput whole;
    FILE* file = open_archive(archive, InputContainer::zip, whole, inputs);
    if (file == nullptr) return;
    std::vector<ZipMember> members;
    bool directory_lost = false;
    std::string problem;
    bool read = read_zip_directory(file, members, directory_lost, problem);
    std::fclose(file);
    if (!read) {
        refuse_archive(whole, problem, inputs);
        return;
    }
    size_t first = inputs.size();
    size_t passed_over = 0;
    for (ZipMember& member : members) {
        // "runs/three.dz/x.dem": the entry x.dem of the member runs/three.dz.
        std::string entry_name;
        bool entry_only = only != nullptr && ends_with(member.name, ".dz") && only->size() > member.name.size() + 1 &&
                          only->compare(0, member.name.size(), member.name) == 0 &&
                          (*only)[member.name.size()] == '/';
        if (entry_only) entry_name = only->substr(member.name.size() + 1);
        if (only != nullptr && member.name != *only && !entry_only) continue;
        if (ends_with(member.name, ".dz") && !zip_member_is_link(member)) {
            // A dz archive within: its demo entries are inputs of their own;
            // one that cannot be read is one input that says why.
            std::string shown = archive + "/" + printable(member.name.data(), member.name.size(), true);
            std::vector<DzEntry> entries;
            InputNote problem{NoteCode::bad_archive, shown + " cannot be read as a dz archive."};
            FILE* again = open_file_for_reading(archive.c_str());
            bool read = again != nullptr &&
                        read_dz_directory_in_member(again, shown.c_str(), member, entries, problem.code, problem.text);
            if (again != nullptr) std::fclose(again);
            size_t before = inputs.size();
            if (read) passed_over += add_dz_entries(shown, archive, entries, &member, inputs,
                                                    entry_only ? &entry_name : nullptr);
            // An entry named that is not there: said as a member that is not.
            if (read && entry_only) continue;
            if (!read || inputs.size() == before) {
                RunInput refused;
                refused.path = shown;
                refused.file = archive;
                refused.container = InputContainer::dz;
                refused.format = "dem";
                refused.refusal = {read ? InputNote{NoteCode::bad_extension, shown + " holds no .dem or .dm2 demo."}
                                        : problem};
                refused.refusal_status = read ? EXIT_STATUS_BAD_EXTENSION : EXIT_STATUS_CANNOT_OPEN;
                inputs.push_back(std::move(refused));
            }
            continue;
        }
        bool gzip_in_zip = ends_with(member.name, ".dem.gz") || ends_with(member.name, ".dm2.gz");
        const char* format = format_of(gzip_in_zip ? member.name.substr(0, member.name.size() - 3) : member.name);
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
        input.gzip_in_zip = gzip_in_zip;
        input.member = std::move(member);
        inputs.push_back(std::move(input));
    }
    if (only != nullptr && inputs.size() == first) {
        whole.path = archive + "/" + *only;
        whole.refusal = {{NoteCode::cannot_open, "Error opening file: " + whole.path + "\n" + archive +
                                                     " holds no demo member of that name."}};
        whole.refusal_status = EXIT_STATUS_CANNOT_OPEN;
        inputs.push_back(std::move(whole));
        return;
    }
    // A member given alone is that member: the others are not passed over.
    if (only != nullptr) passed_over = 0;
    char line[256];
    std::vector<InputNote> notes;
    if (directory_lost) {
        notes.push_back({NoteCode::directory_lost, archive + " has lost its directory (it is cut short or damaged): "
                                                             "its members are read as they follow one another."});
    }
    if (inputs.size() == first) {
        std::snprintf(line, sizeof line, " holds no .dem or .dm2 demo; its %zu member%s passed over.",
                      passed_over, passed_over == 1 ? " is" : "s are");
        notes.push_back({NoteCode::bad_extension, archive + line});
        whole.refusal = std::move(notes);
        whole.refusal_status = EXIT_STATUS_BAD_EXTENSION;
        inputs.push_back(std::move(whole));
        return;
    }
    if (passed_over > 0) {
        std::snprintf(line, sizeof line, ": %zu member%s not a .dem or .dm2 demo %s passed over.", passed_over,
                      passed_over == 1 ? " that is" : "s that are", passed_over == 1 ? "is" : "are");
        notes.push_back({NoteCode::archive_members, archive + line});
    }
    inputs[first].notes = std::move(notes);
}

// The inputs of a dz archive: see add_dz_entries. With `only`, that entry
// alone.
void add_dz_inputs(const std::string& archive, std::vector<RunInput>& inputs, const std::string* only = nullptr) {
    RunInput whole;
    FILE* file = open_archive(archive, InputContainer::dz, whole, inputs);
    if (file == nullptr) return;
    std::vector<DzEntry> entries;
    std::string problem;
    bool read = read_dz_directory(file, entries, problem);
    std::fclose(file);
    if (!read) {
        refuse_archive(whole, problem, inputs);
        return;
    }
    size_t first = inputs.size();
    size_t passed_over = add_dz_entries(archive, archive, entries, nullptr, inputs, only);
    if (only != nullptr && inputs.size() == first) {
        whole.path = archive + "/" + *only;
        whole.refusal = {{NoteCode::cannot_open, "Error opening file: " + whole.path + "\n" + archive +
                                                     " holds no demo entry of that name."}};
        whole.refusal_status = EXIT_STATUS_CANNOT_OPEN;
        inputs.push_back(std::move(whole));
        return;
    }
    // An entry given alone is that entry: the others are not passed over.
    if (only != nullptr) passed_over = 0;
    char line[256];
    if (inputs.size() == first) {
        std::snprintf(line, sizeof line, " holds no .dem or .dm2 demo; its %zu entr%s passed over.", passed_over,
                      passed_over == 1 ? "y is" : "ies are");
        whole.refusal = {{NoteCode::bad_extension, archive + line}};
        whole.refusal_status = EXIT_STATUS_BAD_EXTENSION;
        inputs.push_back(std::move(whole));
        return;
    }
    if (passed_over > 0) {
        std::snprintf(line, sizeof line, ": %zu entr%s not a .dem or .dm2 demo %s passed over.", passed_over,
                      passed_over == 1 ? "y that is" : "ies that are", passed_over == 1 ? "is" : "are");
        inputs[first].notes = {{NoteCode::archive_members, archive + line}};
    }
}

// The run's inputs, archives opened into their demos.
// A path that is no file but names a member of an archive that is one:
// "pack.zip/misc/x.dm2" gives "pack.zip" and "misc/x.dm2", "run.dz/x.dem"
// gives "run.dz" and "x.dem". The first ".zip/" or ".dz/" (any case) that
// ends a regular file's name counts.
bool split_member_path(const std::string& path, std::string& archive, std::string& member) {
    // A name under a file fails as no folder, and is no file.
    FileIdentity identity;
    if (read_file_identity(path.c_str(), identity)) return false;
    for (size_t at = 1; at + 1 < path.size(); ++at) {
        if (path[at] != '/' && path[at] != '\\') continue;
        std::string candidate = path.substr(0, at);
        if (!ends_with(candidate, ".zip") && !ends_with(candidate, ".dz")) continue;
        if (!read_file_identity(candidate.c_str(), identity) || is_directory(candidate.c_str())) continue;
        archive = candidate;
        member = path.substr(at + 1);
        return true;
    }
    return false;
}

std::vector<RunInput> run_inputs(const std::vector<std::string>& paths) {
    std::vector<RunInput> inputs;
    inputs.reserve(paths.size());
    for (const std::string& path : paths) {
        std::string archive;
        std::string member;
        if (split_member_path(path, archive, member)) {
            if (ends_with(archive, ".dz")) {
                add_dz_inputs(archive, inputs, &member);
            } else {
                add_archive_inputs(archive, inputs, &member);
            }
            continue;
        }
        if (ends_with(path, ".zip")) {
            add_archive_inputs(path, inputs);
            continue;
        }
        if (ends_with(path, ".dz")) {
            add_dz_inputs(path, inputs);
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

// Why the folder `dir` could not be made: the line after the old command
// line's. A folder is made one level deep, so a missing parent is named.
std::string folder_failure_reason(const std::string& dir, int error) {
    std::string shown = printable(dir.data(), dir.size(), true);
    size_t end = dir.find_last_not_of("/\\");
    size_t cut = end == std::string::npos ? std::string::npos : dir.find_last_of("/\\", end);
    std::string parent = cut == std::string::npos ? "." : cut == 0 ? dir.substr(0, 1) : dir.substr(0, cut);
    if (!is_directory(parent.c_str())) {
        return shown + ": its parent folder " + printable(parent.data(), parent.size(), true) +
               " does not exist; -o makes one folder, not a path of them.";
    }
#if defined(_WIN32)
    (void)error;
    return shown + ": the folder cannot be made there.";
#else
    if (error == EACCES || error == EPERM || error == EROFS) return shown + ": permission to make it there is denied.";
    return shown + ": " + std::strerror(error) + ".";
#endif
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
    errno = 0;
    if (!make_directory(dir) && !is_directory(dir)) {
        int error = errno;
        problem = std::string("Cannot create output folder: ") + dir + "\n" + folder_failure_reason(dir, error);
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
    // Times of one kind compare; one from the start and one from the end
    // compare only within a level.
    if (options.has_from && options.has_to && (options.from < 0) == (options.to < 0) && options.to < options.from) {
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
            bool found = open_demo_stream(input, file, path.c_str(), source.container, &source.member, &source.entry) &&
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
    // The joined demo is read back as a demo of its inputs' format: its
    // name must say that format.
    const char* join_format = format_of(options.join_path);
    if (join_format == nullptr || std::strcmp(join_format, quake ? "dem" : "dm2") != 0) {
        std::string shown = printable(options.join_path.data(), options.join_path.size(), true);
        problem = std::string("Option --join needs a name ending in ") + (quake ? ".dem" : ".dm2") + " for " +
                  (quake ? "Quake" : "Quake 2") + " demos: " + shown + " does not.";
        return false;
    }
    if (options.show_info) return true;
    if (!open_join_target(join, options.join_path.c_str(), quake)) {
        problem = std::string("Cannot create the joined demo: ") + join.path;
        return false;
    }
    // An input that is the joined demo itself, under whatever name, would
    // be read as it grows, without end: the run does not begin. The file
    // was made a moment ago by this run, and goes again.
    FileIdentity joined;
    if (!read_file_identity(join.path, joined)) return true;
    for (const RunInput& input : inputs) {
        FileIdentity identity;
        if (!read_file_identity(input.file.c_str(), identity) || identity != joined) continue;
        close_join_target(join);
        remove_file(join.path);
        problem = "Option --join names an input of the run: " + printable(input.file.data(), input.file.size(), true) +
                  " is the joined demo.";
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

// A zip member that is a gzip file: its bytes inflated into a scratch
// file (removed when closed), which takes the
// archive's place, to be read as gzip. The member is held to the ratio
// limit as any is. On failure `failed.problem` says why and the file
// returned is still open for the caller to close.
FILE* unpack_member(FILE* archive, const char* path, const ZipMember& member, DemoStream& failed) {
    DemoStream outer;
    if (!open_demo_stream(outer, archive, path, InputContainer::zip, &member)) {
        failed.problem = outer.problem;
        failed.problem_code = outer.problem_code;
        close_demo_stream(outer);
        return archive;
    }
    FILE* unpacked = open_scratch_file();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[256 * 1024]);
    bool written = unpacked != nullptr && buffer != nullptr;
    size_t got;
    while (written && !interrupted() && (got = read_demo_stream(outer, buffer.get(), 256 * 1024)) > 0) {
        written = std::fwrite(buffer.get(), 1, got, unpacked) == got;
    }
    if (interrupted()) {
        failed.problem = std::string(path) + ": interrupted while it was unpacked.";
        failed.problem_code = NoteCode::interrupted;
    } else if (demo_stream_failed(outer)) {
        failed.problem = outer.problem.empty() ? "Error reading file: " + std::string(path) : outer.problem;
        failed.problem_code = outer.problem.empty() ? NoteCode::read_error : outer.problem_code;
    } else if (unpacked == nullptr) {
        failed.problem = std::string(path) + ": no scratch file could be made to unpack the compressed demo it holds.";
        failed.problem_code = NoteCode::write_failed;
    } else if (!written) {
        failed.problem = std::string(path) + ": no room to unpack the compressed demo it holds.";
        failed.problem_code = NoteCode::write_failed;
    }
    close_demo_stream(outer);
    if (!failed.problem.empty() || unpacked == nullptr) {
        if (unpacked != nullptr) std::fclose(unpacked);
        return archive;
    }
    std::fclose(archive);
    std::rewind(unpacked);
    return unpacked;
}

// Reads the rest of a compressed demo, so that the stream checks its
// checksum and length at its end. False when the reading failed or a stop
// cut it short.
bool drain_demo_stream(DemoStream& input) {
    constexpr size_t DRAIN_CHUNK = 256 * 1024;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[DRAIN_CHUNK]);
    if (buffer == nullptr) return true;  // no room to check: the split's result stands
    while (read_demo_stream(input, buffer.get(), DRAIN_CHUNK) > 0) {
        if (interrupted()) return false;
    }
    return !demo_stream_failed(input) && !interrupted();
}

void take_level_end(void* context, const InputReport&, const LevelInfo& level, size_t number) {
    std::vector<double>& ends = *static_cast<std::vector<double>*>(context);
    if (ends.size() < number) ends.resize(number, NAN);
    ends[number - 1] = level.has_times ? level.last_time : NAN;
}

// A span counted back from each level's end needs that end before the
// level is cut: a pass of info mode over the input, which says nothing,
// reads each level's last clock into `ends`; the input is then read again
// from its start. False when it cannot be read twice (a pipe); a dz entry
// is read again from the archive, which is a file.
bool read_level_ends(DemoStream& input, const char* path, const SplitSettings& options, bool quake,
                     std::vector<double>& ends) {
    if (!demo_stream_rewinds(input)) return false;
    SplitSettings plain;
    plain.output_dir = options.output_dir;
    InputReport probe;
    probe.sink = take_level_end;
    probe.sink_context = &ends;
    NoteList unsaid;
    ConsoleState saved = save_console();
    set_console(ConsoleMode::gathered, &unsaid);
    if (quake) {
        QuakeWrittenNames names;
        split_quake_demo(input, path, plain, names, &probe, true);
    } else {
        LevelNumbers numbers;
        split_quake2_demo(input, path, plain, &probe, true, &numbers);
    }
    hand_on_levels(probe, 0);
    restore_console(saved);
    release_notes(unsaid);
    release_notes(probe.notes);
    return rewind_demo_stream(input);
}

const char* container_name(InputContainer container) {
    switch (container) {
        case InputContainer::gzip: return "gzip";
        case InputContainer::zip: return "zip";
        case InputContainer::dz: return "dz";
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
        if (source.container == InputContainer::dz && source.refusal.empty()) {
            // A dz archive within a zip archive is shown as its member.
            report->archive = source.file;
            if (source.entry.in_zip_member) report->archive += "/" + source.member.name;
            report->member = source.entry.name;
        }
        // A compressed demo's size is known once it is read.
        report->size_follows_levels = compressed && source.refusal.empty();
    }
    // What is said of the archive itself is the archive's: on the console
    // before its first member, in the JSON under "archives".
    if (run.kind != ReportKind::json) {
        for (const InputNote& note : source.notes) console_printf("%s\n", note.text.c_str());
    }
    if (!source.refusal.empty()) {
        if (report != nullptr) begin_input_report(run, *report);
        for (const InputNote& note : source.refusal) console_note_as(note.code, "%s\n", note.text.c_str());
        return source.refusal_status;
    }
    errno = 0;
    FILE* file = open_input_file(source.file.c_str());
    int open_error = errno;
    DemoStream input;
    if (file != nullptr && source.gzip_in_zip) file = unpack_member(file, path, source.member, input);
    bool opened = file != nullptr && input.problem.empty() &&
                  open_demo_stream(input, file, path, source.gzip_in_zip ? InputContainer::gzip : source.container,
                                   &source.member, &source.entry);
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
        for (const InputNote& note : open_failure(source.file, open_error)) {
            console_note_as(note.code, "%s\n", note.text.c_str());
        }
        return EXIT_STATUS_CANNOT_OPEN;
    }
    if (!opened) {
        console_note_as(input.problem_code, "%s\n", input.problem.c_str());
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
    SplitSettings settings = options;
    std::vector<double> level_ends;
    bool ends_read = true;
    if ((quake || quake2) && span_counts_from_end(options)) {
        ends_read = read_level_ends(input, path, options, quake, level_ends);
        settings.level_ends = &level_ends;
    }
    if (!ends_read) {
        console_note_as(NoteCode::no_clocks,
                        "%s: a span counted from the end needs each level's end before the level is cut, and a pipe "
                        "cannot be read twice; nothing is written.\n",
                        path);
        status = EXIT_STATUS_CANNOT_OPEN;
    } else if (quake) {
        status = split_quake_demo(input, path, settings, names.quake, report, info_only);
    } else if (quake2) {
        status = split_quake2_demo(input, path, settings, report, info_only, &names.quake2);
    } else {
        console_note_as(NoteCode::bad_extension, "File must be a .dem or .dm2\n");
        status = EXIT_STATUS_BAD_EXTENSION;
    }
    allow_split_threads(threads_allowed);
    if ((quake || quake2) && status != EXIT_STATUS_INTERRUPTED) {
        // A compressed demo the split stopped reading early is read to its
        // end all the same, so that its checksum is checked: damage inside
        // it is always said, and fails the input. A split that stopped
        // before it reached bytes it had read (a broken block) has not said
        // a failure of the stream either. A failed read said it already.
        if (compressed && status != EXIT_STATUS_CANNOT_OPEN &&
            (demo_stream_failed(input) || !drain_demo_stream(input))) {
            if (interrupted()) {
                print_interrupted();
                status = EXIT_STATUS_INTERRUPTED;
            } else {
                print_demo_stream_failure(input, path, demo_stream_length_read(input));
                if (status == EXIT_STATUS_OK) status = EXIT_STATUS_CANNOT_OPEN;
            }
        }
        // An input read whole that held nothing to split says so; one that
        // failed has said why already.
        InputOutcome outcome = input_outcome();
        if (status == EXIT_STATUS_OK && outcome.levels_found == 0 && outcome.level_files == 0) {
            console_note_as(NoteCode::no_level, "No level found.\n");
        }
    }
    if (report != nullptr && compressed) {
        report->has_size = true;
        report->size = demo_stream_length_read(input);
    }
    close_demo_stream(input);
    std::fclose(file);
    return status;
}

// Adds an input that has run to the run's summary.
void tally_input(RunSummary& summary, const RunInput& input, int status, const InputOutcome& outcome) {
    ++summary.inputs;
    summary.level_files += outcome.level_files;
    if (status != EXIT_STATUS_OK) {
        summary.failed.push_back(input.path);
    } else if (outcome.damaged) {
        summary.damaged.push_back(input.path);
    }
}

// One input of the run, its console text (or its part of the report) and
// its status, as if it ran alone after the inputs before it; `outcome`
// receives what was said about it.
int split_input_of_run(const Options& options, const std::vector<RunInput>& inputs, size_t index,
                       const char* output_dir, RunNames& names, RunReport& run, InputOutcome& outcome) {
    bool reporting = options.show_info || options.json;
    size_t count = inputs.size();
    const char* path = inputs[index].path.c_str();
    if (count > 1 && !options.json) console_printf("Input %zu of %zu: %s\n", index + 1, count, path);
    SplitSettings settings = options;
    settings.output_dir = output_dir;
    settings.input_number = static_cast<int64_t>(index);
    InputReport report;
    report.path = path;
    run.inputs = index;
    // The table's rows go out as they come; what is said about the input
    // follows its table.
    if (reporting) set_console(ConsoleMode::gathered, &report.notes);
    clear_input_outcome();
    int input_status = split_one_input(inputs[index], settings, names, run, reporting ? &report : nullptr,
                                       options.show_info != 0, count > 1);
    // A stop that came after the input's last read: the input is complete,
    // the run stops here all the same, and says so.
    if (input_status != EXIT_STATUS_INTERRUPTED && interrupted()) {
        print_interrupted();
        input_status = EXIT_STATUS_INTERRUPTED;
    }
    set_console(ConsoleMode::text, nullptr);
    outcome = input_outcome();
    report.status = input_status;
    if (reporting) end_input_report(run, report);
    release_notes(report.notes);
    note_input_done();
    return input_status;
}

// One input split beside others: what it printed waits here for the inputs
// before it.
struct InputPart {
    ConsoleCapture capture;
    int status = EXIT_STATUS_OK;
    InputOutcome outcome;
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
                              RunNames& names, RunReport& run, size_t workers, RunSummary& summary) {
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
            InputOutcome outcome;
            int input_status = split_input_of_run(options, inputs, i, folders[i].c_str(), names, own, outcome);
            take_naming_turns(nullptr, 0);
            capture_console(nullptr);
            std::lock_guard<std::mutex> hold(lock);
            parts[i].status = input_status;
            parts[i].outcome = outcome;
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
        InputOutcome outcome = parts[i].outcome;
        hold.unlock();
        print_console_capture(parts[i].capture);
        ++printed;
        tally_input(summary, inputs[i], input_status, outcome);
        if (input_status == EXIT_STATUS_INTERRUPTED) {
            status = EXIT_STATUS_INTERRUPTED;
            break;
        }
        if (status == EXIT_STATUS_OK) status = input_status;
    }
    for (std::thread& thread : threads) thread.join();
    // What the inputs after a stop printed is not shown, as they would not
    // have run.
    for (size_t i = printed; i < count; ++i) {
        if (parts[i].capture.spill != nullptr) std::fclose(parts[i].capture.spill);
    }
    run.inputs = printed;
    // A stop that came between inputs, before a worker took the next: the
    // inputs left go as one after another, where the stop ends the first
    // of them and says so. A stop that came once every input was done
    // leaves the run whole, its status and summary, as one after another.
    for (size_t i = printed; i < count && status != EXIT_STATUS_INTERRUPTED; ++i) {
        InputOutcome outcome;
        int input_status = split_input_of_run(options, inputs, i, folders[i].c_str(), names, run, outcome);
        tally_input(summary, inputs[i], input_status, outcome);
        if (input_status == EXIT_STATUS_INTERRUPTED) status = EXIT_STATUS_INTERRUPTED;
        if (status == EXIT_STATUS_OK) status = input_status;
    }
    return status;
}


// A demo.tmp left by a run that died is taken over by the first level a run
// writes in its folder, but beside other inputs (-j) that level may be
// written by a worker whose search for a free name begins past it. So it is
// taken over and removed as the run begins, in every folder the run writes
// in, and goes the same way whatever -j. One that is not stale (held by a
// live run, read-only, another name of a file, no file) is left alone.
void clear_stale_temp_files(const ConsoleLaunch& launch, const std::vector<RunInput>& inputs, const char* output_dir) {
    ConsoleLaunch probe = launch;
    probe.wait_for_enter = false;
    std::set<std::string> folders;
    for (const RunInput& input : inputs) {
        std::string folder = output_folder_for(probe, input.file.c_str(), output_dir);
        if (!folders.insert(folder).second) continue;
        char prefix[LEVEL_PATH_SIZE];
        format_output_prefix(prefix, folder.c_str());
        start_temp_names_at(0);
        TempFile temp;
        if (create_temp_file(temp, prefix)) discard_temp_file(temp);
    }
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
        std::printf("Error opening file: \n%s\n", NO_INPUT_HINT);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    if (!options.dump) return build_listings(options.inputs, options.output_dir);
    // A listing is one demo's and builds back into that one demo: the
    // listings of several in one stream would build into none. Said where
    // it is seen, as standard output is the listing's file. An archive
    // counts by the demos it holds.
    std::vector<RunInput> inputs;
    if (options.inputs.size() == 1) inputs = run_inputs(options.inputs);
    if (options.inputs.size() > 1 || inputs.size() > 1) {
        std::fprintf(stderr, "Option --dump takes one demo: its listing builds back into that demo.\n");
        return EXIT_STATUS_CANNOT_OPEN;
    }
    // Every input a split reads: compressed demos and archives' members too.
    int status = EXIT_STATUS_OK;
    for (const RunInput& input : inputs) {
        int one = EXIT_STATUS_OK;
        if (!input.refusal.empty()) {
            for (const InputNote& note : input.refusal) std::fprintf(stderr, "%s\n", note.text.c_str());
            one = input.refusal_status;
        } else if (input.gzip_in_zip) {
            std::fprintf(stderr, "%s: a compressed demo inside an archive is not listed; unpack it first.\n",
                         input.path.c_str());
            one = EXIT_STATUS_CANNOT_OPEN;
        } else {
            one = dump_demo(input.path.c_str(), input.file.c_str(), input.container, &input.member, &input.entry,
                            input.format);
        }
        if (one == EXIT_STATUS_INTERRUPTED) return one;
        if (status == EXIT_STATUS_OK) status = one;
    }
    std::fflush(stdout);
    return status;
}

int run_with_options(int argc, Options& options, ConsoleLaunch& launch) {
    // A misspelt option of ours would otherwise change what the run does
    // without a word: nothing else is done.
    if (!options.option_problem.empty()) {
        say_run_problem(options, options.option_problem);
        return EXIT_STATUS_CANNOT_OPEN;
    }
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
        say_run_problem(options, std::string("Error opening file: \n") + NO_INPUT_HINT);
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
    // The inputs are the files there as the run begins: a name that reaches
    // none is not opened later, when an input before it may have written a
    // level file of that name, so that every -j gives the same answer.
    for (RunInput& input : inputs) {
        FileIdentity identity;
        if (!input.refusal.empty() || input.container == InputContainer::zip ||
            input.container == InputContainer::dz || read_file_identity(input.file.c_str(), identity)) {
            continue;
        }
        input.refusal = open_failure(input.file, ENOENT);
        input.refusal_status = EXIT_STATUS_CANNOT_OPEN;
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
    int64_t input_bytes = 0;
    for (const std::string& path : options.inputs) {
        FileIdentity identity;
        int64_t size = 0;
        if (!read_file_identity(path.c_str(), identity, &size)) continue;
        protect_quake_input(names.quake, identity);
        input_bytes += size;
    }
    // An archive named by one of its members is an input of the run too.
    for (const RunInput& input : inputs) {
        FileIdentity identity;
        if (input.container == InputContainer::zip && read_file_identity(input.file.c_str(), identity)) {
            protect_quake_input(names.quake, identity);
        }
    }

    if (!options.show_info) clear_stale_temp_files(launch, inputs, options.output_dir);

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
    start_progress(static_cast<int64_t>(count), input_bytes, !options.no_progress && progress_wanted_here());
    int status = EXIT_STATUS_OK;
    RunSummary summary;
    summary.listed_only = options.show_info != 0;
    if (workers > 1) {
        status = split_inputs_side_by_side(options, inputs, launch, names, run, workers, summary);
    } else {
        for (size_t i = 0; i < count; ++i) {
            const char* output_dir = output_folder_for(launch, inputs[i].file.c_str(), options.output_dir);
            InputOutcome outcome;
            int input_status = split_input_of_run(options, inputs, i, output_dir, names, run, outcome);
            tally_input(summary, inputs[i], input_status, outcome);
            if (input_status == EXIT_STATUS_INTERRUPTED) {
                status = EXIT_STATUS_INTERRUPTED;
                break;
            }
            if (status == EXIT_STATUS_OK) status = input_status;
        }
    }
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
    for (const RunInput& input : inputs) {
        if (input.notes.empty()) continue;
        RunSummary::ArchiveReport archive;
        archive.path = input.file;
        bool damaged = false;
        for (const InputNote& note : input.notes) {
            archive.notes.push_back({note.code, note.text});
            damaged = damaged || note_code_is_damage(note.code);
        }
        // An archive that lost its directory is damaged itself.
        if (damaged) summary.damaged.push_back(input.file);
        summary.archives.push_back(std::move(archive));
    }
    // A stopped run ends with the line that says so.
    summary.show_tally = status != EXIT_STATUS_INTERRUPTED;
    stop_progress();
    end_run_report(run, nullptr, &summary);
    return status;
}

}  // namespace

int run_dorvanel(int argc, const char* const* argv, const ConsoleFacts& console) {
    // The archive layer rebuilds re-coded demos through the Quake layer.
    set_dz_demo_decoder(&QUAKE_DZ_DEMO_DECODER);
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
