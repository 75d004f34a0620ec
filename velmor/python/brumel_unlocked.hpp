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

#include "brumel_stop.hpp"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace velmor::binding {

// Estimated native nanoseconds (brumel_cost.hpp) past which a call releases
// the lock. A test build may choose another.
#ifndef BRUMEL_UNLOCK_AFTER_NS
#define BRUMEL_UNLOCK_AFTER_NS 200000.0
#endif
constexpr double unlock_after_ns = BRUMEL_UNLOCK_AFTER_NS;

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
