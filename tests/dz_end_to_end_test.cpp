// dz archives read in place: each demo entry gives what the demo it was
// made from gives, through every option an input takes, and no archive,
// however built, writes outside the output folder, fills a disk or makes
// the run hold more than a few buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "archive_builder.h"
#include "dz_builder.h"
#include "folder_run.h"
#include "scratch.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace dz_fixture;

namespace {

// Every "<archive>/" taken out of a console text, so that an archive's
// run reads as the run of its demos given by name.
std::string without_archive(std::string text, const std::string& archive) {
    std::string prefix = archive.back() == '/' ? archive : archive + "/";
    for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
}

struct RealArchive {
    const char* archive;
    std::vector<const char*> demos;  // the entries, in the archive's order
};

const std::vector<RealArchive>& real_archives() {
    static const std::vector<RealArchive> archives = {
        {"q1-quakekit-demo1.dz", {"q1-quakekit-demo1.dem"}},
        {"q1-librequake-MEDSR-fitz666-2levels.dz", {"q1-librequake-MEDSR-fitz666-2levels.dem"}},
        {"q1-librequake-demo2-rmq999.dz", {"q1-librequake-demo2-rmq999.dem"}},
        {"q1-quakefrommemory-three.dz",
         {"q1-quakefrommemory-demo1.dem", "q1-quakefrommemory-demo2.dem", "q1-quakefrommemory-demo3.dem"}},
        {"q1-vektar-demo1-fast.dz", {"q1-vektar-demo1.dem"}},
    };
    return archives;
}

// Memory stays flat: a bomb's 48 MiB are never held. First in the file, so
// that no child run before it (the peak is over every child of this
// process, each counted from its fork) was started from a larger process.
TEST(DzArchives, ABombIsStoppedWithMemoryFlat) {
    Bytes bomb = dz_archive({plain_file("bomb.dem", Bytes(48 << 20, 0))});
    FolderRun run = run_in_fresh_folder({{"pack.dz", bomb}}, {"-o", "out", "pack.dz"});
    EXPECT_EQ(run.result.status, 1);
    std::string said = BANNER + "Locating levels...\n" +
                       "pack.dz/bomb.dem: the entry rebuilds past 1000 times its packed size; stopped there, at byte ";
    EXPECT_EQ(run.result.out.substr(0, said.size()), said);
    EXPECT_TRUE(run.files.empty());
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (!testing_windows_build()) {
        struct rusage usage;
        ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
        EXPECT_LT(usage.ru_maxrss, 40 * 1024) << "kilobytes at the peak";
    }
#endif
}

// Each real archive, run with each of these options, gives what its demos
// give run by name: the same status, console text and files, and the same
// report but for the input's path and container fields.
TEST(DzArchives, EachRealArchiveGivesWhatItsDemosGiveUnderEveryOption) {
    REQUIRE_REAL_DEMOS();
    const std::vector<std::vector<std::string>> option_sets = {
        {},
        {"-i"},
        {"--json", "-i"},
        {"--json"},
        {"--levels", "2"},
        {"--from", "0:10", "--to", "0:20.5"},
        {"--from", "-10"},
        {"--join", "out/all.dem"},
        {"-j8"},
    };
    for (const RealArchive& real : real_archives()) {
        SCOPED_TRACE(real.archive);
        std::string dz_dir = real_demos_dir() + "/dz/";
        std::map<std::string, Bytes> archive = {{real.archive, read_file(dz_dir + real.archive)}};
        std::map<std::string, Bytes> demos;
        for (const char* demo : real.demos) demos[demo] = read_file(real_demos_dir() + "/" + demo);
        for (const std::vector<std::string>& options : option_sets) {
            SCOPED_TRACE(options.empty() ? std::string("no options") : options[0]);
            std::vector<std::string> packed_args = options;
            std::vector<std::string> plain_args = options;
            for (const char* arg : {"-o", "out"}) {
                packed_args.push_back(arg);
                plain_args.push_back(arg);
            }
            packed_args.push_back(real.archive);
            for (const char* demo : real.demos) plain_args.push_back(demo);
            FolderRun packed = run_in_fresh_folder(archive, packed_args);
            FolderRun plain = run_in_fresh_folder(demos, plain_args);
            EXPECT_EQ(packed.result.status, 0);
            EXPECT_EQ(packed.result.status, plain.result.status);
            EXPECT_EQ(packed.files, plain.files);
            if (options.empty() || options[0] != "--json") {
                EXPECT_EQ(without_archive(packed.result.out, real.archive), plain.result.out);
                continue;
            }
            EXPECT_EQ(without_paths(packed.result.out), without_paths(plain.result.out));
            json inputs = json::parse(packed.result.out)["inputs"];
            ASSERT_EQ(inputs.size(), real.demos.size());
            for (size_t i = 0; i < inputs.size(); ++i) {
                EXPECT_EQ(inputs[i]["path"], std::string(real.archive) + "/" + real.demos[i]);
                EXPECT_EQ(inputs[i]["container"], "dz");
                EXPECT_EQ(inputs[i]["archive"], real.archive);
                EXPECT_EQ(inputs[i]["entry"], real.demos[i]);
                EXPECT_EQ(inputs[i]["size"], demos[real.demos[i]].size());
            }
        }
        // The listing: the entry's, as the demo's. A listing is one demo's,
        // so an archive of several is refused as several demos are.
        std::vector<std::string> plain_dump = {"--dump"};
        for (const char* demo : real.demos) plain_dump.push_back(demo);
        FolderRun packed = run_in_fresh_folder(archive, {"--dump", real.archive});
        FolderRun plain = run_in_fresh_folder(demos, plain_dump);
        EXPECT_EQ(packed.result.status, real.demos.size() == 1 ? 0 : 1);
        EXPECT_EQ(packed.result.status, plain.result.status);
        EXPECT_EQ(packed.result.out.empty(), real.demos.size() > 1);
        EXPECT_EQ(packed.result.out, plain.result.out);
    }
}

// The entries of one archive split side by side give the run of one after
// another, and any case of the ending is an archive.
TEST(DzArchives, EntriesSplitSideBySideGiveTheRunOfOneAfterAnother) {
    REQUIRE_REAL_DEMOS();
    Bytes three = read_file(real_demos_dir() + "/dz/q1-quakefrommemory-three.dz");
    for (std::vector<std::string> options : {std::vector<std::string>{}, {"--json", "-i"}}) {
        FolderRun runs[2];
        const char* jobs[2] = {"-j1", "-j8"};
        for (int run = 0; run < 2; ++run) {
            std::vector<std::string> args = options;
            for (const char* arg : {jobs[run], "-o", "out", "THREE.DZ"}) args.push_back(arg);
            runs[run] = run_in_fresh_folder({{"THREE.DZ", three}}, args);
        }
        EXPECT_EQ(runs[0].result.status, 0);
        EXPECT_EQ(runs[1].result.status, runs[0].result.status);
        EXPECT_EQ(runs[1].result.out, runs[0].result.out);
        EXPECT_EQ(runs[1].files, runs[0].files);
        if (options.empty()) {
            std::vector<std::string> names;
            for (const auto& [name, bytes] : runs[0].files) names.push_back(name);
            EXPECT_EQ(names, (std::vector<std::string>{"e1m3.dem", "e1m4.dem", "e1m6.dem"}));
        }
    }
}

// An entry's path as the run shows it, "run.dz/b.dem" or, inside a zip,
// "runs.zip/runs/run.dz/b.dem", given back as an input is that entry alone,
// as the demo it holds; a name the archive does not hold fails.
TEST(DzArchives, AnEntryPathIsThatEntryAlone) {
    using namespace archive_fixture;
    DemoPair first = small_demo("First");
    DemoPair second = small_demo("Second", "maps/e1m2.bsp");
    Bytes dz = dz_archive({demo_file("a.dem", first), demo_file("b.dem", second)});
    std::map<std::string, Bytes> inputs = {{"run.dz", dz}, {"runs.zip", zip_archive({zip_entry("runs/run.dz", dz)})}};
    FolderRun plain = run_in_fresh_folder({{"b.dem", second.plain.bytes}}, {"-o", "out", "b.dem"});
    ASSERT_EQ(plain.result.status, 0);
    ASSERT_EQ(plain.files.size(), 1u);
    struct Case {
        std::string input;
        int status;
        std::string out;  // after the banner; empty: the plain demo's run
    } cases[] = {
        {"run.dz/b.dem", 0, ""},
        {"runs.zip/runs/run.dz/b.dem", 0, ""},
        {"run.dz/c.dem", 1, "Error opening file: run.dz/c.dem\nrun.dz holds no demo entry of that name.\n"},
        {"runs.zip/runs/run.dz/c.dem", 1,
         "Error opening file: runs.zip/runs/run.dz/c.dem\nruns.zip holds no demo member of that name.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        FolderRun run = run_in_fresh_folder(inputs, {"-o", "out", c.input});
        EXPECT_EQ(run.result.status, c.status);
        if (c.out.empty()) {
            EXPECT_EQ(run.result.out, plain.result.out);
            EXPECT_EQ(run.files, plain.files);
        } else {
            EXPECT_EQ(run.result.out, BANNER + c.out);
            EXPECT_TRUE(run.files.empty());
        }
    }
    FolderRun report = run_in_fresh_folder(inputs, {"--json", "-i", "runs.zip/runs/run.dz/b.dem"});
    json document = json::parse(report.result.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << report.result.out;
    ASSERT_EQ(document["inputs"].size(), 1u);
    EXPECT_EQ(document["inputs"][0]["path"], "runs.zip/runs/run.dz/b.dem");
    EXPECT_EQ(document["inputs"][0]["archive"], "runs.zip/runs/run.dz");
    EXPECT_EQ(document["inputs"][0]["entry"], "b.dem");
    EXPECT_EQ(document["inputs"][0]["levels"][0]["map"], "e1m2");
}

// Speed-run archives as they are kept: dz archives inside a zip, stored or
// deflated. Each demo entry is an input shown as
// <zip>/<dz member>/<entry>, and gives what the demo gives.
TEST(DzArchives, DzArchivesInsideAZipGiveWhatTheirDemosGive) {
    REQUIRE_REAL_DEMOS();
    using namespace archive_fixture;
    std::string dz_dir = real_demos_dir() + "/dz/";
    Bytes three = read_file(dz_dir + "q1-quakefrommemory-three.dz");
    Bytes one = read_file(dz_dir + "q1-quakekit-demo1.dz");
    std::map<std::string, Bytes> demos;
    std::vector<std::string> plain_args = {"-o", "out"};
    for (const char* demo : {"q1-quakefrommemory-demo1.dem", "q1-quakefrommemory-demo2.dem",
                             "q1-quakefrommemory-demo3.dem", "q1-quakekit-demo1.dem"}) {
        demos[demo] = read_file(real_demos_dir() + "/" + demo);
        plain_args.push_back(demo);
    }
    FolderRun plain = run_in_fresh_folder(demos, plain_args);
    for (uint16_t method : {0, 8}) {
        SCOPED_TRACE(method);
        Bytes zip = zip_archive({zip_entry("runs/three.dz", three, method), zip_entry("readme.txt", as_bytes("hi\n")),
                                 zip_entry("runs/one.dz", one, method)});
        FolderRun packed = run_in_fresh_folder({{"runs.zip", zip}}, {"-o", "out", "runs.zip"});
        EXPECT_EQ(packed.result.status, 0);
        EXPECT_EQ(packed.files, plain.files);
        std::string text = packed.result.out;
        for (const char* shown : {"runs.zip/runs/three.dz/", "runs.zip/runs/one.dz/"}) text = without_archive(text, shown);
        // The first demo's input says what was passed over.
        std::string expected = plain.result.out;
        expected.insert(expected.find('\n', BANNER.size()) + 1,
                        "runs.zip: 1 member that is not a .dem or .dm2 demo is passed over.\n");
        EXPECT_EQ(text, expected);
        ScratchDir dir;
        write_file(dir.file("runs.zip"), zip);
        json report = json::parse(run_dorvanel_in(dir.path, {"--json", "-i", "runs.zip"}).out);
        ASSERT_EQ(report["inputs"].size(), 4u);
        EXPECT_EQ(report["inputs"][1]["path"], "runs.zip/runs/three.dz/q1-quakefrommemory-demo2.dem");
        EXPECT_EQ(report["inputs"][1]["archive"], "runs.zip/runs/three.dz");
        EXPECT_EQ(report["inputs"][1]["entry"], "q1-quakefrommemory-demo2.dem");
        EXPECT_EQ(report["inputs"][3]["size"], demos["q1-quakekit-demo1.dem"].size());
    }
    // A member named .dz that is none, or that cannot be read as any
    // member (encrypted), is one input that says why; the archive's other
    // demos go on.
    Bytes zip = zip_archive({zip_entry("bad.dz", as_bytes("not an archive")),
                             zip_entry("locked.dz", one, 0, [](ZipEntry& e) { e.flags = 0x0001; }),
                             zip_entry("runs/one.dz", one)});
    FolderRun run = run_in_fresh_folder({{"runs.zip", zip}}, {"-o", "out", "--json", "runs.zip"});
    EXPECT_EQ(run.result.status, 1);
    json report = json::parse(run.result.out);
    ASSERT_EQ(report["inputs"].size(), 3u);
    EXPECT_EQ(report["inputs"][0]["notes"][0]["text"], "runs.zip/bad.dz is not a dz archive.");
    EXPECT_EQ(report["inputs"][1]["notes"][0]["text"], "runs.zip/locked.dz: the member is encrypted; it cannot be read.");
    EXPECT_EQ(report["inputs"][1]["notes"][0]["code"], "unreadable_member");
    EXPECT_EQ(run.files, (std::map<std::string, Bytes>{{"e4m2.dem", plain.files.at("e4m2.dem")}}));
}

// Archives of our own builder: what their demo entries give against the
// plain demo, and what each fault gives.
TEST(DzArchives, HostileArchivesStayInTheFolderAndSayWhatIsWrong) {
    DemoPair demo = small_demo();
    FolderRun alone = run_in_fresh_folder({{"x.dem", demo.plain.bytes}}, {"-o", "out", "x.dem"});
    ASSERT_EQ(alone.result.status, 0);
    ASSERT_EQ(alone.files.count("e1m1.dem"), 1u);
    std::string split_text = alone.result.out.substr(BANNER.size());
    const std::map<std::string, Bytes> no_files;
    const std::map<std::string, Bytes> e1m1 = {{"e1m1.dem", alone.files.at("e1m1.dem")}};

    DzFile good = demo_file("x.dem", demo);
    DzFile plain = plain_file("x.dem", demo.plain.bytes);
    DzFile stored = plain;
    stored.type = STORED;
    DzFile evil = demo_file("../../evil.dem", demo);
    DzFile bad_crc = good;
    bad_crc.crc = dz_crc(demo.plain.bytes) ^ 1;
    DzFile short_size = good;
    short_size.size = static_cast<int64_t>(demo.plain.bytes.size()) - 1;
    DzFile odd_type = good;
    odd_type.name = "odd.dem";
    odd_type.type = 42;
    DzFile old_demo = good;
    old_demo.name = "old.dem";
    old_demo.type = DEMO_V1;
    DzFile outside = good;
    outside.offset = 1 << 20;
    DzFile again = good;
    again.name = "again.dem";
    again.same_bytes_as = 0;
    // Built here, so that the test holds only the archive: a child run
    // started from this process counts its pages until it starts the binary.
    Bytes bomb = dz_archive({plain_file("bomb.dem", Bytes(48 << 20, 0))});
    DzFile notes = plain_file("readme.txt", as_bytes("not a demo\n"));
    notes.type = TEXT;
    DzFile pak = plain_file("id1/pak0.pak", {});
    pak.type = PAK;
    pak.pak = 1;
    DzFile in_pak = plain_file("maps/e1m1.bsp", as_bytes("BSP"));
    in_pak.pak = 1;
    DzFile folder = plain_file("demos", {});
    folder.type = FOLDER;
    // A demo that a block the encoder could not re-code ends as it stands.
    DemoPair mixed = small_demo();
    ByteBuilder tail;
    quake_fixture::block(tail, quake_fixture::play_messages(9));
    mixed.raw(tail.bytes);
    FolderRun mixed_alone = run_in_fresh_folder({{"x.dem", mixed.plain.bytes}}, {"-o", "out", "x.dem"});
    // A re-coded stream whose block runs past the stream.
    DzFile cut_block = good;
    cut_block.recoded.resize(cut_block.recoded.size() - 2);

    struct Case {
        const char* label;
        Bytes archive;
        int status;
        std::string out;                 // the console text after the banner, or...
        std::vector<std::string> lines;  // ...lines it must hold
        std::map<std::string, Bytes> files;
    };
    std::vector<Case> cases = {
        {"a re-coded demo", dz_archive({good}), 0, split_text, {}, e1m1},
        {"a demo deflated as it stands", dz_archive({plain}), 0, split_text, {}, e1m1},
        {"a demo stored as it stands", dz_archive({stored}), 0, split_text, {}, e1m1},
        {"a version 2 archive", dz_archive({good}, 2), 0, split_text, {}, e1m1},
        {"the rest of a demo as it stands", dz_archive({demo_file("x.dem", mixed)}), 0,
         mixed_alone.result.out.substr(BANNER.size()), {}, mixed_alone.files},
        {"a name that climbs out of the folder", dz_archive({evil}), 0, split_text, {}, e1m1},
        {"files that are no demos passed over", dz_archive({notes, pak, in_pak, folder, good}), 0,
         "pack.dz: 4 entries that are not a .dem or .dm2 demo are passed over.\n" + split_text, {}, e1m1},
        {"no demo at all", dz_archive({notes}), 4, "pack.dz holds no .dem or .dm2 demo; its 1 entry is passed over.\n",
         {}, no_files},
        {"a wrong checksum", dz_archive({bad_crc}), 1, "",
         {"pack.dz/x.dem: the entry's checksum is wrong: its bytes are damaged, at byte "}, no_files},
        {"a size that is not the entry's", dz_archive({short_size}), 1, "",
         {"pack.dz/x.dem: the entry holds "}, no_files},
        {"a block cut short", dz_archive({cut_block}), 1, "",
         {"pack.dz/x.dem: the re-coded demo is damaged "}, no_files},
        {"an unknown type beside a good entry", dz_archive({odd_type, good}), 1,
         "Input 1 of 2: pack.dz/odd.dem\npack.dz/odd.dem is an entry of type 42, which cannot be read.\n"
         "Input 2 of 2: pack.dz/x.dem\n" + split_text +
             "Summary: 2 inputs, 1 level file written; failed: pack.dz/odd.dem.\n",
         {}, e1m1},
        {"a demo of version 1's re-coding", dz_archive({old_demo}), 1,
         "pack.dz/old.dem is a demo re-coded by version 1 of dzip, which cannot be read.\n", {}, no_files},
        {"an archive of version 1", dz_archive({good}, 1), 1,
         "pack.dz was made by dzip version 1; only archives of versions 2 and 3 can be read.\n", {}, no_files},
        {"an archive of a later version", dz_archive({good}, 9), 1,
         "pack.dz was made by dzip version 9; only archives of versions 2 and 3 can be read.\n", {}, no_files},
        {"a directory pointing outside the file", dz_archive({outside}), 1,
         "pack.dz is damaged: its directory puts the bytes of entry 1 outside the archive's data.\n", {}, no_files},
        {"a count of entries past the file", dz_archive({good}, 3, 1000000), 1,
         "pack.dz is damaged: its directory is not within the file.\n", {}, no_files},
        {"not an archive", demo.plain.bytes, 1, "pack.dz is not a dz archive.\n", {}, no_files},
        {"entries sharing their bytes", dz_archive({good, again}), 1,
         "Input 1 of 2: pack.dz/x.dem\n" + split_text +
             "Input 2 of 2: pack.dz/again.dem\npack.dz/again.dem has bytes that lie inside another entry's; it is "
             "not read.\nSummary: 2 inputs, 1 level file written; failed: pack.dz/again.dem.\n",
         {}, e1m1},
        {"a bomb", bomb, 1, "",
         {"pack.dz/bomb.dem: the entry rebuilds past 1000 times its packed size; stopped there, at byte "},
         no_files},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FolderRun run = run_in_fresh_folder({{"pack.dz", c.archive}}, {"-o", "out", "pack.dz"});
        EXPECT_EQ(run.result.status, c.status);
        if (c.lines.empty()) {
            std::string out = c.out;
            if (out.rfind("Input 1 of 1: ", 0) == 0) out = out.substr(out.find('\n') + 1);
            EXPECT_EQ(run.result.out, BANNER + out);
        }
        for (const std::string& line : c.lines) EXPECT_NE(run.result.out.find(line), std::string::npos) << line;
        EXPECT_EQ(run.files, c.files);
        std::vector<std::string> left = {"out", "pack.dz"};
        for (const auto& [name, bytes] : c.files) left.push_back("out/" + name);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(run.left, left);
    }
    // The listing of a damaged entry ends where it broke, status 1; an
    // unreadable archive gives none.
    for (const auto& [label, bytes] : std::vector<std::pair<std::string, Bytes>>{
             {"a wrong checksum", dz_archive({bad_crc})}, {"not an archive", demo.plain.bytes}}) {
        SCOPED_TRACE(label);
        FolderRun run = run_in_fresh_folder({{"pack.dz", bytes}}, {"--dump", "pack.dz"});
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.left, std::vector<std::string>{"pack.dz"});
    }
}

}  // namespace
