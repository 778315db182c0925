// Cold and cached files where reading around the page cache is hardest: file
// systems on loop devices, a FUSE server whose file is replaced between two
// opens, a user who may only read the file, a device that reads far ahead, no
// /proc, no descriptor to spare, pages cached here and there, a scan that
// ends at its first read, and another program reading the file meanwhile.
// Each row runs the real program once (up to three times where someone else
// drops the page cache meanwhile) and checks its console bytes, its status,
// its result byte and its input as it was, and then what the row is about:
// the cache left as it was, page by page, the cached data read from the
// cache, or the file read through the one open.
//
// Usage: cold_read_tests COMMAND... (see runner.h). Every row needs root, for
// its loop devices and mounts; for anyone else each skips, saying so.
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialogue.h"
#include "page_cache.h"
#include "runner.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MiB = std::int64_t{1} << 20;

// Where the input lies.
enum class Place {
  ext4,              // a file on ext4 on a loop device
  btrfs,             // a file on btrfs on a loop device
  xfs,               // a file on xfs on a loop device
  compressed_btrfs,  // the same, mounted with compress-force=zstd
  overlay,           // a file of an overlay's lower layer, on ext4, read through the overlay
  loop_device,       // the loop device itself
  replaced_on_fuse,  // a FUSE server's file, replaced on the server at its second open
};

struct ColdRow {
  std::string name{};
  Place place = Place::ext4;
  std::int64_t size = 64 * MiB;
  std::vector<std::pair<std::int64_t, char>> nonzero{};  // the input's bytes that are not zero
  Ending ending = zeros_only;
  bool as_nobody = false;     // run as the user nobody, on a file of root's, mode 0644
  bool without_proc = false;  // run where /proc is not mounted
  // The program's RLIMIT_NOFILE; its three standard streams are its only
  // descriptors when it starts.
  rlim_t descriptors = RLIM_INFINITY;
  // Read whole before the run instead of made cold: then it is read from the
  // cache, from the device not at all, and stays cached.
  bool cached = false;
  // Made cold, then every nth page read back before the run: those pages stay
  // cached, and no other is left cached.
  int cached_every = 0;
  // Another program reads the whole file while the program scans it: what it
  // brought into the cache stays there.
  bool second_reader = false;
  // replaced_on_fuse: the replacement's non-zero bytes.
  std::vector<std::pair<std::int64_t, char>> replacement{};
  // How far the file system reads ahead, in KiB, set on its loop device
  // (ext4) or its own entry (btrfs); 0: as the kernel sets it.
  std::int64_t read_ahead_kib = 0;
};

// At most this part of a cold input may be left cached by a run.
constexpr double most_left_cached = 0.10;
// Of a file partly cached: at least this part of its cached pages stays
// cached, and at most this part of the others is left cached.
constexpr double least_kept = 0.99, most_left = 0.01;
// Of a file read whole by another program during the run: at least this part
// stays cached, as the other program left it.
constexpr double least_kept_for_another = 0.95;

void PrintTo(const ColdRow& row, std::ostream* os) {
  *os << row.name;
}

// The descriptors that the program opens of its own: its input, the
// directory of the result file, and the result file. A limit of the standard
// streams and these lets the program answer, with no descriptor to spare for
// a second open of its input.
constexpr rlim_t standard_streams = 3, own_opens = 3;

// Built with the sanitizers, the tests run a program built with them too,
// whose runtime needs /proc (its own name, its threads) and descriptors of
// its own (a pipe, to tell whether memory can be read): a row that takes
// either away from the program takes it from the runtime too.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

std::vector<ColdRow> rows() {
  return {
      // The original holds its non-zero byte early and zeros in its tail; the
      // replacement, zeros but in its tail, which is shorter than any
      // alignment. A reader that took the aligned body from a second open
      // and the tail from the first would see zeros only.
      {.name = "FuseFileReplacedOnTheServerIsReadThroughItsOneOpen",
       .place = Place::replaced_on_fuse,
       .size = MiB + 100,
       .nonzero = {{1000, '\x01'}},
       .ending = found,
       .replacement = {{MiB + 50, '\x01'}}},
      {.name = "ColdFileOfRootsReadByNobodyLeavesTheCacheAsItWas",
       .size = 128 * MiB,
       .as_nobody = true},
      // Nothing tells such a user what is cached: where reads drop behind, it
      // is read from the cache but for a trial of reads around it; elsewhere
      // from the device, but never dropped from the cache.
      {.name = "CachedFileOfRootsReadByNobodyStaysCached",
       .size = 256 * MiB,
       .as_nobody = true,
       .cached = true},
      {.name = "CachedFileOnOverlayIsReadFromTheCache", .place = Place::overlay, .cached = true},
      // The kernel reads up to 256 MiB ahead of reads through the cache here.
      {.name = "ColdFileOnADeviceThatReadsFarAheadLeavesTheCacheAsItWas",
       .size = 256 * MiB,
       .read_ahead_kib = 128 * 1024},
      {.name = "ColdFileOnBtrfsThatReadsFarAheadLeavesTheCacheAsItWas",
       .place = Place::btrfs,
       .size = 256 * MiB,
       .read_ahead_kib = 128 * 1024},
      {.name = "ColdLoopDeviceWithoutProcLeavesTheCacheAsItWas",
       .place = Place::loop_device,
       .without_proc = true},
      {.name = "ColdFileOnBtrfsWithoutProcLeavesTheCacheAsItWas",
       .place = Place::btrfs,
       .without_proc = true},
      {.name = "ColdLoopDeviceWithNoDescriptorToSpareLeavesTheCacheAsItWas",
       .place = Place::loop_device,
       .descriptors = standard_streams + own_opens},
      {.name = "ColdFileOnBtrfsWithNoDescriptorToSpareLeavesTheCacheAsItWas",
       .place = Place::btrfs,
       .descriptors = standard_streams + own_opens},
      {.name = "ColdFileOnCompressedBtrfsLeavesTheCacheAsItWas",
       .place = Place::compressed_btrfs,
       .nonzero = {{64 * MiB - 1, '\x01'}},
       .ending = found},
      // Scattered cached pages, as a database or a mail store leaves them.
      {.name = "EverySecondPageCachedOnExt4StaysSoPageByPage", .cached_every = 2},
      {.name = "EveryThirdPageCachedOnExt4StaysSoPageByPage", .cached_every = 3},
      {.name = "EveryTenthPageCachedOnExt4StaysSoPageByPage", .cached_every = 10},
      {.name = "EverySecondPageCachedOnExt4StaysSoForNobody", .as_nobody = true, .cached_every = 2},
      {.name = "EveryThirdPageCachedOnExt4StaysSoForNobody", .as_nobody = true, .cached_every = 3},
      {.name = "EveryThirdPageCachedOnXfsStaysSoPageByPage",
       .place = Place::xfs,
       .cached_every = 3},
      {.name = "EveryThirdPageCachedOnXfsStaysSoForNobody",
       .place = Place::xfs,
       .as_nobody = true,
       .cached_every = 3},
      {.name = "EverySecondPageCachedOnBtrfsStaysSoPageByPage",
       .place = Place::btrfs,
       .cached_every = 2},
      {.name = "EveryThirdPageCachedOnBtrfsStaysSoPageByPage",
       .place = Place::btrfs,
       .cached_every = 3},
      {.name = "EveryThirdPageCachedOnBtrfsStaysSoForNobody",
       .place = Place::btrfs,
       .as_nobody = true,
       .cached_every = 3},
      {.name = "EverySecondPageCachedOnALoopDeviceStaysSoPageByPage",
       .place = Place::loop_device,
       .cached_every = 2},
      {.name = "EveryThirdPageCachedOnALoopDeviceStaysSoPageByPage",
       .place = Place::loop_device,
       .cached_every = 3},
      // The answer is in the first read; the windows asked about ahead of it
      // hold cached pages, none of which is dropped.
      {.name = "ScanStoppedAtItsFirstReadDropsNoCachedPageOnExt4",
       .nonzero = {{0, '\x01'}},
       .ending = found,
       .cached_every = 3},
      {.name = "ScanStoppedAtItsFirstReadDropsNoCachedPageOnBtrfs",
       .place = Place::btrfs,
       .nonzero = {{0, '\x01'}},
       .ending = found,
       .cached_every = 3},
      {.name = "ScanStoppedAtItsFirstReadDropsNoCachedPageOnALoopDevice",
       .place = Place::loop_device,
       .nonzero = {{0, '\x01'}},
       .ending = found,
       .cached_every = 3},
      // Another program reads the cold file whole during the scan.
      {.name = "AnotherReadersPagesStayCachedOnExt4", .size = 256 * MiB, .second_reader = true},
      {.name = "AnotherReadersPagesStayCachedOnBtrfs",
       .place = Place::btrfs,
       .size = 256 * MiB,
       .second_reader = true},
      {.name = "AnotherReadersPagesStayCachedOnALoopDevice",
       .place = Place::loop_device,
       .size = 256 * MiB,
       .second_reader = true},
  };
}

// The FUSE server built with the tests; empty where fuse3 was not found.
constexpr const char* fuse_server = CONTENT_CHECK_FUSE_SERVER;

// The bytes a row's input holds: zeros, but for the non-zero ones.
std::string bytes_of(std::int64_t size, const std::vector<std::pair<std::int64_t, char>>& nonzero) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (const auto& [at, byte] : nonzero) bytes[static_cast<std::size_t>(at)] = byte;
  return bytes;
}

// Written out to the file system, not as a hole, which would never be read
// from the device.
bool write_file(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::write(fd, bytes.data() + written, std::min<std::size_t>(bytes.size() - written, MiB));
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced && written == bytes.size();
}

// Read whole, into the page cache.
bool read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(MiB);
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
  }
  ::close(fd);
  return n == 0;
}

// How many times anyone has dropped the page cache since the system started.
std::string caches_dropped() {
  std::ifstream vmstat("/proc/vmstat");
  std::string line;
  while (std::getline(vmstat, line))
    if (line.starts_with("drop_pagecache ")) return line;
  return {};
}

// A command's output, its last line end taken off; empty when it fails.
std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    if (::pclose(p) != 0) return {};
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct Outcome {
  int status = -1000;
  std::string out{}, err{};
  long blocks_read = -1;  // ru_inblock: 512-byte blocks the program read from devices
  std::string setup_failure{};
};

// Runs the program once in dir, with the typed bytes on standard input and
// its process set up as the row says.
Outcome run_program(const ColdRow& row, const fs::path& dir, const std::string& typed,
                    const fs::path& scratch) {
  Outcome r;
  int typed_pipe[2];
  if (::pipe2(typed_pipe, O_CLOEXEC) != 0) return r;
  const bool typed_in =
      ::write(typed_pipe[1], typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
  ::close(typed_pipe[1]);
  const fs::path out_path = scratch / "stdout", err_path = scratch / "stderr";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t nobody_uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t nobody_gid = nobody != nullptr ? nobody->pw_gid : 65534;
  const Launch launch({"LC_ALL=C.UTF-8"});
  const pid_t pid = typed_in && out >= 0 && err >= 0 ? ::fork() : -1;
  if (pid == 0) {
    ::dup2(typed_pipe[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing of the test's own is left open, so that the limit on
    // descriptors is the program's alone.
    ::close_range(3, ~0U, 0);
    if (row.without_proc &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self", F_OK) == 0))
      ::_exit(120);
    if (row.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid) != 0 || ::setuid(nobody_uid) != 0))
      ::_exit(121);
    const rlimit limit{row.descriptors, row.descriptors};
    if (row.descriptors != RLIM_INFINITY && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(122);
    launch.exec_in(dir.c_str());
  }
  ::close(typed_pipe[0]);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid < 0) {
    r.setup_failure = "cannot start the program";
    return r;
  }
  int raw = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::wait4(pid, &raw, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &raw, 0, &usage);
      r.setup_failure = "the program did not end within its time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.status = exit_status(raw);
  if (r.status == 120) r.setup_failure = "cannot unmount /proc in a mount namespace of its own";
  if (r.status == 121) r.setup_failure = "cannot become the user nobody";
  if (r.status == 122) r.setup_failure = "cannot set the limit on descriptors";
  r.out = read_all(out_path);
  r.err = read_all(err_path);
  r.blocks_read = usage.ru_inblock;
  return r;
}

class ColdRead : public testing::TestWithParam<ColdRow> {
 protected:
  void SetUp() override {
    // Whoever runs the program, it must reach its directory and its input.
    fs::permissions(top_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }
  // Undone last made first, whichever way the row ended.
  void TearDown() override {
    while (!undo_.empty()) {
      undo_.back()();
      undo_.pop_back();
    }
  }

  // Why the row cannot run here; empty when it can.
  static std::string why_not_here(const ColdRow& row) {
    if (::geteuid() != 0) return "loop devices and mounts need root";
    if (sanitized && (row.without_proc || row.descriptors != RLIM_INFINITY))
      return "the sanitizers' runtime needs /proc and descriptors beyond the program's";
    if (row.place == Place::replaced_on_fuse) {
      if (std::string(fuse_server).empty())
        return "no FUSE server: fuse3 was not found when the tests were configured";
      if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
    }
    return {};
  }

  // A loop device over the image, detached after the row; empty when none
  // can be attached.
  std::string attach(const fs::path& image) {
    const std::string device = output_of("losetup -f --show " + image.string());
    if (device.empty()) return device;
    // A loop device keeps its read-ahead once detached: put back as it was
    // found, after the detach, so that no later row or user inherits a row's.
    if (const std::string sectors = output_of("blockdev --getra " + device); !sectors.empty())
      undo_.push_back([device, sectors] { quietly("blockdev --setra " + sectors + " " + device); });
    undo_.push_back([device] { quietly("losetup -d " + device); });
    return device;
  }

  // A file system made on a loop device and mounted at the mount point, or
  // why that cannot be done here.
  std::string mount_file_system(const std::string& type, const std::string& options,
                                const fs::path& mount_point, std::int64_t read_ahead_kib = 0) {
    const fs::path image = top_.path() / (mount_point.filename().string() + ".img");
    std::ofstream(image).close();
    fs::resize_file(image, 512 * MiB);
    const std::string make = type == "ext4"  ? "mkfs.ext4 -q -F "
                             : type == "xfs" ? "mkfs.xfs -q -f "
                                             : "mkfs.btrfs -q -f ";
    if (!quietly(make + image.string()))
      return "cannot make " + type + " (is mkfs." + type + " installed?)";
    const std::string device = attach(image);
    if (device.empty()) return "losetup cannot attach a loop device here";
    if (read_ahead_kib > 0 && type == "ext4" &&
        !quietly("blockdev --setra " + std::to_string(read_ahead_kib * 2) + " " + device))
      return "cannot set the read-ahead of " + device;
    fs::create_directory(mount_point);
    if (::mount(device.c_str(), mount_point.c_str(), type.c_str(), 0, options.c_str()) != 0)
      return "cannot mount " + type + " with " + (options.empty() ? "no options" : options) + ": " +
             std::strerror(errno);
    undo_.push_back([mount_point] { ::umount2(mount_point.c_str(), MNT_DETACH); });
    // btrfs reads ahead as its own entry says, not as its devices do; the
    // entry goes with the file system.
    if (read_ahead_kib > 0 && type == "btrfs") {
      const std::string id = output_of("blkid -s UUID -o value " + device);
      std::ofstream set("/sys/fs/btrfs/" + id + "/bdi/read_ahead_kb");
      set << read_ahead_kib << '\n';
      set.close();
      if (id.empty() || !set) return "cannot set the read-ahead of btrfs " + id;
    }
    return {};
  }

  // The FUSE server started over the directory, serving its file at the
  // mount point, a line in opens for each open of it and its own complaints
  // in log; or why it cannot run here.
  std::string serve(const fs::path& directory, const fs::path& mount_point, const fs::path& opens,
                    const fs::path& log) {
    fs::create_directory(mount_point);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      const int said = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(said, 2);
      ::execl(fuse_server, fuse_server, directory.c_str(), "file", "replacement", opens.c_str(),
              mount_point.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return "cannot start the FUSE server";
    undo_.push_back([pid, mount_point] {
      ::umount2(mount_point.c_str(), MNT_DETACH);
      for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    });
    for (int i = 0; i < 500; ++i) {
      struct statfs mounted {};
      if (::statfs(mount_point.c_str(), &mounted) == 0 && mounted.f_type == FUSE_SUPER_MAGIC)
        return {};
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        std::string said = read_all(log);
        said = said.substr(0, said.find('\n'));
        return "the FUSE server could not mount: " + (said.empty() ? "it said nothing" : said);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the FUSE server did not mount within 5 s";
  }

  // Lays out the row's input; its path, the path whose cached pages count
  // and the place's own words, or why it cannot be laid out here.
  struct Input {
    fs::path typed{}, counted{};
    std::string why_not{};
  };
  Input lay_out(const ColdRow& row, const std::string& bytes) {
    const fs::path& top = top_.path();
    const fs::path mounted = top / "mnt";
    switch (row.place) {
      case Place::ext4:
      case Place::xfs:
      case Place::btrfs:
      case Place::compressed_btrfs: {
        const std::string type = row.place == Place::ext4  ? "ext4"
                                 : row.place == Place::xfs ? "xfs"
                                                           : "btrfs";
        const std::string options =
            row.place == Place::compressed_btrfs ? "compress-force=zstd" : "";
        if (std::string why = mount_file_system(type, options, mounted, row.read_ahead_kib);
            !why.empty())
          return {.why_not = why};
        const fs::path file = mounted / "input";
        if (!write_file(file, bytes)) return {.why_not = "cannot write the input"};
        return {.typed = file, .counted = file};
      }
      case Place::overlay: {
        if (std::string why = mount_file_system("ext4", "", mounted); !why.empty())
          return {.why_not = why};
        for (const char* d : {"lower", "upper", "work"}) fs::create_directory(mounted / d);
        const fs::path lower_file = mounted / "lower" / "input", merged = top / "merged";
        if (!write_file(lower_file, bytes)) return {.why_not = "cannot write the input"};
        fs::create_directory(merged);
        const std::string options = "lowerdir=" + (mounted / "lower").string() +
                                    ",upperdir=" + (mounted / "upper").string() +
                                    ",workdir=" + (mounted / "work").string();
        if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
          return {.why_not = std::string("cannot mount an overlay: ") + std::strerror(errno)};
        undo_.push_back([merged] { ::umount2(merged.c_str(), MNT_DETACH); });
        // The overlay's file shares the lower file's pages, which cachestat
        // on the overlay's file does not count.
        return {.typed = merged / "input", .counted = lower_file};
      }
      case Place::loop_device: {
        const fs::path image = top / "device.img";
        if (!write_file(image, bytes)) return {.why_not = "cannot write the image"};
        const std::string device = attach(image);
        if (device.empty()) return {.why_not = "losetup cannot attach a loop device here"};
        // Its last close drops its cache whatever was read: the test holds it
        // open while it looks.
        const int held = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (held < 0) return {.why_not = "cannot open " + device};
        undo_.push_back([held] { ::close(held); });
        return {.typed = device, .counted = device};
      }
      case Place::replaced_on_fuse: {
        const fs::path served = top / "served", file = served / "file";
        fs::create_directory(served);
        if (!write_file(file, bytes) ||
            !write_file(served / "replacement", bytes_of(row.size, row.replacement)))
          return {.why_not = "cannot write the served files"};
        if (std::string why = serve(served, top / "fuse", top / "opens", top / "server.log");
            !why.empty())
          return {.why_not = why};
        return {.typed = top / "fuse" / "file", .counted = top / "fuse" / "file"};
      }
    }
    return {.why_not = "no such place"};
  }

  TempDir top_{"cold"};
  std::vector<std::function<void()>> undo_;
};

TEST_P(ColdRead, Row) {
  const ColdRow& row = GetParam();
  if (const std::string why = why_not_here(row); !why.empty()) GTEST_SKIP() << why;
  const std::string bytes = bytes_of(row.size, row.nonzero);
  const Input input = lay_out(row, bytes);
  if (!input.why_not.empty()) GTEST_SKIP() << input.why_not;
  const fs::path run_dir = top_.path() / "run", scratch = top_.path() / "out";
  fs::create_directory(run_dir);
  fs::create_directory(scratch);
  if (row.as_nobody) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_EQ(::chown(run_dir.c_str(), nobody != nullptr ? nobody->pw_uid : 65534,
                      static_cast<gid_t>(-1)),
              0);
  }
  const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t pages = (row.size + page - 1) / page;
  const bool fuse = row.place == Place::replaced_on_fuse;

  // Someone else dropping the page cache while the row runs would make any
  // file look as the run had left it cold: such a run counts for nothing,
  // and is made again.
  Outcome run;
  std::int64_t cached_after = -1;
  std::vector<bool> map_before, map_after;
  bool undisturbed = false;
  for (int attempt = 1; attempt <= 3 && !undisturbed; ++attempt) {
    std::error_code ignored;
    fs::remove(run_dir / "test.fzz", ignored);
    if (!fuse) {
      if (row.cached) {
        ASSERT_TRUE(read_whole(input.typed));
        ASSERT_EQ(cached_pages(input.counted), pages)
            << "the input is not all cached before the run";
      } else {
        ASSERT_TRUE(make_cold(input.counted));
        if (const std::string why = why_not_cold(input.counted); !why.empty()) GTEST_SKIP() << why;
        if (row.cached_every > 0) {
          ASSERT_TRUE(cache_every(input.counted, row.cached_every));
          map_before = page_map(input.counted);
          ASSERT_EQ(static_cast<std::int64_t>(map_before.size()), pages);
          ASSERT_EQ(std::count(map_before.begin(), map_before.end(), true),
                    (pages + row.cached_every - 1) / row.cached_every)
              << "pages cached before the run";
        }
      }
    }
    const std::string dropped_before = caches_dropped();
    // Started with the program, and read to the end whatever the program does.
    std::thread reader;
    if (row.second_reader) reader = std::thread([&input] { read_whole(input.typed); });
    run = run_program(row, run_dir, input.typed.string() + "\n", scratch);
    if (reader.joinable()) reader.join();
    if (!fuse) cached_after = cached_pages(input.counted);
    if (row.cached_every > 0) map_after = page_map(input.counted);
    undisturbed = caches_dropped() == dropped_before;
  }
  if (!undisturbed) GTEST_SKIP() << "someone else dropped the page cache during every run";
  ASSERT_EQ(run.setup_failure, "");

  EXPECT_EQ(run.out, dialogue(row.ending));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, row.ending.status);
  EXPECT_EQ(read_all(run_dir / "test.fzz"), std::string(1, static_cast<char>(row.ending.verdict)));
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(run_dir))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"test.fzz"}) << "the run left more than its result";

  if (fuse) {
    // The server's files as they were: the replacement never renamed over
    // the original, since the file was opened once.
    const std::string opens = read_all(top_.path() / "opens");
    EXPECT_EQ(std::count(opens.begin(), opens.end(), '\n'), 1) << "opens seen by the server";
    EXPECT_TRUE(read_all(top_.path() / "served" / "file") == bytes) << "the served file changed";
    EXPECT_TRUE(fs::exists(top_.path() / "served" / "replacement"));
    return;
  }
  ASSERT_GE(cached_after, 0) << "cachestat could not count the pages after the run";
  if (row.cached) {
    // A reader who may only read the file is told nothing of what is cached:
    // only where reads through the cache drop behind them does it read the
    // cached file from the cache, and two windows of it around the cache,
    // timed against the two after them.
    constexpr std::int64_t trial_bytes = 16 * MiB;
    const std::int64_t most_blocks = (row.size / 100 + (row.as_nobody ? trial_bytes : 0)) / 512;
    if (!row.as_nobody || reads_drop_behind(input.typed)) {
      EXPECT_LE(run.blocks_read, most_blocks)
          << "512-byte blocks read from the device, of a file all cached";
    }
    EXPECT_GE(cached_after, pages * 9 / 10) << "pages of " << pages << " still cached";
  } else if (row.cached_every > 0) {
    ASSERT_EQ(map_after.size(), map_before.size());
    std::int64_t cached_before = 0, kept = 0, others = 0, brought_left = 0;
    for (std::size_t page_number = 0; page_number < map_before.size(); ++page_number) {
      cached_before += map_before[page_number];
      kept += map_before[page_number] && map_after[page_number];
      others += !map_before[page_number];
      brought_left += !map_before[page_number] && map_after[page_number];
    }
    EXPECT_GE(static_cast<double>(kept), least_kept * static_cast<double>(cached_before))
        << "pages of the " << cached_before << " cached before still cached";
    EXPECT_LE(static_cast<double>(brought_left), most_left * static_cast<double>(others))
        << "pages of the " << others << " others left cached";
  } else if (row.second_reader) {
    EXPECT_GE(static_cast<double>(cached_after),
              least_kept_for_another * static_cast<double>(pages))
        << "pages of " << pages << " still cached, read by another program";
  } else {
    EXPECT_LE(static_cast<double>(cached_after), most_left_cached * static_cast<double>(pages))
        << "pages of " << pages << " left cached";
  }
  // The input as it was, read only now that the cache has been looked at.
  EXPECT_TRUE(read_all(input.typed) == bytes) << "the input changed";
}

INSTANTIATE_TEST_SUITE_P(Table, ColdRead, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<ColdRow>& row) { return row.param.name; });

}  // namespace

int main(int argc, char** argv) {
  return run_runner(argc, argv);
}
