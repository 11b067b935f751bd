#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "quake/quake_split.h"
#include "quake_expect.h"

namespace {

using namespace quake_fixture;

// What one call of find_quake_levels gave. starts and server_infos run in parallel, one entry for
// each level in the order returned; length is filled through the finder's out parameter, and
// printed holds what it wrote to stdout.
struct ScanResult {
    std::vector<int64_t> starts;
    std::vector<int64_t> server_infos;
    int64_t length = 0;
    std::string printed;
};

ScanResult scan(const Bytes& input) {
    ScanResult result;
    FILE* in = tmpfile();
    // An empty vector's data() may be null, so nothing is written for it. The rewind after the
    // write is needed both to read from the first byte and because C requires repositioning
    // between writing and reading a stream.
    if (!input.empty()) std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    DemoStream demo_in = plain_demo_stream(in, "in.dem");
    testing::internal::CaptureStdout();
    for (const QuakeLevelStart& start : find_quake_levels(demo_in, result.length)) {
        result.starts.push_back(start.offset);
        result.server_infos.push_back(start.server_info);
    }
    // Ends the capture started above. Google Test allows one stdout capture at a time, so every
    // call has to get here before the next scan can begin.
    result.printed = testing::internal::GetCapturedStdout();
    std::fclose(in);
    return result;
}

TEST(ScanQuakeLevels, SignatureCases) {
    // Every input puts 16 bytes of "block header" before the interesting bytes.
    struct Case {
        const char* label;
        Bytes tail;
        std::vector<int64_t> starts;
    } cases[] = {
        {"upper case", ByteBuilder().u8(8).u8(2).u8(10).chars("VERSION").bytes, {0}},
        {"lower case", ByteBuilder().u8(8).u8(2).u8(10).chars("version").bytes, {0}},
        {"mixed case", ByteBuilder().u8(8).u8(2).u8(10).chars("Version").bytes, {0}},
        {"other word", ByteBuilder().u8(8).u8(2).u8(10).chars("VERSIOM").bytes, {}},
        {"08 08 02 0A: the second 08 is eaten by the first candidate",
         ByteBuilder().u8(8).u8(8).u8(2).u8(10).chars("VERSION").bytes, {}},
        {"a signature inside the seven bytes of a failed one",
         ByteBuilder().u8(8).u8(2).u8(10).u8(8).u8(2).u8(10).chars("VERSION").bytes, {}},
        {"partly matched at the end", ByteBuilder().u8(8).u8(2).u8(10).chars("VERS").bytes, {}},
        {"08 02 then end", ByteBuilder().u8(8).u8(2).bytes, {}},
        {"two signatures", ByteBuilder().u8(8).u8(2).u8(10).chars("VERSION").repeat(0, 20)
                               .u8(8).u8(2).u8(10).chars("version").bytes, {0, 10 + 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The 16 zeros put the tail at offset 16, and a level starts 16 bytes before its
        // signature, so a signature at tail offset n gives start n. In the last case the first
        // signature takes 3 + 7 = 10 bytes and 20 zeros follow: the second lies at 16 + 30 = 46
        // and starts a level at 30.
        Bytes input = ByteBuilder().repeat(0, 16).append(c.tail).bytes;
        ScanResult r = scan(input);
        EXPECT_EQ(r.starts, c.starts);
        EXPECT_EQ(r.length, static_cast<int64_t>(input.size()));
        // One line is due for each start, in order, so a case without levels also checks that
        // nothing is printed.
        std::string expected;
        for (int64_t s : c.starts) expected += hex_line(s);
        EXPECT_EQ(r.printed, expected);
    }
}

// The scan read byte by byte, as the rule says: every 0x08 not eaten by the
// candidate before it is a candidate, and a candidate eats what it reads.
std::vector<int64_t> signatures_byte_by_byte(const Bytes& input) {
    std::vector<int64_t> starts;
    size_t i = 0;
    while (i < input.size()) {
        if (input[i] != 8) {
            ++i;
            continue;
        }
        size_t candidate = i++;
        // The index moves on even when the comparison fails, which is how a candidate eats the
        // byte that refutes it. In 08 08 02 0A the second 08 is consumed here, and the reading
        // goes on at 02, where no candidate can begin.
        if (i >= input.size() || input[i++] != 2) continue;
        if (i >= input.size() || input[i++] != 10) continue;
        bool matches = true;
        size_t word = 0;
        // There is no early exit on a wrong letter: all seven bytes are consumed, so a signature
        // that begins among them is lost. Leaving the loop at the first mismatch would find more
        // than the rule allows.
        for (; word < 7 && i < input.size(); ++word) {
            uint8_t b = input[i++];
            if ((b >= 'A' && b <= 'Z' ? b + 32 : b) != static_cast<uint8_t>("version"[word])) matches = false;
        }
        // A word cut off by the end of input leaves word below 7. The offset test comes last, so a
        // candidate too near the start still eats its bytes, and the subtraction cannot go below
        // zero.
        if (word == 7 && matches && candidate >= 16) starts.push_back(static_cast<int64_t>(candidate) - 16);
    }
    return starts;
}

// Streams thick with the signature's bytes, near misses and signatures that
// overlap each other, some across the read chunks: the scan finds what the
// byte-by-byte reading finds. The input opens with a header line and a
// length beyond the file, so that the walk of the block chain finds nothing.
TEST(ScanQuakeLevels, FindsWhatAByteByByteReadingFinds) {
    // The fixed seed lets a failing round be repeated; the traced round number tells which one it
    // was.
    std::mt19937 random(7);
    const Bytes pieces[] = {{8}, {8, 2}, {8, 2, 10}, {8, 8}, {2, 10}, {10}, ByteBuilder().chars("VERSION").bytes,
                            ByteBuilder().chars("version").bytes, ByteBuilder().chars("VeRsIoM").bytes, {0}, {0x41}};
    int found = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ByteBuilder input;
        // These 3 + 4 + 12 = 19 bytes contain no 0x08, so every candidate lies at offset 19 or
        // later and the 16-byte limit never comes into play here.
        input.chars("-1\n").le32(0x7FFFFFFF).repeat(0, 12);
        // The first four rounds run past two whole read chunks, so that pieces can fall across
        // chunk ends.
        size_t size = round < 4 ? QUAKE_READ_CHUNK_SIZE * 2 + 1000 : 5000;
        while (input.size() < size) {
            input.append(pieces[random() % std::size(pieces)]);
            // About one piece in four is followed by 0 to 39 copies of a random byte, which may
            // itself be 0x08. The other pieces touch, which lets 08 02 0A join a following word
            // into a full signature.
            if (random() % 4 == 0) input.repeat(static_cast<int>(random() % 256), random() % 40);
        }
        std::vector<int64_t> expected = signatures_byte_by_byte(input.bytes);
        found += static_cast<int>(expected.size());
        EXPECT_EQ(scan(input.bytes).starts, expected);
    }
    // Guards against a hollow pass: if the streams held hardly any signatures, comparing empty
    // lists would prove nothing.
    EXPECT_GT(found, 100);
}

// At offset 15 the level would start at -1, so it is refused; one byte more in front moves the
// signature to 16 and the start to 0.
TEST(ScanQuakeLevels, SignatureCloserThanOneHeaderToTheStartIsNoLevel) {
    Bytes input = ByteBuilder().repeat(0, 15).u8(8).u8(2).u8(10).chars("VERSION").bytes;
    EXPECT_TRUE(scan(input).starts.empty());
    input.insert(input.begin(), 0);
    EXPECT_EQ(scan(input).starts, std::vector<int64_t>{0});
}

TEST(ScanQuakeLevels, SignaturesAcrossReadChunksAreFound) {
    // The scan reads in chunks; put a signature across every chunk boundary
    // position of interest.
    for (size_t split = 1; split < 10; ++split) {
        // split is how many of the signature's ten bytes fall in the first chunk: 1 leaves only
        // the 0x08 there, 9 leaves just the last letter for the next chunk.
        size_t before = QUAKE_READ_CHUNK_SIZE - split;
        Bytes input = ByteBuilder().repeat(0, before).u8(8).u8(2).u8(10).chars("VERSION").repeat(0, 5).bytes;
        ScanResult r = scan(input);
        EXPECT_EQ(r.starts, std::vector<int64_t>{static_cast<int64_t>(before) - 16}) << split;
    }
}

TEST(FindQuakeLevels, ScanAndWalkGiveOneTableInOffsetOrder) {
    ByteBuilder demo;
    demo.chars("-1\n");
    int64_t header = QUAKE_BLOCK_HEADER_SIZE;
    auto after = [&](const Bytes& opening) { return header + static_cast<int64_t>(opening.size()); };
    // Found by the walk alone: another banner.
    int64_t fitz = opened_level(demo, fitzquake_print(), "A", "maps/a.bsp", 666, 2);
    // Found both ways: counted once.
    int64_t both = opened_level(demo, version_print(), "B", "maps/b.bsp", 15, 2);
    // A version print after other messages: the scan alone would start a
    // level 16 bytes before the print, inside the block.
    Bytes late_print = ByteBuilder().append(stuff_text()).u8(1).append(version_print()).bytes;
    int64_t late = opened_level(demo, late_print, "C", "maps/c.bsp", 15, 2);
    // Missed by the scan, which takes the 0x08 ending the view angles for a
    // signature's first byte and then fails on the print's own 0x08.
    int64_t missed = static_cast<int64_t>(demo.size());
    Bytes messages = level_start_messages("D", "maps/d.bsp");
    // The header keeps its 16 bytes, 4 of length, 11 zeros and the 0x08, which puts that 0x08
    // directly before the first message.
    demo.le32(static_cast<int64_t>(messages.size())).repeat(0, 11).u8(8).append(messages);
    // The chain breaks: the next level is lost to the walk, and the scan alone
    // finds the version print after it, even one late in its block.
    demo.le32(-1);
    // The returned offset is dropped because neither way finds this level: the walk has stopped
    // and the banner is not a version print. It must be absent from the results below.
    opened_level(demo, fitzquake_print(), "E", "maps/e.bsp", 666, 2);
    int64_t scanned = opened_level(demo, version_print(), "F", "maps/f.bsp", 15, 2);
    // The header cancels out, leaving the block's start plus the bytes that precede the version
    // print in late_print. That is 16 bytes before the print, so the row points inside G's block.
    int64_t scanned_late = opened_level(demo, late_print, "G", "maps/g.bsp", 15, 2) + after(late_print) -
                           static_cast<int64_t>(version_print().size()) - header;

    ScanResult r = scan(demo.bytes);
    EXPECT_EQ(r.starts, (std::vector<int64_t>{fitz, both, late, missed, scanned, scanned_late}));
    // Rows from the walk carry the server info's offset from the level's start, while rows from
    // the scan alone carry the QUAKE_INFO_AFTER_PRINT marker. B, found both ways, shows that the
    // walk's offset is the one kept.
    EXPECT_EQ(r.server_infos,
              (std::vector<int64_t>{after(fitzquake_print()), after(version_print()), after(late_print),
                                    after(version_print()), QUAKE_INFO_AFTER_PRINT, QUAKE_INFO_AFTER_PRINT}));
    EXPECT_EQ(r.printed, hex_line(fitz) + hex_line(both) + hex_line(late) + hex_line(missed) +
                             hex_line(scanned) + hex_line(scanned_late));
    EXPECT_EQ(r.length, static_cast<int64_t>(demo.size()));
}

// A chain that ends at `end` with a block of length 26, then at `end` a
// block header whose angles hold a version print 11 bytes in and a server
// info of protocol 999 after it, then `after` more bytes: the scan's start
// for the print is `end` - 5, in the last block of the chain. The header's
// length is one no engine writes, or with `intact` the length of what
// follows it, so that the print lies inside that block.
struct BrokenAt {
    Bytes demo;
    int64_t first;  // the level the walk finds at the start
    int64_t end;    // where the last intact block ends
};

BrokenAt print_in_a_block_header(bool intact, size_t before_end = 0, size_t after = 0) {
    BrokenAt b;
    ByteBuilder demo;
    demo.chars("-1\n");
    b.first = opened_level(demo, fitzquake_print(), "A", "maps/a.bsp", 666, 2);
    if (before_end > 0) {
        // Blocks of the largest length, so that the header at `end` lies
        // `before_end` bytes before the first read chunk's end.
        int64_t target = static_cast<int64_t>(QUAKE_READ_CHUNK_SIZE - before_end);
        while (static_cast<int64_t>(demo.size()) + 16 + 65536 + 16 + 1 + 42 < target) {
            block(demo, ByteBuilder().u8(7).repeat(0, 65535).bytes);
        }
        size_t fill = static_cast<size_t>(target - static_cast<int64_t>(demo.size()) - 16 - 42);
        block(demo, ByteBuilder().u8(7).repeat(0, fill - 1).bytes);
    }
    block(demo, ByteBuilder().u8(7).repeat(0, 25).bytes);
    b.end = static_cast<int64_t>(demo.size());
    demo.le32(6361436).repeat(0, 7).append(version_print("verSIon"));
    demo.append(server_info("X", {"maps/x.bsp", "progs/player.mdl"}, 999));
    demo.repeat(0, after);
    b.demo = demo.bytes;
    if (intact) {
        int64_t length = static_cast<int64_t>(b.demo.size()) - b.end - 16;
        for (int i = 0; i < 4; ++i) b.demo[static_cast<size_t>(b.end) + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return b;
}

TEST(FindQuakeLevels, AScannedStartBelongsToTheChainOnlyWhenItsPrintLiesInAnIntactBlock) {
    struct Case {
        const char* label;
        BrokenAt input;
        bool level_at_print;  // the print starts a level of the scan's
    };
    std::vector<Case> cases = {
        {"the block after the chain's end has an impossible length", print_in_a_block_header(false), true},
        {"the same, the print across the first read chunk's end", print_in_a_block_header(false, 13), true},
        {"the same, the length across the chunk's end", print_in_a_block_header(false, 2), true},
        {"the print lies in an intact block's angles", print_in_a_block_header(true), false},
        {"the same, the print across the first read chunk's end", print_in_a_block_header(true, 13), false},
        {"the same, the length across the chunk's end", print_in_a_block_header(true, 2), false},
        {"the same, the block's messages across the chunk's end", print_in_a_block_header(true, 50), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.level_at_print) {
            // The chain goes on after the block that holds the print.
            ByteBuilder more;
            block(more, play_messages(9));
            c.input.demo.insert(c.input.demo.end(), more.bytes.begin(), more.bytes.end());
        }
        std::vector<int64_t> expected = {c.input.first};
        if (c.level_at_print) expected.push_back(c.input.end - 5);
        ScanResult r = scan(c.input.demo);
        EXPECT_EQ(r.starts, expected);
    }
    // The split gives the level its own file, from its start to the end.
    BrokenAt seed = print_in_a_block_header(false, 0, 100);
    expect_quake_split_run(seed.demo, {{seed.first, "A", "a.dem"}, {seed.end - 5, "X", "x.dem"}});
}

TEST(FindQuakeLevels, ALevelBlockAcrossReadChunksIsFound) {
    // The input is read in chunks; let the level's first block begin at
    // positions that put its length field, its angles or its messages across
    // the first chunk's end.
    for (size_t before_end : {size_t{1}, size_t{3}, size_t{4}, size_t{10}, size_t{16}, size_t{30}}) {
        // before_end counts the bytes of the level's block in the first chunk: 1 and 3 split the
        // four-byte length, 4 ends right after it, 10 falls in the angles, 16 ends the header and
        // 30 is 14 bytes into the messages.
        SCOPED_TRACE(before_end);
        ByteBuilder demo;
        demo.chars("-1\n");
        // Blocks of the largest length, then one that ends where the level
        // must begin.
        int64_t target = static_cast<int64_t>(QUAKE_READ_CHUNK_SIZE - before_end);
        // A full filler takes 16 + 65536 bytes. The further 16 + 1 keep room for the last filler's
        // header and its one message byte, so the count of zeros computed below cannot become
        // negative.
        while (static_cast<int64_t>(demo.size()) + 16 + 65536 + 16 + 1 < target) {
            block(demo, ByteBuilder().u8(7).repeat(0, 65535).bytes);
        }
        block(demo, ByteBuilder().u8(7).repeat(0, static_cast<size_t>(target - static_cast<int64_t>(demo.size()) - 16 - 1)).bytes);
        // This banner is found by the walk alone, so the signature scan cannot hide a failure of
        // the walk at the chunk's end.
        int64_t start = opened_level(demo, fitzquake_print(), "A", "maps/a.bsp", 666, 2);
        // If the filler sizes were off, the block would miss the intended position and the case
        // would pass without testing it.
        ASSERT_EQ(start, target);
        EXPECT_EQ(scan(demo.bytes).starts, std::vector<int64_t>{start});
    }
}

// An expected title or map that is empty stands for a name that was not read as well as for one
// that is really empty.
struct NamesCase {
    const char* label;
    Bytes chunk;
    std::string title;
    std::string map;
};

TEST(ReadQuakeLevelNames, TakesTitleAndMapOnlyFromBytesRead) {
    Bytes full = ByteBuilder().repeat(0, 16).append(level_start_messages("The Slipgate Complex", "maps/e1m1.bsp")).bytes;
    auto cut = [&](size_t n) { return Bytes(full.begin(), full.begin() + static_cast<long>(n)); };
    size_t print_end = 16 + version_print().size();  // first byte after the print
    // Seven bytes lie between the print and the title: the message byte, four of protocol and two
    // single bytes, as the hand-built cases below spell out.
    size_t title_pos = print_end + 7;
    size_t model_pos = title_pos + std::string("The Slipgate Complex").size() + 1;

    // A name counts only once its end was read. From model_pos, "maps/" takes 5 bytes and "e1m1"
    // 4, so a cut at +9 stops before the dot and gives no map, while +10 includes the dot and
    // gives "e1m1".
    std::vector<NamesCase> cases = {
        {"whole level start", full, "The Slipgate Complex", "e1m1"},
        {"no '.' in the model name",
         ByteBuilder().repeat(0, 16).append(level_start_messages("T", "maps/start")).bytes, "T", "start"},
        {"sixth character is '.'",
         ByteBuilder().repeat(0, 16).append(level_start_messages("T", "maps/.bsp")).bytes, "T", ""},
        {"model name shorter than its five skipped characters names no map",
         ByteBuilder().repeat(0, 16).append(version_print()).u8(11).le32(15).u8(1).u8(0)
             .text("").text("ab").text("cdefgh.mdl").bytes, "", ""},
        {"a short first model is not followed into the next one",
         ByteBuilder().repeat(0, 16).append(version_print()).u8(11).le32(15).u8(1).u8(0)
             .text("T").text("zz").text("maps/e1m1.bsp").bytes, "T", ""},
        {"an empty first model names no map",
         ByteBuilder().repeat(0, 16).append(version_print()).u8(11).le32(15).u8(1).u8(0)
             .text("T").text("").text("maps/e1m1.bsp").bytes, "T", ""},
        {"a first model of exactly five characters names an empty map",
         ByteBuilder().repeat(0, 16).append(version_print()).u8(11).le32(15).u8(1).u8(0)
             .text("T").text("maps/").text("maps/e1m1.bsp").bytes, "T", ""},
        {"empty chunk", {}, "", ""},
        {"cut inside the print", cut(20), "", ""},
        {"cut before the title", cut(title_pos), "", ""},
        {"cut inside the title", cut(title_pos + 3), "", ""},
        {"cut inside the five skipped characters", cut(model_pos + 3), "The Slipgate Complex", ""},
        {"cut inside the map name", cut(model_pos + 7), "The Slipgate Complex", ""},
        {"cut right at the map name's dot", cut(model_pos + 9), "The Slipgate Complex", ""},
        {"cut just after the dot", cut(model_pos + 10), "The Slipgate Complex", "e1m1"},
    };
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh object for each case, so that a name left from the case before cannot pass for
        // one just read.
        QuakeLevelNames names;
        read_quake_level_names(c.chunk.data(), c.chunk.size(), QUAKE_INFO_AFTER_PRINT, names);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.title), names.title_length), c.title);
        EXPECT_EQ(std::string(names.map_name), c.map);
    }
}

TEST(ReadQuakeLevelNames, FromTheServerInfoOfEveryProtocol) {
    Bytes opening = ByteBuilder().u8(9).text("bf\n").append(fitzquake_print()).bytes;
    // Counted from the chunk's first byte, header included. The opening has a message before its
    // banner, so the server info's place has to be passed in.
    int64_t after_opening = QUAKE_BLOCK_HEADER_SIZE + static_cast<int64_t>(opening.size());
    auto first_block = [](const Bytes& opening, int protocol) {
        return ByteBuilder().repeat(0, 16).append(level_start_messages("Echoes of Decay", "maps/e2m5.bsp", opening, protocol)).bytes;
    };
    Bytes flagged = first_block(opening, 999);
    // From the server info, one message byte and four of protocol come first: a cut at +4 keeps
    // three protocol bytes, and one at +8 keeps three bytes of the flags.
    auto cut = [&](int64_t n) { return Bytes(flagged.begin(), flagged.begin() + n); };
    struct Case {
        const char* label;
        Bytes chunk;
        int64_t server_info;
        std::string title;
        std::string map;
    } cases[] = {
        {"version print, protocol 15", first_block(version_print(), 15), QUAKE_INFO_AFTER_PRINT, "Echoes of Decay", "e2m5"},
        {"version print, protocol 666", first_block(version_print(), 666), QUAKE_INFO_AFTER_PRINT, "Echoes of Decay", "e2m5"},
        {"version print, protocol 999: its flags are skipped", first_block(version_print(), 999),
         QUAKE_INFO_AFTER_PRINT, "Echoes of Decay", "e2m5"},
        {"server info where the walk found it", first_block(opening, 666), after_opening, "Echoes of Decay", "e2m5"},
        {"the walk's server info in protocol 999", flagged, after_opening, "Echoes of Decay", "e2m5"},
        {"cut inside the protocol", cut(after_opening + 4), after_opening, "", ""},
        {"cut inside the flags", cut(after_opening + 8), after_opening, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QuakeLevelNames names;
        read_quake_level_names(c.chunk.data(), c.chunk.size(), c.server_info, names);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.title), names.title_length), c.title);
        EXPECT_EQ(std::string(names.map_name), c.map);
    }
}

TEST(ReadQuakeLevelNames, LongMapNamesAreCutTo251Characters) {
    // "<map>.dem" then just fits a file name of 255 bytes.
    struct Case {
        size_t length;
        // 251 is the last length kept whole: 252 loses one character and 400 loses 149.
        size_t kept;
    } cases[] = {{250, 250}, {251, 251}, {252, 251}, {400, 251}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes chunk = ByteBuilder().repeat(0, 16)
                          .append(level_start_messages("T", "maps/" + std::string(c.length, 'q') + ".bsp")).bytes;
        QuakeLevelNames names;
        read_quake_level_names(chunk.data(), chunk.size(), QUAKE_INFO_AFTER_PRINT, names);
        EXPECT_EQ(std::string(names.map_name), std::string(c.kept, 'q'));
    }
}

}  // namespace
