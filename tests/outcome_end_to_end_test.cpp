// What a run says about each input: one line on the console, the same
// words in the JSON's note with its code, and the status, whatever the
// input's container; and the summary of a run of several inputs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive_builder.h"
#include "byte_builder.h"
#include "quake2_builder.h"
#include "quake_messages_builder.h"
#include "scratch.h"

using json = nlohmann::json;
using namespace archive_fixture;
using namespace quake_fixture;

namespace {

// A Quake demo of two levels whose messages all walk: each level's server
// info, then two blocks of its clock.
Bytes walkable_quake_demo() {
    const qmsg::Dialect protocol15{"15", 15, 0, 2, 1};
    ByteBuilder demo;
    demo.chars("-1\n");
    for (int i = 1; i <= 2; ++i) {
        block(demo, qmsg::concat({version_print(), qmsg::server_info(protocol15, "Level " + std::to_string(i),
                                                                     {"maps/e1m" + std::to_string(i) + ".bsp"}, {})}));
        for (int second = 1; second <= 2; ++second) block(demo, qmsg::time(static_cast<float>(60 * i + second)));
    }
    return demo.bytes;
}

// A Quake 2 demo of one level whose third block claims a length no engine
// writes, followed by bytes the split never reads.
Bytes quake2_with_bad_length() {
    Bytes good = q2::blocks({q2::concat({q2::server_data("Damaged", 34, 0), q2::map_config("d.bsp")}),
                             q2::game_frame(1)});
    return ByteBuilder().append(good).le32(70000).repeat(7, 5000).bytes;
}

// A gzip member whose checksum is wrong: its last eight bytes are the
// CRC-32 and the length of what it holds.
Bytes gzip_with_wrong_checksum(const Bytes& data) {
    Bytes gz = gzip_member(data);
    gz[gz.size() - 8] ^= 0x01;
    return gz;
}

Bytes cut(const Bytes& bytes, size_t drop) {
    return Bytes(bytes.begin(), bytes.end() - static_cast<long>(drop));
}

struct DamageCase {
    const char* label;
    std::string input;        // the name given on the command line
    std::string file;         // the file written: the input, or the archive it names a member of
    Bytes bytes;
    int status;
    std::string line_start;   // the console line said of the damage begins so
    const char* code;         // the JSON note's code
};

// Every kind of damage, in each container and each game: the console line,
// the JSON note of the same words and its code, and the status. A plain
// demo that splits stays status 0; damage inside a compressed one is
// status 1, also when the split stopped reading before it.
TEST(Outcome, EachDamageIsSaidOnceAlikeOnTheConsoleAndInTheJson) {
    Bytes quake = walkable_quake_demo();
    Bytes quake2 = quake2_with_bad_length();
    Bytes noise = ByteBuilder().repeat(0xC3, 3000).bytes;
    auto bad_crc = [](const Bytes& data) {
        return [data](ZipEntry& e) { e.crc = crc_of(data) ^ 1; };
    };
    const std::vector<DamageCase> cases = {
        {"a Quake demo cut inside its last block", "cut.dem", "cut.dem", cut(quake, 5), 0, "Level 2: the block at offset ",
         "damaged_block"},
        {"a Quake 2 demo with a broken length", "bad.dm2", "bad.dm2", quake2, 0, "Block length 70000 at offset ",
         "damaged_block"},
        {"bytes that hold no Quake level", "noise.dem", "noise.dem", noise, 0, "No level found.", "no_level"},
        {"a gzip Quake demo cut short", "cut.dem.gz", "cut.dem.gz", cut(gzip_member(quake), 40), 1,
         "cut.dem.gz: the compressed data ends early", "cut_short"},
        {"a gzip Quake 2 demo whose checksum is wrong, past the split's stop", "bad.dm2.gz", "bad.dm2.gz",
         gzip_with_wrong_checksum(quake2), 1, "bad.dm2.gz: the compressed data is damaged at byte ", "damaged_stream"},
        {"a zip Quake member whose checksum is wrong", "pack.zip", "pack.zip",
         zip_archive({zip_entry("e1.dem", quake, 8, bad_crc(quake))}), 1,
         "pack.zip/e1.dem: the member's checksum is wrong", "bad_checksum"},
        {"a zip Quake 2 member whose checksum is wrong, past the split's stop", "pack.zip", "pack.zip",
         zip_archive({zip_entry("q2.dm2", quake2, 8, bad_crc(quake2))}), 1,
         "pack.zip/q2.dm2: the member's checksum is wrong", "bad_checksum"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir.file(c.file), c.bytes);
        RunResult text = run_dorvanel_in(dir.path, {"-o", "out", c.input});
        EXPECT_EQ(text.status, c.status) << text.out;
        // The line, whole, and only once.
        size_t at = text.out.find("\n" + c.line_start);
        ASSERT_NE(at, std::string::npos) << text.out;
        std::string line = text.out.substr(at + 1, text.out.find('\n', at + 1) - at - 1);
        EXPECT_EQ(text.out.find("\n" + c.line_start, at + 1), std::string::npos) << text.out;

        RunResult report = run_dorvanel_in(dir.path, {"--json", "-o", "out", c.input});
        EXPECT_EQ(report.status, c.status);
        json document = json::parse(report.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << report.out;
        const json& input = document["inputs"][0];
        EXPECT_EQ(input["status"], c.status);
        std::vector<json> said;
        for (const json& note : input["notes"]) {
            if (note["text"] == line) said.push_back(note);
        }
        ASSERT_EQ(said.size(), 1u) << input["notes"];
        EXPECT_EQ(said[0]["code"], c.code);
    }
}

// A Quake 2 block the game would refuse is shown in hex: on the console
// line by line as always, in the JSON as one note holding those lines.
TEST(Outcome, AHexDumpIsOneNote) {
    Bytes bad = ByteBuilder().u8(3).u8(109).bytes;  // a temp entity of no known type
    Bytes block = q2::concat({q2::game_frame(5), bad});
    Bytes demo = q2::blocks({q2::concat({q2::server_data("Hex", 34, 0), q2::map_config("h.bsp")}), block});
    ScratchDir dir;
    write_file(dir.file("hex.dm2"), demo);
    RunResult text = run_dorvanel_in(dir.path, {"-i", "hex.dm2"});
    RunResult report = run_dorvanel_in(dir.path, {"--json", "-i", "hex.dm2"});
    json document = json::parse(report.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << report.out;
    const json& notes = document["inputs"][0]["notes"];
    ASSERT_EQ(notes.size(), 2u) << notes;
    EXPECT_EQ(notes[0]["code"], "bad_message");
    EXPECT_EQ(notes[1]["code"], "hex_dump");
    std::string dump = notes[1]["text"];
    // The block's bytes, sixteen a line, as the console shows them.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), static_cast<long>((block.size() + 4 + 15) / 16 - 1)) << dump;
    EXPECT_NE(text.out.find(notes[0]["text"].get<std::string>() + "\n" + dump + "\n"), std::string::npos) << text.out;
}

// A run of several inputs ends with one line that counts them and names
// those to run again: the failed (status other than 0) and the damaged
// that kept status 0; the JSON's summary holds the same. Side by side the
// same, in input order.
TEST(Outcome, TheSummaryOfAMixedRun) {
    Bytes quake = walkable_quake_demo();
    Bytes quake2 = quake2_with_bad_length();
    for (const char* jobs : {"-j1", "-j3"}) {
        SCOPED_TRACE(jobs);
        ScratchDir dir;
        write_file(dir.file("good.dem"), quake);
        write_file(dir.file("cut.dem"), cut(quake, 5));
        write_file(dir.file("q2.dm2"), quake2);
        write_file(dir.file("pack.zip"), zip_archive({zip_entry("a.dem", quake), zip_entry("b.dm2", quake2, 8, [&](ZipEntry& e) {
                                                          e.crc = crc_of(quake2) ^ 1;
                                                      })}));
        std::vector<std::string> inputs = {"good.dem", "missing.dem", "cut.dem", "q2.dm2", "pack.zip"};
        std::vector<std::string> args = {jobs, "-o", "out"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        RunResult text = run_dorvanel_in(dir.path, args);
        EXPECT_EQ(text.status, 1);
        // good.dem and cut.dem write two levels each, q2.dm2 and the
        // archive's b.dm2 one each, a.dem two more under new numbers.
        const std::string last = "Summary: 6 inputs, 8 level files written; failed: missing.dem, pack.zip/b.dm2; "
                                 "damaged: cut.dem, q2.dm2.\n";
        ASSERT_GE(text.out.size(), last.size());
        EXPECT_EQ(text.out.substr(text.out.size() - last.size()), last) << text.out;
        EXPECT_EQ(files_in(dir.file("out")).size(), 8u);

        std::vector<std::string> listed = {jobs, "-i", "--json"};
        listed.insert(listed.end(), inputs.begin(), inputs.end());
        RunResult report = run_dorvanel_in(dir.path, listed);
        json document = json::parse(report.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << report.out;
        json expected = {{"inputs", 6},
                         {"level_files", 0},
                         {"failed", {"missing.dem", "pack.zip/b.dm2"}},
                         {"damaged", {"cut.dem", "q2.dm2"}}};
        EXPECT_EQ(document["summary"], expected);
    }
    // One input: no summary line, the JSON's summary all the same.
    ScratchDir dir;
    write_file(dir.file("good.dem"), quake);
    RunResult alone = run_dorvanel_in(dir.path, {"good.dem"});
    EXPECT_EQ(alone.out.find("Summary:"), std::string::npos) << alone.out;
}

}  // namespace
