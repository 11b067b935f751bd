#include "driver/json_writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace {

// Before a value: the comma after the member before it, the line break and
// the indent; nothing for a value at the very start.
void begin_value(JsonWriter& out, const char* key) {
    if (out.nesting > 0) {
        // (Past JSON_MAX_NESTING, deeper than the report goes, a container
        // is taken to hold members already, as close() takes it.)
        bool empty = out.nesting <= JSON_MAX_NESTING && out.empty[out.nesting - 1];
        out.text += empty ? "\n" : ",\n";
        if (empty) out.empty[out.nesting - 1] = false;
        out.text.append(static_cast<size_t>(out.depth), ' ');
    }
    if (key != nullptr) {
        out.text += '"';
        out.text += key;  // the report's own keys: plain ASCII
        out.text += "\": ";
    }
}

// True when the JSON text of `value` is the value itself between quotes.
bool plain(const std::string& value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') return false;
    }
    return true;
}

void open(JsonWriter& out, const char* key, char bracket) {
    begin_value(out, key);
    out.text += bracket;
    if (out.nesting < JSON_MAX_NESTING) out.empty[out.nesting] = true;
    ++out.nesting;
    ++out.depth;
}

void close(JsonWriter& out, char bracket) {
    if (out.nesting == 0) return;
    --out.nesting;
    --out.depth;
    bool empty = out.nesting < JSON_MAX_NESTING && out.empty[out.nesting];
    if (!empty) {
        out.text += '\n';
        out.text.append(static_cast<size_t>(out.depth), ' ');
    }
    out.text += bracket;
}

}  // namespace

void json_begin(JsonWriter& out, int depth) {
    out.text.clear();
    out.depth = depth;
    out.nesting = 0;
}

void json_begin_object(JsonWriter& out, const char* key) { open(out, key, '{'); }
void json_end_object(JsonWriter& out) { close(out, '}'); }
void json_begin_array(JsonWriter& out, const char* key) { open(out, key, '['); }
void json_end_array(JsonWriter& out) { close(out, ']'); }

void json_null(JsonWriter& out, const char* key) {
    begin_value(out, key);
    out.text += "null";
}

void json_boolean(JsonWriter& out, const char* key, bool value) {
    begin_value(out, key);
    out.text += value ? "true" : "false";
}

void json_integer(JsonWriter& out, const char* key, int64_t value) {
    begin_value(out, key);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.text.append(digits, static_cast<size_t>(end - digits));
}

void json_number(JsonWriter& out, const char* key, double value) {
    begin_value(out, key);
    // The library's shortest form that reads back as the same double, with
    // ".0" on whole numbers and null for what is no number.
    out.text += nlohmann::ordered_json(value).dump();
}

void json_thousandths(JsonWriter& out, const char* key, double thousandths) {
    // Below a thousand million thousandths (eleven days of clock) a double
    // is finer than a thousandth by far, so the shortest decimal that reads
    // back as thousandths / 1000 is that quotient's own digits, trailing
    // zeros dropped: written here without the library's general search.
    // Larger ones, and what is no number, take the general way.
    double value = thousandths / 1000.0;
    if (!(std::fabs(thousandths) < 1e9)) {
        json_number(out, key, value);
        return;
    }
    begin_value(out, key);
    auto whole = static_cast<int64_t>(std::fabs(thousandths));
    if (std::signbit(value)) out.text += '-';
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, whole / 1000).ptr;
    out.text.append(digits, static_cast<size_t>(end - digits));
    int fraction = static_cast<int>(whole % 1000);
    char decimals[4] = {static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                        static_cast<char>('0' + fraction % 10), 0};
    size_t kept = 3;
    while (kept > 1 && decimals[kept - 1] == '0') --kept;
    out.text += '.';
    out.text.append(decimals, kept);
}

std::string json_quoted(const std::string& value) {
    if (plain(value)) return '"' + value + '"';
    try {
        return nlohmann::ordered_json(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

void json_string(JsonWriter& out, const char* key, const std::string& value) {
    begin_value(out, key);
    if (plain(value)) {
        out.text += '"';
        out.text += value;
        out.text += '"';
        return;
    }
    out.text += json_quoted(value);
}
