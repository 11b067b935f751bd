// Fuzzes the listing (--dump, --build) with any bytes, read as a demo of
// each game in turn:
// - the dump of any input builds back to the input, byte for byte, without
//   a fault, and the dump of that build is the same listing;
// - read as the messages of one Quake block in each protocol, the listing
//   decodes as far as the splitter's walk goes;
// - read as one Quake 2 block, every message ends where the rewrite's
//   measure (message_end) ends it;
// - the same bytes read as a listing (after a first line naming the game)
//   build or fail with faults, and never read or write out of bounds.
// Everything runs in memory: no file is made.
#include <cstring>
#include <string>

#include "common/listing_text.h"
#include "quake/quake_listing.h"
#include "quake/quake_messages.h"
#include "quake2/listing.h"
#include "quake2/message_walker.h"
#include "sandbox.h"

namespace {

std::string dump(const uint8_t* data, size_t size, bool quake2) {
    DemoInput input;
    input.memory = data;
    input.memory_size = size;
    ListingWriter out;
    bool good = quake2 ? dump_quake2_demo(input, out) : dump_quake_demo(input, out);
    FUZZ_CHECK(good, "a dump from memory failed");
    return out.buffer;
}

// Builds `listing` after its first line; returns the faults' count.
int64_t build(const std::string& listing, bool quake2, DemoOutput& out) {
    ListingReader reader;
    reader.memory = listing;
    read_listing_line(reader);
    ListingFaults faults;
    faults.keep = true;
    if (quake2) {
        build_quake2_demo(reader, out, faults);
    } else {
        build_quake_demo(reader, out, faults);
    }
    return faults.count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool quake2 : {false, true}) {
        std::string listing = dump(data, size, quake2);
        DemoOutput built;
        int64_t faults = build(listing, quake2, built);
        FUZZ_CHECK(faults == 0, "the dump of an input has %lld faults", static_cast<long long>(faults));
        FUZZ_CHECK(built.bytes.size() == size && (size == 0 || std::memcmp(built.bytes.data(), data, size) == 0),
                   "the build of a dump is not the input (%zu bytes for %zu)", built.bytes.size(), size);
        FUZZ_CHECK(dump(built.bytes.data(), built.bytes.size(), quake2) == listing,
                   "the dump of a build is not the listing it was built from");

        if (!quake2) {
            const uint32_t flags = size > 0 ? data[0] : 0;
            for (int32_t protocol : {15, 666, 999}) {
                QuakeMessageWalk walk;
                begin_quake_message_walk(walk);
                walk.protocol = protocol;
                walk.protocol_flags = protocol == 999 ? flags : 0;
                size_t listed = quake_listing_decoded_length(data, size, walk.protocol, walk.protocol_flags);
                QuakeMessageReport report;
                walk_quake_messages(walk, data, size, report);
                FUZZ_CHECK(listed == report.end, "protocol %d: the listing decodes %zu bytes, the walk %zu", protocol,
                           listed, report.end);
            }
        }
        if (quake2 && size <= static_cast<size_t>(MAX_BLOCK_LENGTH)) {
            const int32_t length = static_cast<int32_t>(size);
            for (int32_t protocol : {OLDEST_PROTOCOL, NEWEST_PROTOCOL}) {
                for (int32_t pos = 0; pos < length;) {
                    int32_t end = message_end(data, length, pos, protocol);
                    int64_t listed = quake2_listing_message_end(data, size, static_cast<size_t>(pos), protocol);
                    if (listed == -2) break;
                    FUZZ_CHECK(listed == (end > length ? -1 : end),
                               "message %d at %d: the listing ends it at %lld, the rewrite at %d", data[pos], pos,
                               static_cast<long long>(listed), end);
                    pos = end;
                }
            }
        }

        std::string as_listing = std::string("first line\n") + std::string(reinterpret_cast<const char*>(data), size);
        DemoOutput ignored;
        build(as_listing, quake2, ignored);
    }
    return 0;
}
