// Floats as the shortest decimal text that reads back to the same float.
//
// The digits are the fewest that name the float exactly (of those, the
// ones nearest to its value, ties to even), written in fixed or scientific
// notation, whichever is shorter (fixed on a tie): the text the C++
// library's std::to_chars(first, last, float) writes. The tool has its own
// writer because the library's conversion brings 130 KiB of tables for
// every floating type into the binary and the maths library with them:
// memory each split paid for at every start, for a listing's floats.
#pragma once

// The longest text written: a sign, nine digits, the point and "e-45".
constexpr int SHORTEST_FLOAT_TEXT_MAX = 16;

// Writes `value` (not a NaN) from `out` and returns the end of the text:
// "inf" or "-inf" for the infinities, "-0" for the negative zero.
char* write_shortest_float(char* out, float value);
