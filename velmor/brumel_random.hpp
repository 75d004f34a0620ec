// The one source of chance: the visiting order of filter_duphits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor {

// std::mt19937's very sequence, with the state words made only as they are
// drawn: the seeding and the first twist of the whole 624-word block cost more
// than the short shuffle most calls need.
class LazyMt19937 {
public:
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffU; }

    explicit LazyMt19937(result_type seed) : state_{seed} {}

    result_type operator()();

private:
    static constexpr std::size_t n = 624;
    static constexpr std::size_t m = 397;

    void seed_up_to(std::size_t i);

    result_type state_[n];
    std::size_t seeded_ = 1; // state_[0, seeded_) hold the seeding
    std::size_t next_ = 0;   // the word drawn next; below it, the words are twisted
};

// One 32-bit value from the system's random device: the getrandom system call,
// or std::random_device where the kernel lacks it. Throws std::runtime_error
// when neither can be read.
std::uint32_t read_random_device();

// The positions 0 to n - 1 in a uniformly random order: a Fisher-Yates shuffle
// driven by a fresh MT19937 (LazyMt19937) seeded with one read of the random device, which
// happens at every call, also for n = 0.
std::vector<std::size_t> random_visiting_order(std::size_t n);

} // namespace velmor
