/*
 * Reads dzip archives: it turns the directory into checked entries, then hands out one entry's own
 * bytes in pieces of the caller's size. Bytes pass through one of three paths by the entry's type:
 * copied from the source, inflated straight into the caller's buffer, or inflated into a window
 * and rebuilt unit by unit by the game layer's decoder. The paths meet again in the read loop,
 * which limits growth, keeps the running CRC and checks length and CRC at the end. A reader
 * carries its whole position between calls, and rewinding starts it anew. The decoder is shared by
 * the readers, so it must be set before a re-coded demo is opened.
 */
#include "common/dz_archive.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <zlib.h>

#include "common/bytes.h"
#include "common/console.h"
#include "common/demo_stream.h"
#include "common/file_system.h"

namespace {

constexpr size_t DZ_HEADER_SIZE = 12;
constexpr size_t DZ_ENTRY_SIZE = 32;
// The longest name the program that makes the archives reads, with its
// zero byte.
constexpr size_t DZ_NAME_MAX = 257;
constexpr size_t DZ_PACKED_CHUNK = 64 * 1024;
// The re-coded stream is inflated into a window twice the largest unit:
// whenever less than one unit is left in it, the rest moves to its start
// and it is filled again, so that every unit is read whole from it and
// each byte moves at most once.
constexpr size_t DZ_WINDOW_SIZE = 2 * DZ_UNIT_MAX;

// Only the pointer is kept, so the table must outlive its use. A reader's demo state is made,
// reset, used and destroyed through whatever this points to at that moment: it must not change
// while a reader of a re-coded demo is open.
const DzDemoDecoder* demo_decoder = nullptr;

}  // namespace

struct DzReader {
    NoteCode fault = NoteCode::damaged_stream;  // what kind of failure `problem` said, once failed
    DzSource source;
    DzEntry entry;
    // Its next_in points into `packed` below, and zlib's own state refers back to this struct, so
    // a started reader must stay at one address and never be copied.
    z_stream z;
    bool z_started = false;
    bool inflate_ended = false;   // the zlib stream's end was reached
    bool ended = false;           // the entry's end was reached and checked
    int64_t packed_read = 0;      // of the entry's packed bytes, read from the file
    int64_t recoded_inflated = 0; // of the re-coded stream, inflated
    int64_t produced = 0;         // of the entry's own bytes, handed out
    uint32_t crc = 0;             // zlib's running CRC-32 of those
    void* demo = nullptr;         // the game layer's state of a re-coded demo
    // The bytes inflated but not yet decoded are window[window_start, window_end).
    size_t window_start = 0;
    size_t window_end = 0;
    // The rebuilt bytes not yet handed out are out[out_pos, out_end); they may last over several
    // reads.
    size_t out_pos = 0;
    size_t out_end = 0;
    uint8_t packed[DZ_PACKED_CHUNK];
    uint8_t window[DZ_WINDOW_SIZE];
    uint8_t out[DZ_REBUILT_UNIT_MAX];
};

namespace {

bool is_recoded(const DzEntry& entry) {
    return entry.type == DZ_TYPE_DEMO || entry.type == DZ_TYPE_NEHAHRA;
}

// All or nothing: a short read counts as failure. Comparing with size - offset, not adding offset
// and count, keeps the sum from overflowing; an offset past the end gives a negative rest and is
// refused.
bool read_exactly(const DzSource& source, uint8_t* bytes, size_t count, int64_t offset) {
    if (offset < 0 || static_cast<int64_t>(count) > source.size - offset) return false;
    return source.read_at(source.context, bytes, count, offset) == static_cast<int64_t>(count);
}

// Fits read_file_at to DzSource::read_at; the context is the FILE* that dz_file_source put there.
int64_t read_from_file(void* context, uint8_t* bytes, size_t count, int64_t offset) {
    return read_file_at(static_cast<FILE*>(context), bytes, count, offset);
}

// Marks every entry whose bytes begin inside another's: a directory that
// names the same bytes many times would otherwise have them inflated once
// for each name.
void mark_overlaps(std::vector<DzEntry>& entries) {
    std::vector<size_t> order;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Entries without packed bytes cannot overlap anything and are left out, so several may
        // share an offset.
        if (entries[i].packed_size > 0) order.push_back(i);
    }
    // Stable: of two entries at one offset, the first in the directory is read.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].offset < entries[b].offset; });
    int64_t end = -1;
    for (size_t i : order) {
        DzEntry& entry = entries[i];
        // With entries at 12 (100 bytes), 50 (10 bytes) and 112, the end is 112 after the first:
        // the one at 50 is marked, and the one at 112, which only touches it, is not.
        if (entry.offset < end) entry.overlaps = true;
        // The furthest end so far is kept, since a short entry inside a long one must not pull it
        // back. Marked entries push it on too.
        end = std::max(end, entry.offset + entry.packed_size);
    }
}

// The most an entry may rebuild to: see INFLATE_RATIO_MAX.
int64_t rebuild_limit(const DzEntry& entry) {
    // An entry with no packed bytes counts as one byte, so its limit is not zero.
    int64_t packed = std::max<int64_t>(entry.packed_size, 1);
    return packed * INFLATE_RATIO_MAX;
}

void fail(bool& failed, std::string& problem, std::string text) {
    failed = true;
    problem = std::move(text);
}

// Inflates into `bytes` up to `count` bytes of the entry's stream; -1 on
// damage (with `problem`), 0 only at the stream's end.
int64_t inflate_some(DzReader& reader, uint8_t* bytes, size_t count, std::string& problem) {
    z_stream& z = reader.z;
    size_t done = 0;
    while (done < count && !reader.inflate_ended) {
        // The input is refilled only once zlib has used all of it, because the new chunk
        // overwrites `packed`.
        if (z.avail_in == 0) {
            int64_t left = reader.entry.packed_size - reader.packed_read;
            if (left <= 0) {
                problem = "the entry's compressed bytes end early";
                return -1;
            }
            // An entry of 100000 packed bytes is read as 65536 and then 34464, so no read goes
            // past the entry's own bytes.
            size_t want = left < static_cast<int64_t>(DZ_PACKED_CHUNK) ? static_cast<size_t>(left) : DZ_PACKED_CHUNK;
            if (!read_exactly(reader.source, reader.packed, want, reader.entry.offset + reader.packed_read)) {
                problem = "the archive could not be read";
                return -1;
            }
            reader.packed_read += static_cast<int64_t>(want);
            z.next_in = reader.packed;
            z.avail_in = static_cast<uInt>(want);
        }
        z.next_out = bytes + done;
        z.avail_out = static_cast<uInt>(count - done);
        // Z_BUF_ERROR with no input left only means that zlib wants more: the loop goes round and
        // refills. With input still there it is taken for damage.
        int result = inflate(&z, Z_NO_FLUSH);
        done = count - z.avail_out;
        if (result == Z_STREAM_END) {
            // Packed bytes that follow the stream's end are ignored.
            reader.inflate_ended = true;
        } else if (result != Z_OK && !(result == Z_BUF_ERROR && z.avail_in == 0)) {
            problem = formatted("the entry's compressed data is damaged (%s)", z.msg != nullptr ? z.msg : "no detail");
            return -1;
        }
    }
    return static_cast<int64_t>(done);
}

bool start(DzReader& reader, std::string& problem) {
    // A rewind comes here with a live stream, whose memory must be released before the struct is
    // cleared.
    if (reader.z_started) inflateEnd(&reader.z);
    reader.z_started = false;
    // Zeros select zlib's default allocator, and avail_in at 0 makes the first inflate_some read
    // from the entry's start.
    std::memset(&reader.z, 0, sizeof reader.z);
    reader.inflate_ended = false;
    reader.ended = false;
    reader.packed_read = 0;
    reader.recoded_inflated = 0;
    reader.produced = 0;
    reader.crc = 0;
    reader.window_start = reader.window_end = 0;
    reader.out_pos = reader.out_end = 0;
    if (reader.entry.type == DZ_TYPE_STORED) return true;
    if (inflateInit(&reader.z) != Z_OK) {
        problem = "no memory to inflate it";
        return false;
    }
    reader.z_started = true;
    // Re-coded messages build on the frames before them, so the decoder's state must go back to
    // the start together with the stream.
    if (reader.demo != nullptr) demo_decoder->reset(reader.demo);
    return true;
}

// Fills the window from the re-coded stream when less than a unit is left
// in it; false on damage.
bool fill_window(DzReader& reader, std::string& problem) {
    size_t left = reader.window_end - reader.window_start;
    // On success the caller therefore has either DZ_UNIT_MAX bytes or more, or all that remains of
    // the stream. That is what lets decode_unit take a whole unit at once.
    if (left >= DZ_UNIT_MAX || reader.inflate_ended) return true;
    std::memmove(reader.window, reader.window + reader.window_start, left);
    reader.window_start = 0;
    reader.window_end = left;
    // With 140000 of a full window's 262144 bytes decoded, 122144 are left, less than a unit: they
    // move to the front and 140000 more are inflated behind them.
    int64_t got = inflate_some(reader, reader.window + left, DZ_WINDOW_SIZE - left, problem);
    if (got < 0) return false;
    reader.window_end += static_cast<size_t>(got);
    reader.recoded_inflated += got;
    // Too long is caught as soon as the count passes the directory's figure; too short can only be
    // known once the stream has ended.
    if (reader.recoded_inflated > reader.entry.recoded_size) {
        problem = formatted("the entry's re-coded stream is longer than the %lld bytes the directory says",
                            static_cast<long long>(reader.entry.recoded_size));
        return false;
    }
    if (reader.inflate_ended && reader.recoded_inflated < reader.entry.recoded_size) {
        problem = formatted("the entry's re-coded stream ends at %lld bytes, before the %lld the directory says",
                            static_cast<long long>(reader.recoded_inflated),
                            static_cast<long long>(reader.entry.recoded_size));
        return false;
    }
    return true;
}

// Rebuilds the next unit of a re-coded demo into `out`; false on damage,
// true with nothing produced at the stream's end.
bool next_unit(DzReader& reader, std::string& problem) {
    reader.out_pos = reader.out_end = 0;
    // A unit may rebuild no bytes (a stored run of none): the next one is
    // read, so that only the stream's end ends the entry. Each unit takes
    // a byte at least.
    while (reader.out_end == 0) {
        if (!fill_window(reader, problem)) return false;
        size_t available = reader.window_end - reader.window_start;
        // Nothing left after a successful fill means the stream is over. `out` stays empty, which
        // read_dz_entry takes for the entry's end.
        if (available == 0) return true;
        size_t consumed = 0;
        size_t produced = 0;
        const char* why = nullptr;
        DzUnit result = demo_decoder->decode_unit(reader.demo, reader.window + reader.window_start, available,
                                                  reader.inflate_ended, reader.out, sizeof reader.out, consumed,
                                                  produced, why);
        // The decoder's counts are checked before use: a unit that takes nothing and gives nothing
        // would loop for ever, and one that takes more than `available` would put window_start
        // past window_end.
        if (result != DzUnit::done || consumed == 0 || consumed > available || produced > sizeof reader.out) {
            // The place is where the failing unit starts: with 262144 bytes inflated and 122144 of
            // them not yet decoded, it is 140000.
            problem = formatted("the re-coded demo is damaged %lld bytes into its stream (%s)",
                                static_cast<long long>(reader.recoded_inflated - static_cast<int64_t>(available)),
                                why != nullptr ? why : "a block cannot be rebuilt");
            return false;
        }
        reader.window_start += consumed;
        reader.out_end = produced;
    }
    return true;
}

// The entry's end: its length and CRC must be those the directory gives.
void check_end(DzReader& reader, bool& failed, std::string& problem) {
    // Set whatever the checks say, so that later reads return nothing until a rewind.
    reader.ended = true;
    reader.fault = NoteCode::bad_checksum;
    if (reader.produced != reader.entry.size) {
        fail(failed, problem,
             formatted("the entry holds %lld bytes where the archive says %lld; it is damaged",
                       static_cast<long long>(reader.produced), static_cast<long long>(reader.entry.size)));
    } else if ((reader.crc ^ 0xFFFFFFFFu) != reader.entry.crc) {
        // zlib's CRC includes the final inversion and the directory's does not, so the XOR takes
        // it off before comparing. For an entry of no bytes zlib's value is 0, and the directory
        // must hold 0xFFFFFFFF.
        fail(failed, problem, "the entry's checksum is wrong: its bytes are damaged");
    }
}

}  // namespace

NoteCode dz_entry_fault(const DzReader* reader) {
    return reader->fault;
}

// True for the types open_dz_entry can go on to read. Paks, folders, archives within and version 1
// demos give false.
bool dz_entry_is_readable_type(const DzEntry& entry) {
    return entry.type == DZ_TYPE_NORMAL || entry.type == DZ_TYPE_TEXT || entry.type == DZ_TYPE_STORED ||
           is_recoded(entry);
}

void set_dz_demo_decoder(const DzDemoDecoder* decoder) {
    demo_decoder = decoder;
}

namespace {

// Appends entries as it goes and may stop half way; read_dz_directory clears what a failure
// leaves. The problem texts have no subject, so they read on from the archive's name.
bool read_entries(const DzSource& archive, std::vector<DzEntry>& entries, std::string& problem) {
    int64_t size = archive.size;
    // dz_file_source leaves the size at -1 for anything but a regular file.
    if (size < 0) {
        problem = "is not a regular file; an archive is read from one.";
        return false;
    }
    uint8_t header[DZ_HEADER_SIZE];
    // The size is tested first, then the read, and only then are the header's bytes looked at.
    if (size < static_cast<int64_t>(DZ_HEADER_SIZE) || !read_exactly(archive, header, sizeof header, 0) ||
        header[0] != 'D' || header[1] != 'Z') {
        problem = "is not a dz archive.";
        return false;
    }
    uint8_t version = header[2];
    if (version < DZ_VERSION_OLDEST_READ || version > DZ_VERSION_NEWEST_READ) {
        problem = formatted("was made by dzip version %u; only archives of versions %u and %u can be read.",
                            static_cast<unsigned>(version), static_cast<unsigned>(DZ_VERSION_OLDEST_READ),
                            static_cast<unsigned>(DZ_VERSION_NEWEST_READ));
        return false;
    }
    // Kept in 64 bits, so that the 32-bit offset compares with the file's size without wrapping.
    int64_t directory = read_le32(header + 4);
    uint64_t count = read_le32(header + 8);
    // The count is held against the room there is, by division so that nothing can overflow: a
    // directory at 936 in a file of 1000 bytes has 64 bytes, so at most 2 entries. Names take room
    // as well, so the loop still checks each record.
    if (directory < static_cast<int64_t>(DZ_HEADER_SIZE) || directory > size ||
        count > static_cast<uint64_t>(size - directory) / DZ_ENTRY_SIZE) {
        problem = "is damaged: its directory is not within the file.";
        return false;
    }
    int64_t pos = directory;
    uint8_t record[DZ_ENTRY_SIZE + DZ_NAME_MAX];
    for (uint64_t i = 0; i < count; ++i) {
        if (static_cast<int64_t>(DZ_ENTRY_SIZE) > size - pos || !read_exactly(archive, record, DZ_ENTRY_SIZE, pos)) {
            problem = "is damaged: its directory is cut short.";
            return false;
        }
        pos += static_cast<int64_t>(DZ_ENTRY_SIZE);
        DzEntry entry;
        entry.version = version;
        entry.offset = read_le32(record);
        entry.packed_size = read_le32(record + 4);
        entry.size = read_le32(record + 8);
        size_t name_length = read_le16(record + 12);
        entry.pak = read_le16(record + 14);
        entry.crc = read_le32(record + 16);
        entry.type = read_le32(record + 20);
        entry.recoded_size = read_le32(record + 28);
        // The length must be tested before the read, because `record` has room for DZ_NAME_MAX
        // name bytes and no more.
        if (name_length > DZ_NAME_MAX || static_cast<int64_t>(name_length) > size - pos ||
            !read_exactly(archive, record + DZ_ENTRY_SIZE, name_length, pos)) {
            problem = "is damaged: a name in its directory is cut short or too long.";
            return false;
        }
        pos += static_cast<int64_t>(name_length);
        const char* name = reinterpret_cast<const char*>(record + DZ_ENTRY_SIZE);
        // The name stops at its first zero byte; without one, all name_length bytes are taken.
        entry.name.assign(name, strnlen(name, name_length));
        // The entries' bytes lie between the header and the directory.
        bool within = entry.offset >= static_cast<int64_t>(DZ_HEADER_SIZE) && entry.offset <= directory &&
                      entry.packed_size <= directory - entry.offset;
        // With the directory at 1000, an entry at 900 may have 100 packed bytes but not 101.
        // Folders and paks are let through, as open_dz_entry never reads their bytes.
        if (!within && entry.type != DZ_TYPE_FOLDER && entry.type != DZ_TYPE_PAK) {
            problem = formatted("is damaged: its directory puts the bytes of entry %llu outside the archive's data.",
                                static_cast<unsigned long long>(i + 1));
            return false;
        }
        // Cleared so that mark_overlaps passes over a folder or pak whose range means nothing.
        if (!within) entry.packed_size = 0;
        entries.push_back(std::move(entry));
    }
    // Done last, since the directory need not list entries in the order of their bytes.
    mark_overlaps(entries);
    return true;
}

}  // namespace

// The FILE is borrowed: it must stay open as long as the source, or a reader made from it, is in
// use.
DzSource dz_file_source(FILE* file) {
    DzSource source;
    source.context = file;
    source.read_at = read_from_file;
    int64_t size = 0;
    if (file_size(file, size)) source.size = size;
    return source;
}

bool read_dz_directory(const DzSource& archive, std::vector<DzEntry>& entries, std::string& problem) {
    // The list is emptied before and after a failure, so a caller never sees entries of an earlier
    // archive or half a directory.
    entries.clear();
    if (read_entries(archive, entries, problem)) return true;
    entries.clear();
    return false;
}

bool read_dz_directory(FILE* archive, std::vector<DzEntry>& entries, std::string& problem) {
    return read_dz_directory(dz_file_source(archive), entries, problem);
}

// The entry should come from read_dz_directory, which has checked its range and set `overlaps`.
// The refusals that need only its fields come first, before any memory is taken. The caller owns
// the reader and gives it back to close_dz_entry.
DzReader* open_dz_entry(const DzSource& archive, const DzEntry& entry, std::string& problem) {
    if (entry.type == DZ_TYPE_DEMO_V1) {
        problem = "is a demo re-coded by version 1 of dzip, which cannot be read";
        return nullptr;
    }
    if (!dz_entry_is_readable_type(entry)) {
        problem = formatted("is an entry of type %u, which cannot be read", static_cast<unsigned>(entry.type));
        return nullptr;
    }
    if (entry.overlaps) {
        problem = "has bytes that lie inside another entry's; it is not read";
        return nullptr;
    }
    // The other way round is accepted: with a size of 80 in 100 packed bytes, the first 80 are
    // read.
    if (entry.type == DZ_TYPE_STORED && entry.size > entry.packed_size) {
        problem = "is stored in fewer bytes than its size; it is damaged";
        return nullptr;
    }
    if (is_recoded(entry) && demo_decoder == nullptr) {
        problem = "is a re-coded demo, and no decoder for it is at hand";
        return nullptr;
    }
    // The buffers make a reader about 448 KiB, so it lives on the heap, and a failed allocation is
    // reported, not thrown.
    auto* reader = new (std::nothrow) DzReader;
    if (reader == nullptr) {
        problem = "no memory to read it";
        return nullptr;
    }
    // Source and entry are copied, so the caller's own may go; what the source's context points to
    // must stay.
    reader->source = archive;
    reader->entry = entry;
    if (is_recoded(entry)) {
        reader->demo = demo_decoder->create();
        if (reader->demo == nullptr) {
            // Only the reader itself is held at this point, so a plain delete is enough; after
            // this, close_dz_entry does the cleaning up.
            delete reader;
            problem = "no memory to read it";
            return nullptr;
        }
    }
    if (!start(*reader, problem)) {
        close_dz_entry(reader);
        return nullptr;
    }
    return reader;
}

void close_dz_entry(DzReader* reader) {
    if (reader == nullptr) return;
    // z_started is false for a stored entry and after a failed inflateInit, when there is no zlib
    // state to end.
    if (reader->z_started) inflateEnd(&reader->z);
    if (reader->demo != nullptr) demo_decoder->destroy(reader->demo);
    delete reader;
}

// Inflating begins again from the first packed byte, as zlib cannot step back. After a false
// return the reader must still be closed.
bool rewind_dz_entry(DzReader* reader, std::string& problem) {
    return start(*reader, problem);
}

size_t read_dz_entry(DzReader* reader, uint8_t* bytes, size_t count, bool& failed, std::string& problem) {
    DzReader& r = *reader;
    size_t done = 0;
    std::string why;
    // `failed` must be false on entry, or nothing is read. The end is only noticed by a pass that
    // gets no bytes: reading a 10-byte entry with a count of 10 returns all 10 unchecked, and the
    // next call returns 0 and checks length and CRC. Callers must read on until fewer bytes than
    // asked for come back.
    while (done < count && !r.ended && !failed) {
        size_t got = 0;
        if (r.entry.type == DZ_TYPE_STORED) {
            int64_t left = r.entry.size - r.produced;
            // Once all of the entry is out this is 0, which leads to the end check below just as
            // the end of a zlib stream does.
            size_t want = std::min<int64_t>(left, static_cast<int64_t>(count - done));
            if (want > 0 && !read_exactly(r.source, bytes + done, want, r.entry.offset + r.produced)) {
                r.fault = NoteCode::read_error;
                fail(failed, problem, "the archive could not be read");
                break;
            }
            got = want;
        } else if (!is_recoded(r.entry)) {
            int64_t n = inflate_some(r, bytes + done, count - done, why);
            if (n < 0) {
                fail(failed, problem, why);
                break;
            }
            got = static_cast<size_t>(n);
        } else {
            // A new unit is rebuilt only when the last one is used up: one of 1000 bytes read with
            // a count of 300 goes out as 300, 300, 300 and 100.
            if (r.out_pos == r.out_end && !next_unit(r, why)) {
                fail(failed, problem, why);
                break;
            }
            got = std::min(count - done, r.out_end - r.out_pos);
            std::memcpy(bytes + done, r.out + r.out_pos, got);
            r.out_pos += got;
        }
        // Tested before the piece is counted: its bytes may already be in the caller's buffer, but
        // they are not in the returned length.
        if (r.produced + static_cast<int64_t>(got) > rebuild_limit(r.entry)) {
            r.fault = NoteCode::too_large;
            fail(failed, problem,
                 formatted("the entry rebuilds past %lld times its packed size; stopped there",
                           static_cast<long long>(INFLATE_RATIO_MAX)));
            break;
        }
        // Must come before `done` moves on, since the new piece starts at bytes + done.
        r.crc = static_cast<uint32_t>(crc32(r.crc, bytes + done, static_cast<uInt>(got)));
        r.produced += static_cast<int64_t>(got);
        done += got;
        if (got == 0) check_end(r, failed, problem);
    }
    // After a failure this still counts the pieces completed earlier in the same call, but nothing
    // of the piece that failed.
    return done;
}
