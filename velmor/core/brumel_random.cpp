#include "brumel_random.hpp"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define BRUMEL_HAS_GETRANDOM 1
#endif

namespace velmor {

void LazyMt19937::seed_up_to(std::size_t i) {
    for (; seeded_ <= i; ++seeded_) {
        const result_type previous = state_[seeded_ - 1];
        state_[seeded_] = 1812433253U * (previous ^ (previous >> 30))
                          + static_cast<result_type>(seeded_);
    }
}

LazyMt19937::result_type LazyMt19937::operator()() {
    // The twist of word i reads words i + 1 and i + m (mod n) as the standard
    // block twist does in place: untwisted yet while i + 1 < n, and twisted
    // already beyond. Twisting one word per draw, in order, gives the same words.
    if (next_ == n) {
        next_ = 0;
    }
    const std::size_t i = next_++;
    if (seeded_ < n) {
        seed_up_to(std::min(n - 1, i + m));
    }
    const result_type y = (state_[i] & 0x80000000U) | (state_[(i + 1) % n] & 0x7fffffffU);
    state_[i] = state_[(i + m) % n] ^ (y >> 1) ^ ((y & 1U) != 0 ? 0x9908b0dfU : 0U);

    result_type z = state_[i];
    z ^= z >> 11;
    z ^= (z << 7) & 0x9d2c5680U;
    z ^= (z << 15) & 0xefc60000U;
    z ^= z >> 18;
    return z;
}

std::uint32_t read_random_device() {
#ifdef BRUMEL_HAS_GETRANDOM
    // A system call costs well under a microsecond; setting up std::random_device
    // costs tens of them, which dominated a call on a short list.
    std::uint32_t value = 0;
    while (true) {
        const ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value)) {
            return value;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
            break; // an old kernel, or a sandbox that forbids the call
        }
        throw std::runtime_error("random_device could not be read");
    }
#endif
    std::random_device device; // throws std::runtime_error when it can't be used
    return static_cast<std::uint32_t>(device());
}

std::vector<std::size_t> random_visiting_order(std::size_t n) {
    const std::uint32_t seed = read_random_device();
    std::vector<std::size_t> index(n);
    std::iota(index.begin(), index.end(), std::size_t{0});
    if (n < 2) {
        return index; // nothing to draw: the generator's set-up would be all the cost
    }
    LazyMt19937 generator(seed);
    shuffle(index.data(), n, [&](std::size_t k) {
        return std::uniform_int_distribution<std::size_t>(0, k)(generator);
    });
    return index;
}

} // namespace velmor
