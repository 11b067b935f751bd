// The compact set of the names a run has written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/name_set.h"

namespace {

TEST(NameSet, FindsEveryNameAddedAndNoOther) {
    NameSet set;
    std::vector<uint32_t> marks;
    EXPECT_FALSE(find_name(set, "e1m1.dem", marks)) << "an empty set";
    // Enough names to grow the table several times over.
    for (uint32_t i = 0; i < 20000; ++i) add_name(set, ("e1m1_" + std::to_string(i) + ".dem").c_str(), i);
    EXPECT_EQ(name_count(set), 20000u);
    for (uint32_t i = 0; i < 20000; i += 997) {
        ASSERT_TRUE(find_name(set, ("e1m1_" + std::to_string(i) + ".dem").c_str(), marks)) << i;
        EXPECT_EQ(marks, std::vector<uint32_t>{i});
    }
    // Names that are another's beginning or end are other names.
    for (const char* absent : {"e1m1_.dem", "e1m1_1", "1_e1m1.dem", "e1m1_20000.dem", ""}) {
        EXPECT_FALSE(find_name(set, absent, marks)) << absent;
        EXPECT_TRUE(marks.empty());
    }
}

TEST(NameSet, ANameAddedTwiceHasBothValues) {
    NameSet set;
    add_name(set, "dm3.dem", 7);
    add_name(set, "dm4.dem", 8);
    add_name(set, "dm3.dem", 9);
    std::vector<uint32_t> marks;
    ASSERT_TRUE(find_name(set, "dm3.dem", marks));
    std::sort(marks.begin(), marks.end());
    EXPECT_EQ(marks, (std::vector<uint32_t>{7, 9}));
    ASSERT_TRUE(find_name(set, "dm4.dem", marks));
    EXPECT_EQ(marks, std::vector<uint32_t>{8});
}

}  // namespace
