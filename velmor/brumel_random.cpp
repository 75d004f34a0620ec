#include "brumel_random.hpp"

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
    std::mt19937 generator(seed);
    for (std::size_t k = 1; k < n; ++k) {
        std::uniform_int_distribution<std::size_t> pick(0, k);
        std::swap(index[k], index[pick(generator)]);
    }
    return index;
}

} // namespace velmor
