// What the Linux files share, made once.
#include "platform_linux.h"

#include <fcntl.h>

#include <charconv>
#include <cstring>

namespace platform {

Descriptor reopen(int fd, int flags) {
  char own[32] = "/proc/self/fd/";
  const std::size_t prefix = std::strlen(own);
  const std::to_chars_result number = std::to_chars(own + prefix, own + sizeof own - 1, fd);
  *number.ptr = '\0';
  return Descriptor(::open(own, flags));
}

}  // namespace platform
