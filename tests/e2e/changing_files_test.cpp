// End-to-end tests of files that change while the program reads them: a
// writer races the runs, which a fixed row cannot. Built into
// end_to_end_tests (see end_to_end_test.cpp).

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "dialogue.h"
#include "e2e_row.h"
#include "e2e_run.h"
#include "page_cache.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;

const RunnerOptions& options = runner_options();

// A writer that keeps cutting the file of zeros at zeros_file and growing it
// again, from low to high bytes and back, with zeros only, while the program
// reads it: a byte that did not come is no evidence, so whatever the program
// answers, it is never that it found one. Runs until the time or the runs
// run out, since the race is won only now and then; prints how often each
// ending came.
void never_found_while_cut_and_grown(const fs::path& dir, const fs::path& scratch,
                                     const std::string& typed, const fs::path& zeros_file,
                                     std::int64_t low, std::int64_t high, bool cold) {
  const int fd = ::open(zeros_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, high), 0);
  // Cut and grown, the file is all hole: nothing of it is ever cached.
  if (cold) {
    if (const std::string why = why_not_cold(zeros_file); !why.empty()) {
      ::close(fd);
      GTEST_SKIP() << why;
    }
  }
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop) {
      if (::ftruncate(fd, low) != 0 || ::ftruncate(fd, high) != 0) return;
    }
  });
  const std::string nl = options.windows_build ? "\r\n" : "\n";
  std::map<std::string_view, int> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cold ? 10 : 20);
  for (int run_count = 1; run_count <= 200 && std::chrono::steady_clock::now() < deadline;
       ++run_count) {
    const Finished run = run_in(dir, typed, Input::pipe, Output::file, scratch, {});
    const Ending* const ending =
        ending_shown(run.out, {&zeros_only, &vacant, &read_error, &found}, nl);
    if (ending == nullptr || ending == &found) {
      ADD_FAILURE() << "run " << run_count << " answered: " << run.out;
      break;
    }
    ++seen[ending->line];
    EXPECT_EQ(run.status, ending->status);
    std::error_code ignored;
    fs::remove(dir / "test.fzz", ignored);
  }
  stop = true;
  writer.join();
  ::close(fd);
  std::string tally;
  for (const auto& [line, count] : seen)
    tally += std::string(line) + ": " + std::to_string(count) + "; ";
  std::cout << "[          ] " << tally << "\n";
}

// On Linux the file is cut to nothing and grown to 1 MiB on a tmpfs, where
// this race was seen; the Windows build sees its file grown from 32 MiB to
// 64 MiB and cut back, never below its first size.
TEST_F(InTempDir, FileOfZerosCutAndGrownWhileReadIsNeverFound) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20;
  const bool windows = options.windows_build;
  fs::path where = dir_.path();
  std::optional<fs::path> mounted, made;
  const struct Undo {
    std::optional<fs::path>&mounted, &made;
    ~Undo() {
      if (mounted) ::umount2(mounted->c_str(), MNT_DETACH);
      std::error_code ignored;
      if (made) fs::remove_all(*made, ignored);
    }
  } undo{mounted, made};
  struct statfs fs_info {};
  const auto on_tmpfs = [&fs_info](const fs::path& p) {
    return ::statfs(p.c_str(), &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC;
  };
  if (!windows && !on_tmpfs(where)) {
    char shm[] = "/dev/shm/content_check-race-XXXXXX";
    if (::geteuid() == 0 && ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0) {
      mounted = where;
    } else if (on_tmpfs("/dev/shm") && ::mkdtemp(shm) != nullptr) {
      where = shm;
      made = where;
    } else {
      GTEST_SKIP() << "no tmpfs: none can be mounted without root, and /dev/shm is none";
    }
  }
  const fs::path zeros_file = where / "zeros";
  if (windows) {
    never_found_while_cut_and_grown(dir_.path(), scratch_.path(), "zeros\n", zeros_file, 64 * MiB,
                                    32 * MiB, false);
  } else {
    never_found_while_cut_and_grown(dir_.path(), scratch_.path(), zeros_file.string() + "\n",
                                    zeros_file, 0, MiB, false);
  }
}

// The same on the file system of the temporary directory, whose reads of the
// file, never cached, go around the page cache.
TEST_F(InTempDir, ColdFileOfZerosCutAndGrownWhileReadDirectlyIsNeverFound) {
  if (options.windows_build) GTEST_SKIP() << "a case for the other platform";
  never_found_while_cut_and_grown(dir_.path(), scratch_.path(), "zeros\n", dir_.path() / "zeros", 0,
                                  std::int64_t{1} << 20, true);
}

}  // namespace
