// A FUSE file system that serves one file by its path, as most servers built
// on libfuse's high-level interface do (no use_ino: the kernel's inode stands
// for a path, not for a file), and whose file is replaced on the server as an
// editor or rsync replaces one: a new file renamed over it. That happens at
// the second open of the file, so that a reader that opens it twice gets two
// different files behind one inode.
//
// Usage: replacing_fuse_server DIRECTORY NAME REPLACEMENT LOG MOUNTPOINT [FUSE OPTIONS]
//   Serves DIRECTORY/NAME as MOUNTPOINT/NAME; at its second open renames
//   DIRECTORY/REPLACEMENT over it. Each open of it adds a line to LOG.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Served {
  std::string directory, name, replacement, log;
  int opens = 0;
};

Served served;

// The file behind a path of the mount; empty for any other than the root and
// the one file.
std::string backing(const char* path) {
  const std::string p = path;
  if (p == "/") return served.directory;
  if (p == "/" + served.name) return served.directory + "/" + served.name;
  return {};
}

int get_attributes(const char* path, struct stat* st, fuse_file_info* /*file*/) {
  const std::string real = backing(path);
  if (real.empty()) return -ENOENT;
  return ::lstat(real.c_str(), st) == 0 ? 0 : -errno;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                   fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
  if (std::string(path) != "/") return -ENOTDIR;
  for (const std::string& entry : {std::string("."), std::string(".."), served.name})
    fill(buffer, entry.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int open_file(const char* path, fuse_file_info* file) {
  const std::string real = backing(path);
  if (real.empty() || real == served.directory) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  if (std::FILE* log = std::fopen(served.log.c_str(), "a")) {
    std::fputs("open\n", log);
    std::fclose(log);
  }
  if (++served.opens == 2 &&
      ::rename((served.directory + "/" + served.replacement).c_str(), real.c_str()) != 0)
    return -errno;
  // The reader's own flags (O_DIRECT among them) stay on this side: the
  // server reads its file as any program would.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int read_file(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  const ssize_t got = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return got >= 0 ? static_cast<int>(got) : -errno;
}

int release_file(const char* /*path*/, fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s DIRECTORY NAME REPLACEMENT LOG MOUNTPOINT [FUSE OPTIONS]\n",
                 argv[0]);
    return 2;
  }
  served.directory = argv[1];
  served.name = argv[2];
  served.replacement = argv[3];
  served.log = argv[4];
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.open = open_file;
  operations.read = read_file;
  operations.release = release_file;
  // In the foreground, one request at a time: the test that starts it stops it.
  std::vector<char*> fuse_arguments = {argv[0], argv[5], const_cast<char*>("-f"),
                                       const_cast<char*>("-s")};
  for (int i = 6; i < argc; ++i) fuse_arguments.push_back(argv[i]);
  return fuse_main(static_cast<int>(fuse_arguments.size()), fuse_arguments.data(), &operations,
                   nullptr);
}
