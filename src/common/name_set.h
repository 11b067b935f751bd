// A set of names held compactly, for the names a long run writes: a demo of
// a million levels on one map writes a million names. The names lie in one
// block of text, each ending in a zero byte, and an open-addressing table
// finds them: about the name's bytes and 16 more for each, where a hash set
// of strings takes over a hundred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct NameSet {
    std::string text;              // every name added, each ending in a zero byte
    std::vector<uint64_t> places;  // where each entry's name begins in `text`
    std::vector<uint32_t> marks;   // each entry's value
    std::vector<uint32_t> slots;   // 0: empty; otherwise 1 + an entry's index
};

// Adds an entry for `name` with the value `mark`. A name may be added more
// than once: each time is an entry of its own.
void add_name(NameSet& set, const char* name, uint32_t mark);

// The values of the entries for `name`, in no particular order, into
// `marks` (cleared first); false when there is none.
bool find_name(const NameSet& set, const char* name, std::vector<uint32_t>& marks);

// The number of entries.
inline size_t name_count(const NameSet& set) {
    return set.places.size();
}
