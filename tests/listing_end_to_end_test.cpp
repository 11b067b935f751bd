// --dump and --build with the real binary in a scratch folder: hand edits
// of a small demo of each game, listings that cannot be built, and the
// names the built demos get.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quake2_builder.h"
#include "quake_messages_builder.h"
#include "scratch.h"

namespace {

// Runs the real binary on demos and listings in scratch folders and compares exit status, output,
// bytes and the files left behind. Two small demos, one of each game, are built in memory;
// expect_edits dumps one, edits the text, builds it and dumps the result again. Other tests cover
// the names of built demos, dumps that are refused, faulty listings, stops by a signal, and
// recorded demos that must come back byte for byte. Runs in one scratch folder see each other's
// files, so an earlier build can change the name a later one gets.
const qmsg::Dialect ID_PROTOCOL = {"protocol 15", 15, 0, 2, 1};

// A level of id's engine: the server info, then a print, an entity update
// (entity 1 at x 100), a no-op and the intermission, each block with its
// time.
Bytes quake_demo() {
    // The header line takes three bytes, so the first block starts at offset 3.
    ByteBuilder demo;
    demo.chars("-1\n");
    quake_fixture::block(demo, qmsg::concat({quake_fixture::version_print(), qmsg::level_info(ID_PROTOCOL)}));
    // The entity update is written by hand: 0x82 is the update mark 0x80 with the bit 0x02 for the
    // first origin axis, then the entity number, then the axis in eighths. 800 eighths are the
    // origin1=100 that the edits look for.
    quake_fixture::block(demo, qmsg::concat({qmsg::time(1.0f), qmsg::text_message(8, "hello\n"),
                                             ByteBuilder().u8(0x82).u8(1).le16(800).bytes}));
    quake_fixture::block(demo, qmsg::concat({qmsg::time(2.0f), qmsg::bare(1)}));
    quake_fixture::block(demo, qmsg::concat({qmsg::time(3.0f), qmsg::bare(30)}));
    return demo.bytes;
}

// A block here is a four-byte length and then its messages, with no view angles as Quake's blocks
// have. The messages are joined first because the length stands before them.
void q2_block(ByteBuilder& demo, const std::vector<Bytes>& messages) {
    Bytes all;
    for (const Bytes& m : messages) all.insert(all.end(), m.begin(), m.end());
    demo.le32(static_cast<int64_t>(all.size())).append(all);
}

// A level on base1: two frames, the first with entity 5 at x 100 and a print.
Bytes quake2_demo() {
    ByteBuilder demo;
    // The map's config string is the one listed as index=33, the place where an edit puts another
    // config string in front.
    q2_block(demo, {q2::server_data("Outer Base", 34, 1), q2::map_config("base1.bsp")});
    q2_block(demo, {q2::frame(1, -1), q2::player_info(0, {}, 0),
                    q2::packet_entities({q2::entity(0x01, 5, ByteBuilder().le16(800).bytes)}), q2::print("hello\n")});
    // The second frame builds on frame 1 and changes no entity, so entity 5 is listed once and an
    // edit of it can hit no other line.
    q2_block(demo, {q2::frame(2, 1), q2::player_info(0, {}, 0), q2::packet_entities({})});
    // A length of -1 stands where the next block would start and ends the demo.
    demo.le32(-1);
    return demo.bytes;
}

// Replaces the first match and no other, so a case must pick a text whose first place in the
// listing is the one it means. A text that is not found fails the test and leaves the listing as
// it was, so the run goes on unedited.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no '" << from << "' in the listing";
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A listing with the offsets of its blocks left out: an edit moves the
// blocks after it.
std::string without_offsets(const std::string& listing) {
    // Copies what lies between the marks and skips each mark with the digits after it: "block
    // offset=3 angles=0,0,0" becomes "block angles=0,0,0". The rest of the line stays, so a change
    // in the angles still shows.
    std::string out;
    const std::string mark = " offset=";
    size_t from = 0;
    for (size_t at; (at = listing.find(mark, from)) != std::string::npos;) {
        out.append(listing, from, at - from);
        from = at + mark.size();
        while (from < listing.size() && listing[from] >= '0' && listing[from] <= '9') ++from;
    }
    // What follows the last mark, or the whole listing when it has none.
    return out.append(listing, from, std::string::npos);
}

// One edit and what must come of it. The texts often end in a blank or a line end, so that
// "serverframe=2 " cannot match a longer number.
struct EditCase {
    const char* label;
    std::string from;      // the part of the listing that the edit replaces
    std::string to;        // what it becomes
    std::string expected;  // the dump of the built demo there, when it is not `to` (bits the edit needs)
    int size_change;       // bytes the built demo gains over the original
};

// Takes each case through dump, edit, build and a second dump. A failed ASSERT returns from this
// function, so the cases after it are not run.
void expect_edits(bool quake2, const Bytes& demo, const std::vector<EditCase>& cases, const std::string& map) {
    const std::string name = quake2 ? "in.dm2" : "in.dem";
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each case keeps the name of the built demo free; in a shared one the
        // second build would be numbered.
        ScratchDir dir;
        write_file(dir.file(name), demo);
        RunResult dumped = run_dorvanel_in(dir.path, {"--dump", name});
        ASSERT_EQ(dumped.status, 0);
        EXPECT_EQ(files_in(dir.path).size(), 1u) << "--dump writes no file";
        std::string edited = replaced(dumped.out, c.from, c.to);
        // The part of the name from its third character on is the extension, so "in.dm2" gives the
        // listing "edited.dm2.txt", and the build drops ".txt" to make "edited.dm2".
        write_file(dir.file("edited" + name.substr(2) + ".txt"), as_bytes(edited));
        RunResult built = run_dorvanel_in(dir.path, {"--build", "edited" + name.substr(2) + ".txt"});
        ASSERT_EQ(built.status, 0) << built.out;
        const std::string out_name = "edited" + name.substr(2);
        EXPECT_EQ(built.out, "edited" + name.substr(2) + ".txt -> " + out_name + "\n");
        Bytes out = read_file(dir.file(out_name));
        // Both sizes are made signed because a case may shrink the demo: a message removed has a
        // change of -1 or -9.
        EXPECT_EQ(static_cast<long long>(out.size()), static_cast<long long>(demo.size()) + c.size_change);
        // The built demo has exactly the change: its dump is the edited
        // listing (with the bits the edit needs), the blocks where they fall.
        RunResult again = run_dorvanel_in(dir.path, {"--dump", out_name});
        // The expected listing is made from the first dump, not from the edited text, so that
        // stale bits the edit carried are not asked for. An edit that leaves bits=0x2 beside two
        // origin axes must be dumped with no bits at all.
        std::string expected = c.expected.empty() ? edited : replaced(dumped.out, c.from, c.expected);
        EXPECT_EQ(without_offsets(again.out), without_offsets(expected));
        // And it is a clean demo that the info mode reads through.
        RunResult info = run_dorvanel_in(dir.path, {"-i", out_name});
        // The dump compares messages; this also has the info mode read the built file and find the
        // map's name in it.
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find(map), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("damaged"), std::string::npos) << info.out;
    }
}

// The size changes follow from the wire form: a no-op is one byte, a time keeps its four bytes
// whatever its value, and a light style is its message byte, its style and "abc" with a closing
// NUL, six in all. A second origin axis adds two bytes, as its bit fits in the mask byte already
// there.
TEST(ListingEndToEnd, QuakeEditsChangeExactlyWhatTheySay) {
    expect_edits(false, quake_demo(),
                 {
                     {"a longer print text", "svc_print text=\"hello\\n\"", "svc_print text=\"hello there\\n\"", "", 6},
                     {"a message removed", "svc_nop\n", "", "", -1},
                     {"a time changed", "svc_time time=2\n", "svc_time time=2.5\n", "", 0},
                     {"a light style added", "svc_time time=1\n", "svc_lightstyle style=3 map=\"abc\"\nsvc_time time=1\n", "", 6},
                     {"an entity's origin given another axis", "update entity=1 origin1=100\n",
                      "update entity=1 origin1=100 origin2=-5.5\n", "", 2},
                     // The bits an edit leaves stale are those its fields need.
                     {"an entity's origin given another axis and stale bits", "update entity=1 origin1=100\n",
                      "update bits=0x2 entity=1 origin1=100 origin2=-5.5\n",
                      "update entity=1 origin1=100 origin2=-5.5\n", 2},
                     {"an entity given bits no field stands for", "update entity=1 origin1=100\n",
                      "update bits=0x22 entity=1 origin1=100\n", "", 0},
                     {"an entity's origin moved", "origin1=100\n", "origin1=-2000.125\n", "", 0},
                 },
                 "e1m1");
}

// The print removed takes nine bytes with it: the message byte, the level, six characters and the
// NUL. The config string adds a message byte, a two-byte index and "hi" with its NUL, six in all.
// Entity number 300 needs a second number byte and a second mask byte for the bit that says so; a
// removed entity loses its two origin bytes.
TEST(ListingEndToEnd, Quake2EditsChangeExactlyWhatTheySay) {
    expect_edits(true, quake2_demo(),
                 {
                     {"a longer print text", "text=\"hello\\n\"", "text=\"hello there\\n\"", "", 6},
                     {"a message removed", "svc_print level=2 text=\"hello\\n\"\n", "", "", -9},
                     {"a frame number changed", "serverframe=2 ", "serverframe=3 ", "", 0},
                     {"a config string added", "svc_configstring index=33",
                      "svc_configstring index=5 text=\"hi\"\nsvc_configstring index=33", "", 6},
                     {"an entity's origin given another axis", "entity number=5 origin1=100\n",
                      "entity bits=0x1 number=5 origin1=100 origin2=7\n", "entity number=5 origin1=100 origin2=7\n", 2},
                     {"an entity number that needs a short", "number=5 ", "number=300 ", "", 2},
                     {"an entity removed", "entity number=5 origin1=100\n", "entity bits=0x40 number=5\n", "", -2},
                     {"an effect wider than a byte", "entity number=5 origin1=100\n",
                      "entity number=5 effects=70000 origin1=100\n", "", 6},  // a long and two mask bytes
                 },
                 "base1");
}

// A demo of either game whose listing builds back to it, by name: the
// listing's ".txt" is dropped, a name in use gets the next free number,
// and -o chooses the folder.
TEST(ListingEndToEnd, BuiltDemosAreNamedAfterTheirListingsAndReplaceNothing) {
    // Both demos go through a dump and a build with no edit, so the results can be compared with
    // the builders' bytes. The order of the steps matters: run.dm2 is already there when its
    // listing is built.
    ScratchDir dir;
    write_file(dir.file("run.dm2"), quake2_demo());
    write_file(dir.file("q.dem"), quake_demo());
    RunResult q2_dump = run_dorvanel_in(dir.path, {"--dump", "run.dm2"});
    RunResult q_dump = run_dorvanel_in(dir.path, {"--dump", "q.dem"});
    ASSERT_EQ(q2_dump.status, 0);
    EXPECT_EQ(q2_dump.out.substr(0, 26), "dorvanel-listing 1 quake2\n");
    EXPECT_EQ(q_dump.out.substr(0, 25), "dorvanel-listing 1 quake\n");
    // Without its ".txt" this listing asks for run.dm2, which is taken by the input, so the build
    // must turn to run_1.dm2.
    write_file(dir.file("run.dm2.txt"), as_bytes(q2_dump.out));
    write_file(dir.file("level"), as_bytes(q_dump.out));  // no .txt: the game's extension is added
    RunResult first = run_dorvanel_in(dir.path, {"--build", "run.dm2.txt", "level"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "run.dm2.txt -> run_1.dm2\nlevel -> level.dem\n");
    // The same listing twice, into a folder that the test does not make beforehand. The name is
    // free there for the first and taken for the second, so the numbering starts anew in the
    // chosen folder.
    RunResult second = run_dorvanel_in(dir.path, {"--build", "-o", "out", "run.dm2.txt", "run.dm2.txt"});
    EXPECT_EQ(second.out, "run.dm2.txt -> out/run.dm2\nrun.dm2.txt -> out/run_1.dm2\n");
    EXPECT_EQ(read_file(dir.file("run_1.dm2")), quake2_demo());
    EXPECT_EQ(read_file(dir.file("out/run.dm2")), quake2_demo());
    EXPECT_EQ(read_file(dir.file("out/run_1.dm2")), quake2_demo());
    EXPECT_EQ(read_file(dir.file("level.dem")), quake_demo());
    EXPECT_EQ(read_file(dir.file("run.dm2")), quake2_demo()) << "the input is never replaced";
    // The six are the two demos, their two listings, run_1.dm2 and level.dem. The two demos under
    // out are not in this count.
    EXPECT_EQ(files_in(dir.path).size(), 6u) << "no temporary file is left";

    // A listing in another folder: the demo is named after the listing's
    // own name, in the current folder.
    ScratchDir apart;
    // The listing and the working folder are kept apart, so a demo written beside its listing
    // would be missing from work.
    std::filesystem::create_directory(apart.file("sub"));
    std::filesystem::create_directory(apart.file("work"));
    write_file(apart.file("sub/run.dm2.txt"), as_bytes(q2_dump.out));
    RunResult elsewhere = run_dorvanel_in(apart.file("work"), {"--build", "../sub/run.dm2.txt"});
    EXPECT_EQ(elsewhere.status, 0);
    EXPECT_EQ(elsewhere.out, "../sub/run.dm2.txt -> run.dm2\n");
    std::map<std::string, Bytes> built = files_in(apart.file("work"));
    // An ASSERT, because the lines below read the first entry, which an empty map does not have.
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built.begin()->first, "run.dm2");
    EXPECT_EQ(built.begin()->second, quake2_demo());
}

// What cannot be dumped is said apart from the listing, on standard error:
// standard output holds listings alone.
TEST(ListingEndToEnd, DumpsOfWhatCannotBeReadPrintNoListing) {
    // One readable demo and one text file serve all the cases. A refused dump must print nothing
    // of a listing, not even for the readable demo beside a missing one.
    ScratchDir dir;
    write_file(dir.file("notes.txt"), as_bytes("text"));
    write_file(dir.file("a.dem"), quake_demo());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The dump of a.dem by itself is the counterpart to the cases: it works, so what is refused
    // below is refused for its arguments and not for the demo.
    const std::string a_listing = run_dorvanel_in(dir.path, {"--dump", "a.dem"}).out;
    const Case cases[] = {
        {{"--dump", "missing.dm2"}, 1, ""},
        {{"--dump", "notes.txt"}, 4, ""},
        // Listings of several demos in one stream would build into none.
        {{"--dump", "missing.dm2", "a.dem"}, 1, ""},
        {{"--dump", "a.dem", "a.dem"}, 1, ""},
        {{"--dump", "--build", "a.dem"}, 1, "Options --dump and --build cannot be given together.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunResult r = run_dorvanel_in(dir.path, c.args);
        // The status tells the failures apart: 1 for a missing file or arguments that do not go
        // together, 4 for a file that is there but is no demo.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(a_listing.substr(0, 25), "dorvanel-listing 1 quake\n");
    // Just notes.txt and a.dem, so no refused run has written a file, the one with --build among
    // them.
    EXPECT_EQ(files_in(dir.path).size(), 2u);
}

// An interrupt while a listing is being built: status 130, and neither the
// demo nor its temporary file is left. The listing comes from a pipe left
// open, so the build is still waiting to read when the signal comes.
TEST(ListingEndToEnd, AnInterruptedBuildLeavesNoFile) {
    if (testing_windows_build()) GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    ScratchDir dir;
    write_file(dir.file("a.dm2"), quake2_demo());
    std::string listing = run_dorvanel_in(dir.path, {"--dump", "a.dm2"}).out;
    // A named pipe stands in for the listing file, so the test decides when the listing ends.
    ASSERT_EQ(mkfifo(dir.file("a.dm2.txt").c_str(), 0600), 0);
    StartedRun run = start_dorvanel_in(dir.path, {"--build", "-o", "out", "a.dm2.txt"});
    // Opening a pipe for writing waits until a reader has opened it, so from here on the program
    // is known to have reached its listing.
    int pipe = open(dir.file("a.dm2.txt").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    // The whole listing goes in, yet the open write end keeps the reader from seeing an end of
    // file. The build has all its lines and still cannot finish.
    ASSERT_EQ(write(pipe, listing.data(), listing.size()), static_cast<ssize_t>(listing.size()));
    // Gives the program time to take in the lines and wait for more before the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(run.pid, SIGINT);
    RunResult r = finish_dorvanel(run);
    // Closed after the program has ended: an earlier close would be the end of the listing, and
    // the build could finish before it was stopped.
    close(pipe);
    // 130 is 128 and the number of SIGINT, 2. The interrupted dump below must give the same status
    // for SIGTERM.
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "Interrupted; the demos built before it are kept, no part of this one.\n");
    EXPECT_TRUE(files_in(dir.file("out")).empty());
}

// A stop while a dump waits on a standard output nobody reads yet: once the
// reader takes what is waiting, the dump ends at its next block, so that
// little more than a pipe's fill and a chunk of the listing comes after
// the signal.
TEST(ListingEndToEnd, AnInterruptedDumpEndsAtItsNextBlock) {
    if (testing_windows_build()) GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    // Both demos are made long, 200,000 blocks after the first, so that a dump cannot be over
    // before the signal reaches it.
    ByteBuilder quake;
    quake.chars("-1\n");
    quake_fixture::block(quake, qmsg::concat({quake_fixture::version_print(), qmsg::level_info(ID_PROTOCOL)}));
    ByteBuilder quake2;
    q2_block(quake2, {q2::server_data("Outer Base", 34, 1), q2::map_config("base1.bsp")});
    for (int i = 1; i <= 200000; ++i) {
        quake_fixture::block(quake, qmsg::concat({qmsg::time(static_cast<float>(i) / 10), qmsg::bare(1)}));
        q2_block(quake2, {q2::game_frame(i)});
    }
    struct Case {
        const char* name;
        Bytes demo;
    } cases[] = {
        {"long.dem", quake.bytes},
        {"long.dm2", quake2.bytes},
    };
    // A bound well above what a pipe and one chunk hold, and well below a whole listing.
    constexpr size_t after_the_stop_most = 512 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file(c.name), c.demo);
        // A full dump is measured first. It must be over eight times the bound, 4 MiB, or a dump
        // that ignored the signal could stay below the bound and pass.
        size_t whole = run_dorvanel_in(dir.path, {"--dump", c.name}).out.size();
        ASSERT_GT(whole, 8 * after_the_stop_most);
        int ends[2] = {-1, -1};
        // The dump writes to a pipe whose read end the test holds and leaves unread for now.
        pid_t pid = start_dorvanel_on_pipe(dir.path, {"--dump", c.name}, ends[0]);
        ASSERT_GT(pid, 0);
        // The pipe fills; the dump waits on it.
        int waiting = 0;
        // Asks how many bytes are waiting without taking them, for at most 1000 rounds of 10 ms,
        // some ten seconds. 32,768 is half of the usual 64 KiB pipe on Linux, so a dump that is
        // well under way is enough.
        for (int i = 0; i < 1000 && waiting < 32768; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (ioctl(ends[0], FIONREAD, &waiting) != 0) waiting = 0;
        }
        ASSERT_GE(waiting, 32768) << "the dump never filled the pipe";
        // A little longer, so that the dump fills the rest of the pipe and is held in its write
        // when the signal comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGTERM);
        // The signal must have arrived before reading starts, or the dump would go on writing
        // freely and the count would measure the delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t read_in_all = 0;
        char buffer[65536];
        // Reads until the dump closes its end. The count includes what was in the pipe before the
        // signal, which the bound has room for.
        for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) read_in_all += static_cast<size_t>(got);
        close(ends[0]);
        int status = 0;
        // Waiting comes after the reading: a dump held at a full pipe could not end, and both
        // sides would wait for good.
        waitpid(pid, &status, 0);
        // The program must end by its own exit with 130; one killed outright by SIGTERM would fail
        // the first half.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
        EXPECT_LT(read_in_all, after_the_stop_most) << "of " << whole << " bytes";
    }
}

struct BadListing {
    const char* label;
    bool quake2;
    std::string body;  // the lines after the first
    std::string faults;
};

TEST(ListingEndToEnd, ListingsThatCannotBeBuiltSayEachFaultAndLeaveNoFile) {
    const std::string q = "header text=\"-1\\n\"\nblock offset=3 angles=0,0,0\n";
    const std::string q2 = "block offset=0\n";
    // Sizes are set one past their limits, with two hex digits to a byte: 40,000 and 25,537 bytes
    // of raw make 65,537 against 65,536, 256 bytes of area bits stand against 255, and 32,768 of a
    // download against 32,767. A block that is too large is reported at its block line, not at the
    // raw line that overfills it. The case with faults on two lines shows that the build reads on
    // after the first one.
    const BadListing cases[] = {
        {"an unknown message", false, q + "svc_frob x=1\n", "bad.txt:4: unknown message 'svc_frob'\n"},
        {"an unknown field", false, q + "svc_print text=\"a\" colour=2\n",
         "bad.txt:4: unknown field 'colour' of svc_print\n"},
        {"a value out of range", false, q + "svc_updatestat stat=300 value=1\n",
         "bad.txt:4: stat: '300' is out of range (0 to 255)\n"},
        {"a bad escape", false, q + "svc_print text=\"\\q\"\n", "bad.txt:4: text: bad escape \\q\n"},
        {"bad hex", false, q + "raw 0g\n", "bad.txt:4: bad hex digit in '0g'\n"},
        {"a missing field", false, q + "svc_cdtrack track=2\n", "bad.txt:4: missing field looptrack\n"},
        {"too few values", false, q + "svc_setangle angles=1,2\n", "bad.txt:4: angles takes more than 2 values\n"},
        {"a text not closed", false, q + "svc_print text=\"abc\n", "bad.txt:4: the text of text is not closed by a quote\n"},
        {"a message before any block", false, "svc_nop\n", "bad.txt:2: a message outside a block\n"},
        {"a header after a block", false, q + "header text=\"2\\n\"\n",
         "bad.txt:4: the header must come before the first block\n"},
        {"faults on two lines", false, q + "svc_nop x=1\nsvc_time\n",
         "bad.txt:4: unknown field 'x' of svc_nop\nbad.txt:5: missing field time\n"},
        {"an entity list not ended", true, q2 + "svc_packetentities\nentity number=1\nsvc_nop\n",
         "bad.txt:5: the entity list is not ended by an end line\n"},
        {"an entity with no number", true, q2 + "svc_packetentities\nentity origin1=2\nend\n",
         "bad.txt:4: missing field number\n"},
        {"a temp entity's origin short of an axis", true, q2 + "svc_temp_entity type=0 origin=1,2 dir=0\n",
         "bad.txt:3: origin takes more than 2 values\n"},
        {"a temp entity of no type the game has", true, q2 + "svc_temp_entity type=32\n",
         "bad.txt:3: type: the game has no temp entity of type 32\n"},
        {"steam of an id without its wait", true,
         q2 + "svc_temp_entity type=40 id=3 count=1 origin=0,0,0 dir=0 color=0 magnitude=0\n",
         "bad.txt:3: missing field wait\n"},
        {"an entity origin off the grid", true, q2 + "svc_spawnbaseline number=3 origin1=0.1\n",
         "bad.txt:3: origin1: '0.1' is not a whole number of eighths\n"},
        {"a header that is no line", false, "header text=\"4\"\nblock offset=1 angles=0,0,0\nsvc_nop\n",
         "bad.txt:2: the header is a line: it ends with its one \\n\n"},
        {"a block over 65,536 bytes, then another", false,
         q + "raw " + std::string(2 * 40000, '1') + "\nraw " + std::string(2 * 25537, '1') +
             "\nblock offset=0 angles=0,0,0\nsvc_nop\n",
         "bad.txt:3: the block's messages take 65537 bytes, more than 65536\n"},
        {"a Quake 2 block over its game's bytes, then another", true,
         q2 + "raw " + std::string(2 * 40000, '1') + "\nraw " + std::string(2 * 25537, '1') + "\n" + q2 + "svc_nop\n",
         "bad.txt:2: the block's messages take 65537 bytes, more than 65536\n"},
        {"an entity list not ended at the end of the file", true, q2 + "svc_packetentities\nentity number=1\n",
         "bad.txt:4: the entity list is not ended by an end line\n"},
        {"entity 0 inside a list", true, q2 + "svc_packetentities\nentity number=0\nend\n",
         "bad.txt:4: number: '0' is out of range (1 to 65535)\n"},
        {"entity 0 with fields inside a list", true, q2 + "svc_packetentities\nentity number=0 origin1=2\nend\n",
         "bad.txt:4: number: '0' is out of range (1 to 65535)\n"},
        {"256 bytes of area bits", true,
         q2 + "svc_frame serverframe=1 deltaframe=-1 suppresscount=0 areabits=" + std::string(2 * 256, 'f') + "\n",
         "bad.txt:3: areabits: at most 255 bytes\n"},
        {"a download over 32,767 bytes", true,
         q2 + "svc_download percent=50 data=" + std::string(2 * 32768, '0') + "\n",
         "bad.txt:3: data: a download carries 1 to 32767 bytes\n"},
        {"a protocol with other layouts", true,
         q2 + "svc_serverdata protocol=56 servercount=1 attractloop=0 gamedir=\"\" playernum=0 levelname=\"\"\n",
         "bad.txt:3: protocol 56 is not one of 26 to 34; its server data and all after it are raw\n"},
    };
    for (const BadListing& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        std::string listing = std::string("dorvanel-listing 1 ") + (c.quake2 ? "quake2" : "quake") + "\n" + c.body;
        write_file(dir.file("bad.txt"), as_bytes(listing));
        RunResult r = run_dorvanel_in(dir.path, {"--build", "bad.txt"});
        EXPECT_EQ(r.status, 1);
        // The output is compared whole, so a further message that followed from the first fault
        // would fail the case too.
        EXPECT_EQ(r.out, c.faults);
        EXPECT_EQ(files_in(dir.path).size(), 1u) << "no demo and no temporary file is left";
    }
    ScratchDir dir;
    write_file(dir.file("notes.txt"), as_bytes("some notes\n"));
    RunResult r = run_dorvanel_in(dir.path, {"--build", "notes.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "notes.txt:1: not a listing: the first line must be \"dorvanel-listing 1 <game>\"\n");
}

TEST(ListingEndToEnd, EveryRealDemoDumpsAndBuildsBack) {
    REQUIRE_REAL_DEMOS();
    ScratchDir dir;
    // The recorded demos hold far more than the small ones built above. A failed ASSERT ends the
    // test, so the demos after it are not tried.
    for (const char* name : {"q1-librequake-demo2-rmq999.dem", "q2-libq2-testduel.dm2", "q2-q2test-demo1-p25.dm2"}) {
        SCOPED_TRACE(name);
        Bytes demo = read_file(real_demos_dir() + "/" + name);
        RunResult dumped = run_dorvanel_in(dir.path, {"--dump", real_demos_dir() + "/" + name});
        ASSERT_EQ(dumped.status, 0);
        // The demo is read from its own folder and just the listing is put in the scratch folder,
        // so the name without ".txt" is free there and the built demo gets the original's name.
        write_file(dir.file(std::string(name) + ".txt"), as_bytes(dumped.out));
        RunResult built = run_dorvanel_in(dir.path, {"--build", std::string(name) + ".txt"});
        ASSERT_EQ(built.status, 0) << built.out;
        EXPECT_EQ(first_difference(read_file(dir.file(name)), demo), "");
    }
}

}  // namespace
