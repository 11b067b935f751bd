// Compressed demos and zip archives read in place: a .dem.gz or .dm2.gz
// gives what the demo it holds gives, each demo member of a zip is an input
// of its own, and no archive, however built, writes outside the output
// folder, fills a disk or holds more than a chunk in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "archive_builder.h"
#include "quake2_builder.h"
#include "quake_expect.h"
#include "folder_run.h"
#include "scratch.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace archive_fixture;

namespace {

std::vector<std::string> real_demo_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(real_demos_dir())) {
        std::string extension = entry.path().extension().string();
        if (extension == ".dem" || extension == ".dm2") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A small Quake 2 demo of one level on `map`.
Bytes small_quake2_demo(const std::string& map) {
    using namespace q2;
    return blocks({concat({server_data("Level " + map), map_config(map + ".bsp")}), game_frame(1), game_frame(2),
                   game_frame(3)});
}

TEST(Containers, EveryRealDemoGzippedGivesThePlainDemosFilesAndText) {
    REQUIRE_REAL_DEMOS();
    for (const std::string& name : real_demo_names()) {
        SCOPED_TRACE(name);
        Bytes demo = read_file(real_demos_dir() + "/" + name);
        FolderRun plain = run_in_fresh_folder({{name, demo}}, {"-o", "out", name});
        struct Form {
            const char* label;
            Bytes bytes;
        };
        std::vector<Form> forms = {{"one member", gzip_member(demo)},
                                   {"two members", gzip_two_members(demo, demo.size() / 2)}};
        for (const Form& form : forms) {
            SCOPED_TRACE(form.label);
            std::string gz = name + ".gz";
            FolderRun packed = run_in_fresh_folder({{gz, form.bytes}}, {"-o", "out", gz});
            EXPECT_EQ(packed.result.status, plain.result.status);
            EXPECT_EQ(packed.result.out, plain.result.out);
            EXPECT_EQ(first_file_difference(packed.files, plain.files), "");
        }
        // The report: the same levels, clocks and notes; the path is the
        // name given and the container is said.
        ScratchDir dir;
        write_file(dir.file(name), demo);
        write_file(dir.file(name + ".gz"), gzip_member(demo));
        RunResult table = run_dorvanel_in(dir.path, {"-i", name});
        RunResult gz_table = run_dorvanel_in(dir.path, {"-i", name + ".gz"});
        EXPECT_EQ(gz_table.out, table.out);
        RunResult report = run_dorvanel_in(dir.path, {"--json", "-i", name});
        RunResult gz_report = run_dorvanel_in(dir.path, {"--json", "-i", name + ".gz"});
        EXPECT_EQ(without_paths(gz_report.out), without_paths(report.out));
        json input = json::parse(gz_report.out)["inputs"][0];
        EXPECT_EQ(input["path"], name + ".gz");
        EXPECT_EQ(input["container"], "gzip");
        EXPECT_EQ(input["size"], demo.size());
    }
}

// The clocks of a compressed Quake demo are read in a second pass, which
// inflates it again and stops where a level's walk stops: the size the
// report gives is still the whole demo's, as for the plain file.
TEST(Containers, AGzippedQuakeDemoWhoseWalkStopsEarlyReportsItsWholeSize) {
    ByteBuilder demo;
    demo.chars("-1\n");
    quake_fixture::level(demo, "First", "maps/e1m1.bsp", 3);
    quake_fixture::level(demo, "Second", "maps/e1m2.bsp", 3);
    // No block: the walk of the last level ends here, well before the
    // demo does (past the chunks it reads ahead).
    demo.le32(-5).repeat(0x41, 1 << 20);
    ScratchDir dir;
    write_file(dir.file("x.dem"), demo.bytes);
    write_file(dir.file("x.dem.gz"), gzip_member(demo.bytes));
    RunResult plain = run_dorvanel_in(dir.path, {"--json", "-i", "x.dem"});
    RunResult packed = run_dorvanel_in(dir.path, {"--json", "-i", "x.dem.gz"});
    EXPECT_EQ(packed.status, plain.status);
    json input = json::parse(packed.out)["inputs"][0];
    ASSERT_EQ(input["levels"].size(), 2u);
    EXPECT_FALSE(input["notes"].empty()) << "the walk is said to stop early";
    EXPECT_EQ(input["size"], demo.size());
    EXPECT_EQ(without_paths(packed.out), without_paths(plain.out));
}

// A gzipped demo from a FIFO (a download piped in, say) is read as the
// plain demo from a FIFO is: a pipe cannot seek, nor be read twice.
TEST(Containers, AGzippedDemoFromAFifoGivesWhatThePlainDemoFromAFifoGives) {
    if (testing_windows_build()) GTEST_SKIP() << "FIFOs are a POSIX matter";
    ByteBuilder quake;
    quake.chars("-1\n");
    quake_fixture::level(quake, "First", "maps/e1m1.bsp", 3);
    quake_fixture::level(quake, "Second", "maps/e1m2.bsp", 3);
    Bytes quake2 = q2::concat({small_quake2_demo("base1"), small_quake2_demo("base2")});
    struct Case {
        const char* name;  // of the plain demo
        Bytes demo;
        std::vector<std::string> options;
    } cases[] = {
        {"x.dem", quake.bytes, {}},
        {"x.dem", quake.bytes, {"-i"}},
        {"x.dm2", quake2, {}},
        {"x.dm2", quake2, {"--json", "-i"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.options.empty() ? "" : " " + c.options.back()));
        ScratchDir plain_dir;
        RunResult plain = run_dorvanel_on_fifo(plain_dir.path, c.name, c.demo, c.options);
        ScratchDir gzip_dir;
        std::string gz = std::string(c.name) + ".gz";
        RunResult packed = run_dorvanel_on_fifo(gzip_dir.path, gz, gzip_member(c.demo), c.options);
        EXPECT_EQ(packed.status, 0);
        EXPECT_EQ(packed.status, plain.status);
        if (c.options.size() == 2) {
            // A compressed demo's size is said once it is read, from a pipe too.
            json packed_report = without_paths(packed.out);
            json plain_report = without_paths(plain.out);
            EXPECT_EQ(packed_report["inputs"][0]["size"], c.demo.size());
            packed_report["inputs"][0].erase("size");
            plain_report["inputs"][0].erase("size");
            EXPECT_EQ(packed_report, plain_report);
        } else {
            EXPECT_EQ(packed.out, plain.out);
        }
        std::map<std::string, Bytes> files = files_in(gzip_dir.path);
        EXPECT_EQ(files.size(), c.options.empty() ? 2u : 0u);
        EXPECT_EQ(files, files_in(plain_dir.path));
    }
}

TEST(Containers, AZipGivesEachDemoAsSplitAloneInArchiveOrder) {
    REQUIRE_REAL_DEMOS();
    // Demos whose levels have names of their own, so that one run over all
    // of them names each as a run over it alone does.
    struct Member {
        std::string name;  // in the archive
        std::string demo;  // the real demo it holds
        uint16_t method;
    };
    std::vector<Member> members = {{"q1-quakekit-demo1.dem", "q1-quakekit-demo1.dem", 8},
                                   {"maps/duel/q2-libq2-testduel.DM2", "q2-libq2-testduel.dm2", 0},
                                   {"maps/q1-librequake-demo3-fitz-rmq999.dem", "q1-librequake-demo3-fitz-rmq999.dem", 8},
                                   {"q2-libq2-test.dm2", "q2-libq2-test.dm2", 0}};
    // A name outside any one code page: the Windows build opens it by its
    // wide-character name.
    const std::string archive = "Demos des Abends 記録.zip";
    std::vector<ZipEntry> entries;
    entries.push_back(zip_entry("readme.txt", as_bytes("Demos of the evening.\n")));
    entries.push_back(zip_entry("maps/", {}, 0));
    for (const Member& member : members) {
        entries.push_back(zip_entry(member.name, read_file(real_demos_dir() + "/" + member.demo), member.method));
        if (member.name == members[1].name) entries.push_back(zip_entry("maps/duel/notes.txt", as_bytes("gg\n"), 0));
    }
    // What each demo gives split alone, put together in archive order.
    std::string expected = BANNER;
    std::map<std::string, Bytes> expected_files;
    for (size_t i = 0; i < members.size(); ++i) {
        std::string name = members[i].demo;
        FolderRun alone = run_in_fresh_folder({{name, read_file(real_demos_dir() + "/" + name)}}, {"-o", "out", name});
        ASSERT_EQ(alone.result.status, 0);
        ASSERT_EQ(alone.result.out.rfind(BANNER, 0), 0u);
        expected += "Input " + std::to_string(i + 1) + " of 4: " + archive + "/" + members[i].name + "\n";
        if (i == 0) expected += archive + ": 3 members that are not a .dem or .dm2 demo are passed over.\n";
        expected += alone.result.out.substr(BANNER.size());
        for (const auto& [file, bytes] : alone.files) {
            ASSERT_EQ(expected_files.count(file), 0u) << file << " is a level of two demos";
            expected_files[file] = bytes;
        }
    }
    expected += "Summary: 4 inputs, " + std::to_string(expected_files.size()) + " level files written.\n";
    FolderRun run = run_in_fresh_folder({{archive, zip_archive(entries)}}, {"-o", "out", archive});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, expected);
    EXPECT_EQ(first_file_difference(run.files, expected_files), "");

    // The report names each member by its archive and its path within it.
    ScratchDir dir;
    write_file(dir.file(archive), zip_archive(entries));
    RunResult report = run_dorvanel_in(dir.path, {"--json", "-i", archive});
    json inputs = json::parse(report.out)["inputs"];
    ASSERT_EQ(inputs.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(inputs[i]["path"], archive + "/" + members[i].name);
        EXPECT_EQ(inputs[i]["container"], "zip");
        EXPECT_EQ(inputs[i]["archive"], archive);
        EXPECT_EQ(inputs[i]["member"], members[i].name);
        EXPECT_EQ(inputs[i]["size"], read_file(real_demos_dir() + "/" + members[i].demo).size());
    }
}

// Members are inputs like any other: split side by side, their levels are
// named as one after another names them (the same map in several members
// and in a gzipped demo after them numbered in input order).
TEST(Containers, MembersSplitSideBySideGiveTheRunOfOneAfterAnother) {
    std::vector<ZipEntry> entries;
    const char* maps[] = {"base1", "base2", "base1", "base1", "base2"};
    for (size_t i = 0; i < 5; ++i) {
        entries.push_back(zip_entry("m" + std::to_string(i) + ".dm2", small_quake2_demo(maps[i]), i % 2 == 0 ? 8 : 0));
    }
    std::map<std::string, Bytes> inputs = {{"pack.zip", zip_archive(entries)},
                                           {"late.dm2.gz", gzip_member(small_quake2_demo("base1"))}};
    for (std::vector<std::string> options : {std::vector<std::string>{}, {"--json", "-i"}}) {
        FolderRun runs[2];
        const char* jobs[2] = {"-j1", "-j8"};
        for (int run = 0; run < 2; ++run) {
            std::vector<std::string> args = options;
            for (const char* arg : {jobs[run], "-o", "out", "pack.zip", "late.dm2.gz"}) args.push_back(arg);
            runs[run] = run_in_fresh_folder(inputs, args);
        }
        EXPECT_EQ(runs[1].result.status, runs[0].result.status);
        EXPECT_EQ(runs[1].result.out, runs[0].result.out);
        EXPECT_EQ(runs[1].files, runs[0].files);
        if (options.empty()) {
            std::vector<std::string> names;
            for (const auto& [name, bytes] : runs[0].files) names.push_back(name);
            EXPECT_EQ(names, (std::vector<std::string>{"base1.dm2", "base1_1.dm2", "base1_2.dm2", "base1_3.dm2",
                                                       "base2.dm2", "base2_1.dm2"}));
        }
    }
}

// Builds a bomb of `size` zero bytes; deflate packs zeros about 1,030 to 1.
Bytes zeros(size_t size) { return Bytes(size, 0); }

TEST(Containers, HostileArchivesStayInTheFolderAndSayWhatIsWrong) {
    Bytes demo = small_quake2_demo("base1");
    // What the demo gives split alone, its input line aside.
    FolderRun alone = run_in_fresh_folder({{"x.dm2", demo}}, {"-o", "out", "x.dm2"});
    ASSERT_EQ(alone.result.status, 0);
    ASSERT_EQ(alone.files.count("base1.dm2"), 1u);
    std::string split_text = alone.result.out.substr(BANNER.size());
    const std::map<std::string, Bytes> no_files;
    const std::map<std::string, Bytes> base1 = {{"base1.dm2", alone.files.at("base1.dm2")}};
    FolderRun alone_base2 = run_in_fresh_folder({{"y.dm2", small_quake2_demo("base2")}}, {"-o", "out", "y.dm2"});
    ASSERT_EQ(alone_base2.files.count("base2.dm2"), 1u);
    const Bytes base2_split = alone_base2.files.at("base2.dm2");

    ZipEntry evil = zip_entry("../../evil.dm2", demo);
    ZipEntry absolute = zip_entry("/tmp/dorvanel-absolute-evil.dm2", demo, 0);
    ZipEntry link = zip_entry("link.dm2", as_bytes("../../../etc/passwd"), 0,
                              [](ZipEntry& e) { e.external_attributes = UNIX_LINK; });
    ZipEntry encrypted = zip_entry("secret.dm2", demo, 0, [](ZipEntry& e) { e.flags = 0x0001; });
    ZipEntry bzip2 = zip_entry("packed.dm2", demo, 12);
    ZipEntry bad_crc = zip_entry("damaged.dm2", demo, 8, [&](ZipEntry& e) { e.crc = crc_of(demo) ^ 1; });
    auto named_again = [](ZipEntry& e) { e.same_bytes_as = 0; };
    Bytes truncated = zip_archive({zip_entry("first.dm2", demo), zip_entry("second.dm2", small_quake2_demo("base2"), 0)});
    truncated.resize(truncated.size() - 200);  // into the second member's data, the directory lost
    ZipEntry short_member = zip_entry("short.dm2", demo, 8, [&](ZipEntry& e) {
        e.claimed_size = static_cast<uint32_t>(demo.size() + 100);
    });
    ZipEntry with_extra = zip_entry("extra.dm2", demo, 8, [](ZipEntry& e) { e.local_extra = info_zip_extra(); });
    ZipEntry control_name = zip_entry("e\x1b]0;x\x07\x1b[2J.dm2", demo, 12);
    // Written to a stream: each member's sizes are only in the descriptor
    // after its data. Cut inside the descriptor, where the member ends is
    // not known; cut before the directory, each member is found after the
    // one before it.
    auto streamed_entry = [](const std::string& name, const Bytes& data) {
        return zip_entry(name, data, 8, [](ZipEntry& e) { e.streamed = true; });
    };
    Bytes streamed = zip_archive({streamed_entry("streamed.dm2", demo)});
    streamed.resize(streamed.size() - 22 - 46 - std::string("streamed.dm2").size() - 8);
    Bytes base2_demo = small_quake2_demo("base2");
    Bytes streamed_two = zip_archive({streamed_entry("one.dm2", demo), streamed_entry("two.dm2", base2_demo)});
    streamed_two.resize(streamed_two.size() - 22 - 2 * (46 + 7));
    Bytes streamed_bad = zip_archive({zip_entry("bad.dm2", demo, 8, [&](ZipEntry& e) {
        e.streamed = true;
        e.crc = crc_of(demo) ^ 1;
    })});
    streamed_bad.resize(streamed_bad.size() - 22 - 46 - 7);
    // More members than the end record's 16-bit count holds, and no zip64
    // record: the count says 70,001 modulo 65,536.
    Bytes crowded;
    {
        std::vector<ZipEntry> crowd;  // let go at once: a run's memory is measured below
        for (int i = 0; i < 70000; ++i) crowd.push_back(zip_entry("n" + std::to_string(i) + ".txt", {}, 0));
        crowd.push_back(zip_entry("last.dm2", demo));
        crowded = zip_archive(crowd);
    }
    // An end record whose count disagrees with the entries its directory
    // holds (one where there are two).
    Bytes miscounted = zip_archive({zip_entry("a.txt", as_bytes("a\n"), 0), zip_entry("b.dm2", demo)});
    miscounted[miscounted.size() - 22 + 8] = 1;
    miscounted[miscounted.size() - 22 + 10] = 1;
    Bytes gzip_then_1f = gzip_member(demo);
    gzip_then_1f.insert(gzip_then_1f.end(), {0x1F, 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'});
    Bytes gzip_then_lone_1f = gzip_member(demo);
    gzip_then_lone_1f.push_back(0x1F);

    struct Case {
        const char* label;
        std::string archive;  // its name
        Bytes bytes;
        int status;
        std::string out;  // the whole console text after the banner, or...
        std::vector<std::string> lines;  // ...when the split's own text is long, lines it must hold
        std::map<std::string, Bytes> files;
    };
    std::vector<Case> cases = {
        {"a name that climbs out of the folder", "pack.zip", zip_archive({evil}), 0,
         "Input 1 of 1: pack.zip/../../evil.dm2\n" + split_text, {}, base1},
        {"an absolute name", "pack.zip", zip_archive({absolute}), 0,
         "Input 1 of 1: pack.zip//tmp/dorvanel-absolute-evil.dm2\n" + split_text, {}, base1},
        {"a link", "pack.zip", zip_archive({link}), 4,
         "pack.zip holds no .dem or .dm2 demo; its 1 member is passed over.\n", {}, no_files},
        {"an encrypted member beside a good one", "pack.zip", zip_archive({encrypted, evil}), 1,
         "Input 1 of 2: pack.zip/secret.dm2\npack.zip/secret.dm2: the member is encrypted; it cannot be read.\n"
         "Input 2 of 2: pack.zip/../../evil.dm2\n" + split_text +
             "Summary: 2 inputs, 1 level file written; failed: pack.zip/secret.dm2.\n",
         {}, base1},
        {"a method other than stored or deflated", "pack.zip", zip_archive({bzip2}), 1,
         "pack.zip/packed.dm2: the member is compressed with method 12, which cannot be read (only stored and "
         "deflated members can).\n",
         {}, no_files},
        {"a wrong checksum", "pack.zip", zip_archive({bad_crc}), 1, "",
         {"pack.zip/damaged.dm2: the member's checksum is wrong: its bytes are damaged.\n"}, no_files},
        {"a truncated archive", "pack.zip", truncated, 1, "",
         {"Input 1 of 2: pack.zip/first.dm2\n",
          "pack.zip has lost its directory (it is cut short or damaged): its members are read as they follow one "
          "another.\n",
          "Input 2 of 2: pack.zip/second.dm2\n",
          "pack.zip/second.dm2: the compressed data ends early, at byte "},
         base1},
        {"a member shorter than its directory says", "pack.zip", zip_archive({short_member}), 1, "",
         {"pack.zip/short.dm2: the member holds " + std::to_string(demo.size()) + " bytes where the archive says " +
          std::to_string(demo.size() + 100) + "; it is damaged.\n"},
         no_files},
        {"Info-ZIP's extra field in the local header", "pack.zip", zip_archive({with_extra}), 0, split_text, {},
         base1},
        {"control bytes in a member's name", "pack.zip", zip_archive({control_name}), 1,
         "pack.zip/e^[]0;x^G^[[2J.dm2: the member is compressed with method 12, which cannot be read (only stored "
         "and deflated members can).\n",
         {}, no_files},
        {"a streamed archive cut inside its data descriptor", "pack.zip", streamed, 0,
         "pack.zip has lost its directory (it is cut short or damaged): its members are read as they follow one "
         "another.\n" + split_text,
         {}, base1},
        {"a streamed archive of two members cut before its directory", "pack.zip", streamed_two, 0, "",
         {"pack.zip has lost its directory (it is cut short or damaged): its members are read as they follow one "
          "another.\n",
          "Input 1 of 2: pack.zip/one.dm2\n", "Input 2 of 2: pack.zip/two.dm2\n"},
         {{"base1.dm2", alone.files.at("base1.dm2")}, {"base2.dm2", base2_split}}},
        {"a wrong checksum in a streamed member's data descriptor", "pack.zip", streamed_bad, 1, "",
         {"pack.zip/bad.dm2: the member's checksum is wrong: its bytes are damaged.\n"}, no_files},
        {"70,001 members, the count cut to 16 bits", "pack.zip", crowded, 0,
         "pack.zip: 70000 members that are not a .dem or .dm2 demo are passed over.\n" + split_text, {}, base1},
        {"a count that disagrees with the directory", "pack.zip", miscounted, 0,
         "pack.zip has lost its directory (it is cut short or damaged): its members are read as they follow one "
         "another.\npack.zip: 1 member that is not a .dem or .dm2 demo is passed over.\n" + split_text,
         {}, base1},
        {"gzip data, then bytes that begin with 1F", "x.dm2.gz", gzip_then_1f, 0,
         "x.dm2.gz: 9 bytes after the gzip data are not gzip data; they are passed over.\n" + split_text, {}, base1},
        {"gzip data, then a lone 1F", "x.dm2.gz", gzip_then_lone_1f, 0,
         "x.dm2.gz: 1 byte after the gzip data is not gzip data; it is passed over.\n" + split_text, {}, base1},
        {"not an archive", "pack.zip", demo, 1, "pack.zip is not a zip archive, or it is damaged beyond reading.\n", {},
         no_files},
        {"a gzip bomb", "bomb.dm2.gz", gzip_member(zeros(48 << 20)), 1, "",
         {"bomb.dm2.gz: inflates past 1000 times its compressed size at byte "}, no_files},
        {"a zip bomb, its bytes named three times", "pack.zip",
         zip_archive({zip_entry("bomb.dm2", zeros(48 << 20)), zip_entry("again.dm2", {}, 8, named_again),
                      zip_entry("more.dm2", {}, 8, named_again)}),
         1, "",
         {"pack.zip/bomb.dm2: inflates past 1000 times its compressed size at byte ",
          "pack.zip/again.dm2: the member's bytes lie inside another member's; it is not read.\n",
          "pack.zip/more.dm2: the member's bytes lie inside another member's; it is not read.\n"},
         no_files},
    };
    // The methods before deflate (shrink, reduce, implode, ...) are refused,
    // never inflated as if deflated.
    static const char* const early_methods[] = {"method 1", "method 2", "method 3", "method 4",
                                                "method 5", "method 6", "method 7"};
    for (uint16_t method = 1; method <= 7; ++method) {
        cases.push_back({early_methods[method - 1], "pack.zip", zip_archive({zip_entry("old.dm2", demo, method)}), 1,
                         "pack.zip/old.dm2: the member is compressed with method " + std::to_string(method) +
                             ", which cannot be read (only stored and deflated members can).\n",
                         {}, no_files});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FolderRun run = run_in_fresh_folder({{c.archive, c.bytes}}, {"-o", "out", c.archive});
        EXPECT_EQ(run.result.status, c.status);
        if (c.lines.empty()) {
            std::string out = c.out;
            // A single input has no "Input 1 of 1" line.
            if (out.rfind("Input 1 of 1: ", 0) == 0) out = out.substr(out.find('\n') + 1);
            EXPECT_EQ(run.result.out, BANNER + out);
        }
        for (const std::string& line : c.lines) EXPECT_NE(run.result.out.find(line), std::string::npos) << line;
        EXPECT_EQ(run.files, c.files);
        // Nothing but the archive and the output folder's level files.
        std::vector<std::string> left = {c.archive, "out"};
        for (const auto& [name, bytes] : c.files) left.push_back("out/" + name);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(run.left, left);
    }
    EXPECT_FALSE(file_present("/tmp/dorvanel-absolute-evil.dm2"));
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Memory stays flat: 48 MiB inflated, a small fraction held. Under Wine
    // the figure is the runner's, not the program's, and a sanitized build
    // holds shadow memory beside its own.
    if (!testing_windows_build()) {
        struct rusage usage;
        ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
        EXPECT_LT(usage.ru_maxrss, 40 * 1024) << "kilobytes at the peak";
    }
#endif
}

// A member's path as the run shows it, "pack.zip/misc/b.dm2", given back as
// an input is that member alone; a name the archive does not hold fails.
TEST(Containers, AMemberPathIsThatMemberAlone) {
    Bytes archive = zip_archive({zip_entry("a.dm2", small_quake2_demo("alpha")),
                                 zip_entry("misc/b.dm2", small_quake2_demo("beta"))});
    struct Case {
        const char* label;
        std::string input;
        int status;
        std::vector<std::string> files;
        std::string out;
    } cases[] = {
        {"a member in a folder of the archive", "pack.zip/misc/b.dm2", 0, {"beta.dm2"},
         "New map found: Level beta\n  offset: 4  block: 0\n    Demo mapname: beta.bsp\nWriting demo to: out/beta.dm2\n"},
        {"a name the archive does not hold", "pack.zip/c.dm2", 1, {},
         "Error opening file: pack.zip/c.dm2\npack.zip holds no demo member of that name.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FolderRun run = run_in_fresh_folder({{"pack.zip", archive}}, {"-o", "out", c.input});
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_EQ(run.result.out, BANNER + c.out);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : run.files) names.push_back(name);
        EXPECT_EQ(names, c.files);
    }
}

// What is said of an archive itself is the archive's: on the console before
// its first member, in the JSON under "archives", on no member.
TEST(Containers, AnArchivesOwnNotesAreTheArchives) {
    Bytes archive = zip_archive({zip_entry("readme.txt", as_bytes("hello\n")), zip_entry("a.dm2", small_quake2_demo("alpha"))});
    const std::string line = "pack.zip: 1 member that is not a .dem or .dm2 demo is passed over.";
    FolderRun text = run_in_fresh_folder({{"pack.zip", archive}}, {"-o", "out", "pack.zip"});
    EXPECT_EQ(text.result.status, 0);
    EXPECT_EQ(text.result.out.rfind(BANNER + line + "\n", 0), 0u) << text.result.out;
    FolderRun report = run_in_fresh_folder({{"pack.zip", archive}}, {"--json", "-i", "pack.zip"});
    json document = json::parse(report.result.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << report.result.out;
    EXPECT_EQ(document["inputs"][0]["notes"], json::array());
    json expected = json::array({{{"path", "pack.zip"}, {"notes", json::array({{{"code", "archive_members"}, {"text", line}}})}}});
    EXPECT_EQ(document["archives"], expected);
    EXPECT_EQ(document["summary"]["damaged"], json::array());
}

// What a run in a fresh folder of `inputs` writes to standard error, run
// through the shell (POSIX builds only).
std::string standard_error_of(const std::map<std::string, Bytes>& inputs, const std::vector<std::string>& args) {
    ScratchDir dir;
    for (const auto& [name, bytes] : inputs) write_file(dir.file(name), bytes);
    std::string command = "cd '" + dir.path + "' && '" + DORVANEL_BINARY + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >/dev/null 2>err.txt";
    (void)std::system(command.c_str());
    return as_text(read_file(dir.file("err.txt")));
}

// --dump reads every input a split reads: a gzip demo, an archive's demo
// member, one member given by its path; each is listed as the demo it holds.
// A listing is one demo's: an archive of several demos is refused. Damage
// found at the end (a wrong checksum) ends the listing with one line on
// standard error.
TEST(Containers, DumpListsCompressedDemosAsTheDemosTheyHold) {
    Bytes alpha = small_quake2_demo("alpha");
    Bytes beta = small_quake2_demo("beta");
    Bytes broken = gzip_member(alpha);
    broken[broken.size() - 8] ^= 0x01;  // the gzip member's CRC-32
    std::map<std::string, Bytes> inputs = {
        {"alpha.dm2", alpha},
        {"beta.dm2", beta},
        {"alpha.dm2.gz", gzip_member(alpha)},
        {"broken.dm2.gz", broken},
        {"pack.zip", zip_archive({zip_entry("a.dm2", alpha), zip_entry("misc/b.dm2", beta)})},
        {"one.zip", zip_archive({zip_entry("notes.txt", {'h', 'i'}), zip_entry("a.dm2", alpha)})},
    };
    FolderRun plain_alpha = run_in_fresh_folder(inputs, {"--dump", "alpha.dm2"});
    FolderRun plain_beta = run_in_fresh_folder(inputs, {"--dump", "beta.dm2"});
    ASSERT_EQ(plain_alpha.result.status, 0);
    ASSERT_FALSE(plain_alpha.result.out.empty());
    const std::string one_demo = "Option --dump takes one demo: its listing builds back into that demo.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--dump", "alpha.dm2.gz"}, 0, plain_alpha.result.out, ""},
        {{"--dump", "one.zip"}, 0, plain_alpha.result.out, ""},
        {{"--dump", "pack.zip"}, 1, "", one_demo},
        {{"--dump", "pack.zip/misc/b.dm2"}, 0, plain_beta.result.out, ""},
        {{"--dump", "broken.dm2.gz"}, 1, plain_alpha.result.out,
         "broken.dm2.gz: the compressed data is damaged at byte " + std::to_string(alpha.size()) +
             " of the demo (incorrect data check); the listing ends where it broke\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        FolderRun run = run_in_fresh_folder(inputs, c.args);
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_TRUE(run.result.out == c.out) << run.result.out.substr(0, 200);
#if !defined(_WIN32)
        if (!testing_windows_build()) {
            EXPECT_EQ(standard_error_of(inputs, c.args), c.err);
        }
#endif
    }
}

// A gzip-compressed demo inside a zip archive is read as the demo it holds;
// damage in either layer fails it.
TEST(Containers, AGzipDemoInsideAZipIsADemo) {
    Bytes alpha = small_quake2_demo("alpha");
    Bytes inner = gzip_member(alpha);
    Bytes broken = inner;
    broken[broken.size() - 8] ^= 0x01;  // the gzip member's CRC-32
    struct Case {
        const char* label;
        Bytes member;
        int status;
        std::vector<std::string> files;
    } cases[] = {
        {"whole", inner, 0, {"alpha.dm2"}},
        // Found at the stream's end, inside the one level: it is dropped.
        {"its gzip checksum wrong", broken, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes archive = zip_archive({zip_entry("demos/alpha.dm2.gz", c.member)});
        FolderRun run = run_in_fresh_folder({{"pack.zip", archive}}, {"-o", "out", "pack.zip"});
        EXPECT_EQ(run.result.status, c.status) << run.result.out;
        std::vector<std::string> names;
        for (const auto& [name, bytes] : run.files) names.push_back(name);
        EXPECT_EQ(names, c.files);
        if (c.status == 0) {
            FolderRun plain = run_in_fresh_folder({{"a.dm2", alpha}}, {"-o", "out", "a.dm2"});
            EXPECT_TRUE(run.files["alpha.dm2"] == plain.files["alpha.dm2"]);
        }
        FolderRun report = run_in_fresh_folder({{"pack.zip", archive}}, {"--json", "-i", "pack.zip"});
        json input = json::parse(report.result.out)["inputs"][0];
        EXPECT_EQ(input["path"], "pack.zip/demos/alpha.dm2.gz");
        EXPECT_EQ(input["format"], "dm2");
        EXPECT_EQ(input["member"], "demos/alpha.dm2.gz");
        EXPECT_EQ(input["status"], c.status);
        EXPECT_EQ(input["levels"].size(), 1u);
    }
}

}  // namespace
