// The cost model of the record path's calls: the native nanoseconds a call is
// about to spend, estimated from its converted arguments, which decide whether it
// gives up the interpreter lock (brumel_unlocked.hpp). The figures are rough fits
// of the native functions on this kind of machine. Python-free.
#pragma once

#include "brumel.hpp"
#include "brumel_compact.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmor::binding {

using Column = std::vector<double>;
using Flags = std::vector<std::int32_t>;

inline double estimated_ns(const Column &t, const Column &x, const Column &y) {
    return 25.0 * static_cast<double>(std::min({t.size(), x.size(), y.size()}));
}

inline double estimated_ns(const Column &t, const Column &x, const Column &y, const Flags &flag) {
    return 35.0 * static_cast<double>(std::min({t.size(), x.size(), y.size(), flag.size()}));
}

// combine's work on the hits that take part: about 80 ns per hypothesis tuple and a
// nanosecond per byte of its joined key (the copies of the hits included). Over
// all combinations of r of those hits, the tuple count is the r-th elementary
// symmetric sum of their map sizes, and the joined key bytes a second sum beside it.
// In doubles: an oversized request just counts as long.
template <typename TakesPart>
double combine_estimated_ns(const Hits &hits, std::int32_t r, TakesPart takes_part) {
    struct Part {
        double size;
        double key_bytes;
    };
    std::vector<Part> parts;
    for (const Hit &hit : hits) {
        if (!hit.as_.empty() && takes_part(hit)) {
            double key_bytes = 0.0;
            for (const auto &entry : hit.as_) {
                key_bytes += static_cast<double>(entry.first.size());
            }
            parts.push_back({static_cast<double>(hit.as_.size()), key_bytes});
        }
    }
    const std::size_t n = parts.size();
    if (r <= 0 || static_cast<std::size_t>(r) > n) {
        return 0.0; // nothing to combine
    }
    const auto k = static_cast<std::size_t>(r);
    // C(n, k) >= 2^min(k, n - k): past 64, more combinations than combine can hold.
    if (std::min(k, n - k) > 64) {
        return std::numeric_limits<double>::infinity();
    }
    // tuples[j], bytes[j]: the tuple count and the key bytes (commas left out) of all
    // combinations of j of the hits so far. Of those only j >= k - (hits still to come)
    // can grow into a combination of k.
    std::vector<double> tuples(k + 1, 0.0);
    std::vector<double> bytes(k + 1, 0.0);
    tuples[0] = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lowest = std::max<std::size_t>(1, k - std::min(k, n - i - 1));
        for (std::size_t j = std::min(k, i + 1); j >= lowest; --j) {
            bytes[j] += bytes[j - 1] * parts[i].size + tuples[j - 1] * parts[i].key_bytes;
            tuples[j] += tuples[j - 1] * parts[i].size;
        }
    }
    const double joined_bytes = bytes[k] + static_cast<double>(k - 1) * tuples[k];
    return 80.0 * tuples[k] + 1.0 * joined_bytes;
}

inline double estimated_ns(const Hits &hits, std::int32_t r) {
    return combine_estimated_ns(hits, r, [](const Hit &) { return true; });
}

// Only the hits with a listed key take part.
inline double estimated_ns(const Hits &hits, std::int32_t r, const WhiteList &white_list) {
    return combine_estimated_ns(hits, r,
                                [&](const Hit &hit) { return has_listed_key(hit, white_list); });
}

// Square sums cost about a nanosecond an entry; the filter about 20 per hit.
inline double estimated_ns(const compact::Storage &storage) {
    return 1.5 * static_cast<double>(storage.entries.size())
           + 20.0 * static_cast<double>(storage.hits.size());
}

inline double estimated_ns(const compact::OneCombinedHit &hit) { return estimated_ns(hit.storage); }

inline double estimated_ns(const compact::OneCombinedHit &hit, const WhiteList &) {
    return 20.0 * static_cast<double>(hit.storage.entries.size());
}

inline double estimated_ns(const compact::CombinedHits &hits) { return estimated_ns(hits.storage); }

inline double estimated_ns(const compact::CombinedHits &hits, const WhiteList &) {
    return estimated_ns(hits.storage) + 20.0 * static_cast<double>(hits.storage.entries.size());
}

} // namespace velmor::binding
