// Preloaded into a Python process to make every read of the random device by
// brumel fail, the way an unusable system device does: getrandom fails with the
// errno named by FAILING_GETRANDOM_ERRNO (ENOSYS by default, which sends brumel
// to std::random_device), and every read of std::random_device throws.
// The interpreter's own getrandom calls (hash seed, os.urandom) go through.
#include <dlfcn.h>
#include <errno.h>
#include <sys/random.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

std::random_device::result_type std::random_device::_M_getval() {
    throw std::runtime_error("random_device could not be read");
}

namespace {

bool called_from_brumel(void *address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr
           && std::strstr(info.dli_fname, "brumel") != nullptr;
}

int failing_errno() {
    const char *name = std::getenv("FAILING_GETRANDOM_ERRNO");
    if (name != nullptr && std::strcmp(name, "EIO") == 0) {
        return EIO;
    }
    return ENOSYS;
}

} // namespace

extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
    if (called_from_brumel(__builtin_return_address(0))) {
        errno = failing_errno();
        return -1;
    }
    using Real = ssize_t (*)(void *, size_t, unsigned int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getrandom"));
    return real(buffer, length, flags);
}
