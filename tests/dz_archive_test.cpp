// The dz reader in process, over every cut of a small archive: a damaged
// archive is refused or its entry fails with a line, and what an entry
// hands out before it fails is always the start of the demo it holds.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <string>
#include <vector>

#include "common/demo_stream.h"
#include "dz_builder.h"
#include "quake/dz_demo.h"
#include "scratch.h"

using namespace dz_fixture;

namespace {

struct EntryRead {
    bool refused = false;  // the directory or the entry was not read at all
    bool failed = false;
    std::string problem;
    Bytes bytes;
};

// Reads the first entry of the archive `bytes` to its end, twice: the
// second reading, from the start again, must give what the first gave.
EntryRead read_first_entry(const Bytes& bytes) {
    set_dz_demo_decoder(&QUAKE_DZ_DEMO_DECODER);
    ScratchDir dir;
    write_file(dir.file("a.dz"), bytes);
    FILE* file = std::fopen(dir.file("a.dz").c_str(), "rb");
    EntryRead read;
    std::vector<DzEntry> entries;
    if (file == nullptr || !read_dz_directory(file, entries, read.problem) || entries.empty()) {
        read.refused = true;
        if (file != nullptr) std::fclose(file);
        return read;
    }
    DemoStream stream;
    if (!open_demo_stream(stream, file, "a.dz/x.dem", InputContainer::dz, nullptr, &entries[0])) {
        read.refused = true;
        read.problem = stream.problem;
    } else {
        for (int pass = 0; pass < 2; ++pass) {
            Bytes got;
            uint8_t chunk[4096];
            for (size_t n; (n = read_demo_stream(stream, chunk, sizeof chunk)) > 0;) got.insert(got.end(), chunk, chunk + n);
            if (pass == 0) {
                read.bytes = got;
                read.failed = demo_stream_failed(stream);
                read.problem = stream.problem;
                EXPECT_TRUE(rewind_demo_stream(stream));
            } else {
                EXPECT_EQ(got, read.bytes) << "the second reading differs";
                EXPECT_EQ(demo_stream_failed(stream), read.failed);
            }
        }
    }
    close_demo_stream(stream);
    std::fclose(file);
    return read;
}

bool is_start_of(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A demo whose re-coded stream holds a run stored as it stands after its
// re-coded blocks, so that cuts fall in both.
DemoPair two_part_demo() {
    DemoPair demo = small_demo();
    ByteBuilder tail;
    quake_fixture::block(tail, quake_fixture::play_messages(9));
    demo.raw(tail.bytes);
    return demo;
}

TEST(DzReader, TheWholeArchiveReadsAsItsDemo) {
    DemoPair demo = two_part_demo();
    DzFile file = demo_file("x.dem", demo);
    // The same with a stored run of no bytes after the first line: a unit
    // that rebuilds nothing is no end of the entry.
    DzFile with_empty_run = file;
    auto line_end = std::find(with_empty_run.recoded.begin(), with_empty_run.recoded.end(), '\n');
    ASSERT_NE(line_end, with_empty_run.recoded.end());
    with_empty_run.recoded.insert(line_end + 1, {0xFF, 0x00, 0x00, 0x00, 0x00});
    for (const DzFile& f : {file, with_empty_run}) {
        EntryRead read = read_first_entry(dz_archive({f}));
        EXPECT_FALSE(read.refused) << read.problem;
        EXPECT_FALSE(read.failed) << read.problem;
        EXPECT_EQ(read.bytes, demo.plain.bytes);
    }
}

TEST(DzReader, AnArchiveCutAtAnyLengthIsRefused) {
    Bytes archive = dz_archive({demo_file("x.dem", two_part_demo())});
    for (size_t length = 0; length < archive.size(); ++length) {
        SCOPED_TRACE(length);
        Bytes cut(archive.begin(), archive.begin() + static_cast<long>(length));
        EntryRead read = read_first_entry(cut);
        EXPECT_TRUE(read.refused);
        EXPECT_FALSE(read.problem.empty());
    }
}

// The directory says the truth about a shorter stream: the re-coded stream
// cut, or its packed bytes cut, at every length. The entry fails with a
// line, and hands out only the demo's first bytes.
TEST(DzReader, AStreamCutAtAnyLengthFailsAfterTheDemosFirstBytes) {
    DemoPair demo = two_part_demo();
    const Bytes& recoded = demo.recoded.bytes;
    for (size_t length = 0; length < recoded.size(); ++length) {
        SCOPED_TRACE("re-coded stream of " + std::to_string(length) + " bytes");
        DzFile file = demo_file("x.dem", demo);
        file.recoded.assign(recoded.begin(), recoded.begin() + static_cast<long>(length));
        EntryRead read = read_first_entry(dz_archive({file}));
        ASSERT_FALSE(read.refused) << read.problem;
        EXPECT_TRUE(read.failed);
        EXPECT_FALSE(read.problem.empty());
        EXPECT_TRUE(is_start_of(read.bytes, demo.plain.bytes));
    }
    Bytes archive = dz_archive({demo_file("x.dem", demo)});
    Bytes packed = zlib_bytes(recoded);
    for (size_t length = 0; length < packed.size(); ++length) {
        SCOPED_TRACE("packed stream of " + std::to_string(length) + " bytes");
        // The archive with its entry's packed size said as `length`, and
        // the bytes after them gone: the directory follows at once.
        size_t directory = 12 + packed.size();
        Bytes cut(archive.begin(), archive.begin() + 12 + static_cast<long>(length));
        cut.insert(cut.end(), archive.begin() + static_cast<long>(directory), archive.end());
        int64_t new_directory = 12 + static_cast<int64_t>(length);
        for (int i = 0; i < 4; ++i) cut[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(new_directory >> (8 * i));
        size_t entry = 12 + length;
        for (int i = 0; i < 4; ++i) cut[entry + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
        EntryRead read = read_first_entry(cut);
        ASSERT_FALSE(read.refused) << read.problem;
        EXPECT_TRUE(read.failed);
        EXPECT_FALSE(read.problem.empty());
        EXPECT_TRUE(is_start_of(read.bytes, demo.plain.bytes));
    }
}

// Every single byte of the re-coded stream changed: the reading ends,
// and a change the CRC catches is said.
TEST(DzReader, AnyByteOfTheStreamChangedEndsTheReadingWithALine) {
    DemoPair demo = two_part_demo();
    for (size_t at = 0; at < demo.recoded.bytes.size(); ++at) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            SCOPED_TRACE(std::to_string(at) + " ^ " + std::to_string(flip));
            DzFile file = demo_file("x.dem", demo);
            file.recoded[at] ^= flip;
            EntryRead read = read_first_entry(dz_archive({file}));
            ASSERT_FALSE(read.refused) << read.problem;
            if (read.failed) {
                EXPECT_FALSE(read.problem.empty());
            } else {
                // A change the rebuild cannot see: the demo is unchanged.
                EXPECT_EQ(read.bytes, demo.plain.bytes);
            }
        }
    }
}

}  // namespace
