/*
 * Tests level detection at two depths: on the messages of one block, and on a whole demo that
 * reaches the walk in pieces. The first group gives recognise_level_start complete or cut message
 * bytes and compares its verdict and the server-info offset it stores. The second builds demos as
 * a header line followed by a chain of blocks, noting each expected level while its bytes are
 * appended. Every such demo is then walked once per chunk size, and the result must be the same
 * each time. The two groups count server-info offsets differently: from the first message byte,
 * and from the start of the level's block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "byte_builder.h"
#include "quake/quake_block_walk.h"

namespace {

using namespace quake_fixture;

TEST(RecogniseLevelStart, WhatOpensALevelAndWhatDoesNot) {
    struct Case {
        const char* label;
        Bytes messages;
        bool is_start;
        // Offset of the server info's code byte within `messages`, which is the size of whatever
        // was put before it. The 0 in the rejected cases is a filler and is not compared.
        size_t server_info;
    } cases[] = {
        {"server info alone", server_info("T", {"maps/e1m1.bsp"}), true, 0},
        {"version print", level_start_messages("T", "maps/e1m1.bsp"), true, version_print().size()},
        {"FitzQuake banner, protocol 666",
         level_start_messages("T", "maps/start.bsp", fitzquake_print(), 666), true, fitzquake_print().size()},
        {"another engine's banner without 0x02", level_start_messages("T", "maps/x.bsp", server_print()), true,
         server_print().size()},
        {"a mod's prints", level_start_messages("", "maps/bg.bsp", mod_prints()), true, mod_prints().size()},
        {"stuff text, no-ops and a print",
         level_start_messages("T", "maps/e1m1.bsp", ByteBuilder().append(stuff_text()).u8(1).u8(1).append(version_print()).bytes),
         true, stuff_text().size() + 2 + version_print().size()},
        {"protocol 999 with its flags", level_start_messages("Hyperborea", "maps/lqdm3.bsp", fitzquake_print(), 999),
         true, fitzquake_print().size()},
        {"model name in upper case", server_info("T", {"MAPS/E1M1.BSP"}), true, 0},
        {"model name exactly maps/", server_info("T", {"Maps/"}), true, 0},

        {"empty block", {}, false, 0},
        {"no-ops only", ByteBuilder().u8(1).u8(1).bytes, false, 0},
        {"prints only", version_print(), false, 0},
        {"a time message first", ByteBuilder().u8(7).le32(0).append(server_info("T", {"maps/e1m1.bsp"})).bytes, false, 0},
        {"protocol 16", server_info("T", {"maps/e1m1.bsp"}, 16), false, 0},
        {"protocol -1", server_info("T", {"maps/e1m1.bsp"}, -1), false, 0},
        {"protocol 15 in the high bytes", server_info("T", {"maps/e1m1.bsp"}, 15 << 8), false, 0},
        {"first model not a map", server_info("T", {"progs/player.mdl", "maps/e1m1.bsp"}), false, 0},
        {"model name shorter than maps/", server_info("T", {"maps"}), false, 0},
        {"protocol 999 read without its flags would be another layout",
         ByteBuilder().u8(11).le32(999).u8(1).u8(0).text("T").text("maps/e1m1.bsp").u8(0).bytes, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A value no case expects, so an accepted block whose offset was never stored fails, even
        // where the right answer is 0.
        size_t server_info = 12345;
        EXPECT_EQ(recognise_level_start(c.messages.data(), c.messages.size(), server_info), c.is_start);
        if (c.is_start) {
            EXPECT_EQ(server_info, c.server_info);
        }
    }
}

TEST(RecogniseLevelStart, EveryTextMustEndInsideTheBlock) {
    // Cut a level's first block after every byte: only the whole block, or a
    // cut after the first model name's zero byte, is a level start.
    Bytes opening = ByteBuilder().append(stuff_text()).append(fitzquake_print()).bytes;
    Bytes whole = level_start_messages("The Title", "maps/e1m1.bsp", opening, 999);
    // Index of the map name's zero byte, counted back from the end: the 16 characters of the
    // second model name and two more bytes follow it, so it stands 19 bytes before the end. The
    // assertion below catches a fixture whose tail has changed.
    size_t model_end = whole.size() - std::string("progs/player.mdl").size() - 2 - 1;
    ASSERT_EQ(whole[model_end], 0);
    for (size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE(length);
        size_t server_info;
        // `length` is a count and `model_end` an index: a cut of model_end bytes stops just short
        // of the zero byte, and one of model_end + 1 is the shortest that includes it.
        EXPECT_EQ(recognise_level_start(whole.data(), length, server_info), length > model_end);
    }
}

using Starts = std::vector<std::pair<int64_t, int64_t>>;

// Feeds `input` to a walk in chunks of `chunk_size` bytes.
Starts walk_in_chunks(const Bytes& input, size_t chunk_size) {
    // One walk serves all chunks of an input, so whatever a chunk leaves half read has to be
    // carried in it to the next call.
    auto walk = std::make_unique<BlockWalk>();
    begin_block_walk(*walk);
    std::vector<QuakeLevelStart> found;
    for (size_t at = 0; at < input.size(); at += chunk_size) {
        size_t count = std::min(chunk_size, input.size() - at);
        // The fourth argument is the chunk's own position in the input, which lets the starts come
        // out as offsets in the whole demo. The last chunk may be shorter than the others.
        walk_block_chunk(*walk, input.data() + at, count, static_cast<int64_t>(at), found);
    }
    Starts starts;
    for (const QuakeLevelStart& s : found) starts.emplace_back(s.offset, s.server_info);
    return starts;
}

struct ChainCase {
    std::string label;
    Bytes input;
    Starts starts;
};

// A level opened by `opening`, noted with its start and server-info offset.
void add_level(ByteBuilder& demo, Starts& starts, const Bytes& opening, const std::string& model,
               int protocol) {
    int64_t start = opened_level(demo, opening, "Title", model, protocol, 3);
    // The messages lie behind a 4-byte length and 12 further bytes, hence 16. With an empty
    // opening the server info is at 16; each byte of opening moves it on by one.
    starts.emplace_back(start, 16 + static_cast<int64_t>(opening.size()));
}

std::vector<ChainCase> chain_cases() {
    std::vector<ChainCase> cases;
    {
        ChainCase c{"a level of every banner and protocol", {}, {}};
        ByteBuilder demo;
        demo.chars("-1\n");
        add_level(demo, c.starts, fitzquake_print(), "maps/start.bsp", 666);
        add_level(demo, c.starts, {}, "maps/e1m1.bsp", 15);
        add_level(demo, c.starts, version_print(), "maps/e2m5.bsp", 999);
        add_level(demo, c.starts, ByteBuilder().append(stuff_text()).u8(1).append(mod_prints()).bytes, "maps/bg.bsp", 15);
        c.input = demo.bytes;
        cases.push_back(c);
    }
    {
        // The engines write blocks of up to 65536 message bytes.
        ChainCase c{"empty blocks, a block of the largest length and a huge level block", {}, {}};
        ByteBuilder demo;
        demo.chars("-1 and a longer header line\n");
        block(demo, {});
        add_level(demo, c.starts, fitzquake_print(), "maps/a.bsp", 666);
        // The code byte and 65535 more make exactly 65536 message bytes, the largest length that
        // must not break the chain; the damage cases below start at 65537.
        block(demo, ByteBuilder().u8(7).repeat(1, 65536 - 1).bytes);
        block(demo, {});
        // Code byte, 60000 characters and the zero byte put this level's server info at 16 + 60002
        // = 60018, so with all but the largest chunks it arrives many calls after the block's
        // start.
        Bytes long_print = ByteBuilder().u8(8).text(std::string(60000, 'x')).bytes;
        add_level(demo, c.starts, long_print, "maps/b.bsp", 666);
        c.input = demo.bytes;
        cases.push_back(c);
    }
    // Damage after a first level: the walk ends there, so the level behind
    // the damage is not found.
    struct Damage {
        const char* label;
        // What stands where the next block should begin. The oversized block brings all the bytes
        // it claims, so its length alone must end the walk, not a lack of input.
        Bytes bytes;
    } damages[] = {
        {"a length above the largest", ByteBuilder().le32(65537).repeat(1, 12 + 65537).bytes},
        {"a negative length", ByteBuilder().le32(-1).bytes},
        {"a length of -2^31", ByteBuilder().le32(INT32_MIN).bytes},
    };
    for (const Damage& d : damages) {
        ChainCase c{std::string("chain broken by ") + d.label, {}, {}};
        ByteBuilder demo;
        demo.chars("-1\n");
        add_level(demo, c.starts, fitzquake_print(), "maps/a.bsp", 666);
        demo.append(d.bytes);
        // Takes the entry of the level behind the damage and is then discarded, which leaves only
        // the level before it in the expected starts.
        Starts lost;
        add_level(demo, lost, fitzquake_print(), "maps/b.bsp", 666);
        c.input = demo.bytes;
        cases.push_back(c);
    }
    {
        ByteBuilder demo;
        demo.chars("-1\n");
        Starts first;
        add_level(demo, first, fitzquake_print(), "maps/a.bsp", 666);
        size_t second = demo.size();
        block(demo, level_start_messages("T", "maps/b.bsp", fitzquake_print(), 666));
        // Only the block's last byte is missing, well behind the map name's end. The messages
        // alone would pass as a level start, so this shows that a level counts only once its whole
        // block has arrived.
        cases.push_back({"a level block running past the input's end", Bytes(demo.bytes.begin(), demo.bytes.end() - 1), first});
        // Keeps three of the second block's four length bytes.
        cases.push_back({"a length field cut short", Bytes(demo.bytes.begin(), demo.bytes.begin() + static_cast<long>(second) + 3), first});
    }
    {
        // A perfect level block, but without a header line before it (and no
        // 0x0A in it) there is no chain to walk.
        ByteBuilder demo;
        block(demo, server_info("T", {"maps/e1m1.bsp"}));
        cases.push_back({"no header line end at all", demo.bytes, {}});
    }
    return cases;
}

TEST(WalkBlockChunk, FollowsTheChainAcrossChunksOfAnySize) {
    for (const ChainCase& c : chain_cases()) {
        SCOPED_TRACE(c.label);
        // Size 1 splits every field, 16 and 17 lie at and just over the bytes before a block's
        // messages, and the input's size plus one hands everything over in a single call.
        for (size_t chunk_size : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{16}, size_t{17},
                                  size_t{4096}, size_t{65536}, c.input.size() + 1}) {
            SCOPED_TRACE(chunk_size);
            EXPECT_EQ(walk_in_chunks(c.input, chunk_size), c.starts);
        }
    }
}

}  // namespace
