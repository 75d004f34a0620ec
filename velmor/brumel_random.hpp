// The one source of chance: the visiting order of filter_duphits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor {

// One 32-bit value from the system's random device: the getrandom system call,
// or std::random_device where the kernel lacks it. Throws std::runtime_error
// when neither can be read.
std::uint32_t read_random_device();

// The positions 0 to n - 1 in a uniformly random order: a Fisher-Yates shuffle
// driven by a fresh MT19937 seeded with one read of the random device, which
// happens at every call, also for n = 0.
std::vector<std::size_t> random_visiting_order(std::size_t n);

} // namespace velmor
