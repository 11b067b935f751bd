// What we write, played by a real Quake engine: the level files of a real
// demo, a cut of one, and joins of several inputs, each played headless to
// a sentinel print put after its last block (the playback kit beside the
// real demos: ../shared/playback, or $DORVANEL_PLAYBACK). Only the sentinel
// tells a demo played to its end from one whose playback stopped early (a
// disconnect in its middle, a message the engine refuses).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const char* const ENGINE = "/usr/games/quakespasm";
const char* const MEDSR_DEMO = "q1-librequake-MEDSR-fitz666-2levels.dem";

std::string playback_kit() {
    const char* chosen = std::getenv("DORVANEL_PLAYBACK");
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    return fs::path(real_demos_dir()).parent_path().string() + "/playback";
}

bool have_command(const char* name) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Empty when the engine, its helpers, the kit and the demo are here;
// otherwise what is missing and how to get it.
std::string playback_missing() {
    std::string missing = real_demos_missing();
    if (!missing.empty()) return missing;
    std::error_code error;
    if (!fs::is_regular_file(real_demos_dir() + "/" + MEDSR_DEMO, error)) {
        return std::string("no ") + MEDSR_DEMO + " in " + real_demos_dir();
    }
    std::string kit = playback_kit();
    if (!fs::is_regular_file(kit + "/bin/qplay.sh", error) || !fs::is_directory(kit + "/quake/medsr/maps", error)) {
        return "no playback kit (bin/qplay.sh, quake/medsr/maps) at " + kit +
               "; set DORVANEL_PLAYBACK to the kit's folder to run this test";
    }
    if (!fs::exists(ENGINE, error)) {
        return std::string("no Quake engine at ") + ENGINE + "; scripts/ensure-build-tools --playback installs it";
    }
    for (const char* tool : {"bc", "gcc", "python3", "taskset"}) {
        if (!have_command(tool)) return std::string("no ") + tool + "; scripts/ensure-build-tools --playback installs it";
    }
    return "";
}

// The verdict line of one play of `demo` (PLAYED, STOPPED, HOSTERR,
// SYSERR, TIMEOUT, then the details), with the kit's status: 0 only when
// the sentinel was reached. The game data is reached through links from a
// folder of `scratch`, where the engine's copy of the demo and its logs go.
struct Play {
    int status = -1;
    std::string verdict;
};

Play play(const ScratchDir& scratch, const std::string& demo) {
    std::string kit = playback_kit();
    std::string base = scratch.file("base");
    std::error_code error;
    if (!fs::exists(base + "/id1", error)) {
        fs::create_directories(base + "/medsr");
        fs::create_directory_symlink(kit + "/quake/id1", base + "/id1");
        fs::create_directory_symlink(kit + "/quake/medsr/maps", base + "/medsr/maps");
    }
    std::string command = "PLAYBACK_WORK='" + scratch.file("work") + "' '" + kit + "/bin/qplay.sh' '" + base +
                          "' medsr '" + demo + "' 120 +r_drawworld 0 +r_drawentities 0 +r_drawviewmodel 0 +r_particles 0 2>&1";
    Play result;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return result;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;) result.verdict.append(buffer, got);
    int status = pclose(out);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Playback, AGameEnginePlaysWhatTheToolWritesToItsEnd) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "the engine plays the native build's files; the Windows build writes the same bytes, "
                        "which the other Windows tests compare";
    }
    std::string missing = playback_missing();
    if (!missing.empty()) {
        if (running_under_ci()) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    std::string medsr = real_demos_dir() + "/" + MEDSR_DEMO;
    // Its split gives the level files a join takes as inputs of their own.
    ScratchDir levels;
    ASSERT_EQ(run_dorvanel_in(levels.path, {medsr}).status, 0);
    ASSERT_TRUE(file_present(levels.file("start.dem")));
    std::string start = levels.file("start.dem");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        size_t files;  // the demos the run writes, each played
    } cases[] = {
        {"the level files", {medsr}, 2},
        {"a cut of the first level", {"--levels", "1", "--from", "20", "--to", "45", medsr}, 1},
        // The first input's closing disconnect, left in, would end playback
        // before the third level.
        {"a join of a demo and a level file", {"--join", "j.dem", medsr, start}, 1},
        {"a join of cuts of two inputs", {"--join", "k.dem", "--from", "5", "--to", "30", medsr, start}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        RunResult r = run_dorvanel_in(dir.path, c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        std::map<std::string, Bytes> written = files_in(dir.path);
        ASSERT_EQ(written.size(), c.files);
        for (const auto& [name, bytes] : written) {
            Play p = play(dir, dir.file(name));
            EXPECT_EQ(p.verdict.rfind("PLAYED\t", 0), 0u) << name << ": " << p.verdict;
            EXPECT_EQ(p.status, 0) << name << ": " << p.verdict;
        }
    }
}

}  // namespace
