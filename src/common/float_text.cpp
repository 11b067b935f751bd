#include "common/float_text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// The shortest digits are found as Ulf Adams's Ryu finds them for 32-bit
// floats: the float and the two halfway points to its neighbours are
// multiplied by a power of ten held to 64 bits (a power of five and a
// shift), exactly enough that dropping decimal digits from the three
// products, while the bounds still differ, leaves the shortest digits in
// the float's rounding interval.
constexpr int POW5_INV_BITCOUNT = 59;
constexpr int POW5_BITCOUNT = 61;
constexpr int POW5_INV_ENTRIES = 31;  // 10^q for q up to 30, the largest float's
constexpr int POW5_ENTRIES = 48;      // 5^i for i up to 47, the smallest subnormal's

// ceil(log2(5^e)), or 1 for e = 0; for 0 <= e <= 3528.
constexpr int32_t pow5_bits(int32_t e) {
    return static_cast<int32_t>((static_cast<uint32_t>(e) * 1217359u) >> 19) + 1;
}
// floor(log10(2^e)) and floor(log10(5^e)), for 0 <= e <= 1650 and 2620.
constexpr uint32_t log10_pow2(int32_t e) { return (static_cast<uint32_t>(e) * 78913u) >> 18; }
constexpr uint32_t log10_pow5(int32_t e) { return (static_cast<uint32_t>(e) * 732923u) >> 20; }

__extension__ typedef unsigned __int128 Wide;

constexpr Wide pow5(int i) {
    Wide p = 1;
    for (int n = 0; n < i; ++n) p *= 5;
    return p;
}

// 5^i in its top POW5_BITCOUNT bits.
constexpr std::array<uint64_t, POW5_ENTRIES> make_pow5_split() {
    std::array<uint64_t, POW5_ENTRIES> t{};
    for (int i = 0; i < POW5_ENTRIES; ++i) {
        int shift = pow5_bits(i) - POW5_BITCOUNT;
        Wide p = pow5(i);
        t[static_cast<size_t>(i)] = static_cast<uint64_t>(shift >= 0 ? p >> shift : p << -shift);
    }
    return t;
}

// 2^(pow5_bits(i) - 1 + POW5_INV_BITCOUNT) / 5^i, rounded up.
constexpr std::array<uint64_t, POW5_INV_ENTRIES> make_pow5_inv_split() {
    std::array<uint64_t, POW5_INV_ENTRIES> t{};
    for (int i = 0; i < POW5_INV_ENTRIES; ++i) {
        int bits = pow5_bits(i) - 1 + POW5_INV_BITCOUNT;
        Wide p = pow5(i);
        // 2^128 is no 128-bit number; it is no multiple of 5^i either, so
        // the floor of (2^128 - 1) / 5^i is that of 2^128 / 5^i.
        Wide power = bits == 128 ? ~Wide{0} : Wide{1} << bits;
        t[static_cast<size_t>(i)] = static_cast<uint64_t>(power / p) + 1;
    }
    return t;
}

constexpr std::array<uint64_t, POW5_ENTRIES> POW5_SPLIT = make_pow5_split();
constexpr std::array<uint64_t, POW5_INV_ENTRIES> POW5_INV_SPLIT = make_pow5_inv_split();
static_assert(pow5_bits(POW5_INV_ENTRIES - 1) - 1 + POW5_INV_BITCOUNT <= 128);

bool multiple_of_pow5(uint32_t value, uint32_t p) {
    uint32_t count = 0;
    while (value % 5 == 0) {
        value /= 5;
        ++count;
    }
    return count >= p;
}

bool multiple_of_pow2(uint32_t value, uint32_t p) { return (value & ((1u << p) - 1)) == 0; }

// (m * factor) >> shift, for shift > 32.
uint32_t mul_shift(uint32_t m, uint64_t factor, int32_t shift) {
    uint64_t low = static_cast<uint64_t>(m) * static_cast<uint32_t>(factor);
    uint64_t high = static_cast<uint64_t>(m) * static_cast<uint32_t>(factor >> 32);
    return static_cast<uint32_t>(((low >> 32) + high) >> (shift - 32));
}

// A float's shortest digits: `digits` times 10^`exponent`.
struct ShortestDecimal {
    uint32_t digits;
    int32_t exponent;
};

ShortestDecimal shortest_decimal(uint32_t ieee_mantissa, uint32_t ieee_exponent) {
    // The float is m2 * 2^e2; both here are taken two bits further, so that
    // the halfway points to the neighbours are whole numbers too.
    int32_t e2;
    uint32_t m2;
    if (ieee_exponent == 0) {
        e2 = 1 - 127 - 23 - 2;
        m2 = ieee_mantissa;
    } else {
        e2 = static_cast<int32_t>(ieee_exponent) - 127 - 23 - 2;
        m2 = (1u << 23) | ieee_mantissa;
    }
    // An even mantissa owns its halfway points: a text there reads back to it.
    bool accept_bounds = (m2 & 1) == 0;
    uint32_t mv = 4 * m2;
    uint32_t mp = 4 * m2 + 2;
    // Below a power of two the neighbour is half as far.
    uint32_t mm_shift = ieee_mantissa != 0 || ieee_exponent <= 1;
    uint32_t mm = 4 * m2 - 1 - mm_shift;

    uint32_t vr, vp, vm;
    int32_t e10;
    bool vm_trailing_zeros = false;
    bool vr_trailing_zeros = false;
    uint32_t last_removed = 0;
    if (e2 >= 0) {
        uint32_t q = log10_pow2(e2);
        e10 = static_cast<int32_t>(q);
        int32_t k = POW5_INV_BITCOUNT + pow5_bits(static_cast<int32_t>(q)) - 1;
        int32_t i = -e2 + static_cast<int32_t>(q) + k;
        vr = mul_shift(mv, POW5_INV_SPLIT[q], i);
        vp = mul_shift(mp, POW5_INV_SPLIT[q], i);
        vm = mul_shift(mm, POW5_INV_SPLIT[q], i);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            // The digit the first division below would drop is needed for
            // the rounding, and it is dropped here: work it out once more.
            int32_t l = POW5_INV_BITCOUNT + pow5_bits(static_cast<int32_t>(q - 1)) - 1;
            last_removed = mul_shift(mv, POW5_INV_SPLIT[q - 1], -e2 + static_cast<int32_t>(q) - 1 + l) % 10;
        }
        if (q <= 9) {
            // Only the products of a multiple of 5^q can end in zeros.
            if (mv % 5 == 0) {
                vr_trailing_zeros = multiple_of_pow5(mv, q);
            } else if (accept_bounds) {
                vm_trailing_zeros = multiple_of_pow5(mm, q);
            } else {
                vp -= multiple_of_pow5(mp, q);
            }
        }
    } else {
        uint32_t q = log10_pow5(-e2);
        e10 = static_cast<int32_t>(q) + e2;
        int32_t i = -e2 - static_cast<int32_t>(q);
        int32_t k = pow5_bits(i) - POW5_BITCOUNT;
        int32_t j = static_cast<int32_t>(q) - k;
        vr = mul_shift(mv, POW5_SPLIT[static_cast<size_t>(i)], j);
        vp = mul_shift(mp, POW5_SPLIT[static_cast<size_t>(i)], j);
        vm = mul_shift(mm, POW5_SPLIT[static_cast<size_t>(i)], j);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            j = static_cast<int32_t>(q) - 1 - (pow5_bits(i + 1) - POW5_BITCOUNT);
            last_removed = mul_shift(mv, POW5_SPLIT[static_cast<size_t>(i + 1)], j) % 10;
        }
        if (q <= 1) {
            vr_trailing_zeros = true;
            if (accept_bounds) {
                vm_trailing_zeros = mm_shift == 1;
            } else {
                --vp;
            }
        } else if (q < 31) {
            vr_trailing_zeros = multiple_of_pow2(mv, q - 1);
        }
    }

    // Drop digits while the bounds still differ in what is left.
    int32_t removed = 0;
    auto drop_digit = [&] {
        last_removed = vr % 10;
        vr /= 10;
        vp /= 10;
        vm /= 10;
        ++removed;
    };
    uint32_t output;
    if (vm_trailing_zeros || vr_trailing_zeros) {
        while (vp / 10 > vm / 10) {
            vm_trailing_zeros &= vm % 10 == 0;
            vr_trailing_zeros &= last_removed == 0;
            drop_digit();
        }
        if (vm_trailing_zeros) {
            while (vm % 10 == 0) {
                vr_trailing_zeros &= last_removed == 0;
                drop_digit();
            }
        }
        // Exactly halfway between two texts: the even one.
        if (vr_trailing_zeros && last_removed == 5 && vr % 2 == 0) last_removed = 4;
        output = vr + ((vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed >= 5);
    } else {
        while (vp / 10 > vm / 10) drop_digit();
        output = vr + (vr == vm || last_removed >= 5);
    }
    return {output, e10 + removed};
}

// The float m2 * 2^e2 that is a whole number, as all its digits (up to 39).
char* write_whole_float(char* out, uint32_t ieee_mantissa, uint32_t ieee_exponent) {
    Wide value = (1u << 23) | ieee_mantissa;
    int32_t e2 = static_cast<int32_t>(ieee_exponent) - 127 - 23;
    value = e2 >= 0 ? value << e2 : value >> -e2;
    char digits[40];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

int digit_count(uint32_t value) {
    int n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

}  // namespace

char* write_shortest_float(char* out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint32_t ieee_mantissa = bits & ((1u << 23) - 1);
    uint32_t ieee_exponent = (bits >> 23) & 0xFF;
    if (bits >> 31) *out++ = '-';
    if (ieee_exponent == 0xFF) {
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    if (ieee_exponent == 0 && ieee_mantissa == 0) {
        *out++ = '0';
        return out;
    }
    ShortestDecimal decimal = shortest_decimal(ieee_mantissa, ieee_exponent);
    char digits[10];
    int length = digit_count(decimal.digits);
    for (int n = length - 1, d = static_cast<int>(decimal.digits); n >= 0; --n, d /= 10) {
        digits[n] = static_cast<char>('0' + d % 10);
    }
    int exponent = decimal.exponent;
    // d.ddde+XX, the exponent in two digits at least; fixed notation with
    // the digits and, before or after them, the zeros their place needs.
    int scientific = exponent + length - 1;
    int scientific_length = length + (length > 1) + 2 + (scientific >= 100 || scientific <= -100 ? 3 : 2);
    int fixed_length = exponent >= 0 ? length + exponent : (length > -exponent ? length + 1 : 2 - exponent);
    if (fixed_length <= scientific_length) {
        if (exponent >= 0) {
            // A whole number in fixed notation is written exactly, all its
            // digits, not the shortest ones and zeros after them.
            return write_whole_float(out, ieee_mantissa, ieee_exponent);
        }
        int whole = length + exponent;  // digits before the point
        if (whole > 0) {
            std::memcpy(out, digits, static_cast<size_t>(whole));
            out += whole;
            *out++ = '.';
            std::memcpy(out, digits + whole, static_cast<size_t>(length - whole));
            return out + (length - whole);
        }
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', static_cast<size_t>(-whole));
        out += -whole;
        std::memcpy(out, digits, static_cast<size_t>(length));
        return out + length;
    }
    *out++ = digits[0];
    if (length > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<size_t>(length - 1));
        out += length - 1;
    }
    *out++ = 'e';
    *out++ = scientific < 0 ? '-' : '+';
    int magnitude = scientific < 0 ? -scientific : scientific;
    if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
    *out++ = static_cast<char>('0' + magnitude / 10 % 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
    return out;
}
