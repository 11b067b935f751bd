/*
 * Checks a walker that steps through the messages of Quake demo blocks, in several protocols and
 * flag sets. Builder functions write messages in a chosen dialect, the walk is run over their
 * bytes, and the report it fills is compared with what was put in. The walk object carries
 * protocol, flags, clock and completion state from one block to the next, so it must be begun once
 * and then given a recording's blocks in order, while a report covers a single block. The later
 * tests feed it scripted levels, read server infos on their own, and walk recorded demos against a
 * table of offsets found by other means.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "quake/quake_messages.h"
#include "quake_messages_builder.h"
#include "scratch.h"

namespace {

using qmsg::Dialect;

// The protocols and flag combinations the tables run in, each with the
// coordinate and angle sizes it must be walked with.
const Dialect DIALECTS[] = {
    {"protocol 15", 15, 0, 2, 1},
    {"protocol 666", 666, 0, 2, 1},
    {"protocol 999 without flags", 999, 0x00, 2, 1},
    {"protocol 999, long coordinates and short angles (0x82)", 999, 0x82, 4, 2},
    {"protocol 999, float coordinates and float angles", 999, 0x14, 4, 4},
    {"protocol 999, 24-bit coordinates and short angles", 999, 0x0A, 3, 2},
    {"protocol 999, float coordinates before long and 24-bit ones, float angles before short", 999, 0x9E, 4, 4},
    {"protocol 999, long coordinates before 24-bit ones", 999, 0x88, 4, 1},
    {"protocol 999, flags that change no size", 999, 0x60, 2, 1},
};

// Looks a row up by protocol and flags together, since protocol 999 has several rows. The
// reference points into the static table, so callers may keep it.
const Dialect& dialect(int protocol, uint32_t flags) {
    for (const Dialect& d : DIALECTS) {
        if (d.protocol == protocol && d.flags == flags) return d;
    }
    // The failure is recorded without leaving the function, because a reference still has to be
    // returned. The test then goes on with the first row but is already marked as failed.
    ADD_FAILURE() << "no dialect " << protocol << "/" << flags;
    return DIALECTS[0];
}

// Each call fills a new report, so nothing in it is left from an earlier block; what must last
// between blocks lives in `walk`, which is why that is passed by reference. A test with several
// blocks must pass the same walk each time.
QuakeMessageReport walk_block(QuakeMessageWalk& walk, const Bytes& messages) {
    QuakeMessageReport report;
    walk_quake_messages(walk, messages.data(), messages.size(), report);
    return report;
}

// A walk in `d`, as a level's server info leaves it.
QuakeMessageWalk walk_in(const Dialect& d) {
    // The dialect is set by walking a real server info, not by writing the fields, so the walk is
    // in a state that a demo can bring about. Flags are expected to be 0 outside protocol 999.
    QuakeMessageWalk walk;
    begin_quake_message_walk(walk);
    QuakeMessageReport report = walk_block(walk, qmsg::level_info(d));
    EXPECT_EQ(report.stop, QUAKE_WALK_AT_END);
    EXPECT_EQ(walk.protocol, d.protocol);
    EXPECT_EQ(walk.protocol_flags, d.protocol == 999 ? d.flags : 0u);
    return walk;
}

// One encoded message, starting at its code byte, with the label that names it in a failure trace.
// The bytes belong to one dialect and are only right for a walk in that dialect.
struct MessageCase {
    std::string label;
    Bytes message;
};

// One message of every kind the walk steps over, with the variants of each
// that change its layout, as `d` writes them.
std::vector<MessageCase> every_message(const Dialect& d) {
    using namespace qmsg;
    // Where flags decide which fields are present, a message is listed without flags and with them
    // set, so that an optional field of the wrong size shows up. The sound's 0x1B, for example, is
    // 0x03, 0x08 and 0x10 together, the flags of the three cases before it.
    std::vector<MessageCase> cases = {
        {"nop", bare(1)},
        {"disconnect", bare(2)},
        {"update stat: a byte and a long", with_bytes(3, 5)},
        {"version", version(d.protocol)},
        {"set view: a short", with_bytes(5, 2)},
        {"sound without flags", sound(d, 0)},
        {"sound with volume and attenuation", sound(d, 0x03)},
        {"sound with a large entity", sound(d, 0x08)},
        {"sound with a large sound number", sound(d, 0x10)},
        {"sound with every flag", sound(d, 0x1B)},
        {"time", time(3.5f)},
        {"print", text_message(8, "hello\n")},
        {"stuff text", text_message(9, "bf\n")},
        {"set angle", set_angle(d)},
        {"server info", level_info(d)},
        {"server info with an empty title and empty lists", server_info(d, "", {}, {})},
        {"light style: a byte and a text", ByteBuilder().u8(12).u8(FILL).text("azaz").bytes},
        {"update name: a byte and a text", ByteBuilder().u8(13).u8(FILL).text("player").bytes},
        {"update frags: a byte and a short", with_bytes(14, 3)},
        {"client data without flags", client_data(0)},
        {"client data with flags 0-14", client_data(0x7FFF)},
        {"client data with the first extension byte", client_data(0x7FFF | 0x7F0000)},
        {"client data with both extension bytes", client_data(0x7FFF | 0x7F0000 | 0x07000000)},
        {"stop sound: a short", with_bytes(16, 2)},
        {"update colours: two bytes", with_bytes(17, 2)},
        {"particle", particle(d)},
        {"damage", damage(d)},
        {"spawn static", spawn_static(d)},
        {"spawn baseline", spawn_baseline(d)},
        {"set pause: a byte", with_bytes(24, 1)},
        {"signon number: a byte", with_bytes(25, 1)},
        {"centre print", text_message(26, "centre")},
        {"killed monster", bare(27)},
        {"found secret", bare(28)},
        {"spawn static sound", spawn_static_sound(d)},
        {"intermission", bare(30)},
        {"finale", text_message(31, "Congratulations")},
        {"CD track: two bytes", with_bytes(32, 2)},
        {"sell screen", bare(33)},
        {"cutscene", text_message(34, "")},
        {"sky box", text_message(37, "sky4")},
        {"bf", bare(40)},
        {"fog: four bytes and a short", fog()},
        {"spawn baseline 2 without flags", spawn_baseline2(d, 0)},
        {"spawn baseline 2 with every flag", spawn_baseline2(d, 7)},
        {"spawn static 2 without flags", spawn_static2(d, 0)},
        {"spawn static 2 with every flag", spawn_static2(d, 7)},
        {"spawn static sound 2", spawn_static_sound2(d)},
        {"entity update with its number only", entity_update(d, 0)},
        {"entity update with a long entity number", entity_update(d, 1u << 14)},
        {"entity update with flags 0-6 and 8-14", entity_update(d, 0x7F7F)},
    };
    // Types 0 to 13 are the ones the walk is expected to know; type 14 must stop it, which
    // WhatTheWalkCannotStepOverStopsItWithANote checks. A newly supported type has to be moved
    // from there to here.
    for (int type = 0; type <= 13; ++type) {
        cases.push_back({"temp entity of type " + std::to_string(type), temp_entity(d, type)});
    }
    // The high bits of an entity update mean different things in the two groups. Extended dialects
    // use them for extension bytes, here filled with bits 16-20 and then also bit 24. The others
    // read bit 15 (0x8000) as transparency floats, so a case must not be given to a dialect of the
    // other group.
    if (d.extended()) {
        cases.push_back({"entity update with the first extension byte", entity_update(d, 0x7F7F | 0x1F0000)});
        cases.push_back({"entity update with both extension bytes", entity_update(d, 0x7F7F | 0x1F0000 | 0x01000000)});
    } else {
        // The last argument chooses the layout: 1.0 gives two floats and 2.0 gives three. The walk
        // therefore has to look at a value inside the message to know how long it is.
        cases.push_back({"entity update with Nehahra transparency, two floats", entity_update(d, 0x7F7F | 0x8000, 1.0f)});
        cases.push_back({"entity update with Nehahra transparency, three floats", entity_update(d, 0x7F7F | 0x8000, 2.0f)});
    }
    return cases;
}

// It differs from the 3.5 of the plain time case, so reading that message's time in place of the
// sentinel would be noticed. 12.5 has an exact binary form, and the tests compare it with plain
// equality.
constexpr float SENTINEL_TIME = 12.5f;

TEST(QuakeMessages, EveryMessageKindIsSteppedOverExactlyInEveryProtocol) {
    // Each message is followed by a time message: the walk must end exactly
    // at the block's end and have read the time, so a layout one byte too
    // long eats the time's code, and one byte too short reads the message's
    // last byte (a byte no message has as its code) as the next code.
    for (const Dialect& d : DIALECTS) {
        // The nested loops make a new walk for each pair of dialect and message. A message that
        // leaves the walk in a bad state therefore cannot spoil the cases after it.
        for (const MessageCase& c : every_message(d)) {
            SCOPED_TRACE(std::string(d.label) + ": " + c.label);
            QuakeMessageWalk walk = walk_in(d);
            Bytes block = qmsg::concat({c.message, qmsg::time(SENTINEL_TIME)});
            QuakeMessageReport report = walk_block(walk, block);
            EXPECT_EQ(report.stop, QUAKE_WALK_AT_END);
            EXPECT_EQ(report.end, block.size());
            // At least one and not exactly one, because the time case is itself a time message and
            // makes the count 2 together with the sentinel.
            EXPECT_GE(report.time_count, 1);
            EXPECT_EQ(report.last_time, SENTINEL_TIME);
            // The version and server info cases name the protocol the walk is already in, so the
            // protocol has to be the same after each case.
            EXPECT_EQ(walk.protocol, d.protocol);
        }
    }
}

TEST(QuakeMessages, AMessageCutAnywhereStopsTheWalkAtItsCode) {
    // Every shorter piece of every message, from its code byte on, in a
    // buffer of exactly that size (the sanitized build finds any read past
    // it): each cuts one field or another, and a layout one byte too short
    // would take the piece without its last byte for a whole message.
    for (const Dialect& d : DIALECTS) {
        for (const MessageCase& c : every_message(d)) {
            // Starts at 1 because an empty piece has no code to stop at, and ends below the full
            // size because the whole message would be walked to its end. A time message of 5 bytes
            // gives pieces of 1 to 4 bytes; a message that is only its code gives none.
            for (size_t n = 1; n < c.message.size(); ++n) {
                SCOPED_TRACE(std::string(d.label) + ": " + c.label + ", first " + std::to_string(n) + " bytes");
                QuakeMessageWalk walk = walk_in(d);
                // The allocation is exactly n bytes, with no spare capacity of a vector behind it,
                // so a memory checker can see a read of even one byte too many.
                std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
                std::memcpy(piece.get(), c.message.data(), n);
                QuakeMessageReport report;
                walk_quake_messages(walk, piece.get(), n, report);
                // Ends the test at the first wrong stop. With so many pieces for each message, a
                // single wrong layout would otherwise print a flood of failures. The end then has
                // to stay at 0, the offset of the code that could not be finished, and not at the
                // field where the bytes ran out.
                ASSERT_EQ(report.stop, QUAKE_WALK_CUT);
                EXPECT_EQ(report.end, 0u);
                EXPECT_EQ(report.stop_code, c.message[0]);
                EXPECT_EQ(walk.protocol, d.protocol);
            }
        }
    }
}

TEST(QuakeMessages, WhatTheWalkCannotStepOverStopsItWithANote) {
    using namespace qmsg;
    // Protocol 15 is the start for these cases, so a refused server info or version that still
    // changed the walk's protocol would be seen in the checks below.
    const Dialect& id = dialect(15, 0);
    struct Case {
        std::string label;
        Bytes after_time;  // follows a time message of 1.0
        QuakeWalkStop stop;
        uint8_t code;
    };
    std::vector<Case> cases;
    // These codes lie between and beyond the known ones. 127 is the highest code without bit 7,
    // the bit that marks an entity update in Quake's protocol, so higher values would not be
    // tested as unknown codes.
    for (int code : {0, 21, 35, 36, 38, 39, 45, 100, 127}) {
        cases.push_back({"code " + std::to_string(code), bare(code), QUAKE_WALK_UNKNOWN_CODE, static_cast<uint8_t>(code)});
    }
    // The type is the first one past the known range. Six bytes follow it, as many as three
    // coordinates take in protocol 15 (3 x 2), so the stop has to come from the type and not from
    // missing data.
    cases.push_back({"temp entity of type 14", ByteBuilder().u8(23).u8(14).repeat(0, 6).bytes,
                     QUAKE_WALK_UNKNOWN_TEMP_ENTITY, 23});
    cases.push_back({"temp entity of type 255", ByteBuilder().u8(23).u8(255).repeat(0, 6).bytes,
                     QUAKE_WALK_UNKNOWN_TEMP_ENTITY, 23});
    cases.push_back({"server info of protocol 16", server_info({"16", 16, 0, 2, 1}, "T", {"maps/x.bsp"}, {}),
                     QUAKE_WALK_UNKNOWN_PROTOCOL, 11});
    // 15 << 8 is 3840, stored as the bytes 00 0F 00 00. The protocol is one little-endian number,
    // and a 15 anywhere but in its lowest byte must not pass for protocol 15.
    cases.push_back({"server info of protocol 15 in its high bytes", server_info({"", 15 << 8, 0, 2, 1}, "T", {}, {}),
                     QUAKE_WALK_UNKNOWN_PROTOCOL, 11});
    cases.push_back({"version 16", version(16), QUAKE_WALK_UNKNOWN_PROTOCOL, 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QuakeMessageWalk walk = walk_in(id);
        // The rest of the block is not read: the time after the stop does
        // not count.
        Bytes block = concat({time(1.0f), c.after_time, time(2.0f)});
        QuakeMessageReport report = walk_block(walk, block);
        EXPECT_EQ(report.stop, c.stop);
        // The time message before the stop takes 5 bytes, its code and a 4-byte float, so 5 is the
        // offset of the code that stopped the walk.
        EXPECT_EQ(report.end, 5u);
        EXPECT_EQ(report.stop_code, c.code);
        EXPECT_EQ(report.time_count, 1);
        EXPECT_EQ(report.last_time, 1.0f);
        // A server info with a refused protocol must not be reported as one, and must leave both
        // the protocol and the clock as they were. The clock stays at the 1.0 read before the
        // stop.
        EXPECT_FALSE(report.has_server_info);
        EXPECT_EQ(walk.protocol, 15);
        EXPECT_EQ(walk.clock, 1.0f);
    }
}

TEST(QuakeMessages, TheProtocolChangesWhereTheServerInfoOrVersionSaysSo) {
    using namespace qmsg;
    // Three dialects with different layouts, so an update written for one cannot be stepped over
    // correctly if the walk is still in another.
    const Dialect& id = dialect(15, 0);
    const Dialect& fitz = dialect(666, 0);
    const Dialect& rmq = dialect(999, 0x82);
    // Entity updates whose layouts differ between the protocols: long
    // coordinates and short angles in 999/0x82, an extension byte in 666
    // where protocol 15 reads Nehahra floats.
    Bytes rmq_update = entity_update(rmq, 0x7F7F);
    // Bits 16-20 sit in the extension byte that protocol 666 reads. The same bytes are walked
    // twice below, with a version message before them and without one, so that only the version
    // message can explain the difference.
    Bytes fitz_update = entity_update(fitz, 0x7F7F | 0x1F0000);

    {
        SCOPED_TRACE("a server info in the middle of a block");
        QuakeMessageWalk walk = walk_in(id);
        // The line break after \x02 also ends the hex escape. Without it the F that follows would
        // be taken as another hex digit and change the byte.
        Bytes banner = text_message(8, "\x02\nFITZQUAKE 0.85 SERVER\n");
        Bytes block = concat({time(7.0f), banner, level_info(rmq), rmq_update, time(8.0f)});
        QuakeMessageReport report = walk_block(walk, block);
        EXPECT_EQ(report.stop, QUAKE_WALK_AT_END);
        EXPECT_EQ(report.end, block.size());
        EXPECT_TRUE(report.has_server_info);
        // The time message before the banner is 5 bytes long. The offset counts from the start of
        // the block and points at the server info, not at the banner that leads up to it.
        EXPECT_EQ(report.server_info_offset, 5 + banner.size());
        // Only the time after the server info belongs to the level it begins.
        EXPECT_EQ(report.time_count, 1);
        // The 7.0 came before the server info and belongs to the level that ended, so 8.0 is the
        // first time here although it is the second in the block.
        EXPECT_EQ(report.first_time, 8.0f);
        EXPECT_EQ(walk.protocol, 999);
        EXPECT_EQ(walk.protocol_flags, 0x82u);
        // The next block goes on in protocol 999.
        report = walk_block(walk, concat({rmq_update, time(8.1f)}));
        EXPECT_EQ(report.stop, QUAKE_WALK_AT_END);
        EXPECT_EQ(report.last_time, 8.1f);
    }
    {
        SCOPED_TRACE("a version message");
        QuakeMessageWalk walk = walk_in(id);
        Bytes block = concat({version(666), fitz_update, time(3.0f)});
        QuakeMessageReport report = walk_block(walk, block);
        EXPECT_EQ(report.stop, QUAKE_WALK_AT_END);
        EXPECT_EQ(report.end, block.size());
        EXPECT_EQ(report.last_time, 3.0f);
        EXPECT_EQ(walk.protocol, 666);
    }
    {
        // Protocol 15 reads bit 15 as the Nehahra floats: the walk loses
        // its place and never reaches the time.
        SCOPED_TRACE("the same update without the version message");
        QuakeMessageWalk walk = walk_in(id);
        Bytes block = concat({fitz_update, time(3.0f)});
        QuakeMessageReport report = walk_block(walk, block);
        // Which stop it is depends on the bytes the wrong layout happens to land on, so the check
        // asks only that the end is not reached.
        EXPECT_NE(report.stop, QUAKE_WALK_AT_END);
        EXPECT_EQ(report.time_count, 0);
    }
}

// What one block of a level should report.
struct Expect {
    // The defaults describe a block without times, completion or cutscene, so a script states only
    // what its block adds.
    int time_count = 0;
    float first_time = 0.0f;
    float last_time = 0.0f;
    uint8_t completion_code = 0;  // 0: no completion in this block
    bool completion_has_clock = false;
    float completion_time = 0.0f;
    bool cutscene = false;

    // Returns the object itself so that it can be chained onto times() or no_time(). The reference
    // is to a temporary in those uses and has to be copied within the same expression, as the
    // LevelBlock initialisers do.
    Expect& completing(uint8_t code, float clock) {
        completion_code = code;
        completion_has_clock = true;
        completion_time = clock;
        return *this;
    }
    // Leaves completion_has_clock false, for a completion that comes before the level has had a
    // time message. expect_block then does not look at the completion time.
    Expect& completing_without_clock(uint8_t code) {
        completion_code = code;
        return *this;
    }
    Expect& with_cutscene() {
        cutscene = true;
        return *this;
    }
};

Expect no_time() { return Expect(); }
// first and last are the times of the first and last time messages in the block; with a count of 1
// they are the same value.
Expect times(int count, float first, float last) {
    Expect e;
    e.time_count = count;
    e.first_time = first;
    e.last_time = last;
    return e;
}

// One block's message bytes, without the block header of a demo file, and what the walk should
// report for them when the blocks before it were walked first.
struct LevelBlock {
    Bytes messages;
    Expect expect;
};

// A level's opening blocks in `d`: the banner and server info, then the
// signon's baselines, statics and light styles.
std::vector<LevelBlock> level_opening(const Dialect& d, const std::string& map) {
    using namespace qmsg;
    Bytes banner = text_message(8, "\x02\nVERSION 1.09 SERVER (12345 CRC)\n");
    // Both forms of baseline, static and static sound are included, so the signon exercises
    // layouts that depend on the dialect before the level has any clock.
    Bytes signon = concat({spawn_baseline(d), spawn_baseline2(d, 7), spawn_static(d), spawn_static2(d, 3),
                           spawn_static_sound(d), spawn_static_sound2(d), ByteBuilder().u8(12).u8(0).text("m").bytes,
                           with_bytes(25, 1)});
    // The server info has to be in the first block: the level tests expect it at index 0, and the
    // two-level test counts on an opening being two blocks long. Neither block holds a time
    // message.
    return {{concat({banner, level_info(d, map), text_message(9, "bf\n")}), no_time()}, {signon, no_time()}};
}

// Play: a time, client data, entity updates, a sound and a temp entity.
Bytes play(const Dialect& d, float time) {
    using namespace qmsg;
    // The time message comes first, so the block's clock is set before anything else in it. The
    // parameter hides the builder of the same name, which is why the call is written as
    // qmsg::time.
    return concat({qmsg::time(time), client_data(0x4207), entity_update(d, 0x0E), entity_update(d, 0x7F7F),
                   sound(d, 0x03), temp_entity(d, 3), entity_update(d, 1u << 14)});
}

// The blocks are made by a function and not stored as bytes, because the same script has to be
// encoded again for each dialect. The lambdas below capture nothing, so they convert to this plain
// function pointer.
struct LevelScript {
    const char* label;
    std::vector<LevelBlock> (*blocks)(const Dialect& d);
};

const LevelScript LEVEL_SCRIPTS[] = {
    {"the intermission in a block of its own: the clock is the time before it",
     [](const Dialect& d) {
         using namespace qmsg;
         std::vector<LevelBlock> b = level_opening(d, "e1m1");
         b.push_back({play(d, 1.0f), times(1, 1.0f, 1.0f)});
         b.push_back({play(d, 1.1f), times(1, 1.1f, 1.1f)});
         // Two plays in one block give a count of 2, with 1.2 as the first time and 1.25 as the
         // last. The last one is the clock that the next block's intermission must be given.
         b.push_back({concat({play(d, 1.2f), play(d, 1.25f)}), times(2, 1.2f, 1.25f)});
         // The block has no time of its own, so the 1.25 can come only from the walk's memory of
         // the block before.
         b.push_back({concat({with_bytes(32, 2), bare(30)}), no_time().completing(30, 1.25f)});
         // Later intermissions and finales complete nothing more.
         b.push_back({concat({time(1.3f), bare(30)}), times(1, 1.3f, 1.3f)});
         b.push_back({concat({time(1.4f), text_message(31, "The end")}), times(1, 1.4f, 1.4f)});
         return b;
     }},
    {"a finale after the time in the same block",
     [](const Dialect& d) {
         using namespace qmsg;
         std::vector<LevelBlock> b = level_opening(d, "end");
         b.push_back({play(d, 5.0f), times(1, 5.0f, 5.0f)});
         // The finale completes the level at 5.25, the last time before it. The 5.5 after it still
         // counts as the block's last time, so the completion time and the last time differ here.
         b.push_back({concat({time(5.125f), time(5.25f), text_message(31, "Congratulations"), time(5.5f)}),
                      times(3, 5.125f, 5.5f).completing(31, 5.25f)});
         return b;
     }},
    {"a cutscene opens the level and completes nothing; the intermission does",
     [](const Dialect& d) {
         using namespace qmsg;
         std::vector<LevelBlock> b = level_opening(d, "lq_e0m1");
         b.push_back({play(d, 0.5f), times(1, 0.5f, 0.5f)});
         b.push_back({text_message(34, ""), no_time().with_cutscene()});
         // The cutscene now carries a text and shares its block with a time, and still must not
         // complete the level. A walk that took it for a completion would fail here and also at
         // the intermission in the next block, which would then be the second one.
         b.push_back({concat({play(d, 9.0f), text_message(34, "Look!")}), times(1, 9.0f, 9.0f).with_cutscene()});
         b.push_back({concat({play(d, 9.1f), bare(30)}), times(1, 9.1f, 9.1f).completing(30, 9.1f)});
         return b;
     }},
    {"cutscenes alone complete nothing",
     [](const Dialect& d) {
         using namespace qmsg;
         std::vector<LevelBlock> b = level_opening(d, "start");
         b.push_back({concat({play(d, 2.0f), text_message(34, "")}), times(1, 2.0f, 2.0f).with_cutscene()});
         b.push_back({play(d, 2.1f), times(1, 2.1f, 2.1f)});
         return b;
     }},
    {"an intermission before any time of the level has no clock",
     [](const Dialect& d) {
         using namespace qmsg;
         std::vector<LevelBlock> b = level_opening(d, "e1m8");
         // A time message after the intermission does not supply a clock afterwards: the next
         // block reports its 3.0 as a plain time and no completion.
         b.push_back({bare(30), no_time().completing_without_clock(30)});
         b.push_back({play(d, 3.0f), times(1, 3.0f, 3.0f)});
         return b;
     }},
};

void expect_block(const QuakeMessageReport& report, const LevelBlock& block) {
    EXPECT_EQ(report.stop, QUAKE_WALK_AT_END);
    EXPECT_EQ(report.end, block.messages.size());
    EXPECT_EQ(report.time_count, block.expect.time_count);
    // Without a time message in the block, the report's first and last times carry no expectation,
    // so only the count of 0 is checked.
    if (block.expect.time_count > 0) {
        EXPECT_EQ(report.first_time, block.expect.first_time);
        EXPECT_EQ(report.last_time, block.expect.last_time);
    }
    EXPECT_EQ(report.completion, block.expect.completion_code != 0);
    if (block.expect.completion_code != 0) {
        EXPECT_EQ(report.completion_code, block.expect.completion_code);
        // The offset has to lead to the code byte of the completing message within this block, so
        // the byte found there must be the 30 or 31 that was reported.
        EXPECT_EQ(block.messages[report.completion_offset], block.expect.completion_code);
        EXPECT_EQ(report.completion_has_clock, block.expect.completion_has_clock);
        if (block.expect.completion_has_clock) {
            EXPECT_EQ(report.completion_time, block.expect.completion_time);
        }
    }
    EXPECT_EQ(report.cutscene, block.expect.cutscene);
}

TEST(QuakeMessages, LevelsOfEveryProtocolReportTheirTimesAndCompletion) {
    for (const Dialect& d : DIALECTS) {
        for (const LevelScript& script : LEVEL_SCRIPTS) {
            // One walk lasts for the whole script, since clock and completion pass from block to
            // block; a new one for each script keeps the levels apart.
            QuakeMessageWalk walk;
            begin_quake_message_walk(walk);
            std::vector<LevelBlock> blocks = script.blocks(d);
            for (size_t i = 0; i < blocks.size(); ++i) {
                SCOPED_TRACE(std::string(d.label) + ": " + script.label + ", block " + std::to_string(i));
                QuakeMessageReport report = walk_block(walk, blocks[i].messages);
                EXPECT_EQ(report.has_server_info, i == 0);
                expect_block(report, blocks[i]);
            }
        }
    }
}

TEST(QuakeMessages, ANewLevelStartsItsClockAndCompletionAfresh) {
    // Two levels in one recording, the second in another protocol: its
    // clock starts lower than the first level's, and its intermission is a
    // completion of its own.
    using namespace qmsg;
    const Dialect& first = dialect(15, 0);
    const Dialect& second = dialect(999, 0x82);
    // The order of the blocks is what is tested: the opening takes indices 0 and 1, the two play
    // blocks 2 and 3, the second opening 4 and 5. That is why the second server info is expected
    // at index 4 below.
    std::vector<LevelBlock> blocks = level_opening(first, "e1m1");
    blocks.push_back({play(first, 100.0f), times(1, 100.0f, 100.0f)});
    blocks.push_back({concat({play(first, 100.5f), bare(30)}), times(1, 100.5f, 100.5f).completing(30, 100.5f)});
    for (const LevelBlock& block : level_opening(second, "e1m2")) blocks.push_back(block);
    // The clock of 100.5 must not be carried into the new level, so this completion has none. It
    // must be reported even though the first level was already completed in the same walk.
    blocks.push_back({bare(30), no_time().completing_without_clock(30)});
    blocks.push_back({play(second, 1.0f), times(1, 1.0f, 1.0f)});
    QuakeMessageWalk walk;
    begin_quake_message_walk(walk);
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        QuakeMessageReport report = walk_block(walk, blocks[i].messages);
        EXPECT_EQ(report.has_server_info, i == 0 || i == 4);
        expect_block(report, blocks[i]);
    }
    EXPECT_EQ(walk.protocol, 999);
}

TEST(QuakeMessages, TheServerInfoGivesProtocolTitleAndFirstModel) {
    using namespace qmsg;
    struct Case {
        const char* label;
        // A reference into the static dialect table, so it stays valid for as long as the cases
        // do.
        const Dialect& d;
        std::string title;
        std::vector<std::string> models;
        std::vector<std::string> sounds;
    } cases[] = {
        {"protocol 15", dialect(15, 0), "The Title", {"maps/e2m5.bsp", "progs/player.mdl", "*1"}, {"a.wav", "b.wav"}},
        {"protocol 666, an empty title", dialect(666, 0), "", {"maps/start.bsp"}, {}},
        {"protocol 999 with flags", dialect(999, 0x82), "Hyperborea", {"maps/lqdm3.bsp", "progs/eyes.mdl"}, {"x.wav"}},
        {"no models", dialect(15, 0), "Nothing", {}, {"x.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes banner = text_message(8, "\x02\nVERSION 1.09 SERVER (12345 CRC)\n");
        // The last two arguments are the 8 clients and game type 1 checked below. They differ from
        // each other, so reading the two fields in the wrong order would fail.
        Bytes info = server_info(c.d, c.title, c.models, c.sounds, 8, 1);
        // A one-byte message and a banner come before the server info, so an offset counted from
        // the server info instead of from the block would be wrong. The info then starts at 1 +
        // banner.size().
        Bytes block = concat({bare(1), banner, info, time(0.25f)});
        QuakeMessageWalk walk;
        begin_quake_message_walk(walk);
        QuakeMessageReport report = walk_block(walk, block);
        ASSERT_EQ(report.stop, QUAKE_WALK_AT_END);
        ASSERT_TRUE(report.has_server_info);
        EXPECT_EQ(report.server_info_offset, 1 + banner.size());
        const QuakeServerInfo& i = report.server_info;
        EXPECT_EQ(i.protocol, c.d.protocol);
        EXPECT_EQ(i.protocol_flags, c.d.protocol == 999 ? c.d.flags : 0u);
        EXPECT_EQ(i.max_clients, 8);
        EXPECT_EQ(i.game_type, 1);
        // The title is given as an offset and a length into the block, not as a copy, so the
        // block's bytes have to outlive the info. The length leaves out the terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + i.title_offset), i.title_length), c.title);
        std::string first_model(reinterpret_cast<const char*>(block.data() + i.first_model_offset), i.first_model_length);
        // With an empty model list the first model has length 0, which makes an empty string here
        // instead of a failure.
        EXPECT_EQ(first_model, c.models.empty() ? "" : c.models[0]);
        EXPECT_EQ(i.model_count, static_cast<int>(c.models.size()));
        EXPECT_EQ(i.sound_count, static_cast<int>(c.sounds.size()));
        EXPECT_EQ(i.end, 1 + banner.size() + info.size());
        EXPECT_EQ(report.last_time, 0.25f);
    }
}

TEST(QuakeMessages, ReadServerInfoSaysWhyItCannot) {
    using namespace qmsg;
    Bytes info = server_info({"16", 16, 0, 2, 1}, "T", {"maps/e1m1.bsp"}, {});
    QuakeServerInfo read;
    EXPECT_EQ(read_quake_server_info(info.data(), info.size(), 0, read), QUAKE_WALK_UNKNOWN_PROTOCOL);
    // The protocol is filled in even though it is refused, so a caller can say which one it was.
    EXPECT_EQ(read.protocol, 16);
    // Starting at the very end of the data is a legal call and counts as a cut message, not as an
    // end reached.
    EXPECT_EQ(read_quake_server_info(info.data(), info.size(), info.size(), read), QUAKE_WALK_CUT);
    Bytes good = level_info(dialect(999, 0x82));
    // Only the last byte is missing. Protocol and flags come early in the message and must already
    // be in `read`, which still held 16 from the call before, so finding 999 shows that this call
    // wrote it.
    EXPECT_EQ(read_quake_server_info(good.data(), good.size() - 1, 0, read), QUAKE_WALK_CUT);
    EXPECT_EQ(read.protocol, 999);
    EXPECT_EQ(read.protocol_flags, 0x82u);
    EXPECT_EQ(read_quake_server_info(good.data(), good.size(), 0, read), QUAKE_WALK_AT_END);
    EXPECT_EQ(read.end, good.size());
}

// What the real demos hold, found without the walk: the levels and their
// maps as the real demos' README gives them (the offsets of the blocks
// holding their server infos); the completions by scanning each file's
// bytes for svc_cdtrack 3 3 followed by svc_intermission (20 03 03 1E), the
// intermission music id's game code plays as every intermission begins.
// That pattern is in two files, once each, both times as a whole block of
// its own; no other block begins with code 30 or 31. The clock then is the
// time message that opens the block before it. The cutscenes are the
// blocks that are exactly 22 00, a cutscene message with an empty text:
// the LibreQuake levels open with a camera cutscene, so a walk that took it
// for a completion would complete those levels at their start.
struct RealLevel {
    size_t start;               // offset of the block holding the server info
    const char* model;          // the first model name
    int protocol;
    uint32_t flags;
    size_t completion_block;    // offset of the block completing it; 0: none
    float completion_clock;
    size_t cutscene_block;      // 0: none
};

// A demo's file name and its levels in file order, which is the order the walk meets their server
// infos in.
struct RealDemo {
    const char* file;
    std::vector<RealLevel> levels;
};

const std::vector<RealDemo>& real_demos() {
    // Built on the first call and kept until the program ends, so pointers to its rows stay valid.
    // Starts of 2 and 3 are simply the end of a first text line of that length, line break
    // included.
    static const std::vector<RealDemo> demos = {
        {"q1-quakefrommemory-demo1.dem", {{2, "maps/e1m3.bsp", 15, 0, 0, 0, 0}}},
        {"q1-quakefrommemory-demo2.dem", {{3, "maps/e1m4.bsp", 15, 0, 0, 0, 0}}},
        {"q1-quakefrommemory-demo3.dem", {{3, "maps/e1m6.bsp", 15, 0, 0, 0, 0}}},
        {"q1-quakekit-demo1.dem", {{2, "maps/e4m2.bsp", 15, 0, 0, 0, 0}}},
        {"q1-quakekit-demo2.dem", {{2, "maps/e3m2.bsp", 15, 0, 0, 0, 0}}},
        {"q1-quakekit-demo3.dem", {{2, "maps/e2m3.bsp", 15, 0, 0, 0, 0}}},
        {"q1-qwtf-demo1.dem", {{3, "maps/introseq.bsp", 15, 0, 0, 0, 0}}},
        {"q1-revamped3ds-demo1.dem", {{3, "maps/ctf8.bsp", 15, 0, 0, 0, 0}}},
        {"q1-revamped3ds-title.dem", {{3, "maps/title.bsp", 15, 0, 0, 0, 0}}},
        {"q1-vektar-demo1.dem", {{3, "maps/bg.bsp", 15, 0, 0, 0, 0}}},
        {"q1-librequake-demo1_lite.dem", {{3, "maps/lq_e0m1.bsp", 15, 0, 0, 0, 5746}}},
        {"q1-librequake-demo2_lite.dem", {{3, "maps/lq_e0m2.bsp", 15, 0, 0, 0, 9680}}},
        {"q1-librequake-demo3_lite.dem", {{3, "maps/lq_e0m3.bsp", 15, 0, 0, 0, 11723}}},
        {"q1-librequake-demo2-rmq999.dem", {{3, "maps/e2m5.bsp", 999, 0, 0, 0, 21370}}},
        {"q1-librequake-demo2-fitz-p15.dem", {{3, "maps/lq_e2m5.bsp", 15, 0, 0, 0, 15350}}},
        {"q1-librequake-demo3-fitz-rmq999.dem", {{3, "maps/lqdm3.bsp", 999, 0x82, 0, 0, 5479}}},
        {"q1-librequake-MEDSR-fitz666-2levels.dem",
         {{3, "maps/medusa.bsp", 666, 0, 589542, 46.099003f, 0}, {629215, "maps/start.bsp", 666, 0, 0, 0, 0}}},
        {"q1-librequake-demo2-fitz666-2levels.dem",
         {{3, "maps/start.bsp", 666, 0, 0, 0, 0}, {421810, "maps/start.bsp", 666, 0, 0, 0, 0}}},
        {"q1-librequake-lav_LibreHades-fitz666-2levels.dem",
         {{3, "maps/LQ_greenwood.bsp", 666, 0, 2515173, 70.050003f, 0}, {2579838, "maps/start.bsp", 666, 0, 0, 0, 0}}},
    };
    return demos;
}

// Walks every block of `demo` and checks it against what the table says.
void expect_real_demo_walks(const RealDemo& demo) {
    Bytes input = read_file(real_demos_dir() + "/" + demo.file);
    ASSERT_FALSE(input.empty());
    // The first line is text of varying length, and the blocks begin right after its line break,
    // so the position has to be searched for and cannot be fixed.
    const void* newline = std::memchr(input.data(), '\n', input.size());
    ASSERT_NE(newline, nullptr);
    size_t pos = static_cast<size_t>(static_cast<const uint8_t*>(newline) - input.data()) + 1;

    QuakeMessageWalk walk;
    begin_quake_message_walk(walk);
    int level = -1;  // index into demo.levels of the level being walked
    // Whether `last` holds a time of the current level. A separate flag is needed because 0 is
    // itself a possible time.
    bool has_last = false;
    float last = 0.0f;
    bool completed = false;
    bool cutscene = false;
    // A level had its completion and its cutscene where the table says,
    // and no others.
    auto expect_level_end = [&] {
        // The first server info ends no level: the index is still -1 then and must not be used on
        // the table.
        if (level < 0) return;
        EXPECT_EQ(completed, demo.levels[level].completion_block != 0) << "level " << level;
        EXPECT_EQ(cutscene, demo.levels[level].cutscene_block != 0) << "level " << level;
    };
    while (pos < input.size()) {
        // A block header is 16 bytes, a 4-byte length and three 4-byte view angles. The check has
        // to come before the next one, whose subtraction of 16 would wrap round if fewer bytes
        // were left.
        ASSERT_GE(input.size() - pos, 16u) << "at " << pos;
        size_t length = read_le32(input.data() + pos);
        // Compared with what is left after the header instead of adding the length to the
        // position, so a huge length cannot overflow the sum. It also keeps the walk within the
        // file's bytes.
        ASSERT_LE(length, input.size() - pos - 16) << "at " << pos;
        const uint8_t* messages = input.data() + pos + 16;
        QuakeMessageReport report;
        walk_quake_messages(walk, messages, length, report);
        ASSERT_EQ(report.stop, QUAKE_WALK_AT_END)
            << "block at " << pos << ": stopped at " << report.end << " on code " << int(report.stop_code);
        ASSERT_EQ(report.end, length);

        if (report.has_server_info) {
            // The ended level is checked before the index moves on, because the check compares the
            // flags gathered so far with the row of the level they belong to.
            expect_level_end();
            ++level;
            // A demo with more levels than the table lists stops here, before the index would run
            // past the row's vector.
            ASSERT_LT(level, static_cast<int>(demo.levels.size())) << "a server info at " << pos;
            const RealLevel& expected = demo.levels[level];
            EXPECT_EQ(pos, expected.start);
            const QuakeServerInfo& info = report.server_info;
            EXPECT_EQ(info.protocol, expected.protocol);
            EXPECT_EQ(info.protocol_flags, expected.flags);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(messages + info.first_model_offset),
                                  info.first_model_length),
                      expected.model);
            // A new level's clock may start lower than the last one ended, so comparing across the
            // border would report a false step back.
            has_last = false;
            completed = false;
            cutscene = false;
        }
        ASSERT_GE(level, 0) << "a block before any server info at " << pos;
        const RealLevel& expected = demo.levels[level];
        if (report.time_count > 0) {
            // Times must not go backwards, checked within the block here and against the last time
            // of an earlier block below. Equal times are allowed.
            EXPECT_LE(report.first_time, report.last_time) << "at " << pos;
            if (has_last) {
                EXPECT_GE(report.first_time, last) << "at " << pos;
            }
            has_last = true;
            last = report.last_time;
        }
        if (report.completion) {
            // For a level without a completion the table holds 0. The position is past the header
            // line and so cannot be 0, which makes an unexpected completion fail here as well.
            EXPECT_EQ(pos, expected.completion_block);
            EXPECT_EQ(report.completion_code, QUAKE_SVC_INTERMISSION);
            EXPECT_TRUE(report.completion_has_clock);
            // The table gives the clock as a rounded decimal, so this comparison allows the last
            // few units of float precision, unlike the exact ones on built messages.
            EXPECT_FLOAT_EQ(report.completion_time, expected.completion_clock);
            completed = true;
        }
        if (report.cutscene) {
            EXPECT_EQ(pos, expected.cutscene_block);
            cutscene = true;
        }
        pos += 16 + length;
    }
    // No server info follows the last level, so its completion and cutscene have to be checked
    // after the loop.
    expect_level_end();
    // Catches a demo with fewer levels than the table lists; too many were stopped inside the
    // loop.
    EXPECT_EQ(level + 1, static_cast<int>(demo.levels.size()));
}

TEST(QuakeMessagesRealDemos, EveryBlockOfEveryDemoWalksToItsEndWithTimesInOrderAndTheIntermissions) {
    REQUIRE_REAL_DEMOS();
    size_t walked = 0;
    // The folder is listed in no particular order, so a file is matched to its row by name.
    for (const auto& entry : std::filesystem::directory_iterator(real_demos_dir())) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".dem")) continue;
        SCOPED_TRACE(name);
        const RealDemo* demo = nullptr;
        for (const RealDemo& listed : real_demos()) {
            if (name == listed.file) demo = &listed;
        }
        if (demo == nullptr) {
            // A demo without a row fails the test but does not end it, so the remaining files are
            // still walked.
            ADD_FAILURE() << "not in the table: find its levels, intermissions and cutscenes as above";
            continue;
        }
        expect_real_demo_walks(*demo);
        ++walked;
    }
    // Only files found in the table are counted, and a name occurs once in a folder, so equal
    // numbers mean that each row had its file.
    EXPECT_EQ(walked, real_demos().size()) << "a demo of the table is not in the folder";
}

}  // namespace
