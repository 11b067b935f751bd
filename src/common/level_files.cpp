#include "common/level_files.h"

#include <cstdio>
#include <cstring>

#include "common/bytes.h"

namespace {

// '/' and '\' would reach another directory; a colon after a drive letter
// leaves the current directory on Windows, and inside a name it opens an
// alternate data stream there. The other characters, and the control
// characters, are not allowed in a Windows file name at all: a level named
// with one could never be moved to its name there.
bool is_unsafe_name_char(char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::strchr("/\\:<>\"|?*", c) != nullptr;
}

// The digits Windows takes after COM and LPT: 0 to 9, and the superscripts
// one, two and three of the ANSI code page.
bool is_port_digit(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || u == 0xB9 || u == 0xB2 || u == 0xB3;
}

bool equals_nocase(const char* text, size_t length, const char* word) {
    return std::strlen(word) == length &&
           has_prefix_nocase(reinterpret_cast<const uint8_t*>(text), length, word, length);
}

// Windows opens a device, not a file, for any name whose part before the
// first '.', less trailing blanks, is a device name: "con", "NUL.dm2",
// "com1.bsp.dem" and "aux .dem" all name devices, in any case.
bool is_device_stem(const char* stem, size_t length) {
    while (length > 0 && stem[length - 1] == ' ') --length;
    static const char* const plain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* word : plain) {
        if (equals_nocase(stem, length, word)) return true;
    }
    return length == 4 && is_port_digit(stem[3]) &&
           (has_prefix_nocase(reinterpret_cast<const uint8_t*>(stem), 3, "com", 3) ||
            has_prefix_nocase(reinterpret_cast<const uint8_t*>(stem), 3, "lpt", 3));
}

// Makes `name` (of `length` bytes, in a buffer with room for two more and the
// zero) safe to create on Windows: a device name gets a '_' at the end of its
// first part, and a name ending in a '.' or a blank, which Windows would drop,
// gets a '_' at its end. Returns the new length.
size_t make_windows_safe(char* name, size_t length) {
    const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
    size_t stem_length = dot != nullptr ? static_cast<size_t>(dot - name) : length;
    if (is_device_stem(name, stem_length)) {
        std::memmove(name + stem_length + 1, name + stem_length, length - stem_length);
        name[stem_length] = '_';
        ++length;
    }
    if (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) name[length++] = '_';
    name[length] = '\0';
    return length;
}

#ifdef _WIN32
void replace_invalid_utf8(char* name, size_t length) {
    unsigned char* text = reinterpret_cast<unsigned char*>(name);
    for (size_t i = 0; i < length;) {
        size_t size = utf8_sequence_length(text + i, length - i);
        if (size == 0) {
            text[i++] = '_';
        } else {
            i += size;
        }
    }
}
#endif

}  // namespace

void format_level_file_name(char* out, size_t out_size, const char* base, size_t base_length,
                            int number, const char* extension) {
    if (out_size == 0) return;
    // A name is always visible and never read as an option: an empty base,
    // or one that begins with '.' (a hidden file), is "unnamed", the name a
    // Quake 2 level without a map gets; a leading '-' (which `ls *` or
    // `rm *` in that folder would take for options) becomes '_'.
    if (base_length == 0 || base[0] == '.') {
        base = UNNAMED_BASE;
        base_length = std::strlen(UNNAMED_BASE);
    }
    size_t limit = out_size - 1;
    if (limit > LEVEL_FILE_NAME_MAX) limit = LEVEL_FILE_NAME_MAX;

    char suffix[32];
    int suffix_length = number > 0 ? std::snprintf(suffix, sizeof suffix, "_%d%s", number, extension)
                                   : std::snprintf(suffix, sizeof suffix, "%s", extension);
    if (suffix_length < 0) suffix_length = 0;
    size_t suffix_size = static_cast<size_t>(suffix_length);
    if (suffix_size > limit) suffix_size = limit;

    // The safe-name fix-ups add up to two characters; when they do not fit,
    // the base is cut further.
    char name[LEVEL_FILE_NAME_MAX + 3];
    size_t keep = base_length;
    if (keep > limit - suffix_size) keep = limit - suffix_size;
    size_t length;
    for (;;) {
        for (size_t i = 0; i < keep; ++i) {
            name[i] = is_unsafe_name_char(base[i]) ? '_' : base[i];
        }
        if (keep > 0 && name[0] == '-') name[0] = '_';
#ifdef _WIN32
        // Windows names are UTF-16: a byte of the map name that is no part
        // of valid UTF-8 (a Quake "gold" letter, Latin-1 text) becomes '_'.
        // Elsewhere names are bytes and keep what the demo holds.
        replace_invalid_utf8(name, keep);
#endif
        std::memcpy(name + keep, suffix, suffix_size);
        length = make_windows_safe(name, keep + suffix_size);
        if (length <= limit || keep == 0) break;
        --keep;
    }
    if (length > limit) length = limit;
    std::memcpy(out, name, length);
    out[length] = '\0';
}

size_t format_output_prefix(char* prefix, const char* output_dir) {
    prefix[0] = '\0';
    if (output_dir == nullptr || output_dir[0] == '\0') return 0;
    size_t length = std::strlen(output_dir);
    if (length > OUTPUT_DIR_MAX) length = OUTPUT_DIR_MAX;
    std::memcpy(prefix, output_dir, length);
    char last = prefix[length - 1];
    bool has_separator = last == '/';
#ifdef _WIN32
    has_separator = has_separator || last == '\\' || last == ':';
#endif
    if (!has_separator) prefix[length++] = '/';
    prefix[length] = '\0';
    return length;
}

void format_level_path(char* path, const char* prefix, const char* base, size_t base_length, int number,
                       const char* extension) {
    size_t prefix_length = std::strlen(prefix);
    std::memcpy(path, prefix, prefix_length);
    format_level_file_name(path + prefix_length, LEVEL_FILE_NAME_SIZE, base, base_length, number, extension);
}
