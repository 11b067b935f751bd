// The JSON document written as it goes: each value appended to one text in
// the document's pretty form (one blank an indent, "key": value), with no
// tree of values built first. A report of a million levels then costs what
// its bytes cost. Strings that are plain printable ASCII are written as they
// are; any other goes through the JSON library, which escapes it and puts
// U+FFFD for bytes that are no UTF-8, so every string stays valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Objects and arrays nest this deep at most in the report.
constexpr int JSON_MAX_NESTING = 8;

struct JsonWriter {
    std::string text;                  // what is written so far; the caller takes it
    int depth = 0;                     // blanks in front of the innermost container's members
    int nesting = 0;                   // containers open
    bool empty[JSON_MAX_NESTING] = {};  // no member yet in each open container
};

// Starts a document part whose first container's members stand `depth`
// blanks in, as if it were nested that deep. Clears the text.
void json_begin(JsonWriter& out, int depth);

// Each value is written either as a member (`key` given) of the open object,
// or as an element (`key` null) of the open array, or alone at the start.
void json_begin_object(JsonWriter& out, const char* key);
void json_end_object(JsonWriter& out);
void json_begin_array(JsonWriter& out, const char* key);
void json_end_array(JsonWriter& out);

void json_null(JsonWriter& out, const char* key);
void json_boolean(JsonWriter& out, const char* key, bool value);
void json_integer(JsonWriter& out, const char* key, int64_t value);
void json_number(JsonWriter& out, const char* key, double value);
void json_string(JsonWriter& out, const char* key, const std::string& value);

// `thousandths` / 1000 as json_number writes that double: the shortest
// decimal that reads back as it. `thousandths` is a whole number.
void json_thousandths(JsonWriter& out, const char* key, double thousandths);

// `value` as JSON text alone: a string's quotes and escapes, as
// json_string writes it.
std::string json_quoted(const std::string& value);
