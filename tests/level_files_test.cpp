#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>

#include "common/level_files.h"
#include "scratch.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string level_name(const std::string& base, int number, const char* extension,
                       size_t out_size = LEVEL_FILE_NAME_SIZE) {
    char out[LEVEL_FILE_NAME_SIZE + 8];
    std::memset(out, 'Z', sizeof out);
    format_level_file_name(out, out_size, base.data(), base.size(), number, extension);
    EXPECT_EQ(out[out_size], 'Z') << "wrote past the buffer";
    return out;
}

struct NameCase {
    std::string base;
    int number;
    const char* extension;
    std::string expected;
};

template <size_t N>
void expect_level_names(const NameCase (&cases)[N]) {
    for (const NameCase& c : cases) {
        EXPECT_EQ(level_name(c.base, c.number, c.extension), c.expected) << c.base;
    }
}

TEST(FormatLevelFileName, UnsafeCharactersBecomeUnderscores) {
    const NameCase cases[] = {
        {"e1m1", 0, ".dem", "e1m1.dem"},
        {"e1m1", 3, ".dem", "e1m1_3.dem"},
        {"base1", 0, "", "base1"},
        {"base1", 1, ".dm2", "base1_1.dm2"},
        // No name is hidden or read as an option.
        {"", 0, ".dem", "unnamed.dem"},
        {"", 2, ".dm2", "unnamed_2.dm2"},
        {"../../x", 0, ".dem", "unnamed.dem"},
        {".hidden", 0, "", "unnamed"},
        {"-rf", 0, ".dm2", "_rf.dm2"},
        {"--help", 0, ".dem", "_-help.dem"},
        {"-rf", 0, "", "_rf"},
        {"a-b.c", 0, ".dem", "a-b.c.dem"},
        {"/etc/passwd", 0, ".dem", "_etc_passwd.dem"},
        {"C:x", 0, ".dem", "C_x.dem"},
        {"a\\b:c/d", 2, ".dm2", "a_b_c_d_2.dm2"},
        // Characters no Windows file name may hold, control characters too.
        {"a?b*c<d>e|f\"g", 0, ".dem", "a_b_c_d_e_f_g.dem"},
        {"tab\there\x01\x1f", 0, ".dm2", "tab_here__.dm2"},
        {"caf\xe9 ~!#$%&'()+,;=@[]^`{}", 0, ".dem", "caf\xe9 ~!#$%&'()+,;=@[]^`{}.dem"},
    };
    expect_level_names(cases);
}

// Windows opens a device for a name whose part before the first '.' is a
// device name, and drops a trailing '.' or blank: such a level file would be
// no file, or another file. The names are made safe on every platform alike.
TEST(FormatLevelFileName, DeviceNamesAndTrailingDotsOrBlanksGetAnUnderscore) {
    const NameCase cases[] = {
        {"con", 0, ".dem", "con_.dem"},
        {"CON", 0, "", "CON_"},
        {"Nul", 0, ".dm2", "Nul_.dm2"},
        {"prn", 0, ".dem", "prn_.dem"},
        {"aUx", 0, ".dem", "aUx_.dem"},
        {"com1", 0, ".dem", "com1_.dem"},
        {"COM9", 0, "", "COM9_"},
        {"com0", 0, ".dm2", "com0_.dm2"},
        {"lpt1", 0, ".dm2", "lpt1_.dm2"},
        {"LpT9", 0, ".dem", "LpT9_.dem"},
        {"com\xb9", 0, ".dem", "com\xb9_.dem"},  // COM with a superscript one
        {"lpt\xb3", 0, "", "lpt\xb3_"},
        {"conin$", 0, ".dem", "conin$_.dem"},
        {"CONOUT$", 0, "", "CONOUT$_"},
        {"con.bsp", 0, "", "con_.bsp"},
        {"nul.a.b", 0, ".dm2", "nul_.a.b.dm2"},
        {"aux  ", 0, ".dem", "aux  _.dem"},  // blanks before the '.' are dropped too
        {"base1 ", 0, "", "base1 _"},
        {"x.", 0, "", "x._"},
        {"con.", 0, "", "con_._"},
        {"e1m1 ", 0, ".dem", "e1m1 .dem"},
        // Names that merely look alike.
        {"con", 1, ".dm2", "con_1.dm2"},
        {"com10", 0, ".dem", "com10.dem"},
        {"com", 0, ".dem", "com.dem"},
        {"lpt", 0, "", "lpt"},
        {"console", 0, ".dem", "console.dem"},
        {"xnul", 0, ".dem", "xnul.dem"},
        {" con", 0, ".dem", " con.dem"},
        {"conin", 0, ".dem", "conin.dem"},
    };
    expect_level_names(cases);
}

TEST(FormatLevelFileName, LongNamesAreCutToFitWithTheirSuffix) {
    std::string base(300, 'm');
    EXPECT_EQ(level_name(base, 0, ".dem"), std::string(251, 'm') + ".dem");
    // Whatever the length of the map and the number, the name is as long
    // as a name may be, its suffix whole and the map cut to make room.
    for (size_t length = LEVEL_FILE_NAME_MAX - 8; length <= LEVEL_FILE_NAME_MAX + 8; ++length) {
        for (int number : {0, 7, 12, 12345}) {
            std::string suffix = (number == 0 ? std::string() : "_" + std::to_string(number)) + ".dm2";
            std::string name = level_name(std::string(length, 'm'), number, ".dm2");
            size_t kept = std::min(length, LEVEL_FILE_NAME_MAX - suffix.size());
            EXPECT_EQ(name, std::string(kept, 'm') + suffix) << length << " " << number;
        }
    }
    std::string numbered = level_name(base, 12, ".dem");
    EXPECT_EQ(numbered, std::string(248, 'm') + "_12.dem");
    EXPECT_EQ(level_name(base, 0, ".dm2", 20), std::string(15, 'm') + ".dm2");
    // The underscore of a safe name counts too: the base is cut further.
    EXPECT_EQ(level_name("con", 0, ".dem", 8), "co.dem");
    EXPECT_EQ(level_name("con", 0, ".dem", 9), "con_.dem");
    EXPECT_EQ(level_name(std::string(254, 'm') + " ", 0, ""), std::string(254, 'm'));
    EXPECT_EQ(level_name(std::string(250, 'm') + "  ", 0, ".dem"), std::string(250, 'm') + " .dem");
}

TEST(MoveFileNoReplace, NeverReplacesAnExistingName) {
  for (bool by_copy : {false, true}) {
    // By copy: as on file systems with neither a no-replace rename nor links.
    SCOPED_TRACE(by_copy ? "by copy" : "by rename or link");
    use_copy_moves_only(by_copy);
    ScratchDir dir;
    write_file(dir.file("from"), as_bytes("new"));
    write_file(dir.file("to"), as_bytes("old"));
    EXPECT_EQ(move_file_no_replace(dir.file("from").c_str(), dir.file("to").c_str()),
              MoveResult::target_exists);
    EXPECT_EQ(as_text(read_file(dir.file("to"))), "old");
    EXPECT_EQ(as_text(read_file(dir.file("from"))), "new");

    EXPECT_EQ(move_file_no_replace(dir.file("from").c_str(), dir.file("free").c_str()), MoveResult::done);
    EXPECT_EQ(as_text(read_file(dir.file("free"))), "new");
    EXPECT_FALSE(file_present(dir.file("from")));
    EXPECT_EQ(move_file_no_replace(dir.file("missing").c_str(), dir.file("other").c_str()),
              MoveResult::failed);
    EXPECT_FALSE(file_present(dir.file("other")));
  }
  use_copy_moves_only(false);
}

TEST(MoveByCopy, AFailurePartWayRemovesOnlyWhatItMade) {
    ScratchDir dir;
    // A folder opens but cannot be read: the copy fails after creating the
    // target, which goes again; the source stays.
    ASSERT_EQ(mkdir(dir.file("source").c_str(), 0700), 0);
    EXPECT_EQ(move_by_copy(dir.file("source").c_str(), dir.file("target").c_str()), MoveResult::failed);
    EXPECT_FALSE(path_exists(dir.file("target").c_str()));
    EXPECT_TRUE(path_exists(dir.file("source").c_str()));
    // A link in the way of the target is never followed.
    write_file(dir.file("from"), as_bytes("level"));
    write_file(dir.file("elsewhere"), as_bytes("not ours"));
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("to").c_str()), 0);
    EXPECT_EQ(move_by_copy(dir.file("from").c_str(), dir.file("to").c_str()), MoveResult::target_exists);
    EXPECT_EQ(as_text(read_file(dir.file("elsewhere"))), "not ours");
    EXPECT_EQ(as_text(read_file(dir.file("from"))), "level");
}

TEST(PathExists, CountsAnythingUnderTheName) {
    ScratchDir dir;
    EXPECT_FALSE(path_exists(dir.file("nothing").c_str()));
    write_file(dir.file("file"), as_bytes("x"));
    EXPECT_TRUE(path_exists(dir.file("file").c_str()));
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    EXPECT_TRUE(path_exists(dir.file("dangling").c_str()));
    EXPECT_TRUE(same_file(dir.file("file").c_str(), (dir.path + "/./file").c_str()));
    EXPECT_FALSE(same_file(dir.file("file").c_str(), dir.file("nothing").c_str()));
    ASSERT_EQ(link(dir.file("file").c_str(), dir.file("hard link").c_str()), 0);
    write_file(dir.file("copy"), as_bytes("x"));
    EXPECT_TRUE(same_file(dir.file("file").c_str(), dir.file("hard link").c_str()));
    EXPECT_FALSE(same_file(dir.file("file").c_str(), dir.file("copy").c_str()));
    FileIdentity identity;
    EXPECT_FALSE(read_file_identity(dir.file("dangling").c_str(), identity));
}

}  // namespace
