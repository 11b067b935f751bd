// dzip archives (.dz): a 12-byte header, the entries' bytes, and a
// directory at the end that says where each entry lies, what it is and
// its CRC. Every entry but a stored one is its own zlib stream; a demo
// entry's stream holds the demo re-coded (its messages as differences from
// the frame before), which the game layer rebuilds into the demo's own
// bytes through DzDemoDecoder, so that this layer knows nothing of Quake.
//
// The header: "DZ", the major and minor version of the program that made
// it, the directory's offset (32 bits) and its count of entries (32 bits).
// A directory entry (32 bytes, 24 in version 1): offset, packed size,
// size, name length (16 bits), pak index (16 bits), CRC, type, DOS date,
// and the size of the re-coded stream; then the name, with its zero byte.
// The CRC is the CRC-32 of the entry's bytes without its final inversion.
#pragma once

#include "common/console.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// An entry's kind, as the directory gives it.
enum DzEntryType : uint32_t {
    DZ_TYPE_NORMAL = 0,    // any file, deflated as it stands
    DZ_TYPE_DEMO_V1 = 1,   // a demo re-coded by version 1, which cannot be read
    DZ_TYPE_TEXT = 2,      // a text file, deflated as it stands
    DZ_TYPE_PAK = 3,       // a pak; its files follow it in the directory
    DZ_TYPE_DZ = 4,        // an archive within
    DZ_TYPE_DEMO = 5,      // a Quake demo, re-coded
    DZ_TYPE_NEHAHRA = 6,   // a Quake demo with the Nehahra mod's messages, re-coded
    DZ_TYPE_FOLDER = 7,
    DZ_TYPE_STORED = 8,    // any file, stored as it stands
};

// The versions this reader knows; version 1 kept all entries in one
// stream and re-coded demos another way.
constexpr uint8_t DZ_VERSION_OLDEST_READ = 2;
constexpr uint8_t DZ_VERSION_NEWEST_READ = 3;

struct DzEntry {
    std::string name;            // as stored, up to its zero byte; shown, never used as a path
    int64_t offset = 0;          // of its bytes in the archive
    int64_t packed_size = 0;     // its bytes in the archive
    int64_t size = 0;            // the entry's own bytes, as the directory says
    int64_t recoded_size = 0;    // the inflated stream's bytes, as the directory says
    uint32_t crc = 0;            // without the final inversion
    uint32_t type = 0;
    uint16_t pak = 0;            // in a pak's entry, its count of files; in theirs, their place
    uint8_t version = 0;         // the archive's major version
    bool overlaps = false;       // its bytes begin inside another entry's
    bool in_zip_member = false;  // the archive is a member of a zip archive
};

// Where an archive's bytes come from: a file, or a zip member inflated as
// it is read (read in ascending order, that costs one pass).
struct DzSource {
    void* context = nullptr;
    int64_t size = -1;  // -1: not known, and then not read
    // Up to `count` bytes at `offset`; fewer only at the end, -1 on failure.
    int64_t (*read_at)(void* context, uint8_t* bytes, size_t count, int64_t offset) = nullptr;
};

// The archive as the regular file `file` holds it (size -1 for another).
DzSource dz_file_source(FILE* file);

// Reads the directory of the archive: false with `problem` said when it is
// no dz archive, of a version that cannot be read, or its directory does
// not hold together. Every entry's bytes lie within the archive when this
// returns true.
bool read_dz_directory(const DzSource& archive, std::vector<DzEntry>& entries, std::string& problem);
bool read_dz_directory(FILE* archive, std::vector<DzEntry>& entries, std::string& problem);

// What the game layer gives to rebuild a re-coded demo. A unit is the
// demo's first line or one of its blocks; `decode_unit` rebuilds the one at
// the start of `in` (of which `available` bytes are read, `at_end` when no
// more follow) into `out`.
enum class DzUnit : uint8_t { done, damaged };
struct DzDemoDecoder {
    void* (*create)();  // nullptr when out of memory
    void (*destroy)(void* state);
    void (*reset)(void* state);
    DzUnit (*decode_unit)(void* state, const uint8_t* in, size_t available, bool at_end, uint8_t* out,
                          size_t out_capacity, size_t& consumed, size_t& produced, const char*& problem);
};

// The most a unit of the re-coded stream may take, and the most it may
// rebuild to: the program that makes the archives keeps both to 128 KiB.
constexpr size_t DZ_UNIT_MAX = 128 * 1024;
constexpr size_t DZ_REBUILT_UNIT_MAX = 128 * 1024 + 16;

// Set once, before any entry is read, by the layer that knows the demos.
void set_dz_demo_decoder(const DzDemoDecoder* decoder);

struct DzReader;

// An entry opened for reading: false with `problem` said when it cannot be
// read at all (a type or version not read, bytes inside another entry's).
// The source must outlive the reader.
DzReader* open_dz_entry(const DzSource& archive, const DzEntry& entry, std::string& problem);
void close_dz_entry(DzReader* reader);
// Back to the entry's first byte.
bool rewind_dz_entry(DzReader* reader, std::string& problem);

// Reads up to `count` of the entry's bytes: fewer only at its end or on
// damage (then `failed` is set and `problem` says what broke). The entry's
// length and CRC are checked at its end.
size_t read_dz_entry(DzReader* reader, uint8_t* bytes, size_t count, bool& failed, std::string& problem);
// Once a read has failed: what kind of failure it was (a wrong checksum or
// length, a rebuild past the limit, a read error, damaged data).
NoteCode dz_entry_fault(const DzReader* reader);

// Whether the entry is read as a demo: a demo, re-coded or as it stands.
bool dz_entry_is_readable_type(const DzEntry& entry);
