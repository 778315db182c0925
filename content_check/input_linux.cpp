// The input on Linux: opened as fopen opens it, read straight from its
// descriptor, with holes and lengths trusted only where the file system's
// answers are true, and the page cache left as it was found.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "cold_reads.h"
#include "input.h"
#include "input_linux.h"
#include "platform_linux.h"

namespace platform {

namespace {

// The type of file system that holds a plain file; 0 for anything else, or
// when it cannot be told.
unsigned long file_system_of(int fd, const struct stat& st) {
  struct statfs fs {};
  if (!S_ISREG(st.st_mode) || ::fstatfs(fd, &fs) != 0) return 0;
  return static_cast<unsigned long>(fs.f_type);
}

// Some file systems answer the hole queries with made-up extents, or report
// data that is still only in the page cache as a hole. Trust only those known
// to answer truly; read everything elsewhere.
bool reports_holes(unsigned long file_system) {
  switch (file_system) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// The kernel's own file systems make their files' text when they are read,
// and report a size that says nothing of it: sysfs gives 4096 for every
// attribute, even one that delivers no byte, and procfs 0 or whatever suits
// it. Such a file has no length to go by; it is read to the end of its data.
bool sizes_say_nothing(unsigned long file_system) {
  constexpr unsigned long configfs_magic = 0x62656570;  // not in every linux/magic.h
  switch (file_system) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case configfs_magic:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// cachestat(2), from Linux 6.5 on, which older headers do not name; where
// they do not, its number, the same on every architecture.
#ifdef SYS_cachestat
constexpr long cachestat_call = SYS_cachestat;
#else
constexpr long cachestat_call = 451;
#endif

// A read whose pages, where it brought them into the cache, leave it once
// read (Linux 6.14 on, for the file systems that take it); older headers do
// not name it.
#ifdef RWF_DONTCACHE
constexpr int drop_behind_flag = RWF_DONTCACHE;
#else
constexpr int drop_behind_flag = 0x80;
#endif
struct CacheRange {
  std::uint64_t offset, length;
};
struct CacheCount {
  std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

// File systems whose files are the kernel's own, on its own devices: a file
// reached again through /proc is the same inode there, with the same bytes.
// A FUSE or network file system's server opens files by name, and a file
// replaced on the server meanwhile is another file behind the same inode.
bool reopens_to_the_same_bytes(unsigned long file_system) {
  switch (file_system) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// What direct reads of the block device or file open at fd must be aligned
// to: a device's logical block; what the file system says of a file (Linux
// 6.1 on), or the page where it says nothing, which is enough for nearly all;
// 0 where it says that it takes none. A refusal at the first read ends the
// direct path.
std::size_t direct_alignment_of(int fd, const struct stat& st, std::size_t page) {
  if (S_ISBLK(st.st_mode)) {
    int logical_block = 0;
    return ::ioctl(fd, BLKSSZGET, &logical_block) == 0 && logical_block > 0
               ? static_cast<std::size_t>(logical_block)
               : page;
  }
  constexpr unsigned int dio_align = 0x2000;  // STATX_DIOALIGN, not in every header
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, dio_align, &sx) != 0 || (sx.stx_mask & dio_align) == 0)
    return page;
  if (sx.stx_dio_offset_align == 0) return 0;
  return std::max<std::size_t>(sx.stx_dio_mem_align, sx.stx_dio_offset_align);
}

class FileInput final : public Input, CacheCalls {
 public:
  FileInput(int fd, const struct stat& st, unsigned long file_system)
      : fd_(fd),
        st_(st),
        sized_(!sizes_say_nothing(file_system)),
        holes_(reports_holes(file_system)),
        overlay_(file_system == OVERLAYFS_SUPER_MAGIC),
        btrfs_(file_system == BTRFS_SUPER_MAGIC),
        reopens_(S_ISBLK(st.st_mode) ||
                 (S_ISREG(st.st_mode) && reopens_to_the_same_bytes(file_system))),
        identity_(identity_of(st)) {}
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  ~FileInput() override { close(); }

  std::int64_t length() override {
    const std::int64_t length = measure();
    reads_.measured(length);
    return length;
  }

  std::ptrdiff_t read(std::span<unsigned char> into) override {
    for (;;) {
      const ssize_t got = ::read(fd_, into.data(), into.size());
      if (got >= 0) return got;
      if (errno != EINTR) return failed();
    }
  }

  // A file that cannot seek has no offsets to read at, although it may be a
  // plain file with a size: FUSE file systems open some files as streams.
  bool positioned() const override {
    return (S_ISREG(st_.st_mode) || S_ISBLK(st_.st_mode)) && ::lseek(fd_, 0, SEEK_CUR) >= 0;
  }

  std::ptrdiff_t read_at(std::span<unsigned char> into, std::int64_t offset) override {
    return reads_.read_at(into, offset);
  }

  DataExtent next_data(std::int64_t offset) override {
    if (!holes_) return {};
    return next_data_with(fd_, offset, ::lseek);
  }

  bool seek(std::int64_t offset) override {
    if (::lseek(fd_, offset, SEEK_SET) == offset) return true;
    failed();
    return false;
  }

  std::optional<ChangeStamp> change_stamp() override {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return std::nullopt;
    constexpr std::int64_t ns = 1000000000;
    return ChangeStamp{.size = now.st_size,
                       .changed = now.st_ctim.tv_sec * ns + now.st_ctim.tv_nsec,
                       .written = now.st_mtim.tv_sec * ns + now.st_mtim.tv_nsec};
  }

  FileIdentity identity() const override { return identity_; }

  Failure read_failure() const override { return {.error = read_error_.load()}; }

  void close() override {
    if (fd_ < 0) return;
    reads_.stop();
    direct_.reset();
    ::close(std::exchange(fd_, -1));
  }

 private:
  std::int64_t measure() {
    if (S_ISREG(st_.st_mode)) {
      if (!sized_) return -1;
      struct stat now {};
      return ::fstat(fd_, &now) == 0 ? now.st_size : -1;
    }
    // A block device reports a size of 0; its length is the device's.
    std::uint64_t device_size = 0;
    if (S_ISBLK(st_.st_mode) && ::ioctl(fd_, BLKGETSIZE64, &device_size) == 0)
      return static_cast<std::int64_t>(device_size);
    return -1;
  }

  std::int64_t page_size() override { return ::sysconf(_SC_PAGESIZE); }

  // A block device answers for itself, in sectors of 512 bytes. A file's
  // device is set in sysfs, under the file system's device number; btrfs,
  // which numbers itself, reads ahead as its own entry says, under its id;
  // overlayfs as the file beneath it, which it does not tell.
  std::int64_t read_ahead() override {
    if (S_ISBLK(st_.st_mode)) {
      long sectors = 0;
      if (::ioctl(fd_, BLKRAGET, &sectors) != 0 || sectors <= 0) return 0;
      // Root may set it beyond what a count of bytes holds.
      constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 512;
      return std::min<std::int64_t>(sectors, most) * 512;
    }
    if (btrfs_) return btrfs_read_ahead();
    const unsigned major_number = major(st_.st_dev);
    const unsigned minor_number = minor(st_.st_dev);
    struct Place {
      const char* before;
      const char* after;
    };
    // A partition's settings are its disk's.
    for (const Place place : {Place{"/sys/class/bdi/", "/read_ahead_kb"},
                              Place{"/sys/dev/block/", "/../bdi/read_ahead_kb"}}) {
      char path[96];
      std::snprintf(path, sizeof path, "%s%u:%u%s", place.before, major_number, minor_number,
                    place.after);
      if (const std::int64_t kib = number_in(path); kib > 0) return kib * 1024;
    }
    return 0;
  }

  std::int64_t btrfs_read_ahead() {
    btrfs_ioctl_fs_info_args info{};
    if (::ioctl(fd_, BTRFS_IOC_FS_INFO, &info) != 0) return 0;
    const unsigned char* const id = info.fsid;
    char path[96];
    std::snprintf(
        path, sizeof path,
        "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
        "/bdi/read_ahead_kb",
        id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
        id[12], id[13], id[14], id[15]);
    const std::int64_t kib = number_in(path);
    return kib > 0 ? kib * 1024 : 0;
  }

  // A count of KiB as sysfs writes it, at most 2^40; 0 when there is none.
  static std::int64_t number_in(const char* path) {
    const Descriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (!file) return 0;
    char text[32] = {};
    const ssize_t got = ::read(file.get(), text, sizeof text - 1);
    if (got <= 0) return 0;
    std::int64_t number = 0;
    constexpr std::int64_t most = std::int64_t{1} << 40;
    for (ssize_t at = 0; at < got && text[at] >= '0' && text[at] <= '9'; ++at)
      number = std::min(most, number * 10 + (text[at] - '0'));
    return number;
  }

  // overlayfs keeps the pages in the mapping of the file beneath, which
  // cachestat does not see through the overlay's file and mincore over a
  // mapping of it does; both answer only a user who owns or may write the
  // file, whom cachestat's refusal tells apart.
  std::optional<PageCount> count_pages(std::int64_t offset, std::int64_t length) override {
    const CacheRange range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
    CacheCount count{};
    // ENOSYS before Linux 6.5; EPERM for a user who neither owns nor may
    // write the file; refused for some files (hugetlbfs).
    if (::syscall(cachestat_call, fd_, &range, &count, 0) != 0) return std::nullopt;
    if (!overlay_)
      return PageCount{.cached = static_cast<std::int64_t>(count.cached),
                       .dirty = static_cast<std::int64_t>(count.dirty + count.writeback)};
    return mapped_pages(offset, length);
  }

  // Counted a stretch of pages at a time into a vector of the process's own,
  // so that counting needs no memory beyond what the program started with.
  std::optional<PageCount> mapped_pages(std::int64_t offset, std::int64_t length) {
    const auto size = static_cast<std::size_t>(length);
    const auto page = static_cast<std::size_t>(page_size());
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, offset);
    if (mapped == MAP_FAILED) return std::nullopt;
    PageCount count{.dirty_counted = false};
    unsigned char in[1024];
    bool counted = true;
    for (std::size_t at = 0; at < size && counted; at += sizeof in * page) {
      const std::size_t stretch = std::min(size - at, sizeof in * page);
      counted = ::mincore(static_cast<char*>(mapped) + at, stretch, in) == 0;
      for (std::size_t i = 0; counted && i < (stretch + page - 1) / page; ++i)
        count.cached += in[i] & 1;
    }
    ::munmap(mapped, size);
    if (!counted) return std::nullopt;
    return count;
  }

  // Only what reopens to the same bytes is opened twice: a block device,
  // whose node reached again through /proc is the same device, and a file of
  // a file system whose files are the kernel's own.
  std::size_t direct_alignment() override {
    return reopens_ ? direct_alignment_of(fd_, st_, static_cast<std::size_t>(page_size())) : 0;
  }

  bool open_direct() override {
    Descriptor direct = reopen(fd_, O_RDONLY | O_DIRECT | O_CLOEXEC);
    struct stat now {};
    if (!direct || ::fstat(direct.get(), &now) != 0 ||
        (now.st_mode & S_IFMT) != (st_.st_mode & S_IFMT))
      return false;
    const bool same = S_ISBLK(now.st_mode) ? now.st_rdev == st_.st_rdev
                                           : now.st_dev == st_.st_dev && now.st_ino == st_.st_ino;
    if (!same) return false;
    direct_ = std::move(direct);
    return true;
  }

  void read_ahead_off() override { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM); }

  std::ptrdiff_t read_direct(std::span<unsigned char> into, std::int64_t offset) override {
    for (;;) {
      const ssize_t got = ::pread(direct_.get(), into.data(), into.size(), offset);
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  }

  // The scan reads front to back, and the kernel may read ahead again.
  void read_ahead_back() override { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

  std::int64_t now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // btrfs reads compressed extents through its cache, direct or not; where
  // the extents cannot be asked about, so may any.
  bool direct_reads_cached(std::int64_t offset, std::int64_t length) override {
    if (!btrfs_) return false;
    constexpr std::uint32_t asked = 32;
    alignas(fiemap) unsigned char room[sizeof(fiemap) + asked * sizeof(fiemap_extent)];
    const std::int64_t end = offset + length;
    for (std::int64_t at = offset; at < end;) {
      std::memset(room, 0, sizeof room);
      auto* const map = reinterpret_cast<fiemap*>(room);
      map->fm_start = static_cast<std::uint64_t>(at);
      map->fm_length = static_cast<std::uint64_t>(end - at);
      map->fm_extent_count = asked;
      if (::ioctl(fd_, FS_IOC_FIEMAP, map) != 0) return true;
      if (map->fm_mapped_extents == 0) return false;
      const fiemap_extent* const extents = map->fm_extents;
      for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
        if ((extents[i].fe_flags & FIEMAP_EXTENT_ENCODED) != 0) return true;
        if ((extents[i].fe_flags & FIEMAP_EXTENT_LAST) != 0) return false;
      }
      const fiemap_extent& last = extents[map->fm_mapped_extents - 1];
      const auto next = static_cast<std::int64_t>(last.fe_logical + last.fe_length);
      if (next <= at) return true;
      at = next;
    }
    return false;
  }

  void drop(std::int64_t offset, std::int64_t length) override {
    ::posix_fadvise(fd_, offset, length, POSIX_FADV_DONTNEED);
  }

  std::ptrdiff_t read_through(std::span<unsigned char> into, std::int64_t offset) override {
    for (;;) {
      struct iovec part {
        into.data(), into.size()
      };
      const ssize_t got = drop_behind_ == Offered::no
                              ? ::pread(fd_, into.data(), into.size(), offset)
                              : ::preadv2(fd_, &part, 1, offset, drop_behind_flag);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      // Refused by this kernel or file system: read as every other read goes.
      if (errno == EOPNOTSUPP && drop_behind_ != Offered::no) {
        drop_behind_ = Offered::no;
        continue;
      }
      return failed();
    }
  }

  // Asked with a read far past the end of any file the system holds: it reads
  // nothing, and a kernel or file system that does not take the flag refuses
  // it all the same.
  bool drops_behind() override {
    if (drop_behind_ == Offered::untold) {
      unsigned char byte = 0;
      struct iovec part {
        &byte, 1
      };
      const off_t far = std::numeric_limits<off_t>::max() - 1;
      drop_behind_ =
          ::preadv2(fd_, &part, 1, far, drop_behind_flag) >= 0 ? Offered::yes : Offered::no;
    }
    return drop_behind_ == Offered::yes;
  }

  // Keeps errno as why the input failed: -1, for the caller.
  int failed() {
    read_error_ = errno;
    return -1;
  }

  int fd_;
  struct stat st_;  // as it was opened: what kind of file it is
  bool sized_;      // its size tells how many bytes it holds
  bool holes_;
  bool overlay_;  // on overlayfs, whose pages lie with the file beneath
  bool btrfs_;
  bool reopens_;  // reached again through /proc, it gives the same bytes
  FileIdentity identity_;
  std::atomic<int> read_error_ = 0;
  Descriptor direct_;  // opened again for direct reads
  enum class Offered { untold, yes, no };
  std::atomic<Offered> drop_behind_ = Offered::untold;  // reads that drop behind
  ColdReads reads_{*this};
};

}  // namespace

std::unique_ptr<Input> open_input(const char* name, Failure* why) {
  // What fopen with "r" opens, without the stream: the scan reads large blocks
  // straight from the descriptor.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_open(why, {.error = errno});
  // Linux lets a directory be opened for reading; it only fails at the first read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail_open(why, {.error = error});
  }
  // The scan reads front to back once: let the kernel read further ahead.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto* const input = new (std::nothrow) FileInput(fd, st, file_system_of(fd, st));
  if (input == nullptr) {
    ::close(fd);
    return fail_open(why, {.error = ENOMEM});
  }
  return std::unique_ptr<Input>(input);
}

DataExtent next_data_with(int fd, std::int64_t offset, SeekFunction seek) {
  errno = 0;
  const off_t start = seek(fd, offset, SEEK_DATA);
  if (start == -1 && errno == ENXIO) return {DataExtent::none, offset, offset};
  if (start < offset) {
    // EINVAL, ENOTSUP and the like, or an answer before the offset asked,
    // which would have the scan read bytes other than those it counts: the
    // query is not to be had here. A failed seek leaves the position alone,
    // but make sure of it.
    seek(fd, offset, SEEK_SET);
    return {};
  }
  // The hole query moves the position too. A failure there, or an answer
  // before the stretch's start, only means that its end is not known: btrfs
  // answers -2^63 for a stretch that ends at 2^63, past the largest offset.
  off_t end = seek(fd, start, SEEK_HOLE);
  if (end < start) end = start;
  if (seek(fd, start, SEEK_SET) != start) {
    seek(fd, offset, SEEK_SET);
    return {};
  }
  return {DataExtent::data, start, end};
}

}  // namespace platform
