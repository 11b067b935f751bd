#include "common/name_set.h"

#include <cstring>

namespace {

constexpr size_t FIRST_SLOTS = 1024;

uint64_t hash_name(const char* name) {
    // FNV-1a: short names, no adversary that gains by collisions beyond a
    // slower search for its own level names.
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
        hash ^= *c;
        hash *= 1099511628211ull;
    }
    return hash;
}

void place_entry(std::vector<uint32_t>& slots, uint64_t hash, uint32_t entry) {
    size_t mask = slots.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        if (slots[slot] == 0) {
            slots[slot] = entry + 1;
            return;
        }
    }
}

// Keeps the table at most half full, so that a search ends soon.
void make_room(NameSet& set) {
    if (!set.slots.empty() && (set.places.size() + 1) * 2 <= set.slots.size()) return;
    std::vector<uint32_t> slots(set.slots.empty() ? FIRST_SLOTS : set.slots.size() * 2, 0);
    for (size_t i = 0; i < set.places.size(); ++i) {
        place_entry(slots, hash_name(set.text.c_str() + set.places[i]), static_cast<uint32_t>(i));
    }
    set.slots.swap(slots);
}

}  // namespace

void add_name(NameSet& set, const char* name, uint32_t mark) {
    // Past four thousand million entries the table's numbers would wrap:
    // no demo holds that many levels (it would be a hundred gigabytes).
    if (set.places.size() >= UINT32_MAX - 1) return;
    make_room(set);
    uint32_t entry = static_cast<uint32_t>(set.places.size());
    set.places.push_back(set.text.size());
    set.marks.push_back(mark);
    set.text.append(name);
    set.text.push_back('\0');
    place_entry(set.slots, hash_name(name), entry);
}

bool find_name(const NameSet& set, const char* name, std::vector<uint32_t>& marks) {
    marks.clear();
    if (set.slots.empty()) return false;
    size_t mask = set.slots.size() - 1;
    for (size_t slot = hash_name(name) & mask; set.slots[slot] != 0; slot = (slot + 1) & mask) {
        uint32_t entry = set.slots[slot] - 1;
        if (std::strcmp(set.text.c_str() + set.places[entry], name) == 0) marks.push_back(set.marks[entry]);
    }
    return !marks.empty();
}
