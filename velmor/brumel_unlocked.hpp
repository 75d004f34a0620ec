// When a call gives up the interpreter lock, and how it takes it back.
//
// Giving up the lock for a few microseconds of native work costs more than it
// gains: other threads take it, and the caller waits to get it back (threads
// convoy). A call releases it only when the native work it is about to do,
// estimated from its converted arguments, is longer than a lock hand-over.
//
// The lock is taken back by a plain call, not in a destructor, so that the
// end of a daemon thread at interpreter exit can be caught (retake_lock).
#pragma once

#include "brumel.hpp"
#include "brumel_compact.hpp"
#include "brumel_stop.hpp"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmor {
namespace binding {

// Estimated native nanoseconds past which a call releases the lock; the
// estimates below are rough fits of the native functions on this kind of
// machine. A test build may choose another.
#ifndef BRUMEL_UNLOCK_AFTER_NS
#define BRUMEL_UNLOCK_AFTER_NS 200000.0
#endif
constexpr double unlock_after_ns = BRUMEL_UNLOCK_AFTER_NS;

using Column = std::vector<double>;
using Flags = std::vector<std::int32_t>;

inline double estimated_ns(const Column &t, const Column &x, const Column &y) {
    return 25.0 * static_cast<double>(std::min({t.size(), x.size(), y.size()}));
}

inline double estimated_ns(const Column &t, const Column &x, const Column &y, const Flags &flag) {
    return 35.0 * static_cast<double>(std::min({t.size(), x.size(), y.size(), flag.size()}));
}

// About 80 ns per hypothesis tuple, the copies of the hits included. The tuple
// count of all combinations is the r-th elementary symmetric sum of the hits'
// map sizes (in doubles: an oversized request just counts as long).
inline double estimated_ns(const Hits &hits, std::int32_t r) {
    if (r <= 0) {
        return 0.0;
    }
    std::vector<double> sums(static_cast<std::size_t>(r) + 1, 0.0);
    sums[0] = 1.0;
    for (const Hit &hit : hits) {
        const auto size = static_cast<double>(hit.as_.size());
        for (std::size_t j = sums.size() - 1; j > 0 && size > 0; --j) {
            sums[j] += sums[j - 1] * size;
        }
    }
    return 80.0 * sums.back();
}

inline double estimated_ns(const Hits &hits, std::int32_t r, const WhiteList &) {
    return estimated_ns(hits, r);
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

// Takes the lock back. At interpreter exit, CPython 3.11-3.13 end a daemon
// thread that asks for it by a forced unwind. Unwound through the binding
// library and these frames, it would run their destructors without the lock
// (and terminate in a noexcept one), so it is caught here instead, and the
// thread, which must never run again, waits until the process ends, as later
// CPython releases let such threads wait.
inline void retake_lock(PyThreadState *state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) { // only ever the forced unwind
        while (true) {
            pause();
        }
    }
}

// Ctrl-C for a call that may run without the lock: asks Python for pending
// signals, taking the lock for a moment if this thread gave it up. What a
// handler raised (KeyboardInterrupt) ends the call; the native work unwinds
// and leaves nothing behind. Only the main thread sees signals, so elsewhere
// this just hands the lock around every StopCheck::interval.
class PendingSignals final : public StopCheck {
protected:
    void ask() override {
        if (PyGILState_Check() != 0) {
            if (PyErr_CheckSignals() != 0) {
                throw pybind11::error_already_set();
            }
            return;
        }
        PyThreadState *state = PyGILState_GetThisThreadState();
        retake_lock(state);
        if (PyErr_CheckSignals() == 0) {
            PyEval_SaveThread();
            return;
        }
        pybind11::error_already_set raised; // fetched with the lock held
        PyEval_SaveThread();
        throw raised;
    }
};

// Runs `run` without the lock; the lock is held again when this returns or throws.
template <typename Return, typename Run>
Return run_unlocked(Run &&run) {
    PyThreadState *state = PyEval_SaveThread();
    std::optional<Return> result;
    try {
        result.emplace(std::forward<Run>(run)());
    } catch (...) {
        retake_lock(state);
        throw;
    }
    retake_lock(state);
    return std::move(*result);
}

} // namespace binding
} // namespace velmor
