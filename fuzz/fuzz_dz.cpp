// Fuzzes the reading of dz archives: the input is read as a .dz (its
// directory, then every entry to its end, re-coded demos rebuilt), and as
// the re-coded stream of one demo entry on its own. Checked for every
// input:
// - no entry hands out more than 1,000 times its packed size;
// - an entry's reading ends, failed or whole, and a refusal or failure
//   says why;
// - an entry read to its end without a failure gives exactly the size and
//   CRC its directory entry promises;
// - reading again from the start (as the clocks' second pass does) gives
//   the same bytes.
#include <cstdio>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "common/demo_stream.h"
#include "dz_builder.h"
#include "quake/dz_demo.h"
#include "sandbox.h"
#include "stream_read.h"

namespace {

constexpr const char* ARCHIVE_NAME = "input.dz";
constexpr const char* WRAPPED_NAME = "wrapped.dz";

void check_entry(FILE* file, const DzEntry& entry) {
    DemoStream stream;
    if (!open_demo_stream(stream, file, "input", InputContainer::dz, nullptr, &entry)) {
        FUZZ_CHECK(!stream.problem.empty(), "an entry refused without a line");
        close_demo_stream(stream);
        return;
    }
    ReadOut first = read_through(stream);
    int64_t packed = entry.packed_size > 0 ? entry.packed_size : 1;
    FUZZ_CHECK(first.size <= INFLATE_RATIO_MAX * packed, "%lld bytes out of %lld packed",
               static_cast<long long>(first.size), static_cast<long long>(entry.packed_size));
    FUZZ_CHECK(first.size == stream.position, "position %lld after %lld bytes",
               static_cast<long long>(stream.position), static_cast<long long>(first.size));
    if (first.failed) FUZZ_CHECK(!stream.problem.empty(), "a failure without a line");
    if (!first.failed) {
        FUZZ_CHECK(first.size == entry.size && (first.crc ^ 0xFFFFFFFFu) == entry.crc,
                   "an entry read whole is not as promised");
    }
    FUZZ_CHECK(rewind_demo_stream(stream), "cannot read the entry again");
    ReadOut second = read_through(stream);
    FUZZ_CHECK(second.size == first.size && second.crc == first.crc && second.failed == first.failed,
               "a second reading differs");
    close_demo_stream(stream);
}

void check_archive(const char* name, const uint8_t* data, size_t size) {
    sandbox_put_file(name, data, size);
    FILE* file = std::fopen(name, "rb");
    FUZZ_CHECK(file != nullptr, "cannot open the input");
    std::vector<DzEntry> entries;
    std::string problem;
    if (read_dz_directory(file, entries, problem)) {
        FUZZ_CHECK(entries.size() <= size / 32 + 1, "%zu entries in %zu bytes", entries.size(), size);
        for (const DzEntry& entry : entries) check_entry(file, entry);
    } else {
        FUZZ_CHECK(entries.empty() && !problem.empty(), "a refused archive without a reason");
    }
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox_enter();
    set_dz_demo_decoder(&QUAKE_DZ_DEMO_DECODER);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_archive(ARCHIVE_NAME, data, size);
    // The same bytes as the re-coded stream of a demo entry, its sizes and
    // CRC unknown: the decoder meets them whatever the directory says.
    using namespace dz_fixture;
    DzFile file;
    file.name = "x.dem";
    file.type = DEMO;
    file.recoded.assign(data, data + size);
    file.level = 1;
    Bytes wrapped = dz_archive({file});
    check_archive(WRAPPED_NAME, wrapped.data(), wrapped.size());
    sandbox_take_output();
    return 0;
}
