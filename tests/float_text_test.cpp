#include "common/float_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

float float_of(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string ours(float value) {
    char text[SHORTEST_FLOAT_TEXT_MAX];
    return std::string(text, write_shortest_float(text, value));
}

// The C++ library's shortest form, which listings have always held.
std::string library(float value) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Every float whose text may be hard to get right: both sides of every
// power of two (where the neighbour below is half as far), the subnormals'
// edges, whole numbers on both sides of 2^24 and of each notation's
// change, and the ends of the range.
std::vector<uint32_t> edge_bits() {
    std::vector<uint32_t> bits;
    for (uint32_t exponent = 0; exponent < 255; ++exponent) {
        for (uint32_t mantissa : {0u, 1u, 2u, 3u, 0x7FFFFDu, 0x7FFFFEu, 0x7FFFFFu, 0x400000u, 0x400001u}) {
            bits.push_back(exponent << 23 | mantissa);
        }
    }
    for (float value : {1e-5f, 1e-4f, 1e-3f, 0.1f, 0.3f, 1.5f, 2.5f, 9.5f, 123456.79f, 1e9f, 1e10f, 16777216.0f,
                        16777218.0f, 8388607.5f, 1.17549435e-38f, 3.40282347e+38f, 1e15f, 1e16f, 1e17f}) {
        uint32_t b;
        std::memcpy(&b, &value, sizeof b);
        for (uint32_t near = b - 3; near != b + 4; ++near) bits.push_back(near);
    }
    return bits;
}

TEST(ShortestFloat, WritesWhatTheLibraryWritesAtEveryEdge) {
    for (uint32_t b : edge_bits()) {
        for (uint32_t sign : {0u, 0x80000000u}) {
            float value = float_of(b | sign);
            if (std::isnan(value)) continue;
            ASSERT_EQ(ours(value), library(value)) << std::hex << (b | sign);
        }
    }
}

TEST(ShortestFloat, WritesWhatTheLibraryWritesForRandomFloats) {
    std::mt19937 random(20270103);
    for (int n = 0; n < 3000000; ++n) {
        float value = float_of(static_cast<uint32_t>(random()));
        if (std::isnan(value)) continue;
        ASSERT_EQ(ours(value), library(value)) << std::hexfloat << value;
    }
}

TEST(ShortestFloat, ReadsBackToTheSameFloat) {
    // The texts a listing holds, each read back by the build.
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {-0.0f, "-0"},
        {1.5f, "1.5"},
        {1e-5f, "1e-05"},
        {0.001f, "0.001"},
        {0.0001f, "1e-04"},
        {123456.79f, "123456.79"},
        {1e10f, "1e+10"},
        {1234567936.0f, "1234567936"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        std::string text = ours(c.value);
        EXPECT_EQ(text, c.text);
        if (std::isinf(c.value)) continue;
        float back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << text;
    }
}

}  // namespace
