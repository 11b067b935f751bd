// Compressed fixtures: gzip members and zip archives, built with zlib and
// the byte-builder, with the faults hostile archives carry (names that
// climb out of a folder, links, encryption flags, unknown methods, wrong
// checksums, members that share their bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "byte_builder.h"

namespace archive_fixture {

// `data` deflated: `window_bits` 15 + 16 gives a gzip member, -15 the raw
// deflate of a zip member, 15 a zlib stream. Fed in pieces, so that a large input of zeros
// (a bomb) never needs a second copy.
inline Bytes deflate_bytes(const Bytes& data, int window_bits, int level = Z_BEST_COMPRESSION, int memory_level = 9) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, window_bits, memory_level, Z_DEFAULT_STRATEGY);
    Bytes out;
    uint8_t chunk[65536];
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int result;
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        result = deflate(&z, Z_FINISH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (result == Z_OK);
    deflateEnd(&z);
    return out;
}

inline Bytes gzip_member(const Bytes& data) { return deflate_bytes(data, 16 + MAX_WBITS); }

// The demo as two gzip members one after the other, cut at `cut`.
inline Bytes gzip_two_members(const Bytes& data, size_t cut) {
    Bytes first(data.begin(), data.begin() + static_cast<long>(cut));
    Bytes second(data.begin() + static_cast<long>(cut), data.end());
    Bytes out = gzip_member(first);
    Bytes more = gzip_member(second);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

inline uint32_t crc_of(const Bytes& data) {
    return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

struct ZipEntry {
    std::string name;
    Bytes data;
    uint16_t method = 8;  // 8 deflated, 0 stored; any other is written stored and flagged so
    uint16_t flags = 0;
    std::optional<uint32_t> crc;  // a wrong one, on purpose
    uint32_t external_attributes = 0;
    uint8_t made_by_system = 3;  // Unix
    int same_bytes_as = -1;      // the directory entry points at an earlier entry's header
    Bytes local_extra;           // the local header's extra field, as Info-ZIP's zip writes one
    // Written to a stream: the local header's checksum and sizes are 0 and
    // come in a data descriptor after the data (flag 0x08).
    bool streamed = false;
    std::optional<uint32_t> claimed_size;  // the directory's inflated size, a wrong one on purpose
};

// What Info-ZIP's zip puts in every local header: the extended timestamp
// ("UT") and the Unix owner ("ux") fields.
inline Bytes info_zip_extra() {
    ByteBuilder extra;
    extra.le16(0x5455).le16(9).u8(3).le32(1700000000).le32(1700000000);
    extra.le16(0x7875).le16(11).u8(1).u8(4).le32(1000).u8(4).le32(1000);
    return extra.bytes;
}

// A member as zip tools write it: a regular file, deflated or stored.
inline ZipEntry zip_entry(const std::string& name, const Bytes& data, uint16_t method = 8) {
    ZipEntry entry;
    entry.name = name;
    entry.data = data;
    entry.method = method;
    entry.external_attributes = 0100644u << 16;
    return entry;
}

// The same with one of its fields changed by `change`.
template <typename Change>
inline ZipEntry zip_entry(const std::string& name, const Bytes& data, uint16_t method, Change change) {
    ZipEntry entry = zip_entry(name, data, method);
    change(entry);
    return entry;
}

// Unix mode bits in the external attributes: a regular file, a link.
constexpr uint32_t UNIX_FILE = 0100644u << 16;
constexpr uint32_t UNIX_LINK = 0120777u << 16;

// A zip archive of `entries`: their local headers and data, then the
// central directory and its end record, as zip tools write them. The end
// record's count holds the low 16 bits of the number of entries, as an
// archiver that writes no zip64 record keeps it.
inline Bytes zip_archive(const std::vector<ZipEntry>& entries) {
    ByteBuilder out;
    std::vector<int64_t> offsets;
    std::vector<Bytes> stored;
    for (const ZipEntry& entry : entries) {
        Bytes data = entry.method == 8 ? deflate_bytes(entry.data, -MAX_WBITS) : entry.data;
        uint32_t crc = entry.crc.value_or(crc_of(entry.data));
        offsets.push_back(static_cast<int64_t>(out.size()));
        if (entry.same_bytes_as >= 0) {
            offsets.back() = offsets[static_cast<size_t>(entry.same_bytes_as)];
            stored.push_back(stored[static_cast<size_t>(entry.same_bytes_as)]);
            continue;
        }
        uint16_t flags = static_cast<uint16_t>(entry.flags | (entry.streamed ? 0x0008 : 0));
        out.le32(0x04034b50).le16(20).le16(flags).le16(entry.method).le16(0).le16(0x21);
        if (entry.streamed) {
            out.le32(0).le32(0).le32(0);
        } else {
            out.le32(crc).le32(static_cast<int64_t>(data.size())).le32(static_cast<int64_t>(entry.data.size()));
        }
        out.le16(static_cast<int>(entry.name.size())).le16(static_cast<int>(entry.local_extra.size()));
        out.chars(entry.name).append(entry.local_extra).append(data);
        if (entry.streamed) {
            out.le32(0x08074b50).le32(crc).le32(static_cast<int64_t>(data.size()));
            out.le32(static_cast<int64_t>(entry.data.size()));
        }
        stored.push_back(data);
    }
    int64_t directory = static_cast<int64_t>(out.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& entry = entries[i];
        uint32_t crc = entry.crc.value_or(crc_of(entry.data));
        uint16_t flags = static_cast<uint16_t>(entry.flags | (entry.streamed ? 0x0008 : 0));
        out.le32(0x02014b50).u8(20).u8(entry.made_by_system).le16(20).le16(flags).le16(entry.method);
        out.le16(0).le16(0x21).le32(crc).le32(static_cast<int64_t>(stored[i].size()));
        out.le32(entry.claimed_size.value_or(static_cast<uint32_t>(entry.data.size())));
        out.le16(static_cast<int>(entry.name.size()));
        out.le16(0).le16(0).le16(0).le16(0).le32(entry.external_attributes).le32(offsets[i]).chars(entry.name);
    }
    int64_t directory_size = static_cast<int64_t>(out.size()) - directory;
    out.le32(0x06054b50).le16(0).le16(0).le16(static_cast<int>(entries.size())).le16(static_cast<int>(entries.size()));
    out.le32(directory_size).le32(directory).le16(0);
    return out.bytes;
}

}  // namespace archive_fixture
