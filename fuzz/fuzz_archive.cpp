// Fuzzes the reading of compressed demos: the input is read as a zip
// archive (its directory, then every member to its end) and as a gzip
// stream. Checked for every input:
// - no member, and no gzip stream, hands out more than 1,000 times its
//   compressed size (for a member whose sizes follow its data, the bytes
//   from its header on), however it is built;
// - a member's reading ends, failed or whole, and a failure says why;
// - a member that reads to its end without a failure gives exactly the
//   size and checksum its directory entry promises;
// - reading again from the start (as the clocks' second pass does) gives
//   the same bytes.
#include <cstdio>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "common/demo_stream.h"
#include "sandbox.h"
#include "stream_read.h"

namespace {

constexpr const char* INPUT_NAME = "input.zip";

void check_stream(FILE* file, InputContainer container, const ZipMember* member, int64_t compressed) {
    DemoStream stream;
    if (!open_demo_stream(stream, file, "input", container, member)) {
        FUZZ_CHECK(!stream.problem.empty(), "a member refused without a line");
        close_demo_stream(stream);
        return;
    }
    ReadOut first = read_through(stream);
    int64_t most = compressed > INT64_MAX / INFLATE_RATIO_MAX ? INT64_MAX : INFLATE_RATIO_MAX * (compressed > 0 ? compressed : 1);
    FUZZ_CHECK(first.size <= most,
               "%lld bytes out of %lld compressed", static_cast<long long>(first.size),
               static_cast<long long>(compressed));
    FUZZ_CHECK(first.size == stream.position, "position %lld after %lld bytes",
               static_cast<long long>(stream.position), static_cast<long long>(first.size));
    if (first.failed) FUZZ_CHECK(!stream.problem.empty() || std::ferror(file), "a failure without a line");
    if (member != nullptr && !first.failed && !member->sizes_follow) {
        FUZZ_CHECK(first.size == member->size && first.crc == member->crc, "a member read whole is not as promised");
    }
    FUZZ_CHECK(rewind_demo_stream(stream), "cannot read the stream again");
    ReadOut second = read_through(stream);
    FUZZ_CHECK(second.size == first.size && second.crc == first.crc && second.failed == first.failed,
               "a second reading differs");
    close_demo_stream(stream);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox_enter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sandbox_put_file(INPUT_NAME, data, size);
    FILE* file = std::fopen(INPUT_NAME, "rb");
    FUZZ_CHECK(file != nullptr, "cannot open the input");
    std::vector<ZipMember> members;
    bool lost = false;
    std::string problem;
    if (read_zip_directory(file, members, lost, problem)) {
        FUZZ_CHECK(members.size() <= size / 30 + 1, "%zu members in %zu bytes", members.size(), size);
        for (const ZipMember& member : members) {
            std::rewind(file);
            // A member whose sizes follow its data, its directory lost, may
            // take every byte from its header to the archive's end.
            int64_t compressed = member.sizes_follow ? static_cast<int64_t>(size) - member.header_offset
                                                     : member.compressed_size;
            check_stream(file, InputContainer::zip, &member, compressed);
        }
    } else {
        FUZZ_CHECK(members.empty() && !problem.empty(), "a refused archive without a reason");
    }
    std::rewind(file);
    check_stream(file, InputContainer::gzip, nullptr, static_cast<int64_t>(size));
    std::fclose(file);
    sandbox_take_output();
    return 0;
}
