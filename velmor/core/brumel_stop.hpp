// How a long native loop learns that its caller wants it to stop (Ctrl-C).
//
// Python-free: the loop reports the work it has done; every so often the
// check reads the clock, and every `interval` it asks its owner, which ends
// the call by throwing out of ask(). The binding's owner asks Python for
// pending signals (brumel_unlocked.hpp).
#pragma once

#include <chrono>
#include <cstdint>

namespace velmor {

class StopCheck {
public:
    StopCheck() = default;
    StopCheck(const StopCheck &) = delete;
    StopCheck &operator=(const StopCheck &) = delete;
    virtual ~StopCheck() = default;

    // `steps`: the small steps (tuples, hits) done since the last report.
    void done(std::uint64_t steps) {
        pending_ += steps;
        if (pending_ < steps_between_clock_reads) {
            return;
        }
        pending_ = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ask_ < interval) {
            return;
        }
        last_ask_ = now;
        ask();
    }

    // A few tens of milliseconds: Ctrl-C feels immediate, and asking (which may
    // take the interpreter lock for a moment) costs nothing measurable.
    static constexpr std::chrono::milliseconds interval{20};

protected:
    // Returns to go on; throws to stop.
    virtual void ask() = 0;

private:
    // A clock read costs about 20 ns; a step at least a nanosecond.
    static constexpr std::uint64_t steps_between_clock_reads = std::uint64_t{1} << 14;

    std::uint64_t pending_ = 0;
    std::chrono::steady_clock::time_point last_ask_ = std::chrono::steady_clock::now();
};

// For callers that can't be interrupted (the native tests, short calls).
class NeverStop final : public StopCheck {
protected:
    void ask() override {}
};

} // namespace velmor
