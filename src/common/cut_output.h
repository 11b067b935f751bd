// Where a cut level goes: its bytes gathered and written to the file in
// large pieces. A failed write is kept, not said: the cut that owns the
// output says it once, at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct CutOutput {
    FILE* file = nullptr;
    std::vector<uint8_t> pending;
    bool ok = true;
};

constexpr size_t CUT_OUTPUT_PIECE = 256 * 1024;

inline void put(CutOutput& out, const uint8_t* bytes, size_t count) {
    out.pending.insert(out.pending.end(), bytes, bytes + count);
    if (out.pending.size() < CUT_OUTPUT_PIECE) return;
    if (out.ok && std::fwrite(out.pending.data(), 1, out.pending.size(), out.file) != out.pending.size()) out.ok = false;
    out.pending.clear();
}

// Writes what is gathered; false when any write failed.
inline bool finish(CutOutput& out) {
    if (out.ok && !out.pending.empty() &&
        std::fwrite(out.pending.data(), 1, out.pending.size(), out.file) != out.pending.size()) {
        out.ok = false;
    }
    out.pending.clear();
    return out.ok;
}
