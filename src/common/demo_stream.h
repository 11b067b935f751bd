// A demo as the splitters read it: a file as it stands, a gzip-compressed
// file, a member of a zip archive, or an entry of a dz archive. The splitters read the demo's bytes
// in order and never see which; a compressed demo is inflated as it is
// read, a chunk at a time, so that memory stays flat whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/dz_archive.h"

enum class InputContainer : uint8_t { none, gzip, zip, dz };

// A stream that inflates past this many times its compressed size is
// stopped there: deflate cannot legitimately reach it (its best is about
// 1,032 to 1), so only a crafted stream does, and a small archive must
// never fill a disk.
constexpr int64_t INFLATE_RATIO_MAX = 1000;

// Where a zip member lies and how it is stored, from the archive's central
// directory (or, when the directory is lost, from the member's own header).
struct ZipMember {
    std::string name;              // as stored in the archive; shown, never used as a path
    int64_t header_offset = 0;     // of its local header
    int64_t compressed_size = 0;
    int64_t size = 0;              // inflated, as the directory says
    uint32_t crc = 0;
    uint16_t method = 0;           // 0 stored, 8 deflated
    uint16_t flags = 0;
    uint32_t external_attributes = 0;
    uint8_t made_by_system = 0;    // the system the archive was made on (3: Unix)
    bool sizes_follow = false;     // from a local header whose sizes come after the data
    bool overlaps = false;         // its bytes lie inside another member's
};

struct Inflater;

struct DemoStream {
    FILE* file = nullptr;          // the file opened: the demo, the gzip file or the archive
    InputContainer container = InputContainer::none;
    const char* path = nullptr;    // as shown in the lines said about it
    ZipMember member;              // for a zip member
    DzEntry entry;                 // for a dz entry
    DzReader* dz = nullptr;        // a dz entry's reader
    DemoStream* holder = nullptr;  // a dz entry within a zip member: that member's stream
    int64_t compressed_size = -1;  // the compressed bytes, when known
    int64_t file_length = -1;      // a regular file read as it stands: its size, read once at the start
    Inflater* inflater = nullptr;  // nullptr for a file read as it stands
    int64_t position = 0;          // demo bytes handed out so far
    int64_t furthest = 0;          // the most handed out before a rewind: the demo's length read
    bool failed = false;           // a read failed or the stream is damaged
    std::string problem;           // what broke, for the line said about it
    NoteCode problem_code = NoteCode::damaged_stream;  // and the note's code
};

// `input` reads `file` as it stands, for a file opened by the caller.
DemoStream plain_demo_stream(FILE* file, const char* path);

// Opens the demo: `file` is already open at its start, and stays the
// caller's to close. False (with `input.problem` said) when a zip member
// cannot be read at all: encrypted, stored with a method other than
// stored or deflated, or its local header is not where the directory says.
// A dz entry is read through `entry`.
bool open_demo_stream(DemoStream& input, FILE* file, const char* path, InputContainer container,
                     const ZipMember* member, const DzEntry* entry = nullptr);

// Lets go of what open_demo_stream took (not the file).
void close_demo_stream(DemoStream& input);

// Reads up to `count` bytes of the demo; fewer only at its end, a stop, or
// a failure (then demo_stream_failed is true). A read waiting on a pipe is
// woken by a stop, as read_input_stream is.
size_t read_demo_stream(DemoStream& input, void* bytes, size_t count);

// True when a read failed: an I/O error, or a damaged or truncated stream.
bool demo_stream_failed(const DemoStream& input);

// The size of a demo read from a regular file as it stands; false for a
// pipe and for a compressed demo, whose size is known only once read.
bool demo_stream_size(const DemoStream& input, int64_t& size);

// True when the demo can be read again from its start: it lies in a
// regular file (as it stands, gzipped or in an archive), not in a pipe.
bool demo_stream_rewinds(const DemoStream& input);

// The file itself when the demo is a regular file read as it stands: the
// one case threads may read side by side with read_file_at.
FILE* demo_stream_random_access(const DemoStream& input);

// Reads up to `count` bytes at `offset` of the demo, from one thread. A
// compressed demo is read on from where it is, or from its start again
// when `offset` lies behind: reads in ascending order cost one pass. -1
// when the reading fails.
int64_t read_demo_stream_at(DemoStream& input, uint8_t* bytes, size_t count, int64_t offset);

// The demo's bytes read so far, the furthest any pass came.
int64_t demo_stream_length_read(const DemoStream& input);

// Goes back to the demo's start; a compressed one is inflated again.
bool rewind_demo_stream(DemoStream& input);

// The line a split says when the reading of its input fails at `offset`:
// the I/O error, or where and why the compressed stream broke.
void print_demo_stream_failure(const DemoStream& input, const char* path, int64_t offset);

// The zip archive open as `archive`: its members in the order of its
// central directory. When the directory cannot be found or read (a
// truncated archive), the members are those whose local headers follow one
// another from the archive's start, and `directory_lost` is set. False
// when the file is no zip archive at all; `problem` says why.
bool read_zip_directory(FILE* archive, std::vector<ZipMember>& members, bool& directory_lost,
                        std::string& problem);

// The directory of the dz archive that is the zip member `member` of
// `archive`, shown as `shown`, inflated to read it; as read_dz_directory.
// On failure `line` is the whole line that says why, and `code` its note's
// code: the member's own fault (an encrypted member, say) as it is said of
// any member.
bool read_dz_directory_in_member(FILE* archive, const char* shown, const ZipMember& member,
                                 std::vector<DzEntry>& entries, NoteCode& code, std::string& line);

// True when the member is a symbolic link as the archive records it.
bool zip_member_is_link(const ZipMember& member);
