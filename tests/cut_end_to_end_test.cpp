// --from and --to: levels cut to a span of their clock, run through the real
// binary in scratch directories, and the state a client follows through
// the span compared between the cut file and the original.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "common/level_selection.h"
#include "quake/quake_messages.h"
#include "quake_expect.h"
#include "quake_messages_builder.h"
#include "quake2/level_cut.h"
#include "quake2_builder.h"
#include "archive_builder.h"
#include "scratch.h"


namespace {

TEST(ClockTime, ReadsSecondsMinutesAndHours) {
    struct Case {
        const char* text;
        bool ok;
        double seconds;
    } cases[] = {
        {"75.5", true, 75.5},      {"0", true, 0},           {"1:15.5", true, 75.5},   {"1:15", true, 75},
        {"01:02:03.25", true, 3723.25}, {"90:00", true, 5400}, {"0:59.99", true, 59.99},
        {"1:60", false, 0},        {"1:5", false, 0},        {"1:2:3", false, 0},      {"1:02:03:04", false, 0},
        {"", false, 0},            {"5.", false, 0},         {".5", false, 0},
        {"1:15.5x", false, 0},     {"1 :15", false, 0},      {"1e3", false, 0},
        // A '-' counts back from the level's end; nothing back is no time.
        {"-5", true, -5},          {"-1:30.5", true, -90.5}, {"-0", false, 0},         {"-0:00.0", false, 0},
        {"--5", false, 0},         {"-", false, 0},          {"+5", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double seconds = -1;
        ASSERT_EQ(parse_clock_time(c.text, seconds), c.ok);
        if (c.ok) {
            EXPECT_NEAR(seconds, c.seconds, 1e-9);
        }
    }
}

using namespace quake_fixture;
const qmsg::Dialect PROTOCOL_15{"15", 15, 0, 2, 1};

// Each number goes out as a single byte, so this suits messages made of byte fields; those with
// strings, 16-bit or 32-bit values have builders of their own below.
Bytes message(std::initializer_list<int> bytes) {
    ByteBuilder b;
    for (int byte : bytes) b.u8(byte);
    return b.bytes;
}
// The message code, then the slot it sets, then the value. follow_quake_level relies on this
// layout: it takes the second byte as the slot and what follows as the value.
Bytes light_style(int style, const std::string& map) { return ByteBuilder().u8(12).u8(style).text(map).bytes; }
Bytes update_name(int player, const std::string& name) { return ByteBuilder().u8(13).u8(player).text(name).bytes; }
// Frags take two bytes where a stat takes four; a wrong width would shift the messages after it in
// the block.
Bytes update_frags(int player, int frags) { return ByteBuilder().u8(14).u8(player).le16(frags).bytes; }
Bytes update_stat(int stat, int value) { return ByteBuilder().u8(3).u8(stat).le32(value).bytes; }
Bytes block_of(const Bytes& messages) {
    ByteBuilder b;
    return block(b, messages).bytes;
}

// A level of id's engine: its three sign-on blocks, then one frame a second
// from 2 to 10, each with an entity update, and between them the messages
// whose state a cut must give the client.
struct CutFixture {
    // Kept apart because a cut handles them differently: the first two go through unchanged, the
    // third loses its clock once something before the span is cut.
    Bytes sign_on[3];
    // The map's key order is what puts the frames into the demo in clock order.
    std::map<int, Bytes> frames;  // by second
    // The CD track line, "-1" and a newline, comes once at the head of a Quake demo, which puts
    // the first block at offset 3.
    Bytes demo() const {
        Bytes out = as_bytes("-1\n");
        for (const Bytes& b : sign_on) out.insert(out.end(), b.begin(), b.end());
        for (const auto& [second, b] : frames) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

CutFixture cut_fixture() {
    CutFixture f;
    // Messages 32 (CD track) and 5 (view entity) are said here and not again, so a cut has to
    // remember them from the very start. Message 25 ends each sign-on block with its stage: 1, 2,
    // then 3.
    f.sign_on[0] = block_of(qmsg::concat({version_print(),
                                          qmsg::server_info(PROTOCOL_15, "Cut", {"maps/e1m1.bsp", "progs/player.mdl"}, {}),
                                          message({32, 2, 2}), message({5, 1, 0}), message({25, 1})}));
    f.sign_on[1] = block_of(message({25, 2}));
    // Carries the level's first clock, 1 s, and the starting value of the states that later frames
    // change: style 1 is "abc", player 0 has no frags, stat 12 (the monsters in the level) is 5.
    f.sign_on[2] = block_of(qmsg::concat({qmsg::time(1.0f), update_name(0, "player"), update_frags(0, 0),
                                          message({17, 0, 0}), light_style(0, "m"), light_style(1, "abc"),
                                          update_stat(12, 5), message({25, 3})}));
    // One change a second, so that the place of a cut decides which of them the state must hold.
    // 27 is a monster killed and 28 a secret found: neither carries a number, the client counts
    // them. 30 is the intermission, which completes the level at 9 s.
    std::map<int, Bytes> events = {
        {3, light_style(1, "zzz")},
        {4, update_frags(0, 3)},
        {5, message({27})},
        {6, qmsg::concat({message({28}), update_name(1, "other")})},
        {7, update_stat(12, 6)},
        {9, message({30})},
    };
    // Seconds 2, 8 and 10 have no event: events[second] then adds an empty entry, and the frame is
    // its clock and its entity update alone.
    for (int second = 2; second <= 10; ++second) {
        f.frames[second] = block_of(qmsg::concat({qmsg::time(static_cast<float>(second)), message({0x80, 1}), events[second]}));
    }
    return f;
}

// What splitting a demo of one level prints. The level is found at offset 3, just after the CD
// track line, and the size printed is that of the whole written file, that line included.
std::string split_out(const Bytes& file, const std::string& title, const std::string& name) {
    return BANNER + "Locating levels...\n" + hex_line(3) + "Writing files...\nlevel demo size = " +
           std::to_string(file.size()) + "\n" + title + "\nWriting demo to: " + name + "\n";
}

TEST(QuakeCut, KeepsTheSignOnThenTheStateAtTheCutThenTheSpan) {
    CutFixture f = cut_fixture();
    Bytes demo = f.demo();
    // The sign-on's clock (1 s) lies before the span and goes; the state
    // block gives the light styles, names, frags, colours and stats as they
    // stood after second 5 (a monster killed), in the first frame's angles.
    Bytes third = block_of(qmsg::concat({update_name(0, "player"), update_frags(0, 0), message({17, 0, 0}),
                                         light_style(0, "m"), light_style(1, "abc"), update_stat(12, 5), message({25, 3})}));
    Bytes state = block_of(qmsg::concat({message({32, 2, 2}), message({5, 1, 0}), light_style(0, "m"),
                                         light_style(1, "zzz"), update_name(0, "player"), update_frags(0, 3),
                                         message({17, 0, 0}), update_stat(12, 5), update_stat(14, 1)}));
    // The cut file's name carries its span, in seconds.
    struct Case {
        std::vector<std::string> span;
        std::vector<Bytes> blocks;
        std::string file;
    } cases[] = {
        {{"--from", "5.5", "--to", "9.5"}, {f.sign_on[0], f.sign_on[1], third, state, f.frames[6], f.frames[7], f.frames[8], f.frames[9]},
         "e1m1_from5s5_to9s5.dem"},
        {{"--from", "0:06"}, {f.sign_on[0], f.sign_on[1], third, state, f.frames[6], f.frames[7], f.frames[8], f.frames[9], f.frames[10]},
         "e1m1_from6s.dem"},
        // Nothing cut before the span: no state block, the sign-on whole.
        {{"--to", "3.5"}, {f.sign_on[0], f.sign_on[1], f.sign_on[2], f.frames[2], f.frames[3]}, "e1m1_to3s5.dem"},
        {{"--from", "0", "--to", "0:00:03"}, {f.sign_on[0], f.sign_on[1], f.sign_on[2], f.frames[2], f.frames[3]},
         "e1m1_from0s_to3s.dem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span[1]);
        Bytes expected = as_bytes("-1\n");
        for (const Bytes& b : c.blocks) expected.insert(expected.end(), b.begin(), b.end());
        ScratchDir dir;
        write_file(dir.file("in.dem"), demo);
        std::vector<std::string> args = c.span;
        args.push_back("in.dem");
        RunResult r = run_dorvanel_in(dir.path, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, split_out(expected, "Cut", c.file));
        std::map<std::string, Bytes> files = files_in(dir.path);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(first_difference(files[c.file], expected), "");
    }
}

TEST(QuakeCut, InfoModeListsTheSpanAsTheCutFileHoldsIt) {
    CutFixture f = cut_fixture();
    // The same row but for the size: the span's clocks, the completion at
    // 9 s when the span holds it.
    struct Case {
        const char* to;
        const char* file;
        std::string row;
        std::string total;
    } cases[] = {
        {"9.5", "e1m1_from5s5_to9s5.dem", "0:06.00     0:09.00     0:03.00     0:09.00         1/6       1/-  Cut\n",
         "Total: 1 level, 0:03.00 played; 1 completed, at 0:09.00; 1/6 kills, 1/- secrets.\n"},
        {"8.5", "e1m1_from5s5_to8s5.dem", "0:06.00     0:08.00     0:02.00           -         1/6       1/-  Cut\n",
         "Total: 1 level, 0:02.00 played; none completed; 1/6 kills, 1/- secrets.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        ScratchDir span;
        write_file(span.file("in.dem"), f.demo());
        RunResult listed = run_dorvanel_in(span.path, {"-i", "--from", "5.5", "--to", c.to, "in.dem"});
        EXPECT_EQ(listed.status, 0);
        ASSERT_EQ(run_dorvanel_in(span.path, {"--from", "5.5", "--to", c.to, "in.dem"}).status, 0);
        RunResult cut = run_dorvanel_in(span.path, {"-i", c.file});
        EXPECT_NE(listed.out.find(c.row), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find(c.total), std::string::npos) << listed.out;
        EXPECT_NE(cut.out.find(c.row), std::string::npos) << cut.out;
        EXPECT_NE(cut.out.find(c.total), std::string::npos) << cut.out;
    }
    ScratchDir dir;
    write_file(dir.file("in.dem"), f.demo());
    ASSERT_EQ(run_dorvanel_in(dir.path, {"--from", "5.5", "--to", "9.5", "in.dem"}).status, 0);
    // The JSON of the cut run: each level's clocks those it holds, the span
    // asked for at its end.
    RunResult json = run_dorvanel_in(dir.path, {"--json", "--from", "5.5", "--to", "9.5", "in.dem"});
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"first_time\": 6.0,\n     \"last_time\": 9.0,\n     \"duration\": 3.0,\n"
                            "     \"completed_time\": 9.0,"),
              std::string::npos)
        << json.out;
    // A second cut of the same span beside the first takes the next number.
    EXPECT_NE(json.out.find("\"file\": \"e1m1_from5s5_to9s5_1.dem\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(" ],\n \"span\": {\"from\":5.5,\"to\":9.5},\n \"summary\": "), std::string::npos) << json.out;
}

TEST(QuakeCut, ALevelTheSpanMissesLeavesNoFileAndOneLine) {
    CutFixture f = cut_fixture();
    Bytes two = f.demo();
    Bytes second = f.demo();
    two.insert(two.end(), second.begin() + 3, second.end());
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--from", "20", "in.dem"},
         BANNER + "Locating levels...\n" + hex_line(3) + hex_line(3 + static_cast<int64_t>(second.size()) - 3) +
             "Writing files...\nLevel 1 (e1m1) has no frame from 0:20.00: no file.\n"
             "Level 2 (e1m1) has no frame from 0:20.00: no file.\n"},
        // Info mode says of each level of the list that the span misses it,
        // and no more: every level is listed.
        {{"-i", "--to", "0.5", "in.dem"},
         BANNER + "Level 1 (e1m1) has no frame to 0:00.50: no file.\n"
                  "Level 2 (e1m1) has no frame to 0:00.50: no file.\n"},
        {{"-i", "--levels", "2", "--to", "0.5", "in.dem"}, BANNER + "Level 2 (e1m1) has no frame to 0:00.50: no file.\n"},
        {{"-i", "--levels", "3", "--to", "0.5", "in.dem"},
         BANNER + "None of its 2 levels is listed.\nNo input has level 3.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ScratchDir dir;
        write_file(dir.file("in.dem"), two);
        RunResult r = run_dorvanel_in(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(files_in(dir.path).size(), 1u);
    }
}

TEST(QuakeCut, SpansThatAreNoSpanStopTheRunBeforeAnyInput) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--from", "2:00", "--to", "1:00"}, "Option --to (1:00.00) comes before --from (2:00.00)."},
        {{"--from", "1:75"}, "Option --from needs a time such as 75.5, 1:15.5 or 1:01:15.5."},
        {{"--to", "soon"}, "Option --to needs a time such as 75.5, 1:15.5 or 1:01:15.5."},
        {{"--from", "-5", "--to", "-10"}, "Option --to (-0:10.00) comes before --from (-0:05.00)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ScratchDir dir;
        write_file(dir.file("in.dem"), cut_fixture().demo());
        write_file(dir.file("q2.dm2"), {});
        std::vector<std::string> args = c.args;
        args.push_back("in.dem");
        RunResult r = run_dorvanel_in(dir.path, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, BANNER + c.line + "\n");
        EXPECT_EQ(files_in(dir.path).size(), 2u);
    }
}

// What a client follows through a Quake level: the state the server said
// once (light styles, names, frags, colours, stats with the kills and
// secrets counted up, the CD track, the view entity) and, at each frame
// (a block with a time message), that state and the frame's own bytes.
struct QuakeFrame {
    double time;
    // Every slot as "key=value;" in the order of its key, so that two clients who learned the same
    // things in a different order compare equal.
    std::string state;
    // Header and messages, byte for byte: a cut must copy the frames of the span unchanged.
    Bytes block;
    // Exact comparison of the times is right here, as both sides decode the same stored float.
    bool operator==(const QuakeFrame&) const = default;
};

// Walks a whole file holding one level and returns the frames whose clock lies between `from` and
// `to`. State is gathered from the blocks outside the span too, or the original would show less
// than a client knows by then. The state block of a cut file has no clock, so it adds to the state
// without counting as a frame. State is not cleared at a new level.
std::vector<QuakeFrame> follow_quake_level(const Bytes& file, double from, double to) {
    std::vector<QuakeFrame> frames;
    std::map<std::string, std::string> state;
    // Kept as numbers, apart from the text state, because messages 27 and 28 add to them.
    std::map<int, int32_t> stats;
    // Holds until the server info names the protocol and its flags, on which the length of later
    // messages depends.
    int32_t protocol = 15;
    uint32_t flags = 0;
    size_t pos = 0;
    while (pos < file.size() && file[pos] != '\n') ++pos;
    // Steps over the newline that ends the CD track line, to the first block.
    ++pos;
    // A block is 16 bytes of header, of which the first four are the length of its messages, low
    // byte first, and then the messages.
    while (pos + 16 <= file.size()) {
        int32_t length = static_cast<int32_t>(file[pos] | (file[pos + 1] << 8) | (file[pos + 2] << 16) |
                                              (static_cast<uint32_t>(file[pos + 3]) << 24));
        // A negative length, or one that runs past the end of the file, ends the walk with the
        // frames found so far. The loop condition guarantees 16 bytes from pos, so the subtraction
        // cannot wrap.
        if (length < 0 || static_cast<size_t>(length) > file.size() - pos - 16) break;
        const uint8_t* messages = file.data() + pos + 16;
        bool has_time = false;
        double time = 0;
        for (size_t at = 0; at < static_cast<size_t>(length);) {
            uint8_t code = messages[at];
            size_t end = quake_message_end(messages, static_cast<size_t>(length), at, protocol, flags);
            // The end of a message that cannot be read is unknown, so the rest of the block is
            // passed over; the walk goes on at the next block, whose place the header gives.
            if (end == 0) break;
            std::string raw(reinterpret_cast<const char*>(messages + at), end - at);
            // The light style or player number after the code; 0 for a message of one byte, which
            // has none.
            std::string slot = std::to_string(end - at > 1 ? messages[at + 1] : 0);
            switch (code) {
            case 11: {
                QuakeServerInfo info;
                read_quake_server_info(messages, static_cast<size_t>(length), at, info);
                protocol = info.protocol;
                flags = info.protocol_flags;
                break;
            }
            case 7:
                // The first clock of a block is the frame's.
                if (!has_time) {
                    float value;
                    // The float may lie at any offset of the block, so it is copied out and not
                    // read through a cast pointer.
                    std::memcpy(&value, messages + at + 1, 4);
                    time = value;
                    has_time = true;
                }
                break;
            // Drops the code and the slot, which is already part of the key. A later message for
            // the same slot replaces the earlier one, as it does in the client.
            case 12: state["light" + slot] = raw.substr(2); break;
            case 13: state["name" + slot] = raw.substr(2); break;
            case 14: state["frags" + slot] = raw.substr(2); break;
            case 17: state["colours" + slot] = raw.substr(2); break;
            // There is one CD track and one view entity, so the whole message serves as the value.
            case 32: state["cd"] = raw; break;
            case 5: state["view"] = raw; break;
            case 3: stats[messages[at + 1]] = static_cast<int32_t>(messages[at + 2] | (messages[at + 3] << 8) |
                                                                   (messages[at + 4] << 16) |
                                                                   (static_cast<uint32_t>(messages[at + 5]) << 24));
                break;
            // Counts on from what the client has: a cut file that starts after the first kill must
            // have set stat 14 to 1 before this. A stat not yet named starts at 0 here, but is
            // missing from the text until then, so a cut that sends a needless "stat 13 is 0"
            // shows up as a difference.
            case 27: ++stats[14]; break;
            case 28: ++stats[13]; break;
            default: break;
            }
            at = end;
        }
        // The state is taken after the whole block is read, so a frame includes its own changes.
        // The small margin keeps a frame that lies on an end of the span.
        if (has_time && time >= from - 1e-6 && time <= to + 1e-6) {
            std::string text;
            for (const auto& [key, value] : state) text += key + "=" + value + ";";
            for (const auto& [stat, value] : stats) text += "stat" + std::to_string(stat) + "=" + std::to_string(value) + ";";
            frames.push_back({time, text, Bytes(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos) + 16 + length)});
        }
        pos += 16 + static_cast<size_t>(length);
    }
    return frames;
}

TEST(QuakeCut, EveryFrameOfTheSpanShowsTheClientTheStateOfTheOriginal) {
    // The generated level first: a kill, a secret and changes of every kind
    // around the cut (stat 12 set in the sign-on and again at 7 s); then the
    // same with more state than the client takes in one block (8000 bytes):
    // 240 light styles of 60 letters set at 3 s and 4 s.
    {
        CutFixture plain = cut_fixture();
        CutFixture crowded = cut_fixture();
        for (int second : {3, 4}) {
            std::vector<Bytes> styles = {qmsg::time(static_cast<float>(second)), message({0x80, 1})};
            for (int style = 0; style < 120; ++style) {
                styles.push_back(light_style((second - 3) * 120 + style, std::string(60, static_cast<char>('a' + second))));
            }
            crowded.frames[second] = block_of(qmsg::concat(styles));
        }
        for (const CutFixture* f : {&plain, &crowded}) {
            ScratchDir dir;
            write_file(dir.file("in.dem"), f->demo());
            for (double from : {2.5, 4.5, 5.5, 6.5, 7.5, 9.5}) {
                SCOPED_TRACE(std::to_string(from) + (f == &crowded ? " crowded" : ""));
                ASSERT_EQ(run_dorvanel_in(dir.path, {"--from", std::to_string(from), "in.dem"}).status, 0);
                Bytes level = f->demo();
                // Every start here is a whole second and a half: "e1m1_from2s5.dem".
                Bytes cut_file =
                    read_file(dir.file("e1m1_from" + std::to_string(static_cast<int>(from)) + "s5.dem"));
                std::vector<QuakeFrame> original = follow_quake_level(level, from, 1e9);
                std::vector<QuakeFrame> cut = follow_quake_level(cut_file, -1e9, 1e9);
                ASSERT_FALSE(original.empty());
                EXPECT_TRUE(cut == original);
                // Every block the cut made fits the client's 8000 bytes.
                for (size_t pos = 3; pos + 16 <= cut_file.size();) {
                    uint32_t length = static_cast<uint32_t>(cut_file[pos] | (cut_file[pos + 1] << 8) |
                                                            (cut_file[pos + 2] << 16)) |
                                      (static_cast<uint32_t>(cut_file[pos + 3]) << 24);
                    EXPECT_LE(length, 8000u) << "the block at " << pos;
                    pos += 16 + length;
                }
            }
        }
    }
    REQUIRE_REAL_DEMOS();
    struct Case {
        const char* demo;
        const char* map;
        const char* from;
        const char* to;
        double from_seconds;
        double to_seconds;
        const char* cut_name;
    } cases[] = {
        {"q1-quakefrommemory-demo2.dem", "e1m4", "30", "1:30", 30, 90, "e1m4_from30s_to90s.dem"},
        {"q1-librequake-MEDSR-fitz666-2levels.dem", "medusa", "20", "0:40", 20, 40, "medusa_from20s_to40s.dem"},
        {"q1-librequake-demo2-rmq999.dem", "e2m5", "5:45", "6:15.5", 345, 375.5, "e2m5_from345s_to375s5.dem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demo);
        ScratchDir whole;
        ScratchDir dir;
        std::string path = real_demos_dir() + "/" + c.demo;
        ASSERT_EQ(run_dorvanel_in(whole.path, {"--levels", "1", path}).status, 0);
        ASSERT_EQ(run_dorvanel_in(dir.path, {"--levels", "1", "--from", c.from, "--to", c.to, path}).status, 0);
        std::string name = std::string(c.map) + ".dem";
        Bytes cut_file = read_file(dir.file(c.cut_name));
        std::vector<QuakeFrame> original = follow_quake_level(read_file(whole.file(name)), c.from_seconds, c.to_seconds);
        std::vector<QuakeFrame> cut = follow_quake_level(cut_file, -1e9, 1e9);
        ASSERT_GT(original.size(), 100u);
        ASSERT_EQ(cut.size(), original.size());
        for (size_t i = 0; i < cut.size(); ++i) {
            ASSERT_TRUE(cut[i] == original[i]) << "frame " << i << " at " << original[i].time;
        }
        // Info mode of the cut file: its first clock within a frame of
        // --from, its last at or before --to.
        RunResult info = run_dorvanel_in(dir.path, {"--json", "-i", c.cut_name});
        size_t at = info.out.find("\"first_time\": ");
        ASSERT_NE(at, std::string::npos);
        double first = std::stod(info.out.substr(at + 14));
        double last = std::stod(info.out.substr(info.out.find("\"last_time\": ") + 13));
        EXPECT_GE(first, c.from_seconds);
        EXPECT_LT(first - c.from_seconds, 0.1);
        EXPECT_LE(last, c.to_seconds);
        EXPECT_GT(last, c.to_seconds - 0.1);
        // Info mode of the span and of the cut file give one answer: the
        // same row but for the size (the clocks, the completion, the kills
        // and secrets at the span's end), the same total.
        RunResult span = run_dorvanel_in(whole.path, {"-i", "--levels", "1", "--from", c.from, "--to", c.to, path});
        RunResult of_cut = run_dorvanel_in(dir.path, {"-i", c.cut_name});
        auto row_and_total = [](const std::string& out) {
            size_t row = out.find("\n    1 ");
            size_t total = out.find("\nTotal: ");
            if (row == std::string::npos || total == std::string::npos) return std::string("no row: ") + out;
            std::string line = out.substr(row + 1, out.find('\n', row + 1) - row - 1);
            return line.substr(line.size() < 28 ? 0 : 28) + out.substr(total);
        };
        EXPECT_EQ(row_and_total(span.out), row_and_total(of_cut.out));
    }
}

TEST(QuakeCut, ACompletionInsideTheSpanIsKept) {
    REQUIRE_REAL_DEMOS();
    ScratchDir dir;
    std::string path = real_demos_dir() + "/q1-librequake-MEDSR-fitz666-2levels.dem";
    RunResult r = run_dorvanel_in(dir.path, {"--levels", "1", "--from", "30", path});
    EXPECT_EQ(r.status, 0);
    RunResult info = run_dorvanel_in(dir.path, {"-i", "medusa_from30s.dem"});
    EXPECT_NE(info.out.find("medusa            666     0:30.01     0:49.32     0:19.31     0:46.10"), std::string::npos)
        << info.out;
}

// A Quake 2 level of frames 1 to 20, each against the frame before it but
// frame 11, which deltas from frame 9: entity 1 moves all along, entity 2
// comes at frame 8 from its baseline, changes at 10 and goes at 12, entity
// 300 comes at 9, entity 301 comes at 10 and is not in 11 (which deltas from
// 9), entity 1 has an event at 10 and again at 11; a config string changes
// at 7 and another is set at 9, the inventory comes at 5, the layout at 6, a
// stat changes at 9.
Bytes quake2_cut_fixture() {
    std::vector<Bytes> blocks;
    blocks.push_back(q2::concat({q2::server_data("Cut Level"), q2::map_config("q2dm1.bsp"),
                                 q2::config_string(40, "old"),
                                 ByteBuilder().u8(14).append(q2::entity(0x880, 1, ByteBuilder().u8(7).bytes)).bytes,
                                 ByteBuilder().u8(14).append(q2::entity(0x880, 2, ByteBuilder().u8(8).bytes)).bytes,
                                 q2::stuff_text("precache 5\n")}));
    for (int n = 1; n <= 20; ++n) {
        std::vector<Bytes> entities = {q2::entity(0x01, 1, ByteBuilder().le16(n * 8).bytes)};
        // An event is the frame's own: given again, it happens again.
        Bytes with_event = q2::entity(0x01 | 0x20, 1, ByteBuilder().le16(n * 8).u8(2).bytes);
        if (n == 10) entities = {with_event};
        if (n == 8) entities.push_back(q2::entity(0x02, 2, ByteBuilder().le16(100).bytes));
        if (n == 10) entities.push_back(q2::entity(0x880 | 0x10, 2, ByteBuilder().u8(9).u8(3).bytes));
        if (n == 12) entities.push_back(q2::entity(0x40, 2));
        if (n == 9) entities.push_back(q2::entity(0x180 | 0x01, 300, ByteBuilder().le16(-16).bytes));
        if (n == 10) entities.push_back(q2::entity(0x180 | 0x01, 301, ByteBuilder().le16(40).bytes));
        if (n == 11) {
            // Against frame 9: what frame 10 changed comes again.
            entities = {with_event, q2::entity(0x880 | 0x10, 2, ByteBuilder().u8(9).u8(3).bytes)};
        }
        Bytes frame = q2::concat({q2::frame(n, n == 1 ? -1 : n == 11 ? 9 : n - 1),
                                  q2::player_info(0x0002, ByteBuilder().le16(n).le16(2 * n).le16(3).bytes,
                                                  n == 9 || n == 1 ? 0x2u : 0u,
                                                  n == 1 ? std::vector<int>{100} : n == 9 ? std::vector<int>{75} : std::vector<int>{}),
                                  q2::packet_entities(entities)});
        if (n == 5) frame = q2::concat({frame, ByteBuilder().u8(5).repeat(0, 2 * 256).bytes});
        if (n == 6) frame = q2::concat({frame, q2::layout("xv 0 yv 0 string hello")});
        if (n == 7) frame = q2::concat({frame, q2::config_string(40, "new")});
        if (n == 9) frame = q2::concat({frame, q2::config_string(41, "later")});
        blocks.push_back(frame);
    }
    return q2::blocks(blocks);
}

TEST(Quake2Cut, EveryFrameOfTheSpanShowsTheClientTheStateOfTheOriginal) {
    struct Case {
        std::string input;
        std::vector<std::string> args;
        std::string file;      // the whole level's
        std::string cut_file;  // the cut's
        double from;
        double to;
    } cases[] = {
        {"fixture", {"--from", "1.0"}, "q2dm1.dm2", "q2dm1_from1s.dm2", 1.0, 1e9},
        {"fixture", {"--from", "0.95", "--to", "1.5"}, "q2dm1.dm2", "q2dm1_from0s95_to1s5.dm2", 0.95, 1.5},
        {"fixture", {"--from", "0.3", "--to", "0.85"}, "q2dm1.dm2", "q2dm1_from0s3_to0s85.dm2", 0.3, 0.85},
        {"fixture", {"--from", "1.15"}, "q2dm1.dm2", "q2dm1_from1s15.dm2", 1.15, 1e9},
        {"q2-libq2-testduel.dm2", {"--from", "1:00", "--to", "2:00"}, "q2rdm2.dm2", "q2rdm2_from60s_to120s.dm2", 60, 120},
        // Across the time out of a mod (frozen players), and from inside it.
        {"q2-q2demo-myr.dm2", {"--from", "6:20", "--to", "7:40"}, "koldduel1.dm2", "koldduel1_from380s_to460s.dm2", 380, 460},
        {"q2-q2demo-myr.dm2", {"--from", "7:00", "--to", "8:00"}, "koldduel1.dm2", "koldduel1_from420s_to480s.dm2", 420, 480},
    };
    Bytes fixture = quake2_cut_fixture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.args[1]);
        std::string path;
        ScratchDir input;
        if (c.input == "fixture") {
            write_file(input.file("in.dm2"), fixture);
            path = input.file("in.dm2");
        } else {
            if (!real_demos_missing().empty()) continue;
            path = real_demos_dir() + "/" + c.input;
        }
        ScratchDir whole;
        ScratchDir dir;
        ASSERT_EQ(run_dorvanel_in(whole.path, {path}).status, 0);
        std::vector<std::string> args = c.args;
        args.push_back(path);
        RunResult r = run_dorvanel_in(dir.path, args);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> original = follow_quake2_level_file(whole.file(c.file).c_str(), 34, c.from, c.to);
        std::vector<std::string> cut = follow_quake2_level_file(dir.file(c.cut_file).c_str(), 34, -1e9, 1e9);
        ASSERT_FALSE(original.empty());
        ASSERT_EQ(cut.size(), original.size());
        for (size_t i = 0; i < cut.size(); ++i) ASSERT_EQ(cut[i], original[i]) << "frame " << i;
        // Info mode of the cut file: its first clock within a frame of
        // --from, its last at or before --to, and what info mode of the
        // original lists of the span.
        RunResult cut_info = run_dorvanel_in(dir.path, {"-i", c.cut_file});
        args.insert(args.begin(), "-i");
        RunResult span_info = run_dorvanel_in(dir.path, args);
        auto clocks = [](const std::string& out) {
            size_t row = out.find("\n    1 ");
            return row == std::string::npos ? std::string() : out.substr(row + 42, 50);
        };
        EXPECT_EQ(clocks(cut_info.out), clocks(span_info.out));
        RunResult json = run_dorvanel_in(dir.path, {"--json", "-i", c.cut_file});
        double first = std::stod(json.out.substr(json.out.find("\"first_time\": ") + 14));
        double last = std::stod(json.out.substr(json.out.find("\"last_time\": ") + 13));
        EXPECT_GE(first, c.from - 1e-6);
        EXPECT_LE(first - c.from, 0.1 + 1e-6);
        EXPECT_LE(last, c.to + 1e-6);
    }
}

TEST(Quake2Cut, TheFirstFrameIsWholeAndAFrameAgainstOneCutAwayIsGivenAnew) {
    ScratchDir dir;
    write_file(dir.file("in.dm2"), quake2_cut_fixture());
    ASSERT_EQ(run_dorvanel_in(dir.path, {"--from", "1.0", "in.dm2"}).status, 0);
    RunResult dump = run_dorvanel_in(dir.path, {"--dump", "q2dm1_from1s.dm2"});
    // The span's first frame against nothing, the next against it, frame 11
    // against 10 (its own delta frame, 9, was cut away), and the state of
    // the cut (the config strings set since the sign-on, the layout and the
    // inventory) between them.
    std::vector<std::string> expected = {
        "svc_configstring index=40 text=\"new\"",  "svc_configstring index=41 text=\"later\"",
        "svc_frame serverframe=10 deltaframe=-1", "svc_layout text=\"xv 0 yv 0 string hello\"",
        "svc_inventory",                            "svc_frame serverframe=11 deltaframe=10",
        "svc_frame serverframe=12 deltaframe=11",
    };
    size_t at = dump.out.find("precache");
    ASSERT_NE(at, std::string::npos);
    for (const std::string& line : expected) {
        size_t found = dump.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << dump.out;
        at = found;
    }
    // Frame 10 whole: entity 1, 2 and 300, each against its baseline.
    size_t frame10 = dump.out.find("svc_frame serverframe=10");
    std::string whole = dump.out.substr(frame10, dump.out.find("svc_layout") - frame10);
    EXPECT_NE(whole.find("entity number=1 "), std::string::npos) << whole;
    EXPECT_NE(whole.find("entity number=2 "), std::string::npos) << whole;
    EXPECT_NE(whole.find("entity number=300 "), std::string::npos) << whole;
    EXPECT_NE(whole.find("stat1=75"), std::string::npos) << whole;
}

TEST(Quake2Cut, ALevelTheSpanMissesLeavesNoFileAndOneLine) {
    ScratchDir dir;
    write_file(dir.file("in.dm2"), quake2_cut_fixture());
    RunResult r = run_dorvanel_in(dir.path, {"--from", "5", "in.dm2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + "New map found: Cut Level\n  offset: 4  block: 0\n    Demo mapname: q2dm1.bsp\n"
                              "Level 1 (q2dm1) has no frame from 0:05.00: no file.\n");
    EXPECT_EQ(files_in(dir.path).size(), 1u);
    RunResult info = run_dorvanel_in(dir.path, {"-i", "--from", "5", "in.dm2"});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out, BANNER + "Level 1 (q2dm1) has no frame from 0:05.00: no file.\n");
    RunResult unlisted = run_dorvanel_in(dir.path, {"-i", "--levels", "2", "--from", "5", "in.dm2"});
    EXPECT_EQ(unlisted.out, BANNER + "None of its 1 level is listed.\nNo input has level 2.\n");
}

// A cut carries its span in its name and never replaces anything: not the
// whole level's file a split left, not a file of its own name, not an
// earlier cut of the same span.
TEST(CutNames, ACutNeverReplacesAFile) {
    struct Case {
        const char* label;
        std::string input;
        Bytes demo;
        std::vector<std::string> span;
        std::string whole;                 // the split's file
        std::vector<std::string> cuts;     // the names three cuts take in turn
    } cases[] = {
        {"Quake", "in.dem", cut_fixture().demo(), {"--from", "5.5"}, "e1m1.dem",
         {"e1m1_from5s5.dem", "e1m1_from5s5_1.dem", "e1m1_from5s5_2.dem"}},
        {"Quake 2", "in.dm2", quake2_cut_fixture(), {"--from", "0.3", "--to", "0.85"}, "q2dm1.dm2",
         {"q2dm1_from0s3_to0s85.dm2", "q2dm1_from0s3_to0s85_1.dm2", "q2dm1_from0s3_to0s85_2.dm2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir.file(c.input), c.demo);
        ASSERT_EQ(run_dorvanel_in(dir.path, {c.input}).status, 0);
        Bytes whole = read_file(dir.file(c.whole));
        std::vector<std::string> args = c.span;
        args.push_back(c.input);
        std::map<std::string, Bytes> kept = files_in(dir.path);
        for (const std::string& name : c.cuts) {
            RunResult r = run_dorvanel_in(dir.path, args);
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find("Writing demo to: " + name + "\n"), std::string::npos) << r.out;
            std::map<std::string, Bytes> files = files_in(dir.path);
            // Every file there before is as it was; the cut is beside them.
            for (const auto& [file, bytes] : kept) EXPECT_TRUE(files[file] == bytes) << file;
            ASSERT_TRUE(files.count(name)) << name;
            EXPECT_EQ(files.size(), kept.size() + 1);
            EXPECT_LT(files[name].size(), whole.size());
            kept = files;
        }
    }
}

// A negative --from or --to counts back from each level's last frame: the
// cut is the very file the same span from the start gives, and -i of it,
// and of the input with the span, show the span kept. A pipe cannot be
// read twice, so it is refused with a line.
TEST(CutFromTheEnd, NegativeTimesCountBackFromTheLastFrame) {
    struct Case {
        const char* label;
        std::string input;
        Bytes demo;
        std::vector<std::string> from_end;    // the span counted back
        std::vector<std::string> from_start;  // the same span from the start
        std::string cut_file;
        std::string same_file;
    } cases[] = {
        // The Quake fixture's last frame is at 10 s, the Quake 2 one's at 2 s.
        {"Quake", "in.dem", cut_fixture().demo(), {"--from", "-4.5", "--to", "-0.5"}, {"--from", "5.5", "--to", "9.5"},
         "e1m1_from-4s5_to-0s5.dem", "e1m1_from5s5_to9s5.dem"},
        {"Quake, one end from the start", "in.dem", cut_fixture().demo(), {"--from", "3", "--to", "-2"},
         {"--from", "3", "--to", "8"}, "e1m1_from3s_to-2s.dem", "e1m1_from3s_to8s.dem"},
        {"Quake 2", "in.dm2", quake2_cut_fixture(), {"--from", "-1"}, {"--from", "1.0"}, "q2dm1_from-1s.dm2",
         "q2dm1_from1s.dm2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir.file(c.input), c.demo);
        for (const std::vector<std::string>* span : {&c.from_end, &c.from_start}) {
            std::vector<std::string> args = *span;
            args.push_back(c.input);
            RunResult r = run_dorvanel_in(dir.path, args);
            ASSERT_EQ(r.status, 0) << r.out;
        }
        ASSERT_TRUE(file_present(dir.file(c.cut_file))) << c.cut_file;
        EXPECT_EQ(first_difference(read_file(dir.file(c.cut_file)), read_file(dir.file(c.same_file))), "");
        // The table's rows but for their offsets and sizes.
        auto rows = [](const std::string& out) {
            size_t row = out.find("\n    1 ");
            return row == std::string::npos ? std::string() : out.substr(row + 28);
        };
        RunResult cut_info = run_dorvanel_in(dir.path, {"-i", c.cut_file});
        std::vector<std::string> args = c.from_end;
        args.insert(args.begin(), "-i");
        args.push_back(c.input);
        RunResult span_info = run_dorvanel_in(dir.path, args);
        EXPECT_NE(rows(cut_info.out), "");
        EXPECT_EQ(rows(cut_info.out), rows(span_info.out));
    }
#if !defined(_WIN32)
    if (!testing_windows_build()) {
        // From a pipe, plain or gzip, the span is refused before any of
        // it is read.
        Bytes demo = cut_fixture().demo();
        for (const auto& [name, bytes] : {std::pair<std::string, Bytes>{"pipe.dem", demo},
                                          std::pair<std::string, Bytes>{"pipe.dem.gz", archive_fixture::gzip_member(demo)}}) {
            SCOPED_TRACE(name);
            ScratchDir dir;
            RunResult r = run_dorvanel_on_fifo(dir, name, bytes, {"--from", "-5"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, BANNER + name +
                                 ": a span counted from the end needs each level's end before the level is "
                                 "cut, and a pipe cannot be read twice; nothing is written.\n");
            EXPECT_EQ(files_in(dir.path).size(), 0u);
        }
    }
#endif
}

}  // namespace
