// Writes the seed corpus of the fuzz targets: make_seeds <dir>
// makes <dir>/fuzz_quake, <dir>/fuzz_quake2, <dir>/fuzz_options, <dir>/fuzz_listing (both games)
// <dir>/fuzz_archive and <dir>/fuzz_dz, each holding small inputs built with the test suite's byte-builder. The real
// demos are added to the corpus by the scripts that run the fuzzers.
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "archive_builder.h"
#include "byte_builder.h"
#include "dz_builder.h"
#include "sample_demo.h"

namespace {

using namespace quake_fixture;

struct Seed {
    std::string name;
    Bytes bytes;
};

Bytes quake_demo(const std::vector<std::pair<std::string, std::string>>& levels, int play_blocks) {
    ByteBuilder demo;
    demo.chars("-1\n");
    for (const auto& [title, model] : levels) level(demo, title, model, play_blocks);
    return demo.bytes;
}

Bytes cut(const Bytes& bytes, size_t keep) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(keep < bytes.size() ? keep : bytes.size()));
}

std::vector<Seed> quake_seeds() {
    Bytes two = two_level_sample_demo();
    // A level larger than the 100000-byte copy buffer, whose second level's
    // signature lies across the scan's 64 KiB read boundary.
    ByteBuilder big;
    big.chars("-1\n");
    block(big, level_start_messages("Big", "maps/e2m1.bsp"));
    const size_t second_start = 65536 - 21;  // 5 signature bytes before the boundary
    while (big.size() + 2 * 517 <= second_start) block(big, ByteBuilder().u8(1).repeat(7, 500).bytes);
    block(big, Bytes(second_start - big.size() - 16, 1));
    block(big, level_start_messages("After the boundary", "maps/e2m2.bsp"));
    for (int i = 0; i < 80; ++i) block(big, ByteBuilder().u8(1).repeat(i, 1000).bytes);
    // A level start of the engines that print their own banner instead of
    // the version text: a print, then the server info, protocol 666.
    ByteBuilder other_banner;
    other_banner.chars("-1\n");
    block(other_banner, ByteBuilder().u8(8).text("\x02\nFITZQUAKE 0.85 SERVER (12345 CRC)")
                            .append(server_info("Other", {"maps/start.bsp"}, 666)).bytes);
    block(other_banner, play_messages(1));
    return {
        {"two_levels", two},
        {"one_level", quake_demo({{"The Slipgate Complex", "maps/e1m1.bsp"}}, 3)},
        {"same_map_three_times", quake_demo({{"A", "maps/dm3.bsp"}, {"B", "maps/dm3.bsp"}, {"C", "maps/dm3.bsp"}}, 1)},
        {"named_like_the_input", quake_demo({{"I", "maps/input.bsp"}, {"J", "maps/input.bsp"}}, 1)},
        {"hostile_names", quake_demo({{"A", "maps/../../x.bsp"}, {"B", "maps/C:x"}, {"C", "maps//etc/passwd"},
                                      {"D", "maps/.."}, {"E", "maps/" + std::string(300, 'q') + ".bsp"}}, 1)},
        {"short_model_name", ByteBuilder().chars("-1\n").repeat(0, 16).append(version_print()).u8(11).le32(15)
                                 .u8(1).u8(0).text("").text("ab").text("cdefgh.mdl").bytes},
        {"cut_in_title", cut(two, two.size() / 2 + 40)},
        {"cut_in_signature", cut(two, 3 + 16 + 5)},
        {"header_only", ByteBuilder().chars("-1\n").bytes},
        {"big_level", big.bytes},
        {"other_banner", other_banner.bytes},
    };
}

// Quake 2 pieces: blocks are a 4-byte length and the messages.
namespace q2 {

ByteBuilder& block(ByteBuilder& out, const Bytes& messages) {
    out.le32(static_cast<int64_t>(messages.size()));
    return out.append(messages);
}

Bytes server_data(int protocol, const std::string& level_name) {
    return ByteBuilder().u8(12).le32(protocol).le32(1).u8(0).text("baseq2").le16(0).text(level_name).bytes;
}

Bytes config_string(int index, const std::string& text) {
    return ByteBuilder().u8(13).le16(index).text(text).bytes;
}

// A frame message of protocol 34 without area bits.
Bytes frame(int server_frame) {
    return ByteBuilder().u8(20).le32(server_frame).le32(server_frame - 1).u8(0).u8(0).bytes;
}

Bytes level(const std::string& name, const std::string& map, int frames) {
    ByteBuilder demo;
    block(demo, ByteBuilder().append(server_data(34, name)).append(config_string(33, map)).bytes);
    block(demo, ByteBuilder().u8(11).text("cmd hello\n").u8(11).text("precache 1\n").u8(10).u8(2).text("hi").bytes);
    for (int i = 1; i <= frames; ++i) block(demo, frame(i));
    block(demo, ByteBuilder().u8(4).text("xv 0 yv 0 string2 \"pause\"").bytes);
    block(demo, ByteBuilder().u8(16).le32(0).u8(6).u8(0).bytes);
    return demo.bytes;
}

}  // namespace q2

std::vector<Seed> quake2_seeds() {
    Bytes one = q2::level("The Edge", "maps/q2dm1.bsp", 30);
    Bytes two = ByteBuilder().append(one).append(q2::level("Second", "maps/base1.bsp", 14)).bytes;
    Bytes ended = ByteBuilder().append(one).le32(-1).bytes;
    Bytes hostile = q2::level("H", "maps/../../x.bsp", 3);
    ByteBuilder stall;
    q2::block(stall, q2::server_data(34, "Stall"));
    for (int i = 0; i < 14; ++i) q2::block(stall, q2::frame(5));
    Bytes empty_blocks = ByteBuilder().le32(0).le32(-5).append(q2::level("Empty", "maps/x.bsp", 2)).bytes;
    std::vector<Seed> seeds = {
        {"one_level", one}, {"two_levels", two}, {"end_marker", ended}, {"hostile_map", hostile},
        {"stall", stall.bytes}, {"zero_and_negative_lengths", empty_blocks},
    };
    // The same demos with the other options: the first byte chooses them.
    for (int options = 1; options < 8; ++options) {
        Bytes with = two;
        with[0] = static_cast<uint8_t>((with[0] & ~7) | options);
        seeds.push_back({"two_levels_options_" + std::to_string(options), with});
    }
    return seeds;
}

Bytes arguments(const std::vector<std::string>& args) {
    ByteBuilder b;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) b.u8(0);
        b.chars(args[i]);
    }
    return b.bytes;
}

std::vector<Seed> options_seeds() {
    return {
        {"path", arguments({"demo1.dem"})},
        {"timer_slow_path", arguments({"-t", "-s3", "demo.dm2"})},
        {"slashes", arguments({"/t", "/s12", "/?", "x.dem"})},
        {"numbers", arguments({"-s 12", "-s-2", "-s+7", "-s99999999999", "-s-2147483648"})},
        {"help", arguments({"--help", "-h", "a", "b"})},
        {"lone_marks", arguments({"-", "/", "", "last.dem"})},
    };
}

bool write_seeds(const std::string& dir, const std::vector<Seed>& seeds) {
    mkdir(dir.c_str(), 0755);
    for (const Seed& seed : seeds) {
        std::string path = dir + "/" + seed.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        bool ok = seed.bytes.empty() || std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) == seed.bytes.size();
        if (std::fclose(f) != 0 || !ok) return false;
    }
    return true;
}

// Small archives and gzip streams holding the sample demo: stored and
// deflated members, a folder, Info-ZIP's local extra fields, a member
// written to a stream whose archive is cut before its directory, two gzip
// members one after the other.
std::vector<Seed> archive_seeds() {
    using namespace archive_fixture;
    Bytes demo = two_level_sample_demo();
    auto extra = [](ZipEntry& e) { e.local_extra = info_zip_extra(); };
    Bytes streamed = zip_archive({zip_entry("s.dem", demo, 8, [](ZipEntry& e) { e.streamed = true; })});
    streamed.resize(streamed.size() - 22 - 46 - 5);
    return {{"zip", zip_archive({zip_entry("a.dem", demo), zip_entry("dir/", {}, 0), zip_entry("dir/b.dem", demo, 0)})},
            {"zip-extra", zip_archive({zip_entry("a.dem", demo, 8, extra), zip_entry("b.dem", demo, 0, extra)})},
            {"zip-streamed-cut", streamed},
            {"gzip", gzip_two_members(demo, demo.size() / 3)}};
}

// Small dz archives: a re-coded demo, one deflated and one stored as they
// stand, a pak and a folder passed over; and a re-coded stream alone.
std::vector<Seed> dz_seeds() {
    using namespace dz_fixture;
    DemoPair demo = small_demo();
    DzFile stored = plain_file("c.dem", demo.plain.bytes);
    stored.type = STORED;
    DzFile folder = plain_file("dir", {});
    folder.type = FOLDER;
    return {{"dz", dz_archive({demo_file("a.dem", demo), plain_file("b.dem", demo.plain.bytes), stored, folder})},
            {"dz-v2", dz_archive({demo_file("a.dem", demo)}, 2)},
            {"recoded", demo.recoded.bytes}};
}

// The seeds with `prefix` before their names, so that both games' seeds
// can share a folder.
std::vector<Seed> renamed(std::vector<Seed> seeds, const std::string& prefix) {
    for (Seed& seed : seeds) seed.name = prefix + seed.name;
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: make_seeds <dir>\n");
        return 1;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    bool ok = write_seeds(dir + "/fuzz_quake", quake_seeds()) && write_seeds(dir + "/fuzz_quake2", quake2_seeds()) &&
              write_seeds(dir + "/fuzz_options", options_seeds()) &&
              write_seeds(dir + "/fuzz_listing", quake_seeds()) &&
              write_seeds(dir + "/fuzz_listing", renamed(quake2_seeds(), "q2_")) &&
              write_seeds(dir + "/fuzz_archive", archive_seeds()) && write_seeds(dir + "/fuzz_dz", dz_seeds());
    if (!ok) std::printf("cannot write the seeds in %s\n", argv[1]);
    return ok ? 0 : 1;
}
