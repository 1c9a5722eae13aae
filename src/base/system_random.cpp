/*
 * Loops over getrandom until the whole buffer is filled or a call fails; a size of 0 succeeds
 * without any call.
 */
#include "base/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

bool fillSystemRandom(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    // With flags 0 this blocks until the kernel's pool is first seeded.
    const ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace base
