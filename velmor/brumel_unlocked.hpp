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
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace velmor::binding {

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

// The ident of threading's main thread, the one thread that sees signals; 0 when
// unknown. Noted by each module's entry, with the lock held, and then only read.
inline unsigned long &main_thread_ident() {
    static unsigned long ident = 0;
    return ident;
}

inline void note_main_thread() {
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *main = threading != nullptr ? PyObject_CallMethod(threading, "main_thread", nullptr)
                                          : nullptr;
    PyObject *ident = main != nullptr ? PyObject_GetAttrString(main, "ident") : nullptr;
    const unsigned long value = ident != nullptr ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return;
    }
    main_thread_ident() = value;
}

// Ctrl-C for a call that may run without the lock: asks Python for pending
// signals, taking the lock for a moment if this thread gave it up. What a
// handler raised (KeyboardInterrupt) ends the call; the native work unwinds
// and leaves nothing behind. Only the main thread sees signals: another one
// never takes the lock to ask, which would make it wait up to a switch interval
// whenever a thread runs Python. Nor does it run any Python code here: at
// interpreter exit a daemon thread that takes the lock inside Python code is
// ended by a forced unwind that nothing below could stop.
class PendingSignals final : public StopCheck {
protected:
    void ask() override {
        if (holds_lock()) {
            if (PyErr_CheckSignals() != 0) {
                throw pybind11::error_already_set();
            }
            return;
        }
        const unsigned long main = main_thread_ident();
        if (main != 0 && main != PyThread_get_thread_ident()) {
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

private:
    // Whether this thread holds the lock. Not PyGILState_Check, which answers yes
    // whenever its check is off, at interpreter exit among other times: a daemon
    // thread would then ask for signals with no thread state at all.
    static bool holds_lock() {
        PyThreadState *current = _PyThreadState_UncheckedGet();
        return current != nullptr && current == PyGILState_GetThisThreadState();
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

} // namespace velmor::binding
