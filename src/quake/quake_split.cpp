#include "quake/quake_split.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "common/bytes.h"
#include "common/exit_status.h"
#include "common/level_files.h"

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
    int64_t start = signature_offset - QUAKE_BLOCK_HEADER_SIZE;
    std::printf("Found level at offset: %lld %llX (hex)\n", static_cast<long long>(start),
                static_cast<unsigned long long>(start));
    starts.push_back(start);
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

// Finds the zero byte that ends the text at `pos`; false when the text does
// not end within the `length` bytes.
bool find_text_end(const uint8_t* chunk, size_t length, size_t pos, size_t& end) {
    if (pos >= length) return false;
    const void* zero = std::memchr(chunk + pos, 0, length - pos);
    if (zero == nullptr) return false;
    end = static_cast<size_t>(static_cast<const uint8_t*>(zero) - chunk);
    return true;
}

// The level files this run wrote: their names, and the identities of the
// files, which also answer to a name that reaches one of them under another
// spelling. Where names ignore case, as on Windows, "dm3.dem" is the
// "DM3.dem" written before it.
struct WrittenFiles {
    std::vector<std::string> names;
    std::set<FileIdentity> files;
};

bool is_name_taken(const WrittenFiles& written, const char* name, const char* input_path) {
    for (const std::string& earlier : written.names) {
        if (earlier == name) return true;
    }
    FileIdentity identity;
    if (!read_file_identity(name, identity)) return false;  // nothing there yet
    return written.files.count(identity) != 0 || same_file(name, input_path);
}

void remember_level_file(WrittenFiles& written, const char* name) {
    written.names.emplace_back(name);
    FileIdentity identity;
    if (read_file_identity(name, identity)) written.files.insert(identity);
}

// The level file's name: "<map>.dem", or the first free "<map>_<n>.dem" when
// this run already wrote that name or it is the input file itself. A file
// left by an earlier run does not count: it is replaced.
void choose_level_file_name(const char* map_name, const WrittenFiles& written,
                            const char* input_path, char* name) {
    size_t map_length = std::strlen(map_name);
    format_level_file_name(name, LEVEL_FILE_NAME_SIZE, map_name, map_length, 0, ".dem");
    for (int n = 1; is_name_taken(written, name, input_path) && n > 0; ++n) {
        format_level_file_name(name, LEVEL_FILE_NAME_SIZE, map_name, map_length, n, ".dem");
    }
}

// Demos can be larger than a long reaches on Windows, where long has 32 bits.
bool seek_input(FILE* input, int64_t offset) {
#ifdef _WIN32
    return _fseeki64(input, offset, SEEK_SET) == 0;
#else
    return fseeko(input, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

}  // namespace

std::vector<int64_t> scan_quake_levels(FILE* input, int64_t& input_length) {
    std::vector<int64_t> starts;
    static uint8_t chunk[SCAN_CHUNK_SIZE];
    SignatureScan scan;
    int64_t offset = 0;
    for (;;) {
        size_t count = std::fread(chunk, 1, sizeof chunk, input);
        if (count == 0) break;
        scan_chunk(scan, chunk, count, offset, starts);
        offset += static_cast<int64_t>(count);
    }
    input_length = offset;
    return starts;
}

void read_quake_level_names(const uint8_t* chunk, size_t length, QuakeLevelNames& names) {
    names.title = chunk;
    names.title_length = 0;
    names.map_name[0] = '\0';

    // Offset 16 holds the print message; its text ends with a zero byte. The
    // server-info message follows: a code byte, the 4-byte protocol, the
    // maximum client count and game type bytes, then the title.
    size_t print_end;
    if (!find_text_end(chunk, length, static_cast<size_t>(QUAKE_BLOCK_HEADER_SIZE), print_end)) {
        return;
    }
    size_t title_pos = print_end + 1 + 1 + 4 + 2;
    size_t title_end;
    if (!find_text_end(chunk, length, title_pos, title_end)) return;
    names.title = chunk + title_pos;
    names.title_length = title_end - title_pos;

    // The first model name is "maps/<map>.bsp": its first five characters are
    // skipped unseen, and the map name runs to the first '.' or its end.
    size_t map_pos = title_end + 1 + 5;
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
    std::vector<int64_t> starts = scan_quake_levels(input, input_length);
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
    WrittenFiles written;
    static const uint8_t header_line[3] = {'-', '1', '\n'};

    for (size_t level = 0; level < starts.size(); ++level) {
        int64_t start = starts[level];
        int64_t end = level + 1 < starts.size() ? starts[level + 1] : input_length;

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
                QuakeLevelNames names;
                read_quake_level_names(buffer, got, names);
                choose_level_file_name(names.map_name, written, input_path, name);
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
        remember_level_file(written, name);
    }

    std::free(buffer);
    std::fclose(input);
    return status;
}
