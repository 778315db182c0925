// What the tests see of the page cache: a file made cold, as one is that
// nobody has read for a while, some of its pages read back, how many of its
// pages are cached, and which.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// Written out and dropped from the page cache; false when it cannot be.
inline bool make_cold(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return dropped;
}

// The file's pages in the page cache (cachestat, Linux 6.5 on, whose number
// older headers do not name), from the offset on for the length, or to the
// end; -1 when the system cannot tell.
inline std::int64_t cached_pages(const std::string& path, std::uint64_t offset = 0,
                                 std::uint64_t length = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::uint64_t range[2] = {offset, length};  // a length of 0: to the end
  std::uint64_t count[5] = {};  // cached, dirty, writeback, evicted, recently evicted
  const long asked = ::syscall(451, fd, range, count, 0);
  ::close(fd);
  return asked == 0 ? static_cast<std::int64_t>(count[0]) : -1;
}

// Why a file just made cold is not, or nothing when it is: the program reads
// cold data around the cache only where the system tells what is cached.
inline std::string why_not_cold(const std::string& path) {
  const std::int64_t pages = cached_pages(path);
  if (pages < 0) return "no cachestat here: everything is read through the page cache";
  if (pages > 0) return "this file system keeps its files in memory: nothing here is cold";
  return {};
}

// The length of a file or a block device; -1 when it cannot be told.
inline std::int64_t length_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  std::uint64_t device = 0;
  if (S_ISBLK(st.st_mode))
    return ::ioctl(fd, BLKGETSIZE64, &device) == 0 ? static_cast<std::int64_t>(device) : -1;
  return st.st_size;
}

// Which of the pages of a file or a block device are cached, one flag a page
// (mincore over a mapping, which answers one who owns or may write the file);
// empty when it cannot be told.
inline std::vector<bool> page_map(const std::string& path) {
  std::vector<bool> cached;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cached;
  const std::int64_t length = length_of(fd);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (length > 0) {
    const auto size = static_cast<std::size_t>(length);
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> in((size + page - 1) / page);
    if (mapped != MAP_FAILED && ::mincore(mapped, size, in.data()) == 0)
      for (const unsigned char c : in) cached.push_back((c & 1) != 0);
    if (mapped != MAP_FAILED) ::munmap(mapped, size);
  }
  ::close(fd);
  return cached;
}

// Made cold, then every nth page read back, and only those: the pages a
// database or a mail store leaves cached. False when it cannot be done.
inline bool cache_every(const std::string& path, int nth) {
  if (!make_cold(path)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::int64_t length = length_of(fd);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  bool done = false;
  if (length > 0) {
    const auto size = static_cast<std::size_t>(length);
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // Each touch reads its page alone: no reading ahead of a random reader.
    if (mapped != MAP_FAILED && ::madvise(mapped, size, MADV_RANDOM) == 0) {
      const auto* const bytes = static_cast<const volatile unsigned char*>(mapped);
      unsigned sum = 0;
      for (std::size_t at = 0; at < size; at += static_cast<std::size_t>(nth) * page)
        sum += bytes[at];
      // Kept where the compiler must store it, so that no touch is left out.
      static volatile unsigned touched;
      touched = sum;
      done = touched == sum;
    }
    if (mapped != MAP_FAILED) ::munmap(mapped, size);
  }
  ::close(fd);
  return done;
}

// Whether reads through the cache can drop behind them what they bring in,
// here, for this file: asked as the program asks, far past its end.
inline bool reads_drop_behind(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char byte = 0;
  iovec piece{&byte, 1};
  const bool drops = ::preadv2(fd, &piece, 1, std::numeric_limits<off_t>::max() - 1, 0x80) >= 0;
  ::close(fd);
  return drops;
}
