#include "quake/quake_split.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.h"
#include "common/exit_status.h"
#include "common/level_files.h"
#include "quake/quake_block_walk.h"

namespace {

constexpr size_t SCAN_CHUNK_SIZE = 64 * 1024;

// The version print that opens a level: the print message's code 0x08, the
// text's leading 0x02 (print in the console's highlight colour), a newline,
// then "VERSION" in either case.
constexpr uint8_t SIGNATURE_CODE = 0x08;
constexpr uint8_t SIGNATURE_SECOND = 0x02;
constexpr uint8_t SIGNATURE_THIRD = 0x0A;
constexpr const char* SIGNATURE_WORD = "version";
constexpr int SIGNATURE_WORD_LENGTH = 7;

// The scan reads byte by byte in meaning, but in large chunks in fact. Its
// position within a candidate signature carries from chunk to chunk.
enum ScanState : int { WANT_CODE = 0, WANT_SECOND = 1, WANT_THIRD = 2, IN_WORD = 3 };

struct SignatureScan {
    int state = WANT_CODE;
    int word_bytes = 0;        // bytes of the word read so far
    bool word_matches = true;  // every word byte so far matched
    int64_t candidate = 0;     // offset of the candidate's 0x08
};

void record_level(std::vector<int64_t>& starts, int64_t signature_offset) {
    // A signature closer than one block header to the start of the input
    // would give a level start before the file begins: not a level.
    if (signature_offset < QUAKE_BLOCK_HEADER_SIZE) return;
    starts.push_back(signature_offset - QUAKE_BLOCK_HEADER_SIZE);
}

// A failed candidate never backs up: the bytes it consumed are not examined
// again as the start of another signature.
void scan_chunk(SignatureScan& scan, const uint8_t* bytes, size_t count, int64_t chunk_offset,
                std::vector<int64_t>& starts) {
    size_t i = 0;
    while (i < count) {
        if (scan.state == WANT_CODE) {
            const void* hit = std::memchr(bytes + i, SIGNATURE_CODE, count - i);
            if (hit == nullptr) return;
            i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
            scan.candidate = chunk_offset + static_cast<int64_t>(i);
            scan.state = WANT_SECOND;
            ++i;
            continue;
        }
        uint8_t b = bytes[i++];
        if (scan.state == WANT_SECOND) {
            scan.state = b == SIGNATURE_SECOND ? WANT_THIRD : WANT_CODE;
        } else if (scan.state == WANT_THIRD) {
            if (b == SIGNATURE_THIRD) {
                scan.state = IN_WORD;
                scan.word_bytes = 0;
                scan.word_matches = true;
            } else {
                scan.state = WANT_CODE;
            }
        } else {
            if (fold_ascii(b) != static_cast<uint8_t>(SIGNATURE_WORD[scan.word_bytes])) {
                scan.word_matches = false;
            }
            if (++scan.word_bytes == SIGNATURE_WORD_LENGTH) {
                if (scan.word_matches) record_level(starts, scan.candidate);
                scan.state = WANT_CODE;
            }
        }
    }
}

// The names this run has given to level files, and for each map name the
// number the search for its next free name starts at. A demo can hold tens
// of thousands of levels on one map; without the record each of them would
// try every number used before it, each against every name written before.
//
// The identities of the files written also answer to a name that reaches one
// of them under another spelling: where names ignore case, as on Windows,
// "dm3.dem" is the "DM3.dem" written before it.
struct WrittenNames {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, int> next_number;  // by map name
    std::set<FileIdentity> files;
};

bool is_name_taken(const WrittenNames& written, const char* name, const char* input_path) {
    if (written.names.count(name) != 0) return true;
    FileIdentity identity;
    if (!read_file_identity(name, identity)) return false;  // nothing there yet
    return written.files.count(identity) != 0 || same_file(name, input_path);
}

// The level file's name: "<map>.dem", or the first free "<map>_<n>.dem" when
// this run already wrote that name or it is the input file itself. A file
// left by an earlier run does not count: it is replaced. Returns the number
// used, 0 for the plain name. A name once taken stays taken for the run, so
// the search for a map name goes on from the number it stopped at last time.
int choose_level_file_name(const char* map_name, const WrittenNames& written, const char* input_path,
                           char* name) {
    size_t map_length = std::strlen(map_name);
    auto next = written.next_number.find(map_name);
    int n = next == written.next_number.end() ? 0 : next->second;
    format_level_file_name(name, LEVEL_FILE_NAME_SIZE, map_name, map_length, n, ".dem");
    while (is_name_taken(written, name, input_path) && n < INT_MAX) {
        ++n;
        format_level_file_name(name, LEVEL_FILE_NAME_SIZE, map_name, map_length, n, ".dem");
    }
    return n;
}

void remember_level_file_name(WrittenNames& written, const char* map_name, const char* name, int number) {
    written.names.insert(name);
    written.next_number[map_name] = number < INT_MAX ? number + 1 : number;
    FileIdentity identity;
    if (read_file_identity(name, identity)) written.files.insert(identity);
}

// Demos can be larger than a long reaches on Windows, where long has 32 bits.
bool seek_input(FILE* input, int64_t offset) {
#ifdef _WIN32
    return _fseeki64(input, offset, SEEK_SET) == 0;
#else
    return fseeko(input, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// True when the signature scan's start `scanned` belongs to the level that
// the walk found at `walked`: the version print is that very block's first
// message, or one of the messages before its server info. The scan alone
// would put a start inside the block there, 16 bytes before the print.
bool is_within_opening(int64_t scanned, const QuakeLevelStart& walked) {
    return scanned >= walked.offset && scanned < walked.offset + walked.server_info;
}

// The scan's and the walk's starts, each in increasing order, as one table.
// A level the walk found is named from the server info the walk found; a
// start only the scan found, from the server info right after its print.
std::vector<QuakeLevelStart> merge_level_starts(const std::vector<int64_t>& scanned,
                                                const std::vector<QuakeLevelStart>& walked) {
    std::vector<QuakeLevelStart> starts;
    size_t s = 0;
    size_t w = 0;
    while (s < scanned.size() || w < walked.size()) {
        if (s < scanned.size() && w < walked.size() && is_within_opening(scanned[s], walked[w])) {
            ++s;
        } else if (w == walked.size() || (s < scanned.size() && scanned[s] < walked[w].offset)) {
            starts.push_back({scanned[s++], QUAKE_INFO_AFTER_PRINT});
        } else {
            starts.push_back(walked[w++]);
        }
    }
    return starts;
}

}  // namespace

std::vector<QuakeLevelStart> find_quake_levels(FILE* input, int64_t& input_length) {
    std::vector<int64_t> scanned;
    std::vector<QuakeLevelStart> walked;
    static uint8_t chunk[SCAN_CHUNK_SIZE];
    static BlockWalk walk;
    SignatureScan scan;
    begin_block_walk(walk);
    int64_t offset = 0;
    for (;;) {
        size_t count = std::fread(chunk, 1, sizeof chunk, input);
        if (count == 0) break;
        scan_chunk(scan, chunk, count, offset, scanned);
        walk_block_chunk(walk, chunk, count, offset, walked);
        offset += static_cast<int64_t>(count);
    }
    input_length = offset;

    std::vector<QuakeLevelStart> starts = merge_level_starts(scanned, walked);
    for (const QuakeLevelStart& start : starts) {
        std::printf("Found level at offset: %lld %llX (hex)\n", static_cast<long long>(start.offset),
                    static_cast<unsigned long long>(start.offset));
    }
    return starts;
}

void read_quake_level_names(const uint8_t* chunk, size_t length, int64_t server_info,
                            QuakeLevelNames& names) {
    names.title = chunk;
    names.title_length = 0;
    names.map_name[0] = '\0';

    // For a start the scan found, offset 16 holds the version print; its text
    // ends with a zero byte and the server-info message follows. Its code
    // byte is not looked at.
    size_t info_pos;
    if (server_info == QUAKE_INFO_AFTER_PRINT) {
        size_t print_end;
        if (!find_text_end(chunk, length, static_cast<size_t>(QUAKE_BLOCK_HEADER_SIZE), print_end)) {
            return;
        }
        info_pos = print_end + 1;
    } else {
        info_pos = static_cast<size_t>(server_info);
    }
    // The title follows the protocol, the flags of protocol 999, and the
    // maximum client count and game type bytes.
    int32_t protocol;
    size_t title_pos;
    if (!locate_quake_title(chunk, length, info_pos, protocol, title_pos)) return;
    size_t title_end;
    if (!find_text_end(chunk, length, title_pos, title_end)) return;
    names.title = chunk + title_pos;
    names.title_length = title_end - title_pos;

    // The first model name is "maps/<map>.bsp": its first five characters are
    // skipped unseen, and the map name runs to the first '.' or its end.
    size_t map_pos = title_end + 1 + QUAKE_MAP_PREFIX_LENGTH;
    size_t map_length = 0;
    for (;;) {
        if (map_pos + map_length >= length) return;  // the name does not end within the chunk
        uint8_t c = chunk[map_pos + map_length];
        if (c == '.' || c == 0) break;
        ++map_length;
    }
    if (map_length > QUAKE_MAP_NAME_MAX) map_length = QUAKE_MAP_NAME_MAX;
    std::memcpy(names.map_name, chunk + map_pos, map_length);
    names.map_name[map_length] = '\0';
}

int split_quake_demo(FILE* input, const char* input_path) {
    std::printf("Locating levels...\n");
    int64_t input_length = 0;
    std::vector<QuakeLevelStart> starts = find_quake_levels(input, input_length);
    if (starts.empty()) {
        std::fclose(input);
        return EXIT_STATUS_OK;
    }

    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(QUAKE_COPY_BUFFER_SIZE));
    if (buffer == nullptr) {
        std::printf("Unable to allocate buffer.\n");
        std::fclose(input);
        return EXIT_STATUS_WRITE_FAILED;
    }

    std::printf("Writing files...\n");
    int status = EXIT_STATUS_OK;
    WrittenNames written;
    static const uint8_t header_line[3] = {'-', '1', '\n'};

    for (size_t level = 0; level < starts.size(); ++level) {
        int64_t start = starts[level].offset;
        int64_t end = level + 1 < starts.size() ? starts[level + 1].offset : input_length;

        std::remove(TEMP_FILE_NAME);
        FILE* output = std::fopen(TEMP_FILE_NAME, "wb");
        if (output == nullptr) {
            std::printf("Error opening file: %s for writing.\n", TEMP_FILE_NAME);
            status = EXIT_STATUS_WRITE_FAILED;
            continue;
        }
        bool write_ok = std::fwrite(header_line, 1, sizeof header_line, output) == sizeof header_line;

        int64_t size = end - start;
        std::printf("level demo size = %lld\n", static_cast<long long>(size + 3));
        char name[LEVEL_FILE_NAME_SIZE];
        QuakeLevelNames names;
        int number = 0;
        bool named = false;
        int64_t copied = 0;
        bool positioned = seek_input(input, start);
        while (positioned && copied < size) {
            int64_t want = size - copied;
            if (want > static_cast<int64_t>(QUAKE_COPY_BUFFER_SIZE)) {
                want = static_cast<int64_t>(QUAKE_COPY_BUFFER_SIZE);
            }
            size_t got = std::fread(buffer, 1, static_cast<size_t>(want), input);
            if (!named) {
                read_quake_level_names(buffer, got, starts[level].server_info, names);
                number = choose_level_file_name(names.map_name, written, input_path, name);
                std::printf("%.*s\n", static_cast<int>(names.title_length),
                            reinterpret_cast<const char*>(names.title));
                std::printf("Writing demo to: %s\n", name);
                named = true;
            }
            if (got == 0) break;
            if (std::fwrite(buffer, 1, got, output) != got) write_ok = false;
            copied += static_cast<int64_t>(got);
        }
        if (std::fclose(output) != 0) write_ok = false;
        if (!named || !write_ok) {
            // Nothing trustworthy to name: the bytes stay in demo.tmp.
            status = EXIT_STATUS_WRITE_FAILED;
            continue;
        }
        std::remove(name);
        if (std::rename(TEMP_FILE_NAME, name) != 0) {
            status = EXIT_STATUS_WRITE_FAILED;
            continue;
        }
        remember_level_file_name(written, names.map_name, name, number);
    }

    std::free(buffer);
    std::fclose(input);
    return status;
}
