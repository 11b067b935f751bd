// Info mode (-i) and the JSON report (--json): each level's place, names,
// clocks and completion, for demos whose clocks are known because the test
// wrote them, and for the real demos.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/info_report.h"
#include "quake2_builder.h"
#include "quake_expect.h"
#include "quake_messages_builder.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The protocols a Quake level can be recorded in, with the sizes the
// fixtures write them with (only the server info differs here).
const qmsg::Dialect QUAKE_DIALECTS[] = {
    {"protocol 15", 15, 0, 2, 1},
    {"protocol 666", 666, 0, 2, 1},
    {"protocol 999, float coordinates", 999, 0x82, 4, 2},
};

struct QuakeBlock {
    std::vector<Bytes> messages;
};

// A Quake level: its first block holds the server info, then one block per
// entry of `blocks`.
void quake_level(ByteBuilder& demo, const qmsg::Dialect& d, const std::string& title, const std::string& map,
                 const std::vector<Bytes>& blocks) {
    quake_fixture::block(demo, qmsg::concat({qmsg::bare(1), qmsg::server_info(d, title, {"maps/" + map + ".bsp"}, {})}));
    for (const Bytes& messages : blocks) quake_fixture::block(demo, messages);
}

json run_json(const std::string& dir, const std::vector<std::string>& args, int& status) {
    RunResult r = run_dorvanel_in(dir, args);
    status = r.status;
    json parsed = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "no JSON: " << r.out;
    return parsed;
}

// The JSON report of `demo`, split in `dir` as "in.dem" with -i --json; the
// run must succeed.
json info_json_of(const ScratchDir& dir, const Bytes& demo) {
    write_file(dir.file("in.dem"), demo);
    int status = -1;
    json report = run_json(dir.path, {"-i", "--json", "in.dem"}, status);
    EXPECT_EQ(status, 0);
    return report;
}

// A clock of the report: seconds, or null.
void expect_clock(const json& value, double expected) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(value.is_null()) << value;
    } else {
        ASSERT_TRUE(value.is_number()) << value;
        EXPECT_NEAR(value.get<double>(), expected, 0.0005);
    }
}

const double NONE = std::nan("");

// The table's clocks round to the nearest hundredth, halves up, as the C
// library rounds: near halves, near whole seconds, minutes and hours, and
// as far as a clock is shown.
TEST(InfoMode, TableClocksRoundToTheNearestHundredth) {
    struct Case {
        double seconds;
        const char* shown;
    };
    const Case cases[] = {
        {0, "0:00.00"},           {0.004999, "0:00.00"},     {0.005, "0:00.01"},
        {0.125, "0:00.13"},       {59.994, "0:59.99"},       {59.995, "1:00.00"},
        {3599.996, "1:00:00.00"}, {-3, "-0:03.00"}, {-3725.5, "-1:02:05.50"},           {1e6 + 0.015, "277:46:40.02"},
        {360000000.0, "100000:00:00.00"}, {360000000.5, "-"}, {-360000000.5, "-"}, {NAN, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        char out[64];
        format_clock(out, sizeof out, c.seconds);
        EXPECT_STREQ(out, c.shown);
    }
    // Every clock of a long range of hundredths and halves between them
    // shows what the C library's rounding gives.
    for (int i = 0; i < 200000; ++i) {
        double seconds = i * 0.005 + (i % 7) * 1e-9;
        long long hundredths = std::llround(seconds * 100.0);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%lld:%02lld.%02lld", hundredths / 6000, hundredths / 100 % 60,
                      hundredths % 100);
        char out[64];
        format_clock(out, sizeof out, seconds);
        ASSERT_STREQ(out, expected) << seconds;
    }
}

TEST(InfoMode, QuakeClocksAndCompletionInEveryProtocol) {
    using qmsg::bare;
    using qmsg::concat;
    using qmsg::text_message;
    using qmsg::time;
    for (const qmsg::Dialect& d : QUAKE_DIALECTS) {
        SCOPED_TRACE(d.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        // Finished by an intermission at 12.25; the clock goes on after it.
        quake_level(demo, d, "Alpha", "e1m1",
                    {time(1.5f), concat({time(2.0f), bare(1)}), concat({time(12.25f), bare(30)}), time(13.0f)});
        // A cutscene opens it: no completion.
        quake_level(demo, d, "Beta", "e1m2",
                    {concat({time(0.5f), text_message(34, "")}), time(0.75f), time(30.0f)});
        // Finished by a finale at 40.5.
        quake_level(demo, d, "Gamma", "end",
                    {time(2.0f), concat({time(40.5f), text_message(31, "Congratulations")}), time(41.0f)});
        ScratchDir dir;
        json report = info_json_of(dir, demo.bytes);
        EXPECT_EQ(files_in(dir.path).size(), 1u) << "info mode writes no file";
        const json& levels = report["inputs"][0]["levels"];
        ASSERT_EQ(levels.size(), 3u);
        struct Expected {
            std::string map, title;
            double first, last, completed;
        } expected[] = {
            {"e1m1", "Alpha", 1.5, 13.0, 12.25},
            {"e1m2", "Beta", 0.5, 30.0, NONE},
            {"end", "Gamma", 2.0, 41.0, 40.5},
        };
        std::vector<int64_t> starts;
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(expected[i].map);
            const json& level = levels[i];
            EXPECT_EQ(level["index"], i + 1);
            EXPECT_EQ(level["map"], expected[i].map);
            EXPECT_EQ(level["title"], expected[i].title);
            EXPECT_EQ(level["protocol"], d.protocol);
            EXPECT_TRUE(level["game"].is_null());
            EXPECT_TRUE(level["frames"].is_null());
            EXPECT_TRUE(level["file"].is_null());
            expect_clock(level["first_time"], expected[i].first);
            expect_clock(level["last_time"], expected[i].last);
            expect_clock(level["duration"], expected[i].last - expected[i].first);
            expect_clock(level["completed_time"], expected[i].completed);
            starts.push_back(level["offset"].get<int64_t>());
        }
        // Offsets and sizes tile the input behind its header line.
        EXPECT_EQ(starts[0], 3);
        EXPECT_EQ(levels[0]["size"].get<int64_t>(), starts[1] - starts[0]);
        EXPECT_EQ(levels[1]["size"].get<int64_t>(), starts[2] - starts[1]);
        EXPECT_EQ(levels[2]["size"].get<int64_t>(), static_cast<int64_t>(demo.size()) - starts[2]);
    }
}

// The report's clocks keep three decimals, rounded as the C library rounds,
// sign and all: a Quake clock a little below 0 (damage, or a server that
// starts its clock late) is written as -0.0, as round() gives it.
TEST(InfoMode, JsonClocksRoundAsTheCLibraryDoes) {
    using qmsg::time;
    const float firsts[] = {-0.0f, -0.0001f, -0.0004f, -0.0006f, -0.0015f, 0.0004f, 0.0005f, -2.0004f};
    for (float first : firsts) {
        SCOPED_TRACE(first);
        ByteBuilder demo;
        demo.chars("-1\n");
        quake_level(demo, QUAKE_DIALECTS[0], "Early", "e1m1", {time(first), time(1.0f)});
        ScratchDir dir;
        json report = info_json_of(dir, demo.bytes);
        const json& level = report["inputs"][0]["levels"][0];
        ASSERT_TRUE(level["first_time"].is_number()) << level;
        double expected = std::round(static_cast<double>(first) * 1000.0) / 1000.0;
        double shown = level["first_time"].get<double>();
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(std::signbit(shown), std::signbit(expected)) << level["first_time"];
    }
}

// A level whose blocks cannot all be walked still lists what was read, with
// a note for what was not.
TEST(InfoMode, DamagedQuakeLevelsKeepTheirClocksSoFar) {
    using qmsg::concat;
    using qmsg::time;
    struct Case {
        const char* label;
        std::vector<Bytes> tail;  // blocks after a clean start at 1.0 and 2.0
        bool cut;                 // the input ends inside the last block
        std::string note;         // the start of the note
        std::string code;         // and its code
        double last;
    } cases[] = {
        {"a message no protocol has", {concat({time(3.0f), qmsg::bare(0x60)}), time(4.0f)}, false,
         "Level 1: message ", "damaged_message", 4.0},
        {"cut inside a block", {time(3.0f), time(4.0f)}, true, "Level 1: the block at offset ", "damaged_block", 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        std::vector<Bytes> blocks = {time(1.0f), time(2.0f)};
        blocks.insert(blocks.end(), c.tail.begin(), c.tail.end());
        quake_level(demo, QUAKE_DIALECTS[0], "Cut", "e1m1", blocks);
        Bytes bytes = demo.bytes;
        if (c.cut) bytes.erase(bytes.end() - 2, bytes.end());
        ScratchDir dir;
        json report = info_json_of(dir, bytes);
        const json& input = report["inputs"][0];
        ASSERT_EQ(input["levels"].size(), 1u);
        expect_clock(input["levels"][0]["first_time"], 1.0);
        expect_clock(input["levels"][0]["last_time"], c.last);
        ASSERT_EQ(input["notes"].size(), 1u) << input["notes"];
        EXPECT_EQ(input["notes"][0]["text"].get<std::string>().rfind(c.note, 0), 0u) << input["notes"][0];
        EXPECT_EQ(input["notes"][0]["code"], c.code);
        // The console shows the same note after the table, which goes out
        // row by row as the levels come.
        RunResult text = run_dorvanel_in(dir.path, {"-i", "in.dem"});
        size_t total = text.out.find("Total: 1 level,");
        ASSERT_NE(total, std::string::npos) << text.out;
        EXPECT_EQ(text.out.find(c.note), text.out.find('\n', total) + 1) << text.out;
    }
}

// Quake 2 frames: the clock is the server frame at ten a second; a level is
// finished when its last run of frozen frames lasts into its last second.
Bytes quake2_frame(int server_frame, int movement_type) {
    // The movement type travels only when it changes in the game; here in
    // every frame, which reads the same.
    return q2::concat({q2::frame(server_frame, server_frame - 1),
                       q2::player_info(0x0001, ByteBuilder().u8(movement_type).bytes, 0),
                       q2::packet_entities({})});
}

// A level whose frames from `frozen_from` to `frozen_to` (and from
// `later_from` to `later_to`) are frozen.
Bytes quake2_level(const std::string& map, int first_frame, int frames, int frozen_from, int frozen_to,
                   int later_from = 0, int later_to = -1) {
    ByteBuilder demo;
    q2::block(demo, q2::concat({q2::server_data("Level " + map, 34, 0, "baseq2"), q2::map_config(map + ".bsp")}));
    for (int i = 0; i < frames; ++i) {
        int frame = first_frame + i;
        bool frozen = (frame >= frozen_from && frame <= frozen_to) || (frame >= later_from && frame <= later_to);
        q2::block(demo, quake2_frame(frame, frozen ? 4 : 0));
    }
    return demo.bytes;
}

TEST(InfoMode, Quake2ClocksAndCompletion) {
    struct Case {
        const char* label;
        int first, frames, frozen_from, frozen_to, later_from, later_to;
        double completed;
        const char* to = nullptr;  // --to, when the span ends before the level
        int frames_in_span = 0;
    } cases[] = {
        {"frozen to the end", 1, 60, 51, 60, 0, -1, 5.1},
        {"the closing frame already shows the type reset", 1, 60, 51, 59, 0, -1, 5.1},
        {"a time out in the middle, play goes on", 1, 200, 50, 120, 0, -1, NONE},
        {"frozen until a second before the end", 1, 200, 150, 189, 0, -1, NONE},
        {"never frozen", 11, 30, 0, -1, 0, -1, NONE},
        {"a time out, then the intermission", 1, 300, 50, 120, 291, 300, 29.1},
        // The last second is the last ten frames: a freeze that ends on
        // the tenth frame from the end still lasts into it, one that ends
        // on the eleventh does not.
        {"frozen until the tenth frame from the end", 1, 100, 80, 91, 0, -1, 8.0},
        {"frozen until the eleventh frame from the end", 1, 100, 80, 90, 0, -1, NONE},
        // A completion after the span's end is not the span's.
        {"frozen to the end, after the span", 1, 60, 51, 60, 0, -1, NONE, "4.0", 40},
        {"frozen to the end, the span ending in the freeze", 1, 60, 51, 60, 0, -1, 5.1, "5.5", 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes level = quake2_level("q2dm1", c.first, c.frames, c.frozen_from, c.frozen_to, c.later_from, c.later_to);
        ScratchDir dir;
        write_file(dir.file("in.dm2"), level);
        int status = -1;
        std::vector<std::string> args = {"-i", "--json", "in.dm2"};
        if (c.to != nullptr) args.insert(args.begin(), {"--to", c.to});
        json report = run_json(dir.path, args, status);
        EXPECT_EQ(status, 0);
        const json& levels = report["inputs"][0]["levels"];
        ASSERT_EQ(levels.size(), 1u);
        int frames = c.to != nullptr ? c.frames_in_span : c.frames;
        EXPECT_EQ(levels[0]["map"], "q2dm1");
        EXPECT_EQ(levels[0]["title"], "Level q2dm1");
        EXPECT_EQ(levels[0]["game"], "baseq2");
        EXPECT_EQ(levels[0]["protocol"], 34);
        EXPECT_EQ(levels[0]["frames"], frames);
        EXPECT_EQ(levels[0]["offset"], 0);
        EXPECT_EQ(levels[0]["size"], level.size());
        expect_clock(levels[0]["first_time"], c.first / 10.0);
        expect_clock(levels[0]["last_time"], (c.first + frames - 1) / 10.0);
        expect_clock(levels[0]["completed_time"], c.completed);
    }
    // Two levels in one demo: the second starts its clock afresh, and only
    // the first is finished; the second level's offset is its server data's
    // block.
    Bytes first = quake2_level("base1", 1, 40, 31, 40);
    Bytes second = quake2_level("base2", 1, 20, 0, -1);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    ScratchDir dir;
    write_file(dir.file("in.dm2"), both);
    int status = -1;
    json report = run_json(dir.path, {"--json", "in.dm2"}, status);
    EXPECT_EQ(status, 0);
    const json& levels = report["inputs"][0]["levels"];
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[1]["offset"], first.size());
    EXPECT_EQ(levels[1]["size"], second.size());
    expect_clock(levels[0]["completed_time"], 3.1);
    expect_clock(levels[1]["completed_time"], NONE);
    expect_clock(levels[1]["first_time"], 0.1);
    // Splitting with --json: the files are written and named in the report.
    EXPECT_EQ(levels[0]["file"], "base1.dm2");
    EXPECT_EQ(levels[1]["file"], "base2.dm2");
    EXPECT_TRUE(file_present(dir.file("base1.dm2")));
}

// Two sizes per level: `size`, its bytes in the input, and `file_size`, the
// bytes of the file written. A Quake level file is its bytes behind a "-1"
// header line of its own, so a demo that begins with a CD track line ("2")
// gives files longer than their levels; the split's "level demo size" is the
// file's size too. A Quake 2 level file is the rewritten blocks.
TEST(InfoMode, FileSizeIsTheBytesOfTheFileWritten) {
    ByteBuilder quake;
    quake.chars("2\n");
    quake_level(quake, QUAKE_DIALECTS[0], "Alpha", "e1m1", {qmsg::time(1.0f)});
    quake_level(quake, QUAKE_DIALECTS[0], "Beta", "e1m2", {qmsg::time(2.0f)});
    // The second level's "client" layout is removed by the rewrite, so its
    // file is shorter than its bytes in the input.
    ByteBuilder quake2;
    q2::block(quake2, q2::concat({q2::server_data("Base", 34, 0), q2::map_config("base1.bsp")}));
    q2::block(quake2, q2::game_frame(1));
    q2::block(quake2, q2::concat({q2::server_data("Base", 34, 0), q2::map_config("base2.bsp")}));
    q2::block(quake2, q2::concat({q2::layout("client 0 0 0 0 0 the scoreboard"), q2::game_frame(1)}));
    struct Case {
        const char* name;
        const Bytes& demo;
        int64_t header;  // the bytes a level file holds beyond its level's
    } cases[] = {{"in.dem", quake.bytes, 3}, {"in.dm2", quake2.bytes, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file(c.name), c.demo);
        int status = -1;
        json report = run_json(dir.path, {"--json", c.name}, status);
        EXPECT_EQ(status, 0);
        const json& levels = report["inputs"][0]["levels"];
        ASSERT_EQ(levels.size(), 2u);
        for (const json& level : levels) {
            ASSERT_TRUE(level["file"].is_string()) << level;
            int64_t written = static_cast<int64_t>(read_file(dir.file(level["file"])).size());
            EXPECT_EQ(level["file_size"], written) << level["file"];
            if (c.header >= 0) {
                EXPECT_EQ(level["file_size"], level["size"].get<int64_t>() + c.header);
            }
        }
        if (c.header < 0) {
            EXPECT_LT(levels[1]["file_size"], levels[1]["size"]) << "the layout is cut";
        }
        // Info mode writes no file: no file size.
        ScratchDir info_dir;
        write_file(info_dir.file(c.name), c.demo);
        json info = run_json(info_dir.path, {"-i", "--json", c.name}, status);
        for (const json& level : info["inputs"][0]["levels"]) EXPECT_TRUE(level["file_size"].is_null()) << level;
        // The split's console text says the file's size.
        if (c.header >= 0) {
            ScratchDir plain_dir;
            write_file(plain_dir.file(c.name), c.demo);
            RunResult plain = run_dorvanel_in(plain_dir.path, {c.name});
            for (const json& level : levels) {
                std::string line = "level demo size = " + std::to_string(level["file_size"].get<int64_t>()) + "\n";
                EXPECT_NE(plain.out.find(line), std::string::npos) << plain.out;
            }
        }
    }
}

TEST(InfoMode, TheConsoleTableAndItsTotal) {
    ScratchDir dir;
    Bytes first = quake2_level("base1", 1, 40, 31, 40);
    Bytes second = quake2_level("base2", 1, 36001, 0, -1);  // an hour and a tenth
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    write_file(dir.file("in.dm2"), both);
    // -t, -s and -o change nothing in info mode, and no folder is made.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-i", "in.dm2"}, std::vector<std::string>{"-i", "-t", "-s3", "-o", "out", "in.dm2"}}) {
        RunResult r = run_dorvanel_in(dir.path, args);
        EXPECT_EQ(r.status, 0);
        std::string second_offset = std::to_string(first.size());
        char line[256];
        std::string out = BANNER;
        // Columns of fixed widths, the title last: each row goes out as its
        // level completes.
        std::snprintf(line, sizeof line, "%5s %10s %10s  %-12s %8s %11s %11s %11s %11s %11s %9s  %s\n", "level",
                      "offset", "size", "map", "protocol", "start", "end", "duration", "completed", "kills",
                      "secrets", "title");
        out += line;
        // Quake 2 tells no kills or secrets; its server data names the
        // recorder, client 0, whom no config string names here, and its
        // player info carries no frag stat: the client's 0.
        std::snprintf(line, sizeof line, "%5d %10d %10zu  %-12s %8d %11s %11s %11s %11s %11s %9s  %s\n", 1, 0,
                      first.size(), "base1", 34, "0:00.10", "0:04.00", "0:03.90", "0:03.10", "-", "-", "Level base1");
        out += line;
        out += "      recorder: [0], 0 frags\n";
        std::snprintf(line, sizeof line, "%5d %10zu %10zu  %-12s %8d %11s %11s %11s %11s %11s %9s  %s\n", 2,
                      first.size(), second.size(), "base2", 34, "0:00.10", "1:00:00.10", "1:00:00.00", "-", "-", "-",
                      "Level base2");
        out += line;
        out += "      recorder: [0], 0 frags\n";
        out += "Total: 2 levels, 1:00:03.90 played; 1 completed, at 0:03.10.\n";
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(files_in(dir.path).size(), 1u);
        EXPECT_FALSE(fs::exists(dir.file("out")));
    }
}

TEST(InfoMode, SeveralInputsOneMissingOneRefused) {
    ScratchDir dir;
    write_file(dir.file("good.dm2"), quake2_level("q2dm1", 1, 10, 0, -1));
    ByteBuilder refused;
    q2::block(refused, q2::concat({q2::server_data("Old", 99, 0), q2::map_config("old.bsp")}));
    q2::block(refused, q2::game_frame(1));
    write_file(dir.file("refused.dm2"), refused.bytes);
    for (bool info : {true, false}) {
        SCOPED_TRACE(info ? "info mode" : "splitting");
        std::vector<std::string> args = {"--json", "good.dm2", "missing.dem", "refused.dm2"};
        if (info) args.insert(args.begin(), "-i");
        int status = -1;
        json report = run_json(dir.path, args, status);
        EXPECT_EQ(status, 1) << "the first input that failed";
        EXPECT_EQ(report["version"], 1);
        const json& inputs = report["inputs"];
        ASSERT_EQ(inputs.size(), 3u);
        EXPECT_EQ(inputs[0]["path"], "good.dm2");
        EXPECT_EQ(inputs[0]["format"], "dm2");
        EXPECT_EQ(inputs[0]["status"], 0);
        EXPECT_EQ(inputs[0]["notes"].size(), 0u);
        EXPECT_EQ(inputs[0]["levels"][0]["file"], info ? json(nullptr) : json("q2dm1.dm2"));
        EXPECT_EQ(inputs[1]["status"], 1);
        EXPECT_TRUE(inputs[1]["size"].is_null());
        json missing = {{"code", "cannot_open"}, {"text", "Error opening file: missing.dem\nmissing.dem: there is no such file."}};
        EXPECT_EQ(inputs[1]["notes"], json::array({missing}));
        EXPECT_EQ(inputs[1]["levels"].size(), 0u);
        EXPECT_EQ(inputs[2]["status"], 3);
        EXPECT_EQ(inputs[2]["size"], refused.size());
        ASSERT_EQ(inputs[2]["notes"].size(), 1u);
        EXPECT_EQ(inputs[2]["notes"][0]["text"].get<std::string>().rfind("Server data of protocol 99 at offset 4", 0), 0u);
        EXPECT_EQ(inputs[2]["notes"][0]["code"], "unsupported_protocol");
        ASSERT_EQ(inputs[2]["levels"].size(), 1u);
        EXPECT_EQ(inputs[2]["levels"][0]["protocol"], 99);
        EXPECT_TRUE(inputs[2]["levels"][0]["file"].is_null());
        for (const char* name : {"q2dm1.dm2", "demo.tmp"}) std::filesystem::remove(dir.file(name));
    }
}

TEST(InfoMode, DemoTextIsValidJson) {
    // Gold letters (the high half), the glyph digits and brackets, and
    // control bytes in a Quake title; a map name that is UTF-8 as it stands.
    std::string title = "\xC7\xEF\xEC\xE4 \x10\x12\x13\x1B\x11 tab\tbell\x07 nul-free\x7F";
    ByteBuilder demo;
    demo.chars("-1\n");
    quake_level(demo, QUAKE_DIALECTS[0], title, "café", {qmsg::time(1.0f)});
    ScratchDir dir;
    json report = info_json_of(dir, demo.bytes);
    const json& level = report["inputs"][0]["levels"][0];
    EXPECT_EQ(level["title"], "Gold [019] tab\tbell\x07 nul-free\x7F");
    EXPECT_EQ(level["map"], "café");
}

// The real demos: every level the report lists lies where the split puts
// it. For Quake the split prints each start ("Found level at offset") and
// each level's file size (its bytes and the 3-byte header line); for Quake 2
// it prints each server data's block ("New map found", "block:"). The clocks
// were checked by hand against the README of the real demos folder (the
// recordings' lengths) and against the bytes: every clock lies within its
// level, and no level runs backwards.
// Notes beyond what memory holds for an input go to a temporary file and
// come back whole and in order: in the JSON after the levels, in the table
// after its total line.
TEST(InfoMode, ThousandsOfNotesComeBackInOrder) {
    ByteBuilder demo;
    demo.chars("-1\n");
    constexpr int LEVELS = 3000;
    for (int i = 0; i < LEVELS; ++i) {
        // Each level's second block holds a byte that is no message.
        quake_level(demo, QUAKE_DIALECTS[0], "T", "m" + std::to_string(i), {qmsg::time(1.0f), qmsg::bare(0x60)});
    }
    ScratchDir dir;
    json report = info_json_of(dir, demo.bytes);
    const json& input = report["inputs"][0];
    ASSERT_EQ(input["levels"].size(), static_cast<size_t>(LEVELS));
    ASSERT_EQ(input["notes"].size(), static_cast<size_t>(LEVELS));
    for (int i = 0; i < LEVELS; i += 499) {
        std::string note = input["notes"][static_cast<size_t>(i)]["text"];
        EXPECT_EQ(note.rfind("Level " + std::to_string(i + 1) + ": message ", 0), 0u) << note;
    }
    RunResult table = run_dorvanel_in(dir.path, {"-i", "in.dem"});
    size_t total = table.out.find("Total: 3000 levels,");
    ASSERT_NE(total, std::string::npos);
    std::string after = table.out.substr(table.out.find('\n', total) + 1);
    size_t lines = 0;
    for (char c : after) lines += c == '\n';
    EXPECT_EQ(lines, static_cast<size_t>(LEVELS));
    EXPECT_EQ(after.rfind("Level 1: message ", 0), 0u);
    EXPECT_NE(after.find("\nLevel 3000: message "), std::string::npos);
}

TEST(InfoMode, RealDemosMatchTheirSplit) {
    REQUIRE_REAL_DEMOS();
    for (const auto& entry : fs::directory_iterator(real_demos_dir())) {
        std::string extension = entry.path().extension().string();
        if (extension != ".dem" && extension != ".dm2") continue;
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ScratchDir dir;
        write_file(dir.file(name), read_file(entry.path().string()));
        RunResult split = run_dorvanel_in(dir.path, {name});
        int status = -1;
        json report = run_json(dir.path, {"-i", "--json", name}, status);
        EXPECT_EQ(status, split.status);
        // A Quake 2 level in a protocol the split refuses is listed with its
        // protocol, though the split opens no level there.
        json levels = json::array();
        for (const json& level : report["inputs"][0]["levels"]) {
            int protocol = level["protocol"];
            if (extension == ".dem" || (protocol >= 26 && protocol <= 34)) levels.push_back(level);
        }
        std::vector<int64_t> offsets;
        std::vector<int64_t> sizes;
        const std::string found = extension == ".dem" ? "Found level at offset: " : "  offset: ";
        for (size_t at = split.out.find(found); at != std::string::npos; at = split.out.find(found, at + 1)) {
            std::string rest = split.out.substr(at + found.size());
            if (extension == ".dem") {
                offsets.push_back(std::stoll(rest));
            } else {
                offsets.push_back(std::stoll(rest.substr(rest.find("block: ") + 7)));
            }
        }
        for (size_t at = split.out.find("level demo size = "); at != std::string::npos;
             at = split.out.find("level demo size = ", at + 1)) {
            sizes.push_back(std::stoll(split.out.substr(at + 18)) - 3);
        }
        ASSERT_EQ(levels.size(), offsets.size());
        for (size_t i = 0; i < levels.size(); ++i) {
            SCOPED_TRACE("level " + std::to_string(i + 1));
            EXPECT_EQ(levels[i]["offset"].get<int64_t>(), offsets[i]);
            if (extension == ".dem") {
                EXPECT_EQ(levels[i]["size"].get<int64_t>(), sizes[i]);
            }
            if (levels[i]["first_time"].is_null()) continue;
            double first = levels[i]["first_time"];
            double last = levels[i]["last_time"];
            EXPECT_LE(first, last);
            EXPECT_LT(last - first, 3600.0) << "no real demo is an hour long";
            if (!levels[i]["completed_time"].is_null()) {
                double done = levels[i]["completed_time"];
                EXPECT_GE(done, first);
                EXPECT_LE(done, last);
            }
        }
    }
}

// What cannot be reported still comes out as the report's own: JSON for a
// run that reads no input, a note for a pipe's clocks, one line per level
// in the table, and the file of a level before a refused one.
TEST(InfoMode, EdgesOfTheReport) {
    ScratchDir dir;
    {
        SCOPED_TRACE("--json with an unusable -o");
        int status = -1;
        json report = run_json(dir.path, {"--json", "-o"}, status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(report["inputs"].size(), 0u);
        EXPECT_EQ(report["error"], "Option -o needs a folder name.");
    }
    {
        SCOPED_TRACE("a title holding a newline stays on its row");
        ByteBuilder demo;
        demo.chars("-1\n");
        quake_level(demo, QUAKE_DIALECTS[0], "two\nlines\tand a tab", "e1m1", {qmsg::time(1.0f)});
        write_file(dir.file("title.dem"), demo.bytes);
        RunResult r = run_dorvanel_in(dir.path, {"-i", "title.dem"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("two^Jlines^Iand a tab"), std::string::npos) << r.out;
        size_t lines = 0;
        for (char c : r.out) lines += c == '\n';
        EXPECT_EQ(lines, 5u) << r.out;  // banner, blank, header, one row, total
    }
    {
        SCOPED_TRACE("an empty game folder is an empty text, not no game");
        ByteBuilder demo;
        q2::block(demo, q2::concat({q2::server_data("Base", 34, 0, ""), q2::map_config("q2dm1.bsp")}));
        q2::block(demo, quake2_frame(1, 0));
        write_file(dir.file("nogame.dm2"), demo.bytes);
        int status = -1;
        json report = run_json(dir.path, {"-i", "--json", "nogame.dm2"}, status);
        EXPECT_EQ(status, 0);
        ASSERT_EQ(report["inputs"][0]["levels"].size(), 1u);
        EXPECT_EQ(report["inputs"][0]["levels"][0]["game"], "");
    }
    {
        SCOPED_TRACE("a level before a refused one keeps its file");
        ByteBuilder demo;
        demo.append(quake2_level("q2dm1", 1, 5, 0, -1));
        q2::block(demo, q2::concat({q2::server_data("Old", 56, 0), q2::map_config("old.bsp")}));
        write_file(dir.file("mixed.dm2"), demo.bytes);
        int status = -1;
        json report = run_json(dir.path, {"--json", "mixed.dm2"}, status);
        EXPECT_EQ(status, 3);
        const json& levels = report["inputs"][0]["levels"];
        ASSERT_EQ(levels.size(), 2u);
        EXPECT_EQ(levels[0]["file"], "q2dm1.dm2");
        EXPECT_EQ(levels[0]["map"], "q2dm1");
        EXPECT_TRUE(levels[1]["file"].is_null());
        EXPECT_EQ(levels[1]["protocol"], 56);
    }
    {
        // A clock that runs back: the level is no longer than nothing, and
        // a completion before its first clock is none. The table and the
        // JSON say the same; a clock below 0 keeps its sign in both.
        ByteBuilder demo;
        q2::block(demo, q2::concat({q2::server_data("Back", 34, 0), q2::map_config("back.bsp")}));
        q2::block(demo, quake2_frame(1000, 0));
        for (int frame = 20; frame <= 30; ++frame) q2::block(demo, quake2_frame(frame, 4));
        q2::block(demo, q2::concat({q2::server_data("Below", 34, 0), q2::map_config("below.bsp")}));
        q2::block(demo, quake2_frame(-50, 0));
        q2::block(demo, quake2_frame(-40, 0));
        write_file(dir.file("back.dm2"), demo.bytes);
        int status = -1;
        json report = run_json(dir.path, {"-i", "--json", "back.dm2"}, status);
        EXPECT_EQ(status, 0);
        const json& levels = report["inputs"][0]["levels"];
        ASSERT_EQ(levels.size(), 2u);
        expect_clock(levels[0]["first_time"], 100.0);
        expect_clock(levels[0]["last_time"], 3.0);
        expect_clock(levels[0]["duration"], 0.0);
        expect_clock(levels[0]["completed_time"], NONE);
        expect_clock(levels[1]["first_time"], -5.0);
        expect_clock(levels[1]["last_time"], -4.0);
        expect_clock(levels[1]["duration"], 1.0);
        RunResult r = run_dorvanel_in(dir.path, {"-i", "back.dm2"});
        EXPECT_NE(r.out.find("    1:40.00     0:03.00     0:00.00           -           -         -  Back\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("   -0:05.00    -0:04.00     0:01.00           -           -         -  Below\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Total: 2 levels, 0:01.00 played; none completed.\n"), std::string::npos)
            << r.out;
    }
    {
        // The table's cells are cut on whole characters and measured in
        // characters: a title of many euro signs, a map of wide letters.
        std::string euros;
        for (int i = 0; i < 40; ++i) euros += "\xE2\x82\xAC";
        ByteBuilder demo;
        q2::block(demo, q2::concat({q2::server_data(euros, 34, 0), q2::map_config("\xC3\xA9t\xC3\xA9.bsp")}));
        q2::block(demo, quake2_frame(1, 0));
        write_file(dir.file("wide.dm2"), demo.bytes);
        RunResult r = run_dorvanel_in(dir.path, {"-i", "wide.dm2"});
        std::string cut;
        for (int i = 0; i < 32; ++i) cut += "\xE2\x82\xAC";
        EXPECT_NE(r.out.find("  " + cut + "\n"), std::string::npos) << r.out;
        // "été" is three characters, padded to the column's twelve, then
        // the protocol's column of eight.
        EXPECT_NE(r.out.find("  \xC3\xA9t\xC3\xA9" + std::string(9 + 1 + 6, ' ') + "34 "), std::string::npos) << r.out;
    }
    if (!testing_windows_build()) {
        // A path whose bytes are no UTF-8 is shown with the replacement
        // character, and the document stays JSON.
        std::string name = "odd\xFF\xFEname.dm2";
        write_file(dir.file(name), quake2_level("q2dm1", 1, 5, 0, -1));
        int status = -1;
        json report = run_json(dir.path, {"-i", "--json", name}, status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(report["inputs"][0]["path"], "odd\xEF\xBF\xBD\xEF\xBF\xBDname.dm2");
    }
    {
        // --version and --help with --json are JSON too; a missing input
        // keeps the format its name says.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--json", "--version"}, std::vector<std::string>{"--json", "-h"}}) {
            RunResult r = run_dorvanel_in(dir.path, args);
            EXPECT_EQ(r.status, 0);
            json document = json::parse(r.out, nullptr, false);
            ASSERT_FALSE(document.is_discarded()) << r.out;
            EXPECT_EQ(document["version"], 1);
            if (args[1] == "--version") {
                EXPECT_EQ(document["program_version"], "1.01");
            } else {
                EXPECT_NE(document["usage"].get<std::string>().find("Usage:"), std::string::npos);
            }
        }
        int status = -1;
        json report = run_json(dir.path, {"--json", "nonexist.dm2", "nonexist.txt"}, status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(report["inputs"][0]["format"], "dm2");
        EXPECT_TRUE(report["inputs"][1]["format"].is_null());
    }
    if (!testing_windows_build()) {
        SCOPED_TRACE("a Quake demo through a pipe");
        ByteBuilder demo;
        demo.chars("-1\n");
        quake_level(demo, QUAKE_DIALECTS[0], "Piped", "e1m1", {qmsg::time(1.0f)});
        ASSERT_EQ(mkfifo(dir.file("pipe.dem").c_str(), 0600), 0);
        StartedRun run = start_dorvanel_in(dir.path, {"-i", "--json", "pipe.dem"});
        int fd = open(dir.file("pipe.dem").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, demo.bytes.data(), demo.size()), static_cast<ssize_t>(demo.size()));
        close(fd);
        RunResult r = finish_dorvanel(run);
        EXPECT_EQ(r.status, 0);
        json report = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << r.out;
        EXPECT_EQ(report["inputs"][0]["levels"][0]["map"], "e1m1");
        json note = {{"code", "no_clocks"},
                     {"text", "The levels' clocks are read from a file, not a pipe: this input gives none."}};
        EXPECT_EQ(report["inputs"][0]["notes"], json::array({note}));
    }
}

}  // namespace
