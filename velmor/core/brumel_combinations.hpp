// The combinations of r of n hits: how many there are (what the record path
// reserves and the kernel checks each row against), the order both paths visit
// them in, and the most hypothesis tuples one may hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor {

// C(n, r), saturated at the largest 64-bit value; 0 for r > n.
inline std::uint64_t combination_count(std::uint64_t n, std::uint64_t r) {
    if (r > n) {
        return 0;
    }
    r = std::min(r, n - r);
    unsigned __int128 count = 1;
    for (std::uint64_t k = 0; k < r; ++k) {
        count = count * (n - k) / (k + 1); // exact: this is C(n, k + 1)
        if (count > std::numeric_limits<std::uint64_t>::max()) {
            return std::numeric_limits<std::uint64_t>::max();
        }
    }
    return static_cast<std::uint64_t>(count);
}

// The combinations as positions in ascending lexicographic order: the first is
// 0, 1, ..., r - 1 (r = positions.size()).
inline void first_combination(std::vector<std::size_t> &positions) {
    std::iota(positions.begin(), positions.end(), std::size_t{0});
}

// Steps `positions`, r ascending positions below n, to the next combination and
// returns how many leading positions it kept (a caller's sums over them stay
// good); r when they were the last combination, left as they are.
inline std::size_t next_combination(std::vector<std::size_t> &positions, std::size_t n) {
    const std::size_t r = positions.size();
    std::size_t j = r;
    while (j > 0 && positions[j - 1] == n - r + (j - 1)) {
        --j;
    }
    if (j == 0) {
        return r;
    }
    ++positions[j - 1];
    for (std::size_t l = j; l < r; ++l) {
        positions[l] = positions[l - 1] + 1;
    }
    return j - 1;
}

// Whether no later combination holds positions[0]: the later positions are at
// their largest. The last combination of all is the last to hold each of its hits.
inline bool last_holder_of_first(const std::vector<std::size_t> &positions, std::size_t n) {
    const std::size_t r = positions.size();
    for (std::size_t l = 1; l < r; ++l) {
        if (positions[l] != n - r + l) {
            return false;
        }
    }
    return true;
}

// The most hypothesis tuples one combination may hold, on either path.
constexpr std::uint64_t max_tuples_per_combination = std::numeric_limits<std::int32_t>::max();

// The largest combination of r of hits with these map sizes (r at most their
// count; `sizes` is reordered) holds the product of the r largest. Past the
// limit, throws std::length_error, whose message starts with caller() (made only
// then): checked up front, an oversized request fails before anything is built.
template <typename Caller>
void check_tuple_count(std::vector<std::size_t> &sizes, std::size_t r, Caller caller) {
    std::partial_sort(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(r), sizes.end(),
                      std::greater<>());
    unsigned __int128 product = 1;
    bool beyond_64_bits = false;
    for (std::size_t j = 0; j < r && !beyond_64_bits; ++j) {
        product *= sizes[j];
        beyond_64_bits = product > std::numeric_limits<std::uint64_t>::max();
    }
    if (product > max_tuples_per_combination) {
        const std::string count =
            beyond_64_bits ? "more than " + std::to_string(std::numeric_limits<std::uint64_t>::max())
                           : std::to_string(static_cast<std::uint64_t>(product));
        throw std::length_error(std::string(caller()) + ": a combination of " + std::to_string(r)
                                + " of these hits has " + count + " hypothesis tuples; at most "
                                + std::to_string(max_tuples_per_combination) + " are supported");
    }
}

} // namespace velmor
