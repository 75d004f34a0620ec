// The arithmetic of one hypothesis tuple, shared by the record path (brumel.cpp,
// brumel_compact.cpp) and the columnar kernel (brumel_columns.cpp), so that they
// give the same bits: the sums, the joined key and the square sum, and the order
// of a combination's tuples, which decides the ties.
//
// Python-free and container-free: an analysis is anything with the fields
// pz, px, py and ke, a key anything a std::string can take.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace velmor {

// Inlined everywhere, so that a caller built for a wider instruction set computes them in it.
#if defined(__GNUC__) || defined(__clang__)
#define VELMOR_TUPLE_INLINE [[gnu::always_inline]] inline
#else
#define VELMOR_TUPLE_INLINE inline
#endif

// Adds one hit's analysis to a tuple's running sum. A sum starts from +0.0 and
// takes the hits in comb order, one addition each. The momentum alone is what
// the square sum needs; the fields are summed apart, so either way gives the
// same bits.
template <typename Sum, typename Analysis>
VELMOR_TUPLE_INLINE void add_momentum(Sum &sum, const Analysis &part) {
    sum.pz += part.pz;
    sum.px += part.px;
    sum.py += part.py;
}

template <typename Sum, typename Analysis>
inline void add_analysis(Sum &sum, const Analysis &part) {
    add_momentum(sum, part);
    sum.ke += part.ke;
}

// This association, and no fused multiply-add (the build turns contraction off). The
// fields may be vectors of doubles (the kernel's loops), one tuple a lane.
template <typename Analysis>
VELMOR_TUPLE_INLINE auto square_sum(const Analysis &a) {
    const auto planar = a.pz * a.pz + a.px * a.px;
    return planar + a.py * a.py;
}

// The order of a combination's hypothesis tuples: a digit per hit of the
// combination (the index of its entry), counted up with the first hit's digit
// fastest. On both paths the first of the tuples whose keys join to one text
// stays, and the kernel's least is the first of equal square sums in this order.
// Steps digits [from, r) to the next tuple (those before `from` run in a caller's
// inner loop) and returns the digit that advanced, the ones before it back at 0;
// r after the last tuple, every one of them back at 0. size_of(j): hit j's entries.
template <typename Digits, typename SizeOf>
inline std::size_t next_tuple(Digits &digits, std::size_t r, SizeOf size_of, std::size_t from = 0) {
    for (std::size_t j = from; j < r; ++j) {
        if (++digits[j] < size_of(j)) {
            return j;
        }
        digits[j] = 0;
    }
    return r;
}

// The joined key: the keys in comb order, each followed by a comma until
// finish_joined_key drops the last one. No escaping: keys holding commas can
// join to the same text.
template <typename Key>
inline void append_to_joined_key(std::string &joined, const Key &key) {
    joined += key;
    joined += ',';
}

inline void finish_joined_key(std::string &joined) { joined.pop_back(); }

// memcpy(to, from, n) for the few bytes of a key, without a call: fixed-size copies that
// overlap, reading and writing only [0, n).
inline void copy_key_bytes(char *to, const char *from, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0 && n < 4) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    } else if (n > 16) {
        std::memcpy(to, from, n);
    }
}

// The same text appended to `out` in one go: the keys key(0) .. key(count - 1) in comb
// order, a comma between two. For a key per row of a result, where a string grown key by
// key costs more than the keys; short keys are joined on the stack first.
template <typename KeyOf>
inline void append_joined_key(std::string &out, std::size_t count, KeyOf key) {
    char text[256];
    std::size_t length = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const auto part = key(j);
        if (length + part.size() + 1 > sizeof text) { // long keys: piece by piece
            if (length != 0) {
                out.append(text, length);
            }
            for (; j < count; ++j) {
                if (j != 0) {
                    out += ',';
                }
                out += key(j);
            }
            return;
        }
        if (j != 0) {
            text[length++] = ',';
        }
        copy_key_bytes(text + length, part.data(), part.size());
        length += part.size();
    }
    out.append(text, length);
}

} // namespace velmor
