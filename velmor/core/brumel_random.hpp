// The one source of chance: the visiting order of filter_duphits.
#pragma once

#include <utility>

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

// The one Fisher-Yates shuffle: positions[0, n) in a uniformly random order, given
// pick(k), a uniform draw from [0, k].
template <typename Position, typename Pick>
void shuffle(Position *positions, std::size_t n, Pick &&pick) {
    for (std::size_t k = 1; k < n; ++k) {
        std::swap(positions[k], positions[pick(k)]);
    }
}

// SplitMix64's finalizer: every bit of the result depends on every bit of z.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// SplitMix64, with draws below a bound that depend on nothing but the state (not on a
// standard library's distributions), so that a seed gives the same order on every machine.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t state) : state_(state) {}

    // The generator of one group of a seeded shuffle: its own stream per key.
    SplitMix64(std::uint64_t seed, std::uint64_t key) : state_(mix64(seed ^ mix64(key))) {}

    std::uint64_t operator()() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix64(state_);
    }

    // Uniform in [0, k]: a multiply-shift with the biased low products redrawn.
    std::uint64_t up_to(std::uint64_t k) {
        if (k == ~std::uint64_t{0}) {
            return (*this)();
        }
        const std::uint64_t bound = k + 1;
        const std::uint64_t biased_below = (0 - bound) % bound;
        while (true) {
            const auto product = static_cast<unsigned __int128>((*this)()) * bound;
            if (static_cast<std::uint64_t>(product) >= biased_below) {
                return static_cast<std::uint64_t>(product >> 64);
            }
        }
    }

private:
    std::uint64_t state_;
};

// The positions 0 to n - 1 in a uniformly random order: a Fisher-Yates shuffle
// driven by a fresh MT19937 (LazyMt19937) seeded with one read of the random device, which
// happens at every call, also for n = 0.
std::vector<std::size_t> random_visiting_order(std::size_t n);

} // namespace velmor
