// How many combinations of r of n hits there are: the count the record path
// reserves and the kernel checks each row against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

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

} // namespace velmor
