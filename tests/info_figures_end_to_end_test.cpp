// Info mode's figures of a level: Quake's kills and secrets as the status bar
// shows them, the players, the recorder and its frags, the last Quake 2
// deathmatch scoreboard, and their sums; for levels the test wrote and for
// the real demos, whose figures were read by hand from their listings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quake2_builder.h"
#include "quake_expect.h"
#include "quake_messages_builder.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const qmsg::Dialect ID = {"protocol 15", 15, 0, 2, 1};

// A Quake level: a block with its server info for `max_clients` players,
// then one block per entry of `blocks`.
void quake_level(ByteBuilder& demo, const std::vector<Bytes>& blocks, int max_clients = 1,
                 const std::string& map = "e1m1") {
    quake_fixture::block(demo, qmsg::concat({qmsg::bare(1), qmsg::server_info(ID, "A Level", {"maps/" + map + ".bsp"},
                                                                             {}, max_clients, max_clients > 1)}));
    for (const Bytes& messages : blocks) quake_fixture::block(demo, messages);
}

// The report of `demo`, named `name`, in info mode as JSON; the run must
// succeed and the document be JSON.
json info_json(const ScratchDir& dir, const std::string& name, const Bytes& demo) {
    write_file(dir.file(name), demo);
    RunResult r = run_dorvanel_in(dir.path, {"-i", "--json", name});
    EXPECT_EQ(r.status, 0) << r.out;
    json parsed = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out;
    return parsed;
}

// A count of the report: a number, or null for -1.
json count(int value) {
    return value < 0 ? json(nullptr) : json(value);
}

json player(int slot, const std::string& name, json frags) {
    return json{{"slot", slot}, {"name", name}, {"frags", frags}};
}

// What the status bar shows is the last stat update counted on by the kill
// and secret messages after it (the game sends those alone); a level that
// was completed shows what it showed at its intermission, whatever comes
// after.
TEST(InfoFigures, QuakeKillsAndSecretsAsTheStatusBarShowsThem) {
    using qmsg::bare;
    using qmsg::concat;
    using qmsg::time;
    using qmsg::update_stat;
    const Bytes totals = concat({update_stat(11, 3), update_stat(12, 20), update_stat(13, 0), update_stat(14, 0)});
    const Bytes kill = bare(27);
    const Bytes secret = bare(28);
    struct Case {
        const char* label;
        std::vector<Bytes> blocks;
        int kills, monsters, secrets, total_secrets;
    } cases[] = {
        {"a kill and a secret message after the last stat update",
         {concat({time(1.0f), totals}), concat({time(2.0f), update_stat(14, 5), kill, kill, secret}), time(3.0f)},
         7, 20, 1, 3},
        {"a stat update after kill messages sets the count again",
         {concat({time(1.0f), totals, kill, kill, kill, update_stat(14, 2), update_stat(13, 2)}), time(2.0f)},
         2, 20, 2, 3},
        {"the intermission holds the figures; later kills and updates do not count",
         {concat({time(1.0f), totals, kill}), concat({time(2.0f), bare(30)}),
          concat({time(3.0f), kill, secret, update_stat(12, 99)})},
         1, 20, 0, 3},
        {"a finale is a completion too",
         {concat({time(1.0f), totals, secret}), concat({time(2.0f), qmsg::text_message(31, "The end"), secret})},
         0, 20, 1, 3},
        {"kill messages with no stat update: no totals", {concat({time(1.0f), kill, kill})}, 2, -1, -1, -1},
        {"no stats at all", {time(1.0f)}, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        quake_level(demo, c.blocks);
        ScratchDir dir;
        json level = info_json(dir, "in.dem", demo.bytes)["inputs"][0]["levels"][0];
        EXPECT_EQ(level["kills"], count(c.kills));
        EXPECT_EQ(level["monsters"], count(c.monsters));
        EXPECT_EQ(level["secrets"], count(c.secrets));
        EXPECT_EQ(level["total_secrets"], count(c.total_secrets));
        // Quake 2's fields are none of Quake's.
        EXPECT_TRUE(level["scores"].is_null());
    }
}

// The scoreboard by slot: a player who leaves is sent an empty name and is
// no player any more; a slot named again is the new player, with the frags
// sent for it. Slots from maxclients on do not exist. The recorder is the
// first view entity that is a player's (entity = slot + 1).
TEST(InfoFigures, QuakePlayersTheirFragsAndTheRecorder) {
    using qmsg::concat;
    using qmsg::set_view;
    using qmsg::time;
    using qmsg::update_frags;
    using qmsg::update_name;
    ByteBuilder demo;
    demo.chars("-1\n");
    // A gold name with a control byte in it: text as titles are.
    const std::string gold = "\xC7\xEF\xEC\xE4\x07";
    quake_level(demo,
                {concat({set_view(9), set_view(2), update_name(0, "alpha"), update_frags(0, 3),
                         update_name(1, "beta"), update_frags(1, 5), update_name(2, "gamma"), update_frags(2, -1),
                         update_name(3, gold), time(1.0f)}),
                 concat({time(2.0f), update_name(2, ""), update_frags(2, 0), update_name(0, ""), update_name(0, "delta"),
                         update_frags(0, 1), update_name(7, "ghost"), update_frags(7, 9), set_view(4)}),
                 // A second level on the same demo begins with no players.
                 time(3.0f)},
                4);
    quake_level(demo, {concat({set_view(1), update_name(0, "solo"), time(1.0f)})}, 1, "e1m2");
    ScratchDir dir;
    json input = info_json(dir, "in.dem", demo.bytes)["inputs"][0];
    ASSERT_EQ(input["levels"].size(), 2u);
    const json& first = input["levels"][0];
    EXPECT_EQ(first["players"],
              json::array({player(0, "delta", 1), player(1, "beta", 5), player(3, "Gold\x07", 0)}));
    EXPECT_EQ(first["recorder"], (json{{"slot", 1}, {"name", "beta"}}));
    EXPECT_EQ(first["frags"], 5);
    const json& second = input["levels"][1];
    EXPECT_EQ(second["players"], json::array({player(0, "solo", 0)}));
    EXPECT_EQ(second["recorder"], (json{{"slot", 0}, {"name", "solo"}}));
    // The console: a line of players under the level's row, the control
    // byte in caret notation.
    RunResult table = run_dorvanel_in(dir.path, {"-i", "in.dem"});
    // Names in quotes, so that none reads as a number beside it.
    EXPECT_NE(table.out.find("\n      players: [0] \"delta\" 1 frag, [1] \"beta\" 5 frags, [3] \"\xC7\xEF\xEC\xE4^G\" 0 frags; "
                             "recorder: [1] \"beta\", 5 frags\n"),
              std::string::npos)
        << table.out;
}

// Quake 2 frames for the frag stat (14): each frame's player state is the
// changes from the frame its frame message names, or from nothing (-1).
Bytes frags_frame(int server_frame, int delta_frame, int frags, int movement_type = 0) {
    uint32_t mask = frags < 0 ? 0 : 1u << 14;
    std::vector<int> values;
    if (frags >= 0) values.push_back(frags);
    return q2::concat({q2::frame(server_frame, delta_frame),
                       q2::player_info(0x0001, ByteBuilder().u8(movement_type).bytes, mask, values),
                       q2::packet_entities({})});
}

Bytes quake2_level_start(const std::string& map, int player_number, const std::vector<Bytes>& configs) {
    Bytes start = q2::concat({q2::server_data("Level " + map, 34, 0, "baseq2", player_number),
                              q2::map_config(map + ".bsp")});
    for (const Bytes& config : configs) start.insert(start.end(), config.begin(), config.end());
    return start;
}

json score(int client, json name, int value) {
    return json{{"client", client}, {"name", name}, {"score", value}};
}

// The players are the player config strings at the level's end, their names
// the part before the '\'; the recorder is the server data's client; the
// scores are the "client" entries of the last layout that had any, named as
// the players were when it came.
TEST(InfoFigures, Quake2PlayersRecorderFragsAndScoreboard) {
    using q2::player_config;
    ByteBuilder demo;
    q2::block(demo, quake2_level_start("q2dm1", 1,
                                       {player_config(0, "alpha\\male/grunt"), player_config(1, "beta\\female/athena"),
                                        player_config(2, "gamma\\cyborg/oni911"), player_config(3, "delta"),
                                        player_config(9, "")}));
    // A scoreboard of three players where four config strings name one.
    q2::block(demo, q2::concat({frags_frame(1, -1, 3),
                                q2::layout("xv 0 yv 0 client 0 0 1 12 50 3 client 160 0 0 7 40 3 "
                                           "client 0 32 2 -1 99 3")}));
    // Layouts with no entry do not replace it: a quoted text is one token,
    // a client number the game has not is no entry.
    q2::block(demo, q2::concat({frags_frame(2, 1, -1), q2::layout("xv 10 string \"client 0 0 3 99 0 0\""),
                                q2::layout("client 0 0 256 1 1 1 client 0 0 -1 1 1 1")}));
    // Gamma leaves; client 0 is a new player now.
    q2::block(demo, q2::concat({frags_frame(3, 2, 6), player_config(2, ""), player_config(0, "omega\\male/grunt")}));
    // Frame 4 deltas from frame 2, whose frag stat was 3, not from frame 3.
    q2::block(demo, frags_frame(4, 2, -1));
    // A second level: no scoreboard, players afresh.
    q2::block(demo, quake2_level_start("q2dm2", 0, {player_config(0, "solo")}));
    q2::block(demo, frags_frame(1, -1, 8));
    // A whole frame (no delta) has no frag stat: it is 0.
    q2::block(demo, frags_frame(2, -1, -1));
    ScratchDir dir;
    json input = info_json(dir, "in.dm2", demo.bytes)["inputs"][0];
    ASSERT_EQ(input["levels"].size(), 2u);
    const json& first = input["levels"][0];
    EXPECT_EQ(first["players"], json::array({player(0, "omega", nullptr), player(1, "beta", nullptr),
                                             player(3, "delta", nullptr)}));
    EXPECT_EQ(first["recorder"], (json{{"slot", 1}, {"name", "beta"}}));
    EXPECT_EQ(first["frags"], 3);
    EXPECT_EQ(first["scores"], json::array({score(1, "beta", 12), score(0, "alpha", 7), score(2, "gamma", -1)}));
    for (const char* quake_only : {"kills", "monsters", "secrets", "total_secrets"}) {
        EXPECT_TRUE(first[quake_only].is_null()) << quake_only;
    }
    const json& second = input["levels"][1];
    EXPECT_EQ(second["players"], json::array({player(0, "solo", nullptr)}));
    EXPECT_EQ(second["recorder"], (json{{"slot", 0}, {"name", "solo"}}));
    EXPECT_EQ(second["frags"], 0);
    EXPECT_TRUE(second["scores"].is_null());
    // The console has the same on the line under each row.
    RunResult table = run_dorvanel_in(dir.path, {"-i", "in.dm2"});
    EXPECT_NE(table.out.find("\n      players: [0] \"omega\", [1] \"beta\", [3] \"delta\"; recorder: [1] \"beta\", 3 frags; "
                             "scores: [1] \"beta\" score 12, [0] \"alpha\" score 7, [2] \"gamma\" score -1\n"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("\n      players: [0] \"solo\"; recorder: [0] \"solo\", 0 frags\n"), std::string::npos)
        << table.out;
}

// A completed Quake 2 level's frags are those of its intermission: a mod
// may reset them in the frames after it. A server's own recording (client
// -1) has no recorder.
TEST(InfoFigures, Quake2FragsOfTheIntermission) {
    ByteBuilder demo;
    q2::block(demo, quake2_level_start("q2dm1", 0, {q2::player_config(0, "claire\\female/athena")}));
    q2::block(demo, frags_frame(1, -1, 2));
    for (int frame = 2; frame <= 20; ++frame) q2::block(demo, frags_frame(frame, frame - 1, frame == 5 ? 4 : -1));
    for (int frame = 21; frame <= 30; ++frame) q2::block(demo, frags_frame(frame, frame - 1, -1, 4));
    q2::block(demo, frags_frame(31, 30, 0));
    q2::block(demo, quake2_level_start("q2dm2", -1, {}));
    q2::block(demo, frags_frame(1, -1, 1));
    ScratchDir dir;
    json levels = info_json(dir, "in.dm2", demo.bytes)["inputs"][0]["levels"];
    ASSERT_EQ(levels.size(), 2u);
    ASSERT_FALSE(levels[0]["completed_time"].is_null());
    EXPECT_EQ(levels[0]["frags"], 4);
    EXPECT_TRUE(levels[1]["recorder"].is_null());
    EXPECT_EQ(levels[1]["frags"], 1);
}

// Info mode writes no block, yet follows the frames as the split writes
// them: the frame after a cut stall deltas from the last frame shown, and
// its frags are that frame's. The report is the split's, with the timer and
// slow motion or without.
TEST(InfoFigures, Quake2FragsAfterACutStallAreTheSplitsToo) {
    ByteBuilder demo;
    q2::block(demo, quake2_level_start("q2dm1", 0, {q2::player_config(0, "claire\\female/athena")}));
    // Fourteen blocks of one length: frames 12 to 14 are a stall, cut. Their
    // frag stat, 9, is never shown.
    for (int frame = 1; frame <= 14; ++frame) {
        q2::block(demo, frags_frame(frame, frame == 1 ? -1 : frame - 1, frame <= 11 ? 5 : 9));
    }
    // Recorded as a delta from frame 14; played from frame 11.
    q2::block(demo, frags_frame(15, 14, -1));
    ScratchDir dir;
    json info = info_json(dir, "in.dm2", demo.bytes)["inputs"][0]["levels"];
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["frags"], 5);
    EXPECT_EQ(info[0]["frames"], 15);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-t", "-s3"}}) {
        SCOPED_TRACE(options.empty() ? "plain" : "-t -s3");
        fs::remove_all(dir.file("out"));
        std::vector<std::string> split_args = options;
        split_args.insert(split_args.end(), {"--json", "-o", "out", "in.dm2"});
        RunResult split = run_dorvanel_in(dir.path, split_args);
        ASSERT_EQ(split.status, 0) << split.out;
        json written = json::parse(split.out, nullptr, false)["inputs"][0]["levels"];
        ASSERT_EQ(written.size(), 1u);
        for (const char* field : {"file", "file_size"}) written[0].erase(field), info[0].erase(field);
        EXPECT_EQ(written, info);
        std::vector<std::string> info_args = options;
        info_args.insert(info_args.end(), {"-i", "--json", "in.dm2"});
        RunResult again = run_dorvanel_in(dir.path, info_args);
        json other = json::parse(again.out, nullptr, false)["inputs"][0]["levels"];
        for (const char* field : {"file", "file_size"}) other[0].erase(field);
        EXPECT_EQ(other, info);
    }
}

// The total line and each input of the JSON sum the figures of the levels
// that tell them; a Quake 2 input has none to sum.
TEST(InfoFigures, SumsOverTheLevels) {
    using qmsg::bare;
    using qmsg::concat;
    using qmsg::time;
    using qmsg::update_stat;
    ByteBuilder quake;
    quake.chars("-1\n");
    quake_level(quake, {concat({time(1.0f), update_stat(11, 2), update_stat(12, 10), bare(27), bare(28)}),
                        time(11.0f)});
    quake_level(quake, {concat({time(1.0f), update_stat(12, 5), bare(27), bare(27)}), time(3.5f)}, 1, "e1m2");
    quake_level(quake, {time(1.0f)}, 1, "e1m3");
    ScratchDir dir;
    json input = info_json(dir, "in.dem", quake.bytes)["inputs"][0];
    EXPECT_EQ(input["kills"], 3);
    EXPECT_EQ(input["monsters"], 15);
    EXPECT_EQ(input["secrets"], 1);
    EXPECT_EQ(input["total_secrets"], 2);
    EXPECT_NEAR(input["played"].get<double>(), 12.5, 0.0005);
    RunResult table = run_dorvanel_in(dir.path, {"-i", "in.dem"});
    EXPECT_NE(table.out.find("\nTotal: 3 levels, 0:12.50 played; none completed; 3/15 kills, 1/2 secrets.\n"),
              std::string::npos)
        << table.out;
    // The row's cells: kills of all, secrets of all, '-' for what is unknown.
    EXPECT_NE(table.out.find("       1/10       1/2  A Level\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("        2/5         -  A Level\n"), std::string::npos) << table.out;

    ByteBuilder quake2;
    q2::block(quake2, quake2_level_start("q2dm1", 0, {}));
    q2::block(quake2, frags_frame(1, -1, 1));
    q2::block(quake2, frags_frame(21, 1, 1));
    input = info_json(dir, "in.dm2", quake2.bytes)["inputs"][0];
    for (const char* sum : {"kills", "monsters", "secrets", "total_secrets"}) {
        EXPECT_TRUE(input[sum].is_null()) << sum;
    }
    EXPECT_NEAR(input["played"].get<double>(), 2.0, 0.0005);
    table = run_dorvanel_in(dir.path, {"-i", "in.dm2"});
    EXPECT_NE(table.out.find("\nTotal: 1 level, 0:02.00 played; none completed.\n"), std::string::npos)
        << table.out;
}

// The real demos. Every expected value was read by hand from the demo's
// listing (`dorvanel --dump <demo>`; "line" is the listing's line), never
// from the report: the stat updates 11-14 and the kill and secret messages
// up to the first svc_intermission, the svc_updatename and svc_updatefrags
// lines and the first svc_setview; for Quake 2 the svc_serverdata's
// playernum, the config strings 1312 on and stat14 of the player info.
struct RealQuakeLevel {
    int kills, monsters, secrets, total_secrets;
    int frags;  // the recorder's, slot 0 in every one: setview entity=1
    const char* players;  // "[slot] name frags, ..."
};

struct RealQuakeDemo {
    const char* name;
    std::vector<RealQuakeLevel> levels;
};

const RealQuakeDemo REAL_QUAKE_DEMOS[] = {
    // Level 1: stat 12=5 (line 124), 5 svc_killedmonster before svc_intermission (line 96488); stat 11=0,
    // 13=0 (lines 123, 125). Level 2 (svc_serverinfo line 101846): stat 12=14 (line 101979), no kill.
    {"q1-librequake-MEDSR-fitz666-2levels.dem", {{5, 5, 0, 0, 0, "[0] player 0"}, {0, 14, 0, 0, 0, "[0] player 0"}}},
    // stat 11=3, 12=54, 13=0, 14=1 (lines 183-186), no kill or secret message after them.
    {"q1-librequake-demo1_lite.dem", {{1, 54, 0, 3, 0, "[0] player 0"}}},
    // stats 11=8, 12=118, 13=1 sent twice (lines 761-767), 14=0 (line 768).
    {"q1-librequake-demo2-fitz-p15.dem", {{0, 118, 1, 8, 0, "[0] player 0"}}},
    // Level 1: stat 12=14 (line 133), 10 svc_killedmonster before the second svc_serverinfo (line 84770);
    // svc_updatefrags player=0 frags=-2 (line 84765). Level 2: stat 12=14 (line 84900).
    {"q1-librequake-demo2-fitz666-2levels.dem",
     {{10, 14, 0, 0, -2, "[0] player -2"}, {0, 14, 0, 0, 0, "[0] player 0"}}},
    // stat 11=8, 12=139, 13=0, 14=0 (lines 984-987).
    {"q1-librequake-demo2-rmq999.dem", {{0, 139, 0, 8, 0, "[0] player 0"}}},
    // stat 11=3, 12=81 (lines 410-411).
    {"q1-librequake-demo2_lite.dem", {{0, 81, 0, 3, 0, "[0] player 0"}}},
    // stats 11-14 all 0 (lines 169-172).
    {"q1-librequake-demo3-fitz-rmq999.dem", {{0, 0, 0, 0, 0, "[0] player 0"}}},
    // stat 11=2, 12=63, 13=0, 14=1 (lines 251-254).
    {"q1-librequake-demo3_lite.dem", {{1, 63, 0, 2, 0, "[0] player 0"}}},
    // Level 1: stat 11=2, 12=69 (lines 310-311), svc_foundsecret (line 116878), 23 svc_killedmonster before
    // svc_intermission (line 361852); the one after it (line 368166) does not count. Level 2: stat 11=2,
    // 12=21 (lines 370781-370782).
    {"q1-librequake-lav_LibreHades-fitz666-2levels.dem",
     {{23, 69, 1, 2, 0, "[0] player 0"}, {0, 21, 0, 2, 0, "[0] player 0"}}},
    // stat 11=2, 12=35 (lines 221-222), then 11 svc_killedmonster.
    {"q1-quakefrommemory-demo1.dem", {{11, 35, 0, 2, 0, "[0] player 0"}}},
    // stat 11=3, 12=42 (lines 236-237), 20 svc_killedmonster, svc_foundsecret (line 17583).
    {"q1-quakefrommemory-demo2.dem", {{20, 42, 1, 3, 0, "[0] player 0"}}},
    // stat 11=4, 12=28 (lines 239-240), 11 svc_killedmonster.
    {"q1-quakefrommemory-demo3.dem", {{11, 28, 0, 4, 0, "[0] player 0"}}},
    // stat 11=5, 12=34 (lines 293-294), 6 svc_killedmonster, svc_foundsecret (line 8136).
    {"q1-quakekit-demo1.dem", {{6, 34, 1, 5, 0, "[0] player 0"}}},
    // stat 11=3, 12=35 (lines 255-256), 4 svc_killedmonster, svc_foundsecret (line 9842).
    {"q1-quakekit-demo2.dem", {{4, 35, 1, 3, 0, "[0] player 0"}}},
    // stat 11=4, 12=38 (lines 287-288), 3 svc_killedmonster.
    {"q1-quakekit-demo3.dem", {{3, 38, 0, 4, 0, "[0] player 0"}}},
    // maxclients=8; names of slots 0-5 (lines 76-91, slot 0 again line 172), slots 6 and 7 "" (lines 94,
    // 97); every svc_updatefrags 0; setview entity=1 (line 7) before the spectator's later views.
    {"q1-qwtf-demo1.dem",
     {{0, 0, 0, 0, 0, "[0] bro 0, [1] VomitGod 0, [2] Token 0, [3] Jon 0, [4] Scuba 0, [5] Examiner 0"}}},
    // maxclients=5; svc_updatename player=0 name="JOMART^-^" (line 108); stats 11-14 0 (lines 99-102).
    {"q1-revamped3ds-demo1.dem", {{0, 0, 0, 0, 0, "[0] JOMART^-^ 0"}}},
    // stats 11-14 0 (lines 85-88).
    {"q1-revamped3ds-title.dem", {{0, 0, 0, 0, 0, "[0] player 0"}}},
    // svc_updatename player=0 name="eukos" (line 93); stats 11-14 0 (lines 85-88); setview line 8.
    {"q1-vektar-demo1.dem", {{0, 0, 0, 0, 0, "[0] eukos 0"}}},
};

std::string players_text(const json& players) {
    std::string text;
    for (const json& p : players) {
        if (!text.empty()) text += ", ";
        text += "[" + std::to_string(p["slot"].get<int>()) + "] " + p["name"].get<std::string>();
        if (!p["frags"].is_null()) text += " " + std::to_string(p["frags"].get<int>());
    }
    return text;
}

TEST(InfoFigures, RealQuakeDemos) {
    REQUIRE_REAL_DEMOS();
    for (const RealQuakeDemo& demo : REAL_QUAKE_DEMOS) {
        SCOPED_TRACE(demo.name);
        fs::path path = fs::path(real_demos_dir()) / demo.name;
        ASSERT_TRUE(fs::exists(path));
        ScratchDir dir;
        json input = info_json(dir, demo.name, read_file(path.string()))["inputs"][0];
        ASSERT_EQ(input["levels"].size(), demo.levels.size());
        int kills = 0;
        int monsters = 0;
        for (size_t i = 0; i < demo.levels.size(); ++i) {
            SCOPED_TRACE("level " + std::to_string(i + 1));
            const RealQuakeLevel& expected = demo.levels[i];
            const json& level = input["levels"][i];
            EXPECT_EQ(level["kills"], expected.kills);
            EXPECT_EQ(level["monsters"], expected.monsters);
            EXPECT_EQ(level["secrets"], expected.secrets);
            EXPECT_EQ(level["total_secrets"], expected.total_secrets);
            EXPECT_EQ(level["recorder"]["slot"], 0);
            EXPECT_EQ(level["frags"], expected.frags);
            EXPECT_EQ(players_text(level["players"]), expected.players);
            kills += expected.kills;
            monsters += expected.monsters;
        }
        EXPECT_EQ(input["kills"], kills);
        EXPECT_EQ(input["monsters"], monsters);
    }
}

struct RealQuake2Demo {
    const char* name;
    const char* players;  // "[client] name, ..."
    int recorder;
    const char* recorder_name;
    int frags;
};

const RealQuake2Demo REAL_QUAKE2_DUELS[] = {
    // playernum=2 (line 3); config strings 1313-1318 (lines 229-235), 1315 renamed "DirkNight" (line
    // 12994); stat14=4 (line 24144) is the last before the intermission's pm_type=4 (line 27828), and
    // "claire wins, 4 to 2." (line 27826); the last frame's stat14=0 (line 28117) comes after it. Its two
    // layouts (lines 9621, 19611) are OpenTDM's text lines, with no "client" entry: no scores.
    {"q2-libq2-testduel.dm2", "[1] shloo, [2] claire, [3] DirkNight, [4] Ro11, [5] fonsinho, [6] ckdkek", 2,
     "claire", 4},
    // playernum=1 (line 3); config strings 1312-1314 (lines 227-229), 1324 (line 12001), 1320 (line
    // 46815); stat14=4 (line 94150) the last before the intermission's pm_type=4 (line 96652), and "stg
    // wins, 17 to 4." (line 96650); the last frame's stat14=0 (line 96971). Its 35 layouts are OpenTDM's
    // text lines: no scores.
    {"q2-q2demo-myr.dm2", "[0] stg, [1] myrmidon^, [2] unnamed, [8] kw4snY, [12] Player", 1, "myrmidon^", 4},
    // playernum=0 (line 3); config string 1312 "claire\female/jezebel" (line 237); no stat14 at all.
    {"q2-libq2-test.dm2", "[0] claire", 0, "claire", 0},
};

TEST(InfoFigures, RealQuake2Duels) {
    REQUIRE_REAL_DEMOS();
    for (const RealQuake2Demo& demo : REAL_QUAKE2_DUELS) {
        SCOPED_TRACE(demo.name);
        fs::path path = fs::path(real_demos_dir()) / demo.name;
        ASSERT_TRUE(fs::exists(path));
        ScratchDir dir;
        json input = info_json(dir, demo.name, read_file(path.string()))["inputs"][0];
        ASSERT_EQ(input["levels"].size(), 1u);
        const json& level = input["levels"][0];
        EXPECT_EQ(players_text(level["players"]), demo.players);
        EXPECT_EQ(level["recorder"], (json{{"slot", demo.recorder}, {"name", demo.recorder_name}}));
        EXPECT_EQ(level["frags"], demo.frags);
        EXPECT_TRUE(level["scores"].is_null()) << level["scores"];
        EXPECT_TRUE(level["kills"].is_null());
    }
}

}  // namespace
