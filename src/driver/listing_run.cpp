/*
 * Turns demos into text listings on standard output, and listings back into demo files. In the
 * first direction the demo's format picks the game, and a compressed or archived demo is read
 * through a stream opened over the same file. In the other, the listing's first line picks the
 * game; the demo is built in a temporary file and gets its final name only once it is complete and
 * flushed. Both directions answer with an exit status, and both look for an interrupt before they
 * judge what was read or written.
 */
#include "driver/listing_run.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/demo_stream.h"
#include "common/exit_status.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "common/level_files.h"
#include "common/listing_text.h"
#include "quake/quake_listing.h"
#include "quake2/listing.h"

namespace {

enum class Game { none, quake, quake2 };

// The extension of a demo file of the game.
const char* extension_of(Game game) {
    // Anything but quake gives ".dm2", none included, so callers settle the game first.
    return game == Game::quake ? ".dem" : ".dm2";
}

// The game a listing's first line names; none when the line is not one of
// this format and version.
Game game_of_listing(const std::string& line, std::string& problem) {
    // The blank after the version is part of the match: with version 1, a line that goes on with
    // "12 quake" is refused rather than taken for version 1. A line shorter than this prefix
    // compares unequal too.
    std::string quake = joined(LISTING_FORMAT_NAME, " ", std::to_string(LISTING_FORMAT_VERSION), " ");
    if (line.compare(0, quake.size(), quake) != 0) {
        problem = "not a listing: the first line must be \"" + quake + "<game>\"";
        return Game::none;
    }
    // The whole rest of the line must be the game's name, so even a trailing blank makes it
    // unknown.
    std::string game = line.substr(quake.size());
    if (game == QUAKE_LISTING_GAME) return Game::quake;
    if (game == QUAKE2_LISTING_GAME) return Game::quake2;
    problem = "unknown game '" + game + "' (quake or quake2)";
    return Game::none;
}

}  // namespace

// Standard output carries the listing itself, so every message here goes to standard error.
int dump_demo(const char* shown, const char* file_path, InputContainer container, const ZipMember* member,
              const DzEntry* entry, const char* format) {
    // A null `format` means no known extension; "dem" is Quake, and any other text is taken as
    // Quake II.
    Game game = format == nullptr ? Game::none : std::strcmp(format, "dem") == 0 ? Game::quake : Game::quake2;
    if (game == Game::none) {
        std::fprintf(stderr, "%s: a demo's name must end in .dem or .dm2\n", printable(shown, std::strlen(shown)).c_str());
        return EXIT_STATUS_BAD_EXTENSION;
    }
    FILE* file = open_input_file(file_path);
    if (file == nullptr && interrupted()) return EXIT_STATUS_INTERRUPTED;
    if (file == nullptr) {
        std::fprintf(stderr, "Error opening file: %s\n", printable(file_path, std::strlen(file_path)).c_str());
        return EXIT_STATUS_CANNOT_OPEN;
    }
    DemoInput input;
    input.file = file;
    // A compressed demo or an archive's member is listed as the demo it
    // holds, as a split reads it.
    bool compressed = container != InputContainer::none;
    DemoStream stream;
    if (compressed) {
        if (!open_demo_stream(stream, file, shown, container, member, entry)) {
            std::fprintf(stderr, "%s\n", stream.problem.c_str());
            close_demo_stream(stream);
            std::fclose(file);
            return EXIT_STATUS_CANNOT_OPEN;
        }
        input.stream = &stream;
    }
    ListingWriter out;
    out.file = stdout;
    bool good = game == Game::quake ? dump_quake_demo(input, out) : dump_quake2_demo(input, out);
    // Copied out first, so that the message below does not depend on a stream already closed.
    std::string problem = compressed ? stream.problem : std::string();
    // The stream reads from `file`, so it is closed before it.
    if (compressed) close_demo_stream(stream);
    std::fclose(file);
    if (interrupted()) return EXIT_STATUS_INTERRUPTED;
    if (!problem.empty()) {
        // The problem is a sentence of its own; the listing's end is said
        // after it, in one line.
        if (problem.back() == '.') problem.pop_back();
        std::fprintf(stderr, "%s; the listing ends where it broke\n", problem.c_str());
        return EXIT_STATUS_CANNOT_OPEN;
    }
    if (input.read_failed) {
        std::fprintf(stderr, "%s: read error; the listing ends where reading failed\n",
                     printable(shown, std::strlen(shown)).c_str());
        return EXIT_STATUS_CANNOT_OPEN;
    }
    // Reading problems have returned by now, so a false result is reported as a failure to write.
    return good ? EXIT_STATUS_OK : EXIT_STATUS_WRITE_FAILED;
}

namespace {

// The base of the demo's name: the listing's file name without its folder
// and without ".txt", and without the game's extension when it has it.
std::string demo_base(const char* path, Game game) {
    // With Quake, "out/E1M1.DEM.TXT" gives "E1M1": the folder goes first, then ".txt", then
    // ".dem". The order matters, as the game's extension shows at the end only after ".txt" is
    // cut.
    std::string name = path;
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    auto ends_with = [&](const char* tail) {
        size_t n = std::strlen(tail);
        if (name.size() < n) return false;
        for (size_t i = 0; i < n; ++i) {
            // Only the name's side is folded, so `tail` must be given in lower case.
            if (fold_ascii(static_cast<uint8_t>(name[name.size() - n + i])) != static_cast<uint8_t>(tail[i])) {
                return false;
            }
        }
        return true;
    };
    if (ends_with(".txt")) name.resize(name.size() - 4);
    if (ends_with(extension_of(game))) name.resize(name.size() - 4);
    return name;
}

// Builds one listing's demo. Until the naming step, each failure after the temporary file exists
// discards it, so no partial demo is left under a final name.
int build_one(const char* path, const char* output_dir) {
    std::string shown = printable(path, std::strlen(path));
    FILE* file = open_input_file(path);
    if (file == nullptr && interrupted()) return EXIT_STATUS_INTERRUPTED;
    if (file == nullptr) {
        std::printf("Error opening file: %s\n", shown.c_str());
        return EXIT_STATUS_CANNOT_OPEN;
    }
    ListingReader reader;
    reader.file = file;
    ListingFaults faults;
    faults.listing = path;
    std::string problem;
    Game game = Game::none;
    if (!read_listing_line(reader)) {
        problem = "an empty file is no listing";
    } else {
        game = game_of_listing(std::string(reader.line), problem);
    }
    if (game == Game::none) {
        listing_fault(faults, 1, problem);
        std::fclose(file);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    char prefix[LEVEL_PATH_SIZE];
    format_output_prefix(prefix, output_dir);
    TempFile temp;
    if (!create_temp_file(temp, prefix)) {
        std::printf("Cannot create the temporary file %s\n", printable(temp.path, std::strlen(temp.path)).c_str());
        std::fclose(file);
        return EXIT_STATUS_WRITE_FAILED;
    }
    DemoOutput out;
    out.file = temp.file;
    if (game == Game::quake) {
        build_quake_demo(reader, out, faults);
    } else {
        build_quake2_demo(reader, out, faults);
    }
    bool read_failed = reader.read_failed;
    std::fclose(file);
    if (interrupted()) {
        discard_temp_file(temp);
        return EXIT_STATUS_INTERRUPTED;
    }
    // A listing that could not be read to its end is reported like a faulty line, at the line
    // reached.
    if (read_failed) listing_fault(faults, reader.number, "read error");
    if (faults.count > 0) {
        discard_temp_file(temp);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    // Flushing brings out write errors still hidden in the buffer, such as a full disk, before the
    // demo is given its name.
    if (!finish_demo_output(out) || std::fflush(temp.file) != 0) {
        discard_temp_file(temp);
        std::printf("%s: the demo could not be written\n", shown.c_str());
        return EXIT_STATUS_WRITE_FAILED;
    }
    // The next free name, never replacing one that appears meanwhile.
    std::string base = demo_base(path, game);
    char name[LEVEL_PATH_SIZE];
    for (int number = 0;; ++number) {
        format_level_path(name, prefix, base.data(), base.size(), number, extension_of(game));
        // Past the limit the check is skipped and one last move is tried, which ends the loop
        // whatever its result.
        if (path_exists(name) && number < 1000000) continue;
        MoveResult moved = commit_temp_file_no_replace(temp, name);
        if (moved == MoveResult::done) break;
        // Any other result means the name could not be taken this time, and the next number is
        // tried.
        if (moved == MoveResult::failed || number >= 1000000) {
            // The demo is complete here and only lacks its name, so it is kept and the message
            // gives its temporary path.
            keep_temp_file(temp);
            std::printf("%s\n", naming_failure_line(name, temp.path).c_str());
            return EXIT_STATUS_WRITE_FAILED;
        }
    }
    std::printf("%s -> %s\n", shown.c_str(), printable(name, std::strlen(name)).c_str());
    return EXIT_STATUS_OK;
}

}  // namespace

// A failed listing does not stop those after it; an interrupt does, and its status replaces any
// earlier failure.
int build_listings(const std::vector<std::string>& inputs, const char* output_dir) {
    int status = EXIT_STATUS_OK;
    for (const std::string& path : inputs) {
        int one = build_one(path.c_str(), output_dir);
        if (one == EXIT_STATUS_INTERRUPTED) {
            std::printf("Interrupted; the demos built before it are kept, no part of this one.\n");
            return one;
        }
        // The first failure is the one returned: OK, cannot open, write failed gives cannot open.
        if (status == EXIT_STATUS_OK) status = one;
    }
    return status;
}
