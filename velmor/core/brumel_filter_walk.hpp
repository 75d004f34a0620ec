// The walk of filter_duphits, on both paths (brumel_compact.cpp, the kernel's
// filter in brumel_columns.cpp): rows visited in a given order, each kept unless
// one of its times was used by a row kept before it. == on doubles: +0.0 and
// -0.0 are one time, a NaN matches nothing. Python-free.
#pragma once

#include "brumel_stop.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmor {

// The times the kept rows used: a short list, a hash set once it grows.
class UsedTimes {
public:
    bool contains(double t) const {
        return large_ ? many_.count(t) != 0 : std::find(few_.begin(), few_.end(), t) != few_.end();
    }

    void insert(double t) {
        if (large_) {
            many_.insert(t);
            return;
        }
        few_.push_back(t);
        if (few_.size() > 32) {
            many_.insert(few_.begin(), few_.end());
            large_ = true;
        }
    }

    void clear() {
        few_.clear();
        many_.clear();
        large_ = false;
    }

private:
    std::vector<double> few_;
    std::unordered_set<double> many_;
    bool large_ = false;
};

// Visits rows visit[0, count) and calls keep(i) for each row i kept. times.range(i):
// the pair [first, last) of row i's time slots; times.at(k): slot k's time, NaN
// for none. `used` starts empty (it is cleared: the caller's, for its storage).
// A step a row and a time to `stop`, which may end the walk by throwing.
template <typename Times, typename Keep>
void keep_unless_time_used(const std::size_t *visit, std::size_t count, const Times &times,
                           UsedTimes &used, Keep &&keep, StopCheck &stop) {
    used.clear();
    for (std::size_t v = 0; v < count; ++v) {
        const std::size_t i = visit[v];
        stop.done(1);
        const auto [first, last] = times.range(i);
        bool clash = false;
        for (auto k = first; k < last && !clash; ++k) {
            const double t = times.at(k);
            clash = !std::isnan(t) && used.contains(t + 0.0); // + 0.0: -0.0 is the time +0.0
            stop.done(1);
        }
        if (clash) {
            continue;
        }
        keep(i);
        for (auto k = first; k < last; ++k) {
            const double t = times.at(k);
            if (!std::isnan(t)) { // kept out, NaNs can't pile up in one bucket
                used.insert(t + 0.0);
            }
            stop.done(1);
        }
    }
}

} // namespace velmor
