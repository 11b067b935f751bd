/*
 * Exercises the copiers that move one Quake 2 message from an input block to an output block:
 * entity headers, spawn baselines, packet entity lists and player infos. A test loads bytes into a
 * RewriteFixture, runs one copier on its state, and then compares the read position, the written
 * bytes, the length field or the level state. Tables of mask bits pin the width of the fields, so
 * a wrong width shows as a copy that stops at the wrong byte. Other tests cut messages short at
 * the block end, or turn the timer on and follow what happens to stat 13.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quake2/entity_delta.h"
#include "quake2/listing.h"
#include "quake2/message_walker.h"
#include "quake2_builder.h"
#include "quake2_random.h"
#include "rewrite_fixture.h"

namespace {

// Adds the continuation bits a mask needs for its higher bytes to be sent.
uint32_t with_continuations(uint32_t mask) {
    // The order from high to low matters, because a bit added for one byte can make the next lower
    // byte need its own. 0x10000000 gains 0x00800000, which brings in 0x00008000, which brings in
    // 0x00000080, giving 0x10808080.
    if (mask & 0xFF000000u) mask |= 0x00800000u;
    if (mask & 0x00FF0000u) mask |= 0x00008000u;
    if (mask & 0x0000FF00u) mask |= 0x00000080u;
    return mask;
}

// Copies one message at the start of a block that ends with a no-op, and
// checks the copy is the message byte for byte and stops right before the
// no-op.
void expect_copied_whole(RewriteFixture& f, const Bytes& message, void (*copier)(RewriteState&)) {
    // The no-op gives a copier something to run into: without it, one that simply copied to the
    // block's end would pass too.
    Bytes block = q2::concat({message, q2::nop()});
    f.load(block);
    copier(f.st);
    EXPECT_EQ(f.st.read_pos, static_cast<int32_t>(message.size()));
    EXPECT_EQ(f.written(), message);
    // The length field stands at the size of the whole block, one more than what has been copied
    // here, because the no-op still has to follow.
    EXPECT_EQ(f.length_field(), static_cast<int32_t>(block.size()));
}

// Bits that select the size of one field are tried alone and in pairs, because a pair need not be
// the sum of its parts: 0x00010000 takes 1 byte and 0x02000000 takes 2, yet together they take 4.
// The bits 0x10 and 0x00020000 do add up, 1 + 2 = 3. With the whole mask set the fields come to 38
// bytes.
TEST(EntityDelta, EveryMaskBitHasItsWidth) {
    struct Case {
        uint32_t mask;
        size_t field_bytes;
    } cases[] = {
        {0x00000040, 0},  {0x00002000, 0},  {0x10000000, 0},  {0x80000000, 0},
        {0x00000800, 1},  {0x00100000, 1},  {0x00200000, 1},  {0x00400000, 1},
        {0x00000010, 1},  {0x00020000, 2},  {0x00020010, 3},
        {0x00010000, 1},  {0x02000000, 2},  {0x02010000, 4},
        {0x00004000, 1},  {0x00080000, 2},  {0x00084000, 4},
        {0x00001000, 1},  {0x00040000, 2},  {0x00041000, 4},
        {0x00000001, 2},  {0x00000002, 2},  {0x00000200, 2},
        {0x00000400, 1},  {0x00000004, 1},  {0x00000008, 1},
        {0x01000000, 6},  {0x04000000, 1},  {0x00000020, 1},  {0x08000000, 2},
        {0xFFFFFFFF, 38},
    };
    for (const Case& c : cases) {
        uint32_t mask = with_continuations(c.mask);
        // 5 fits the one-byte form of the number, while 300 needs the two-byte form that bit 0x100
        // announces.
        for (int number : {5, 300}) {
            SCOPED_TRACE(testing::Message() << std::hex << "mask " << mask << std::dec << " number " << number);
            uint32_t sent = number > 255 ? (mask | 0x100u) : mask;
            // Bit 0x100 lies in the second mask byte, so a mask that fitted one byte now needs
            // 0x80 as well: 0x40 becomes 0x140 and then 0x1C0.
            sent = with_continuations(sent);
            Bytes message = ByteBuilder().u8(14).append(q2::entity(sent, number, ByteBuilder().repeat(0x5A, c.field_bytes).bytes)).bytes;
            // The number bit takes the long form; the field width must not
            // change with it.
            if (number <= 255 && (sent & 0x100u)) continue;
            RewriteFixture f;
            expect_copied_whole(f, message, copy_spawn_baseline);
        }
    }
    Bytes everything = q2::entity(0xFFFFFFFF, 7, ByteBuilder().repeat(1, 38).bytes);
    // Four mask bytes, two number bytes because 0x100 is set, and 38 bytes of fields make 44.
    EXPECT_EQ(everything.size(), 44u);
}

// Mask bytes come lowest first, and bit 0x80 of one says that another follows. Bit 0x100 then
// chooses a signed 16-bit number over an unsigned byte: 80 01 00 04 gives mask 0x0180 and number
// 0x0400 = 1024, while 00 80 in the number's place gives -32768. In the last row the second mask
// byte is 0x80, so 0x100 is clear and the number is the single byte 9.
TEST(EntityDelta, HeaderGivesMaskAndSignedNumber) {
    struct Case {
        Bytes header;
        uint32_t mask;
        int32_t number;
    } cases[] = {
        {{0x01, 0x05}, 0x01, 5},
        {{0x80, 0x01, 0x00, 0x04}, 0x0180, 1024},
        {{0x80, 0x01, 0x00, 0x80}, 0x0180, -32768},
        {{0x80, 0x01, 0xFF, 0xFF}, 0x0180, -1},
        {{0x80, 0x80, 0x80, 0x12, 0x09}, 0x12808080, 9},
    };
    for (const Case& c : cases) {
        RewriteFixture f;
        f.load(c.header);
        uint32_t mask = 0;
        int32_t number = 0;
        EXPECT_TRUE(copy_entity_header(f.st, mask, number));
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(f.written(), c.header);
    }
}

// Number 0 ends the list whatever its mask says: no field bytes follow 0F 00, although that mask
// announces some. A removed entity, mask 0x40, has no fields either, but the list goes on after
// it.
TEST(PacketEntities, EndMarkAndEntitiesEnd) {
    struct Case {
        const char* label;
        Bytes body;  // after the code byte
    } cases[] = {
        {"empty list", {0x00, 0x00}},
        {"one entity with an origin", {0x01, 0x05, 0xAA, 0xBB, 0x00, 0x00}},
        {"end mark whose mask announces fields", {0x0F, 0x00}},
        {"end mark with a long number", {0x80, 0x01, 0x00, 0x00}},
        {"removed entity", {0x40, 0x09, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RewriteFixture f;
        Bytes lead = q2::nop();
        Bytes message = ByteBuilder().u8(18).append(c.body).bytes;
        Bytes block = q2::concat({lead, message, q2::nop()});
        f.load(block);
        f.st.read_pos = 1;
        // Both positions are moved past the leading no-op as if it had been copied already, so
        // that an end index counted from the message instead of from the block would be caught.
        f.st.write_pos = LENGTH_FIELD_SIZE + 1;
        copy_packet_entities(f.st, 18);
        EXPECT_EQ(f.st.read_pos, static_cast<int32_t>(1 + message.size()));
        // The index counts from the start of the input block. For the empty list the bytes 12 00
        // 00 sit at 1 to 3, so the result is 3 and reading goes on at 4.
        EXPECT_EQ(f.st.entities_end, static_cast<int32_t>(message.size()));  // index of its last byte
        EXPECT_EQ(Bytes(f.st.output.bytes + 5, f.st.output.bytes + f.st.write_pos), message);
    }
}

// 1023 is the highest number that passes in silence and 1024 the first one reported; negative
// numbers pass in silence too. A report changes nothing in the copy, and the code byte decides
// which function name it carries.
TEST(PacketEntities, BadNumbersAreReportedAndCopied) {
    struct Case {
        int code;
        Bytes number_bytes;
        std::string line;
    } cases[] = {
        {18, {0x00, 0x04}, "CL_ParsePacketEntities: bad number:1024\n"},
        {19, {0x00, 0x04}, "CL_ParseDeltaPacketEntities: bad number:1024\n"},
        {18, {0xFF, 0x7F}, "CL_ParsePacketEntities: bad number:32767\n"},
        {18, {0x00, 0x80}, ""},
        {18, {0xFF, 0xFF}, ""},
        {18, {0xFF, 0x03}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RewriteFixture f;
        // Entity with the long number and one origin field, then the end mark.
        Bytes message = ByteBuilder().u8(c.code).u8(0x81).u8(0x01).append(c.number_bytes).le16(0x0102).u8(0).u8(0).bytes;
        f.load(message);
        // 77 is a marker that the list cannot produce by itself: code 18 must replace it with the
        // index of its last byte, and code 19 must leave it standing.
        f.st.entities_end = 77;
        testing::internal::CaptureStdout();
        copy_packet_entities(f.st, static_cast<uint8_t>(c.code));
        std::string printed = testing::internal::GetCapturedStdout();
        std::string dump;
        for (uint8_t b : message) {
            // Two digits, a space and the terminator fill the four characters exactly.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X ", b);
            dump += hex;
        }
        // The report line is followed by the bytes as hex pairs, with a space after the last pair
        // too, and then a line end.
        EXPECT_EQ(printed, c.line.empty() ? "" : c.line + dump + "\n");
        EXPECT_EQ(f.written(), message);
        EXPECT_EQ(f.st.entities_end, c.code == 18 ? static_cast<int32_t>(message.size()) - 1 : 77);
    }
}

// The last row is traced so: 00 72 is entity 114 without fields, and 6B 77 is entity 119 with bits
// 0x20, 0x08, 0x02 and 0x01, which take 1 + 1 + 2 + 2 = 6 bytes. Those six end exactly at the
// block's end, and since no end mark follows, the list still counts as cut.
TEST(PacketEntities, ListRunningPastTheBlockIsCopiedAsFarAsItGoes) {
    struct Case {
        const char* label;
        Bytes message;
    } cases[] = {
        {"no end mark", {18, 0x01, 0x05, 0xAA, 0xBB}},
        {"mask announces more than the block holds", {18, 0x81, 0x01, 0x05, 0x00, 0xAA}},
        {"cut inside a long number", {18, 0x80, 0x01, 0x05}},
        {"cut inside the mask bytes", {18, 0x80}},
        {"code byte only", {18}},
        // Eight bytes and more left at its header: the measure of whole
        // headers finds the block's end, not the measure of its last bytes.
        {"an entity ending at the block's end, its header whole", {18, 0x00, 0x72, 0x6B, 0x77, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RewriteFixture f;
        f.load(c.message);
        copy_packet_entities(f.st, 18);
        EXPECT_EQ(f.st.read_pos, static_cast<int32_t>(c.message.size()));
        EXPECT_EQ(f.written(), c.message);
        EXPECT_EQ(f.length_field(), static_cast<int32_t>(c.message.size()));
        // No end index is recorded for a list whose end mark was not reached.
        EXPECT_EQ(f.st.entities_end, 0);
        // Measured alone, the list runs past the block (an entity ending at
        // the block's very end included), as the listing finds it cut.
        int32_t length = static_cast<int32_t>(c.message.size());
        EXPECT_GT(message_end(c.message.data(), length, 0, NEWEST_PROTOCOL), length);
        EXPECT_EQ(quake2_listing_message_end(c.message.data(), c.message.size(), 0, NEWEST_PROTOCOL), -1);
    }
}

// Long lists are measured by a loop that reads each header whole while 8
// bytes are left, and by the careful one near the block end: lists of random
// masks, ending at every distance from the block end, must come out whole
// either way, and a list cut by the block end must be copied as far as it
// goes and marked as cut.
TEST(PacketEntities, RandomListsAreMeasuredToTheirEndMark) {
    for (uint32_t seed = 0; seed < 1500; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        q2::RandomDemoMaker maker(seed);
        // Both generators start from the seed, so the seed in the trace is enough to repeat a
        // failing case.
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        std::vector<Bytes> entities;
        // The numbers stay within 1 to 1023: a 0 would be an end mark in the middle of the list,
        // and 1024 or more would be reported as bad.
        for (int i = pick(0, 40); i > 0; --i) entities.push_back(maker.random_entity(pick(1, 1023)));
        int code = pick(18, 19);
        Bytes message = q2::packet_entities(entities, code);

        RewriteFixture whole;
        // Up to nine no-ops put the end mark on either side of the point where 8 bytes are left,
        // so that both measuring loops get to finish a list.
        Bytes block = ByteBuilder().append(message).repeat(6, static_cast<size_t>(pick(0, 9))).bytes;
        whole.load(block);
        whole.st.entities_end = 77;
        copy_packet_entities(whole.st, static_cast<uint8_t>(code));
        EXPECT_EQ(whole.st.read_pos, static_cast<int32_t>(message.size()));
        EXPECT_EQ(whole.written(), message);
        EXPECT_EQ(whole.st.message_cut, 0);
        EXPECT_EQ(whole.st.entities_end, code == 18 ? static_cast<int32_t>(message.size()) - 1 : 77);

        RewriteFixture cut;
        // The cut keeps at least the code byte and drops at least the last byte, so the end mark
        // is never whole. Even an empty list has 3 bytes, which leaves 1 or 2 to keep.
        Bytes cut_block(message.begin(), message.begin() + pick(1, static_cast<int>(message.size()) - 1));
        cut.load(cut_block);
        copy_packet_entities(cut.st, static_cast<uint8_t>(code));
        EXPECT_EQ(cut.st.read_pos, static_cast<int32_t>(cut_block.size()));
        EXPECT_EQ(cut.written(), cut_block);
        EXPECT_EQ(cut.st.message_cut, 1);
        EXPECT_EQ(cut.st.entities_end, 0);
    }
}

// Bit 0x8000 announces no bytes, and the other widths add up to the 49 bytes of the 0xFFFF row.
TEST(PlayerInfo, EveryFlagHasItsWidth) {
    struct Case {
        int flags;
        size_t field_bytes;
    } cases[] = {
        {0x0001, 1}, {0x0002, 6}, {0x0004, 6}, {0x0008, 1}, {0x0010, 1}, {0x0020, 2},
        {0x0040, 6}, {0x0080, 3}, {0x0100, 6}, {0x0200, 3}, {0x1000, 1}, {0x2000, 7},
        {0x0400, 4}, {0x0800, 1}, {0x4000, 1}, {0x8000, 0}, {0xFFFF, 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        RewriteFixture f;
        expect_copied_whole(f, q2::player_info(c.flags, ByteBuilder().repeat(0x33, c.field_bytes).bytes, 0), copy_player_info);
    }
    RewriteFixture f;
    std::vector<int> values(32, 0x0102);
    Bytes full = q2::player_info(0xFFFF, ByteBuilder().repeat(0x33, 49).bytes, 0xFFFFFFFF, values);
    // One code byte, two flag bytes, 49 bytes of fields, a four-byte stat mask and 32 values of
    // two bytes make 120.
    EXPECT_EQ(full.size(), 120u);
    expect_copied_whole(f, full, copy_player_info);
}

// With the timer on, the low byte of stat 13 becomes 1 and the high byte stays: 0x0500 is written
// as 0x0501, and 256 (0x0100) as 257 (0x0101). The low byte that came in is judged before it is
// replaced, and 0 there clears the pause.
TEST(PlayerInfo, Stat13ValueRuleWithTheTimer) {
    struct Case {
        const char* label;
        int show_timer;
        int paused;
        int value;
        int written_value;
        int paused_after;
    } cases[] = {
        {"timer off: copied as it came", 0, 1, 0x0500, 0x0500, 1},
        {"low byte 0 ends the pause", 1, 1, 0x0500, 0x0501, 0},
        {"low byte 3 leaves the pause", 1, 1, 0x0003, 0x0001, 1},
        {"256 becomes 257", 1, 0, 256, 257, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RewriteFixture f(c.show_timer);
        f.st.level.paused = c.paused;
        // Values follow in the order of their mask bits, so the copier has to step over stat 0,
        // which is 0x0909, to reach stat 13. That first value must come out unchanged.
        Bytes message = q2::player_info(0, {}, (1u << 13) | 1u, {0x0909, c.value});
        f.load(message);
        copy_player_info(f.st);
        Bytes expected = q2::player_info(0, {}, (1u << 13) | 1u, {0x0909, c.written_value});
        EXPECT_EQ(f.written(), expected);
        EXPECT_EQ(f.input_bytes(), expected) << "the InputBlock carries the value too";
        EXPECT_EQ(f.st.level.paused, c.paused_after);
        EXPECT_EQ(f.st.level.stat_patch, 1) << "a mask with stats never takes the addition";
    }
}

// An empty stat mask becomes 0x00002000, sent as 00 20 00 00, and the value 01 00 follows it. The
// mask was there already, so just the value's two bytes are new, and the length field has to grow
// by them.
TEST(PlayerInfo, Stat13AdditionGrowsTheMessageByTwo) {
    Bytes fields = ByteBuilder().repeat(0x21, 6).bytes;
    Bytes message = q2::player_info(0x0002, fields, 0);
    Bytes block = q2::concat({message, q2::nop()});
    {
        RewriteFixture f(1);
        f.load(block);
        copy_player_info(f.st);
        Bytes expected = ByteBuilder().u8(17).le16(0x0002).append(fields).u8(0).u8(0x20).u8(0).u8(0).u8(1).u8(0).bytes;
        EXPECT_EQ(f.written(), expected);
        EXPECT_EQ(f.st.read_pos, static_cast<int32_t>(message.size()));
        EXPECT_EQ(f.length_field(), static_cast<int32_t>(block.size()) + 2);
        EXPECT_EQ(f.st.level.stat_patch, 0);
        EXPECT_EQ(f.input_bytes(), block) << "the addition leaves the InputBlock alone";
        // Done once per level.
        f.load(block);
        // Loading a block leaves the level state alone, so stat_patch is still 0 from the first
        // copy and this one goes through unchanged.
        copy_player_info(f.st);
        EXPECT_EQ(f.written(), message);
    }
    {
        SCOPED_TRACE("a block the addition would push past 1400 bytes waits");
        RewriteFixture f(1);
        // The block is 1399 bytes long and would become 1401, so stat_patch stays set for a later
        // block. The next one has 1398 bytes and reaches 1400 exactly, which is still allowed.
        Bytes big = q2::concat({message, ByteBuilder().repeat(6, 1399 - message.size()).bytes});
        f.load(big);
        copy_player_info(f.st);
        EXPECT_EQ(f.written(), message);
        EXPECT_EQ(f.st.level.stat_patch, 1);
        Bytes fits = q2::concat({message, ByteBuilder().repeat(6, 1398 - message.size()).bytes});
        f.load(fits);
        copy_player_info(f.st);
        EXPECT_EQ(f.length_field(), 1400);
        EXPECT_EQ(f.st.level.stat_patch, 0);
    }
    {
        SCOPED_TRACE("timer off or stat mask with stats: nothing added");
        RewriteFixture off(0);
        off.load(block);
        copy_player_info(off.st);
        EXPECT_EQ(off.written(), message);
        RewriteFixture with_stat(1);
        Bytes one_stat = q2::player_info(0, {}, 0x2, {7});
        with_stat.load(one_stat);
        copy_player_info(with_stat.st);
        EXPECT_EQ(with_stat.written(), one_stat);
        EXPECT_EQ(with_stat.st.level.stat_patch, 1);
    }
}

TEST(PlayerInfo, MessageCutByTheBlockEndIsCopiedAsFarAsItGoes) {
    Bytes whole = q2::player_info(0xFFFF, ByteBuilder().repeat(0x33, 49).bytes, 0xFFFFFFFF, std::vector<int>(32, 0));
    // The cuts fall after the code byte, inside the flags, inside the fields, right after the
    // fields (1 + 2 + 49 = 52), inside the stat mask, right after the mask, and after 12 of the 32
    // values.
    for (size_t keep : {1u, 2u, 30u, 52u, 54u, 56u, 80u}) {
        SCOPED_TRACE(keep);
        RewriteFixture f(1);
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(keep));
        f.load(cut);
        copy_player_info(f.st);
        EXPECT_EQ(f.st.read_pos, static_cast<int32_t>(keep));
        // Nothing follows a cut message, so the length field must agree with what was really
        // written, or a reader of the output would lose its place in the blocks after it.
        EXPECT_EQ(f.length_field(), f.st.write_pos - LENGTH_FIELD_SIZE);
    }
}

}  // namespace
