#include "common/demo_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>

#include "common/bytes.h"
#include "common/console.h"
#include "common/file_system.h"
#include "common/interrupt.h"

// The compressed bytes are read a chunk at a time; zlib keeps its own
// 32 KiB window beside them.
constexpr size_t INFLATE_CHUNK_SIZE = 256 * 1024;

struct Inflater {
    z_stream z;
    bool started = false;         // z is initialised
    bool ended = false;           // the stream's end was reached
    int64_t file_start = 0;       // where the compressed bytes start in the file
    int64_t compressed_left = 0;  // zip: the member's bytes not read from the file yet
    uint32_t crc = 0;             // zip: of the bytes handed out
    uint8_t chunk[INFLATE_CHUNK_SIZE];
};

namespace {

// Zip's record signatures: "PK" and two bytes.
constexpr uint32_t ZIP_LOCAL_HEADER = 0x04034b50;
constexpr uint32_t ZIP_CENTRAL_HEADER = 0x02014b50;
constexpr uint32_t ZIP_END_OF_DIRECTORY = 0x06054b50;
constexpr uint32_t ZIP64_END_OF_DIRECTORY = 0x06064b50;
constexpr uint32_t ZIP64_END_LOCATOR = 0x07064b50;
constexpr size_t ZIP_LOCAL_HEADER_SIZE = 30;
constexpr size_t ZIP_CENTRAL_HEADER_SIZE = 46;
constexpr size_t ZIP_END_SIZE = 22;
constexpr size_t ZIP64_END_SIZE = 56;
constexpr size_t ZIP64_LOCATOR_SIZE = 20;
constexpr size_t ZIP_COMMENT_MAX = 0xFFFF;
constexpr uint16_t ZIP_FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t ZIP_FLAG_SIZES_FOLLOW = 0x0008;
constexpr uint16_t ZIP_METHOD_STORED = 0;
constexpr uint16_t ZIP_METHOD_DEFLATED = 8;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(read_le32(p)) | (static_cast<uint64_t>(read_le32(p + 4)) << 32);
}

// Reads exactly `count` bytes at `offset` of the archive.
bool read_exactly(FILE* file, uint8_t* bytes, size_t count, int64_t offset) {
    return offset >= 0 && read_file_at(file, bytes, count, offset) == static_cast<int64_t>(count);
}

// Marks the stream failed; `problem` is the line said about it.
void set_problem(DemoStream& input, std::string problem, NoteCode code = NoteCode::damaged_stream) {
    input.failed = true;
    input.problem = std::move(problem);
    input.problem_code = code;
}

// The most a stream may inflate to: see INFLATE_RATIO_MAX. A stream whose
// compressed size is not known (a pipe) is held to the bytes read so far.
int64_t inflate_limit(const DemoStream& input) {
    int64_t compressed = input.compressed_size;
    if (compressed < 0)
        compressed = input.inflater->z.total_in > 0 ? static_cast<int64_t>(input.inflater->z.total_in) : 1;
    if (compressed > INT64_MAX / INFLATE_RATIO_MAX) return INT64_MAX;
    return compressed * INFLATE_RATIO_MAX;
}

// Puts the inflater back at the stream's first compressed byte. A gzip
// stream opened for the first time is at that byte already, and is not
// moved there: a pipe cannot be, and a gzipped demo may come from one.
bool restart_inflater(DemoStream& input, bool at_start = false) {
    Inflater& inflater = *input.inflater;
    if (inflater.started) {
        inflateEnd(&inflater.z);
        inflater.started = false;
    }
    std::memset(&inflater.z, 0, sizeof inflater.z);
    inflater.ended = false;
    inflater.crc = 0;
    inflater.compressed_left = input.container == InputContainer::zip ? input.member.compressed_size : 0;
    if (input.position > input.furthest) input.furthest = input.position;
    input.position = 0;
    input.failed = false;
    input.problem.clear();
    if (!at_start && seek_file(input.file, inflater.file_start) != 0) {
        set_problem(input, formatted("Error reading file: %s at offset 0.", input.path), NoteCode::read_error);
        return false;
    }
    std::clearerr(input.file);
    if (input.container == InputContainer::zip && input.member.method == ZIP_METHOD_STORED) return true;
    // 16 + 15: a gzip stream with zlib's largest window, its header and
    // trailer (checksum and length) checked by zlib; -15: zip's raw deflate.
    int window = input.container == InputContainer::gzip ? 16 + MAX_WBITS : -MAX_WBITS;
    if (inflateInit2(&inflater.z, window) != Z_OK) {
        set_problem(input, formatted("%s: no memory to inflate it.", input.path), NoteCode::out_of_memory);
        return false;
    }
    inflater.started = true;
    return true;
}

// Fills the inflater's chunk with compressed bytes from the file; false at
// the end of the file (or of the member), on a stop, or a failed read.
bool take_compressed(DemoStream& input) {
    Inflater& inflater = *input.inflater;
    size_t want = sizeof inflater.chunk;
    if (input.container == InputContainer::zip && !input.member.sizes_follow) {
        if (inflater.compressed_left <= 0) return false;
        if (inflater.compressed_left < static_cast<int64_t>(want)) want = static_cast<size_t>(inflater.compressed_left);
    }
    size_t got = read_input_stream(inflater.chunk, want, input.file);
    if (got == 0) {
        if (std::ferror(input.file)) {
            set_problem(input, formatted("Error reading file: %s at byte %lld of the demo.", input.path,
                                         static_cast<long long>(input.position)), NoteCode::read_error);
        }
        return false;
    }
    inflater.compressed_left -= static_cast<int64_t>(got);
    inflater.z.next_in = inflater.chunk;
    inflater.z.avail_in = static_cast<uInt>(got);
    return true;
}

void say_truncated(DemoStream& input) {
    set_problem(input, formatted("%s: the compressed data ends early, at byte %lld of the demo; the demo is cut there.",
                                 input.path, static_cast<long long>(input.position)), NoteCode::cut_short);
}

// A zip member's end: its checksum and length must be those the directory
// gives.
void check_member_end(DemoStream& input) {
    const ZipMember& member = input.member;
    Inflater& inflater = *input.inflater;
    if (member.sizes_follow) return;  // no directory: nothing to check against
    if (input.position != member.size) {
        set_problem(input,
                    formatted("%s: the member holds %lld bytes where the archive says %lld; it is damaged.", input.path,
                              static_cast<long long>(input.position), static_cast<long long>(member.size)), NoteCode::bad_checksum);
    } else if (inflater.crc != member.crc) {
        set_problem(input, formatted("%s: the member's checksum is wrong: its bytes are damaged.", input.path), NoteCode::bad_checksum);
    }
}

// After the end of a gzip member: another member may follow, which is read
// on as part of the one stream, as gzip -d reads them.
bool next_gzip_member(DemoStream& input) {
    Inflater& inflater = *input.inflater;
    if (inflater.z.avail_in == 0 && !take_compressed(input)) return false;
    if (inflater.z.avail_in == 1) {
        // The magic's first byte ends the chunk: the second is read after
        // it, at the chunk's start.
        inflater.chunk[0] = inflater.z.next_in[0];
        size_t got = read_input_stream(inflater.chunk + 1, sizeof inflater.chunk - 1, input.file);
        if (got == 0 && std::ferror(input.file)) {
            set_problem(input, formatted("Error reading file: %s at byte %lld of the demo.", input.path,
                                         static_cast<long long>(input.position)),
                        NoteCode::read_error);
            return false;
        }
        inflater.z.next_in = inflater.chunk;
        inflater.z.avail_in = static_cast<uInt>(1 + got);
    }
    // A member begins with the two bytes 1F 8B; anything else, a lone 1F
    // included, is no gzip data.
    if (inflater.z.avail_in < 2 || inflater.z.next_in[0] != 0x1F || inflater.z.next_in[1] != 0x8B) {
        // What follows is no gzip member: left alone, as gzip -d does.
        long long left = input.compressed_size >= 0 ? input.compressed_size - static_cast<int64_t>(inflater.z.total_in)
                                                    : static_cast<int64_t>(inflater.z.avail_in);
        console_note_as(NoteCode::trailing_data,
                        left == 1 ? "%s: %lld byte after the gzip data is not gzip data; it is passed over.\n"
                                  : "%s: %lld bytes after the gzip data are not gzip data; they are passed over.\n",
                        input.path, left);
        return false;
    }
    uLong total_in = inflater.z.total_in;
    inflateReset(&inflater.z);
    inflater.z.total_in = total_in;  // kept for the ratio limit
    return true;
}

size_t read_stored(DemoStream& input, uint8_t* bytes, size_t count) {
    Inflater& inflater = *input.inflater;
    size_t done = 0;
    while (done < count) {
        if (inflater.z.avail_in == 0) {
            if (!take_compressed(input)) {
                if (!input.failed && !interrupted()) {
                    if (input.position < input.member.size) {
                        say_truncated(input);
                    } else {
                        inflater.ended = true;
                        check_member_end(input);
                    }
                }
                break;
            }
        }
        size_t take = std::min<size_t>(count - done, inflater.z.avail_in);
        std::memcpy(bytes + done, inflater.z.next_in, take);
        inflater.crc = static_cast<uint32_t>(crc32(inflater.crc, bytes + done, static_cast<uInt>(take)));
        inflater.z.next_in += take;
        inflater.z.avail_in -= static_cast<uInt>(take);
        done += take;
        input.position += static_cast<int64_t>(take);
    }
    return done;
}

size_t read_inflated(DemoStream& input, uint8_t* bytes, size_t count) {
    Inflater& inflater = *input.inflater;
    z_stream& z = inflater.z;
    size_t done = 0;
    while (done < count && !inflater.ended && !input.failed) {
        if (z.avail_in == 0 && !take_compressed(input)) {
            if (!input.failed && !interrupted()) say_truncated(input);
            break;
        }
        size_t room = count - done;
        if (room > static_cast<size_t>(UINT32_MAX)) room = UINT32_MAX;
        z.next_out = bytes + done;
        z.avail_out = static_cast<uInt>(room);
        int result = inflate(&z, Z_NO_FLUSH);
        size_t produced = room - z.avail_out;
        if (input.container == InputContainer::zip) {
            inflater.crc = static_cast<uint32_t>(crc32(inflater.crc, bytes + done, static_cast<uInt>(produced)));
        }
        int64_t limit = inflate_limit(input);
        if (input.position + static_cast<int64_t>(produced) > limit) {
            produced = static_cast<size_t>(limit - input.position);
            done += produced;
            input.position += static_cast<int64_t>(produced);
            set_problem(input, formatted("%s: inflates past %lld times its compressed size at byte %lld of the demo; "
                                         "stopped there.",
                                         input.path, static_cast<long long>(INFLATE_RATIO_MAX),
                                         static_cast<long long>(input.position)), NoteCode::too_large);
            break;
        }
        done += produced;
        input.position += static_cast<int64_t>(produced);
        if (result == Z_STREAM_END) {
            if (input.container == InputContainer::zip) {
                inflater.ended = true;
                check_member_end(input);
            } else if (!next_gzip_member(input)) {
                inflater.ended = true;
            }
        } else if (result == Z_BUF_ERROR) {
            // No progress with input left: cannot happen with room to write;
            // without input, the loop reads more.
            if (z.avail_in != 0) {
                set_problem(input, formatted("%s: the compressed data is damaged at byte %lld of the demo.", input.path,
                                             static_cast<long long>(input.position)));
            }
        } else if (result != Z_OK) {
            set_problem(input,
                        formatted("%s: the compressed data is damaged at byte %lld of the demo (%s).", input.path,
                                  static_cast<long long>(input.position), z.msg != nullptr ? z.msg : "no detail"));
        }
    }
    return done;
}

}  // namespace

namespace {

int64_t read_member_at(void* context, uint8_t* bytes, size_t count, int64_t offset) {
    return read_demo_stream_at(*static_cast<DemoStream*>(context), bytes, count, offset);
}

// A stored member's bytes read where they lie in the archive.
int64_t read_stored_member_at(void* context, uint8_t* bytes, size_t count, int64_t offset) {
    DemoStream& stream = *static_cast<DemoStream*>(context);
    int64_t size = stream.member.size;
    if (offset < 0 || offset > size) return -1;
    if (static_cast<int64_t>(count) > size - offset) count = static_cast<size_t>(size - offset);
    if (count == 0) return 0;
    return read_file_at(stream.file, bytes, count, stream.inflater->file_start + offset);
}

// The zip member opened as `stream`, and `source` reading it: the bytes of
// a dz archive held in the member. With `in_place`, a stored member whose
// sizes the directory gives is read where its bytes lie, so that each entry
// costs its own bytes, not every byte before it again; the directory's read
// goes through the member from its start, so that its checksum is checked.
bool open_member_source(DemoStream& stream, FILE* file, const char* path, const ZipMember& member,
                        DzSource& source, bool in_place = false) {
    if (!open_demo_stream(stream, file, path, InputContainer::zip, &member)) return false;
    source.context = &stream;
    source.size = member.size;
    source.read_at = read_member_at;
    bool stored = member.method == ZIP_METHOD_STORED && !member.sizes_follow && member.compressed_size == member.size;
    if (in_place && stored && stream.inflater != nullptr) {
        source.read_at = read_stored_member_at;
    }
    return true;
}

}  // namespace

bool read_dz_directory_in_member(FILE* archive, const char* shown, const ZipMember& member,
                                 std::vector<DzEntry>& entries, NoteCode& code, std::string& line) {
    DemoStream stream;
    DzSource source;
    bool read = false;
    if (!open_member_source(stream, archive, shown, member, source)) {
        code = stream.problem_code;
        line = stream.problem;
    } else {
        std::string problem;
        read = read_dz_directory(source, entries, problem);
        if (!read) {
            code = NoteCode::bad_archive;
            line = std::string(shown) + " " + (problem.empty() ? "cannot be read as a dz archive." : problem);
        }
    }
    close_demo_stream(stream);
    return read;
}

DemoStream plain_demo_stream(FILE* file, const char* path) {
    DemoStream input;
    input.file = file;
    input.path = path;
    // Read in large chunks of the caller's: the stream's own buffer would
    // only copy them once more.
    std::setvbuf(file, nullptr, _IONBF, 0);
    int64_t size = 0;
    if (file_size(file, size)) input.file_length = size;
    return input;
}

bool open_demo_stream(DemoStream& input, FILE* file, const char* path, InputContainer container,
                      const ZipMember* member, const DzEntry* entry) {
    if (container == InputContainer::none) {
        input = plain_demo_stream(file, path);
        return true;
    }
    if (container == InputContainer::dz) {
        input = DemoStream();
        input.file = file;
        input.path = path;
        input.container = container;
        input.entry = *entry;
        input.compressed_size = entry->packed_size;
        DzSource source = dz_file_source(file);
        if (entry->in_zip_member) {
            input.holder = new (std::nothrow) DemoStream;
            if (input.holder == nullptr || !open_member_source(*input.holder, file, path, *member, source, true)) {
                if (input.holder != nullptr) {
                    set_problem(input, input.holder->problem, input.holder->problem_code);
                } else {
                    set_problem(input, formatted("%s: no memory to inflate it.", path), NoteCode::out_of_memory);
                }
                return false;
            }
        }
        std::string problem;
        input.dz = open_dz_entry(source, input.entry, problem);
        if (input.dz == nullptr) {
            set_problem(input, formatted("%s %s.", path, problem.c_str()), NoteCode::unreadable_member);
            return false;
        }
        return true;
    }
    input = DemoStream();
    input.file = file;
    input.path = path;
    input.container = container;
    std::setvbuf(file, nullptr, _IONBF, 0);
    int64_t file_start = 0;
    if (container == InputContainer::gzip) {
        int64_t size = 0;
        if (file_size(file, size)) input.compressed_size = size;
    } else {
        input.member = *member;
        const ZipMember& m = input.member;
        if ((m.flags & ZIP_FLAG_ENCRYPTED) != 0) {
            set_problem(input, formatted("%s: the member is encrypted; it cannot be read.", path), NoteCode::unreadable_member);
            return false;
        }
        if (m.method != ZIP_METHOD_STORED && m.method != ZIP_METHOD_DEFLATED) {
            set_problem(input,
                        formatted("%s: the member is compressed with method %u, which cannot be read (only stored "
                                  "and deflated members can).",
                                  path, static_cast<unsigned>(m.method)), NoteCode::unreadable_member);
            return false;
        }
        if (m.sizes_follow && m.method == ZIP_METHOD_STORED) {
            set_problem(input,
                        formatted("%s: the member is stored with its size after it, and the archive's directory is "
                                  "lost; it cannot be read.",
                                  path), NoteCode::unreadable_member);
            return false;
        }
        if (m.overlaps) {
            set_problem(input, formatted("%s: the member's bytes lie inside another member's; it is not read.", path), NoteCode::unreadable_member);
            return false;
        }
        uint8_t header[ZIP_LOCAL_HEADER_SIZE];
        if (!read_exactly(file, header, sizeof header, m.header_offset) || read_le32(header) != ZIP_LOCAL_HEADER) {
            set_problem(
                input,
                formatted("%s: the member's header is not where the archive's directory says; it cannot be read.",
                          path), NoteCode::unreadable_member);
            return false;
        }
        file_start =
            m.header_offset + static_cast<int64_t>(ZIP_LOCAL_HEADER_SIZE) + le16(header + 26) + le16(header + 28);
        input.compressed_size = m.compressed_size;
        int64_t archive_size = 0;
        if (m.sizes_follow && file_size(file, archive_size)) {
            // A member written to a stream gives its sizes only after its
            // data (its header says 0), and the directory that repeats them
            // is lost: the member may take every byte left in the archive,
            // and is held to the ratio limit of those.
            input.compressed_size = archive_size > file_start ? archive_size - file_start : 0;
        }
    }
    input.inflater = new (std::nothrow) Inflater;
    if (input.inflater == nullptr) {
        set_problem(input, formatted("%s: no memory to inflate it.", path), NoteCode::out_of_memory);
        return false;
    }
    input.inflater->file_start = file_start;
    return restart_inflater(input, container == InputContainer::gzip);
}

void close_demo_stream(DemoStream& input) {
    close_dz_entry(input.dz);
    input.dz = nullptr;
    if (input.holder != nullptr) {
        close_demo_stream(*input.holder);
        delete input.holder;
        input.holder = nullptr;
    }
    if (input.inflater != nullptr) {
        if (input.inflater->started) inflateEnd(&input.inflater->z);
        delete input.inflater;
        input.inflater = nullptr;
    }
}

size_t read_demo_stream(DemoStream& input, void* bytes, size_t count) {
    if (input.dz != nullptr) {
        if (input.failed || count == 0 || interrupted()) return 0;
        std::string problem;
        size_t got = read_dz_entry(input.dz, static_cast<uint8_t*>(bytes), count, input.failed, problem);
        input.position += static_cast<int64_t>(got);
        if (input.failed) {
            input.problem = formatted("%s: %s, at byte %lld of the demo.", input.path, problem.c_str(),
                                      static_cast<long long>(input.position));
            input.problem_code = dz_entry_fault(input.dz);
        }
        return got;
    }
    if (input.inflater == nullptr) {
        size_t got = read_input_stream(bytes, count, input.file);
        input.position += static_cast<int64_t>(got);
        return got;
    }
    if (input.failed || input.inflater->ended || count == 0) return 0;
    auto* out = static_cast<uint8_t*>(bytes);
    if (input.container == InputContainer::zip && input.member.method == ZIP_METHOD_STORED) {
        return read_stored(input, out, count);
    }
    return read_inflated(input, out, count);
}

bool demo_stream_failed(const DemoStream& input) {
    return input.failed || std::ferror(input.file) != 0;
}

bool demo_stream_size(const DemoStream& input, int64_t& size) {
    if (input.inflater != nullptr || input.dz != nullptr || input.file_length < 0) return false;
    size = input.file_length;
    return true;
}

bool demo_stream_rewinds(const DemoStream& input) {
    // A dz archive is read from a regular file alone, and its entry is
    // rebuilt again from its start.
    if (input.dz != nullptr) return true;
    if (input.inflater == nullptr) return input.file_length >= 0;
    // A gzip stream's compressed size is known only from a regular file;
    // an archive is never read from anything else.
    return input.container == InputContainer::zip || input.compressed_size >= 0;
}

FILE* demo_stream_random_access(const DemoStream& input) {
    return input.inflater == nullptr && input.dz == nullptr && input.file_length >= 0 ? input.file : nullptr;
}

int64_t read_demo_stream_at(DemoStream& input, uint8_t* bytes, size_t count, int64_t offset) {
    if (input.inflater == nullptr && input.dz == nullptr) return read_file_at(input.file, bytes, count, offset);
    if (count == 0) return 0;
    if (offset < input.position && !rewind_demo_stream(input)) return -1;
    // The bytes before `offset` are read into the caller's buffer and let go.
    while (input.position < offset) {
        int64_t skip = offset - input.position;
        size_t want = skip < static_cast<int64_t>(count) ? static_cast<size_t>(skip) : count;
        if (read_demo_stream(input, bytes, want) < want) return demo_stream_failed(input) ? -1 : 0;
    }
    size_t got = 0;
    while (got < count) {
        size_t n = read_demo_stream(input, bytes + got, count - got);
        if (n == 0) break;
        got += n;
    }
    if (got < count && demo_stream_failed(input)) return -1;
    return static_cast<int64_t>(got);
}

int64_t demo_stream_length_read(const DemoStream& input) {
    return input.position > input.furthest ? input.position : input.furthest;
}

bool rewind_demo_stream(DemoStream& input) {
    if (input.dz != nullptr) {
        if (input.position > input.furthest) input.furthest = input.position;
        input.position = 0;
        input.failed = false;
        input.problem.clear();
        std::string problem;
        if (!rewind_dz_entry(input.dz, problem)) {
            set_problem(input, formatted("%s %s.", input.path, problem.c_str()));
            return false;
        }
        return true;
    }
    if (input.inflater == nullptr) {
        if (input.position > input.furthest) input.furthest = input.position;
        input.position = 0;
        return seek_file(input.file, 0) == 0;
    }
    if (input.position == 0 && !input.failed) return true;
    return restart_inflater(input);
}

void print_demo_stream_failure(const DemoStream& input, const char* path, int64_t offset) {
    if (!input.problem.empty()) {
        console_note_as(input.problem_code, "%s\n", input.problem.c_str());
    } else {
        print_read_error(path, offset);
    }
}

namespace {

// The zip64 extra field gives, in this order, each of the sizes and the
// offset whose 32-bit field is all ones.
bool read_zip64_extra(const uint8_t* extra, size_t length, ZipMember& member, bool need_size, bool need_compressed,
                      bool need_offset) {
    size_t pos = 0;
    while (pos + 4 <= length) {
        uint16_t id = le16(extra + pos);
        size_t size = le16(extra + pos + 2);
        pos += 4;
        if (size > length - pos) return false;
        if (id == ZIP64_EXTRA_ID) {
            size_t field = pos;
            size_t end = pos + size;
            auto take = [&](int64_t& value) {
                if (field + 8 > end) return false;
                uint64_t v = le64(extra + field);
                if (v > static_cast<uint64_t>(INT64_MAX)) return false;
                value = static_cast<int64_t>(v);
                field += 8;
                return true;
            };
            if (need_size && !take(member.size)) return false;
            if (need_compressed && !take(member.compressed_size)) return false;
            if (need_offset && !take(member.header_offset)) return false;
            return true;
        }
        pos += size;
    }
    return !need_size && !need_compressed && !need_offset;
}

// A member's offset and compressed size as the archive can hold them: no
// more bytes than it has. A larger claim is damage, found when the member
// is read; held here, no sum of them can overflow, and the ratio limit is
// taken of bytes that are there.
void hold_within(ZipMember& member, int64_t archive_size) {
    if (member.header_offset > archive_size) member.header_offset = archive_size;  // read as a header lost
    if (member.compressed_size > archive_size) member.compressed_size = archive_size;
}

// Finds the end of the central directory in the archive's last 64 KiB and
// a few bytes: where the directory is and how many members it holds.
bool find_directory(FILE* archive, int64_t archive_size, int64_t& directory_offset, int64_t& directory_size,
                    uint64_t& count, bool& zip64) {
    zip64 = false;
    if (archive_size < static_cast<int64_t>(ZIP_END_SIZE)) return false;
    size_t tail_size = static_cast<size_t>(std::min<int64_t>(archive_size, ZIP_END_SIZE + ZIP_COMMENT_MAX));
    std::unique_ptr<uint8_t[]> tail(new (std::nothrow) uint8_t[tail_size]);
    int64_t tail_start = archive_size - static_cast<int64_t>(tail_size);
    if (tail == nullptr || !read_exactly(archive, tail.get(), tail_size, tail_start)) return false;
    for (size_t pos = tail_size - ZIP_END_SIZE + 1; pos-- > 0;) {
        const uint8_t* end = tail.get() + pos;
        if (read_le32(end) != ZIP_END_OF_DIRECTORY) continue;
        // The comment must run to the archive's end exactly; otherwise the
        // signature is a chance match inside it.
        if (pos + ZIP_END_SIZE + le16(end + 20) != tail_size) continue;
        count = le16(end + 10);
        directory_size = read_le32(end + 12);
        directory_offset = read_le32(end + 16);
        int64_t end_offset = tail_start + static_cast<int64_t>(pos);
        if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
            uint8_t locator[ZIP64_LOCATOR_SIZE];
            uint8_t end64[ZIP64_END_SIZE];
            if (!read_exactly(archive, locator, sizeof locator,
                              end_offset - static_cast<int64_t>(ZIP64_LOCATOR_SIZE)) ||
                read_le32(locator) != ZIP64_END_LOCATOR) {
                // Only the count at its largest, with no zip64 record: an
                // archiver's count of members cut to 16 bits.
                bool count_only = directory_size != 0xFFFFFFFF && directory_offset != 0xFFFFFFFF;
                return count_only && directory_offset + directory_size <= archive_size;
            }
            uint64_t end64_offset = le64(locator + 8);
            if (end64_offset > static_cast<uint64_t>(archive_size) ||
                !read_exactly(archive, end64, sizeof end64, static_cast<int64_t>(end64_offset)) ||
                read_le32(end64) != ZIP64_END_OF_DIRECTORY) {
                return false;
            }
            zip64 = true;
            count = le64(end64 + 32);
            uint64_t size64 = le64(end64 + 40);
            uint64_t offset64 = le64(end64 + 48);
            if (size64 > static_cast<uint64_t>(archive_size) || offset64 > static_cast<uint64_t>(archive_size))
                return false;
            directory_size = static_cast<int64_t>(size64);
            directory_offset = static_cast<int64_t>(offset64);
        }
        return directory_offset + directory_size <= archive_size;
    }
    return false;
}

bool read_directory(FILE* archive, int64_t archive_size, std::vector<ZipMember>& members) {
    int64_t offset = 0;
    int64_t size = 0;
    uint64_t count = 0;
    bool zip64 = false;
    if (!find_directory(archive, archive_size, offset, size, count, zip64)) return false;
    // Each entry takes at least its fixed part: a count beyond what the
    // directory's bytes can hold is no count at all.
    if (count > static_cast<uint64_t>(size) / ZIP_CENTRAL_HEADER_SIZE) return false;
    if (seek_file(archive, offset) != 0) return false;
    std::unique_ptr<uint8_t[]> entry(new (std::nothrow) uint8_t[ZIP_CENTRAL_HEADER_SIZE + 3 * 0xFFFF]);
    if (entry == nullptr) return false;
    // The directory is walked by its size, not by the end record's count:
    // an archiver that writes no zip64 record for more than 65,535 members
    // keeps only the count's low 16 bits there.
    int64_t pos = offset;
    int64_t directory_end = offset + size;
    uint64_t walked = 0;
    while (directory_end - pos >= static_cast<int64_t>(ZIP_CENTRAL_HEADER_SIZE)) {
        if (!read_exactly(archive, entry.get(), ZIP_CENTRAL_HEADER_SIZE, pos) ||
            read_le32(entry.get()) != ZIP_CENTRAL_HEADER) {
            break;
        }
        const uint8_t* e = entry.get();
        size_t name_length = le16(e + 28);
        size_t extra_length = le16(e + 30);
        size_t comment_length = le16(e + 32);
        size_t variable = name_length + extra_length;
        int64_t entry_end = pos + static_cast<int64_t>(ZIP_CENTRAL_HEADER_SIZE + variable + comment_length);
        if (entry_end > directory_end || !read_exactly(archive, entry.get() + ZIP_CENTRAL_HEADER_SIZE, variable,
                                                       pos + static_cast<int64_t>(ZIP_CENTRAL_HEADER_SIZE))) {
            return false;
        }
        ZipMember member;
        member.made_by_system = e[5];
        member.flags = le16(e + 8);
        member.method = le16(e + 10);
        member.crc = read_le32(e + 16);
        member.compressed_size = read_le32(e + 20);
        member.size = read_le32(e + 24);
        member.external_attributes = read_le32(e + 38);
        member.header_offset = read_le32(e + 42);
        member.name.assign(reinterpret_cast<const char*>(e + ZIP_CENTRAL_HEADER_SIZE), name_length);
        bool need_size = member.size == 0xFFFFFFFF;
        bool need_compressed = member.compressed_size == 0xFFFFFFFF;
        bool need_offset = member.header_offset == 0xFFFFFFFF;
        if ((need_size || need_compressed || need_offset) &&
            !read_zip64_extra(e + ZIP_CENTRAL_HEADER_SIZE + name_length, extra_length, member, need_size,
                              need_compressed, need_offset)) {
            return false;
        }
        hold_within(member, archive_size);
        members.push_back(std::move(member));
        pos = entry_end;
        ++walked;
    }
    // A count that disagrees with the entries the directory's bytes hold
    // leaves the directory untrusted: the members are then read from their
    // own headers, and the run says the directory is lost, rather than
    // passing over some of them unsaid.
    return zip64 ? walked == count : (walked & 0xFFFF) == count;
}

constexpr uint32_t ZIP_DATA_DESCRIPTOR = 0x08074b50;

// Where the deflated data that begins at `start` ends: inflated to its end
// mark, the bytes thrown away, and held to the ratio limit of the bytes
// left in the archive. False when it does not end within the archive.
bool find_deflate_end(FILE* archive, int64_t start, int64_t archive_size, int64_t& compressed) {
    constexpr size_t CHUNK = 64 * 1024;
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[CHUNK]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[CHUNK]);
    if (in == nullptr || out == nullptr || start > archive_size) return false;
    int64_t left = archive_size - start;
    int64_t most = left > INT64_MAX / INFLATE_RATIO_MAX ? INT64_MAX : left * INFLATE_RATIO_MAX;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    int64_t read_to = start;
    int64_t inflated = 0;
    int result = Z_OK;
    while (result == Z_OK && inflated <= most) {
        if (z.avail_in == 0) {
            size_t want = archive_size - read_to < static_cast<int64_t>(CHUNK) ? static_cast<size_t>(archive_size - read_to)
                                                                              : CHUNK;
            if (want == 0 || read_file_at(archive, in.get(), want, read_to) != static_cast<int64_t>(want)) break;
            read_to += static_cast<int64_t>(want);
            z.next_in = in.get();
            z.avail_in = static_cast<uInt>(want);
        }
        z.next_out = out.get();
        z.avail_out = static_cast<uInt>(CHUNK);
        result = inflate(&z, Z_NO_FLUSH);
        inflated += static_cast<int64_t>(CHUNK - z.avail_out);
    }
    bool ended = result == Z_STREAM_END && inflated <= most;
    compressed = static_cast<int64_t>(z.total_in);
    inflateEnd(&z);
    return ended;
}

// The data descriptor that follows a member's `compressed` bytes at `at`:
// its checksum and sizes, with or without its signature, with 4- or 8-byte
// sizes. The form taken is the one whose compressed size is the bytes the
// data took and after which the archive ends or another record begins.
// `next` receives where that is.
bool read_data_descriptor(FILE* archive, int64_t at, int64_t archive_size, int64_t compressed, ZipMember& member,
                          int64_t& next) {
    uint8_t d[24];
    for (bool signed_form : {true, false}) {
        for (bool zip64 : {false, true}) {
            size_t size = (signed_form ? 4 : 0) + 4 + (zip64 ? 16 : 8);
            if (archive_size - at < static_cast<int64_t>(size) || !read_exactly(archive, d, size, at)) continue;
            const uint8_t* f = d;
            if (signed_form) {
                if (read_le32(d) != ZIP_DATA_DESCRIPTOR) continue;
                f += 4;
            }
            uint64_t claimed = zip64 ? le64(f + 4) : read_le32(f + 4);
            uint64_t inflated = zip64 ? le64(f + 12) : read_le32(f + 8);
            if (claimed != static_cast<uint64_t>(compressed) || inflated > static_cast<uint64_t>(INT64_MAX)) continue;
            int64_t after = at + static_cast<int64_t>(size);
            uint8_t signature[4];
            bool record_follows = read_exactly(archive, signature, sizeof signature, after) &&
                                  (read_le32(signature) == ZIP_LOCAL_HEADER || read_le32(signature) == ZIP_CENTRAL_HEADER);
            if (after != archive_size && !record_follows) continue;
            member.crc = read_le32(f);
            member.size = static_cast<int64_t>(inflated);
            next = after;
            return true;
        }
    }
    return false;
}

// Without a directory: the local headers one after another from the
// archive's start. A deflated member whose sizes follow its data (an
// archive written to a stream) is inflated to find where it ends, and its
// data descriptor then gives its checksum and size as a directory would.
// A member whose end cannot be found so ends the walk: a stored one, or
// one cut short.
bool walk_local_headers(FILE* archive, int64_t archive_size, std::vector<ZipMember>& members) {
    uint8_t header[ZIP_LOCAL_HEADER_SIZE + 0xFFFF];
    int64_t pos = 0;
    while (pos + static_cast<int64_t>(ZIP_LOCAL_HEADER_SIZE) <= archive_size &&
           read_exactly(archive, header, ZIP_LOCAL_HEADER_SIZE, pos) && read_le32(header) == ZIP_LOCAL_HEADER) {
        ZipMember member;
        member.header_offset = pos;
        member.flags = le16(header + 6);
        member.method = le16(header + 8);
        member.crc = read_le32(header + 14);
        member.compressed_size = read_le32(header + 18);
        member.size = read_le32(header + 22);
        size_t name_length = le16(header + 26);
        size_t extra_length = le16(header + 28);
        if (!read_exactly(archive, header + ZIP_LOCAL_HEADER_SIZE, name_length + extra_length,
                          pos + static_cast<int64_t>(ZIP_LOCAL_HEADER_SIZE))) {
            break;
        }
        member.name.assign(reinterpret_cast<const char*>(header + ZIP_LOCAL_HEADER_SIZE), name_length);
        bool need_size = member.size == 0xFFFFFFFF;
        bool need_compressed = member.compressed_size == 0xFFFFFFFF;
        if ((need_size || need_compressed) &&
            !read_zip64_extra(header + ZIP_LOCAL_HEADER_SIZE + name_length, extra_length, member, need_size,
                              need_compressed, false)) {
            break;
        }
        hold_within(member, archive_size);
        int64_t data_start = pos + static_cast<int64_t>(ZIP_LOCAL_HEADER_SIZE + name_length + extra_length);
        if ((member.flags & ZIP_FLAG_SIZES_FOLLOW) != 0) {
            int64_t compressed = 0;
            int64_t next = 0;
            if (member.method == ZIP_METHOD_DEFLATED &&
                find_deflate_end(archive, data_start, archive_size, compressed) &&
                read_data_descriptor(archive, data_start + compressed, archive_size, compressed, member, next)) {
                member.compressed_size = compressed;
                pos = next;
                members.push_back(std::move(member));
                continue;
            }
            member.sizes_follow = true;
            members.push_back(std::move(member));
            break;
        }
        pos = data_start + member.compressed_size;
        members.push_back(std::move(member));
    }
    return !members.empty();
}

// Marks every member whose bytes begin inside another's: an archive whose
// directory names the same bytes many times over would otherwise inflate
// them once for each name.
void mark_overlaps(std::vector<ZipMember>& members) {
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return members[a].header_offset < members[b].header_offset; });
    int64_t end = -1;
    for (size_t i : order) {
        ZipMember& member = members[i];
        if (member.header_offset < end) member.overlaps = true;
        int64_t member_end =
            member.header_offset + static_cast<int64_t>(ZIP_LOCAL_HEADER_SIZE) + member.compressed_size;
        if (member_end > end) end = member_end;
    }
}

}  // namespace

bool read_zip_directory(FILE* archive, std::vector<ZipMember>& members, bool& directory_lost, std::string& problem) {
    members.clear();
    directory_lost = false;
    int64_t size = 0;
    if (!file_size(archive, size)) {
        problem = "is not a regular file; an archive is read from one.";
        return false;
    }
    if (read_directory(archive, size, members)) {
        mark_overlaps(members);
        return true;
    }
    members.clear();
    if (walk_local_headers(archive, size, members)) {
        directory_lost = true;
        mark_overlaps(members);
        return true;
    }
    members.clear();
    problem = "is not a zip archive, or it is damaged beyond reading.";
    return false;
}

bool zip_member_is_link(const ZipMember& member) {
    // Unix archivers keep the file's mode in the high half of the external
    // attributes: 0120000 is a symbolic link.
    constexpr uint8_t UNIX_SYSTEM = 3;
    return member.made_by_system == UNIX_SYSTEM && ((member.external_attributes >> 16) & 0170000) == 0120000;
}
