// End-to-end tests of the program on devices and mounts that a row of the
// table cannot lay out: a loop device, a file system with no room left, and a
// read-only mount. Built into end_to_end_tests (see end_to_end_test.cpp).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dialogue.h"
#include "e2e_fixtures.h"
#include "e2e_row.h"
#include "page_cache.h"
#include "runner.h"

namespace {

namespace fs = std::filesystem;

const RunnerOptions& options = runner_options();

// A block device reports no file size; its length is the device's size.
class LoopDevice : public InTempDir {
 protected:
  void TearDown() override { detach(); }
  void detach() {
    if (!device_.empty()) ::system(("losetup -d " + device_).c_str());
    device_.clear();
  }
  // Attaches a file of the bytes as a loop device, of logical blocks of the
  // sector size; empty when that cannot be done here.
  std::string attach(const std::string& bytes, int sector = 512) {
    const fs::path image = scratch_.path() / "image";
    std::ofstream(image, std::ios::binary) << bytes;
    const std::string command = "losetup -f --show --sector-size " + std::to_string(sector) + " " +
                                image.string() + " 2>/dev/null";
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p) != nullptr) device_ = line;
      ::pclose(p);
    }
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    return device_;
  }
  std::string device_;
};

TEST_F(LoopDevice, IsReadToTheDevicesSize) {
  if (options.windows_build) GTEST_SKIP() << "a case for the other platform";
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  for (const auto& [content, ending] :
       {std::pair{zeros(1 << 20), zeros_only}, std::pair{zeros((1 << 20) - 1) + "\x01", found}}) {
    if (attach(content).empty()) GTEST_SKIP() << "losetup cannot attach a loop device here";
    check({.name = "loop", .typed = device_ + "\n", .ending = ending});
    detach();
    fs::remove(dir_.path() / "test.fzz");
  }
}

// Cold, a block device is read around the page cache: the same answers, for a
// non-zero byte on either side of the first reads' ends, of the middle and of
// the end, with logical blocks of 512 and of 4096 bytes; and not a page of
// the device is cached afterwards. The test holds the device open, since its
// last close drops its cache whatever was read.
TEST_F(LoopDevice, ColdIsReadAroundTheCache) {
  if (options.windows_build) GTEST_SKIP() << "a case for the other platform";
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  constexpr std::size_t KiB = 1024, size = 24 << 20;
  const std::optional<std::size_t> nonzero[] = {std::nullopt, 0,         64 * KiB - 1,
                                                64 * KiB,     320 * KiB, 320 * KiB - 1,
                                                size / 2 - 1, size / 2,  size - 1};
  for (const int sector : {512, 4096}) {
    for (const std::optional<std::size_t>& at : nonzero) {
      SCOPED_TRACE("logical blocks of " + std::to_string(sector) + ", non-zero byte at " +
                   (at ? std::to_string(*at) : "none"));
      std::string bytes = zeros(size);
      if (at) bytes[*at] = '\x01';
      if (attach(bytes, sector).empty()) GTEST_SKIP() << "losetup cannot attach a loop device here";
      const int held = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_TRUE(make_cold(device_));
      if (const std::string why = why_not_cold(device_); !why.empty()) {
        ::close(held);
        GTEST_SKIP() << why;
      }
      check({.name = "cold", .typed = device_ + "\n", .ending = at ? found : zeros_only});
      EXPECT_EQ(cached_pages(device_), 0);
      ::close(held);
      detach();
      fs::remove(dir_.path() / "test.fzz");
    }
  }
}

// A second device node for the device being examined is that device too: the
// verdict goes to the other name, and the device keeps its bytes.
TEST_F(LoopDevice, SecondNodeOfTheDeviceIsNoResultFile) {
  if (options.windows_build) GTEST_SKIP() << "a case for the other platform";
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  if (attach("\x05" + zeros((1 << 20) - 1)).empty())
    GTEST_SKIP() << "losetup cannot attach a loop device here";
  struct stat device {};
  ASSERT_EQ(::stat(device_.c_str(), &device), 0);
  const fs::path node = dir_.path() / "test.fzz";
  ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, device.st_rdev), 0);
  check({.name = "node", .typed = device_ + "\n", .ending = found, .result = "test2.fzz"});
  // Read back through the device, whose cache holds whatever was written into it.
  std::ifstream in(device_, std::ios::binary);
  char first = 0;
  in.read(&first, 1);
  EXPECT_EQ(first, '\x05');
}

// A file system with no room left: a tmpfs of four pages mounted over the
// working directory, which a row's fixtures fill. Windows refuses even to cut
// a new file there, and takes away again a result file that the run created;
// on Linux the verdict is lost at the close. A result file that was there
// before stays, whichever way the run fails.
struct FullDiskRow {
  std::string name;
  std::vector<Fixture> beside{};  // in the directory besides the input and the filler
  // What a Linux run leaves changed: a result file it created stays, empty.
  std::map<std::string, std::optional<std::string>> changed_on_linux{};

  friend void PrintTo(const FullDiskRow& row, std::ostream* os) { *os << row.name; }
};

class FullDisk : public InTempDir, public testing::WithParamInterface<FullDiskRow> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    const std::string mount_options = "size=" + std::to_string(4 * page()) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, mount_options.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  static std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
  // Takes the three pages that a one-byte input leaves.
  static Fixture filler() { return file("fill", zeros(3 * page())); }

  bool mounted_ = false;
};

TEST_P(FullDisk, Row) {
  const FullDiskRow& row = GetParam();
  std::vector<Fixture> fixtures = {file("data.bin", "\x01")};
  fixtures.insert(fixtures.end(), row.beside.begin(), row.beside.end());
  fixtures.push_back(filler());
  if (options.windows_build)
    check({.name = row.name,
           .typed = "data.bin\n",
           .fixtures = fixtures,
           .ending = result_error,
           .err = "content_check: test.fzz: There is not enough space on the disk"});
  else
    check({.name = row.name,
           .typed = "data.bin\n",
           .fixtures = fixtures,
           .ending = found,
           .result = std::nullopt,
           .status = status_verdict_lost,
           .err = "content_check: test.fzz: No space left on device",
           .changed = row.changed_on_linux});
}

const FullDiskRow full_disk_rows[] = {
    {.name = "ResultFileCreatedForNothingIsNotLeftBehind", .changed_on_linux = {{"test.fzz", ""}}},
    {.name = "EarlierResultFileIsLeftAsFound", .beside = {file("test.fzz", "")}},
};
INSTANTIATE_TEST_SUITE_P(Table, FullDisk, testing::ValuesIn(full_disk_rows),
                         [](const testing::TestParamInfo<FullDiskRow>& row) {
                           return row.param.name;
                         });

// A directory of the working directory mounted again over itself, read-only:
// there nobody may write, root included.
class ReadOnlyMount : public InTempDir {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    ASSERT_NO_FATAL_FAILURE(make(dir_.path(), directory("ro")));
    ASSERT_NO_FATAL_FAILURE(make(dir_.path(), file("ro/data.bin", zeros(4096) + "\x01")));
    const fs::path ro = dir_.path() / "ro";
    if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "cannot bind-mount a directory here";
    mounted_ = true;
    if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      GTEST_SKIP() << "cannot make a bind mount read-only here";
  }
  void TearDown() override {
    if (mounted_) ::umount2((dir_.path() / "ro").c_str(), MNT_DETACH);
  }

  bool mounted_ = false;
};

// An input that no open for writing can reach, behind test.fzz: examined, and
// answered in test2.fzz.
TEST_F(ReadOnlyMount, InputThereBehindTestFzzIsExaminedIntoTest2) {
  check({.name = "mount",
         .typed = "ro/data.bin\n",
         .fixtures = {symlink_to("test.fzz", "ro/data.bin")},
         .ending = found,
         .result = "test2.fzz",
         .traced = true});
}

}  // namespace
