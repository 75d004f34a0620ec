// Preloaded into a Python process to make every read of std::random_device fail,
// the way an unusable system device does.
#include <random>
#include <stdexcept>

std::random_device::result_type std::random_device::_M_getval() {
    throw std::runtime_error("random_device could not be read");
}
