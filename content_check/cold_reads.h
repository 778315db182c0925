// Reads at offsets that leave the system's page cache as they found it: data
// that was cached is read from there, and cold data is read either around the
// cache (a block device) or through it and then dropped from it. The policy
// lives here, whole: the windows it asks about, how it asks, the rule that
// makes a window cold, and the page arithmetic. The calls themselves are the
// platform's, passed in.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

// Whether the bytes of a stretch are in the system's cache: most of them,
// or any of them waiting to be written (cached); few or none (cold); or the
// system cannot tell (unknown), which it will not be asked again.
enum class Residence { cached, cold, unknown };

// How many of a stretch's pages the system holds, and how many of those wait
// to be written; where the system counts only the pages it holds (mincore),
// any of them may.
struct PageCount {
  std::int64_t cached = 0;
  std::int64_t dirty = 0;
  bool dirty_counted = true;
};

// What the reads ask of the system for one open file: its calls on the file,
// or a fake in tests that makes data cold or cached, and refuses the ways
// systems do.
class CacheCalls {
 public:
  virtual ~CacheCalls() = default;
  // The size of the system's pages, by which it caches.
  virtual std::int64_t page_size() = 0;
  // How far the kernel reads ahead of reads through the cache, in bytes, as
  // it was set for the file's device; 0 where nothing tells.
  virtual std::int64_t read_ahead() = 0;
  // The stretch's pages in the cache, counted; nothing when the system will
  // not count them for this user or this file, or cannot count at all.
  virtual std::optional<PageCount> count_pages(std::int64_t offset, std::int64_t length) = 0;
  // What reads around the cache must be aligned to; 0 where none are made.
  // Only a second opening that reaches the very same bytes makes them: a
  // block device's, or a file's on a file system whose files are the
  // kernel's own (never one whose server opens files by name).
  virtual std::size_t direct_alignment() = 0;
  // Opens the input a second time for reads around the cache; false when it
  // cannot be.
  virtual bool open_direct() = 0;
  // Cold data is read around the cache from here on: the read-ahead of the
  // first opening is turned off, lest it fill the cache with what the direct
  // reads are about to read.
  virtual void begin_direct() = 0;
  // A read through that second opening: the count read, 0 at the end of the
  // data, -1 when it failed or was refused.
  virtual std::ptrdiff_t read_direct(std::span<unsigned char> into, std::int64_t offset) = 0;
  // The read-ahead put back as it was before the direct reads.
  virtual void end_direct() = 0;
  // A steady clock, in nanoseconds: what each way of reading cold data takes.
  virtual std::int64_t now() = 0;
  // A read as every other read of the input goes: through the cache.
  virtual std::ptrdiff_t read_cached(std::span<unsigned char> into, std::int64_t offset) = 0;
  // The stretch's pages that are not waiting to be written leave the cache.
  virtual void drop(std::int64_t offset, std::int64_t length) = 0;
};

// A read at an offset, as pread has it, from several threads at once, with
// the same bytes, counts and ends whichever way it goes, so that the scan's
// walk decides alike whatever way the bytes came.
//
// The input is seen in windows of 8 MiB (whole pages), each asked about once
// and several ahead of the readers: the kernel reads ahead of reads through
// the cache, and a window asked about only once those had filled it would
// pass for cached. How many: eight, or more where the device is set to read
// further ahead, as far as the kernel may then read before the readers. A
// read across windows goes by the first.
//
// A cached window is read through the cache. A cold one, or one of unknown
// residence, is read through the cache too and dropped from it once all its
// bytes have been read, or once the readers have gone past it, or when the
// input is closed. Where the input takes reads around the cache, the aligned
// part of a cold read may go around it instead, through a second opening
// made at the first such read; when it cannot be made, or a direct read
// fails, the read is made again through the cache and the direct path is off
// for the rest of the run.
//
// Which way is faster depends on the device, not on the file: around the
// cache a fast device (zram) gives several times what reads through it do,
// while a disk that the kernel reads far ahead of, or one whose host caches
// it, gives more through the cache. So the first cold windows are read both
// ways in turn, a run of windows each, and once each way has read a run's
// worth, timed, the faster is kept for the rest of the scan; the first run,
// read while the scan starts, is not timed. A run is
// two windows: the kernel reads ahead of reads through the cache as far as a
// window, and over one window alone such reads would pay for reading ahead
// into the next, which goes around the cache. A window of unknown residence
// is not tried: it may be cached, the whole of it another program's, which a
// read through the cache would drop with it; so it goes around the cache
// wherever that can be had, whichever way is faster, and is not dropped.
class ColdReads {
 public:
  explicit ColdReads(CacheCalls& calls);

  // The length the scan last measured: windows past it are not asked about
  // until it grows, since pages past the end are not the file's.
  void measured(std::int64_t length) { length_ = length; }

  std::ptrdiff_t read_at(std::span<unsigned char> into, std::int64_t offset);

  // The input is about to be closed: the cold windows still held are dropped,
  // the read-ahead is put back, and nothing more is asked.
  void stop();

  static constexpr std::int64_t window_bytes = std::int64_t{8} << 20;
  // Windows asked about ahead of the readers: at least, and at most.
  static constexpr std::int64_t windows_ahead = 8;
  static constexpr std::int64_t most_windows_ahead = 128;
  // Windows each way reads in turn while both are tried, and the bytes each
  // reads, timed, before the faster is kept.
  static constexpr std::int64_t trial_run = 2;
  static constexpr std::int64_t trial_bytes = trial_run * window_bytes;

  // Windows held: those asked ahead, and as many behind, which the slowest
  // reader has left by the time they are let go.
  static constexpr std::int64_t most_windows_held = 2 * most_windows_ahead;
  // Rounds of dropping once the reads stop, a millisecond apart.
  static constexpr int settle_rounds = 20;

  // The window that holds offset, for windows of window_size bytes.
  static std::int64_t window_of(std::int64_t offset, std::int64_t window_size) {
    return offset / window_size;
  }
  // The window's size: 8 MiB in whole pages.
  static std::int64_t window_size_for(std::int64_t page);
  // Pages that hold the bytes from offset to end, end past offset.
  static std::int64_t pages_between(std::int64_t offset, std::int64_t end, std::int64_t page) {
    return (end - 1) / page - offset / page + 1;
  }
  // Windows to ask about ahead of the readers, for a device that reads
  // read_ahead bytes ahead: the kernel reads up to twice as far for a file
  // read front to back, and starts the next such stretch before the last is
  // read, so four times that, and a window on either side.
  static std::int64_t windows_ahead_for(std::int64_t read_ahead, std::int64_t window_size) {
    const std::int64_t reach =
        4 * std::clamp<std::int64_t>(read_ahead, 0, most_windows_held * window_size);
    return std::clamp<std::int64_t>((reach + window_size - 1) / window_size + 2, windows_ahead,
                                    most_windows_ahead);
  }
  // The rule: most pages cached, or any that may be waiting to be written.
  static Residence by_count(const PageCount& count, std::int64_t pages) {
    if (count.dirty > 0 || (!count.dirty_counted && count.cached > 0)) return Residence::cached;
    return count.cached >= pages - count.cached ? Residence::cached : Residence::cold;
  }

 private:
  struct Window {
    std::int64_t number = -1;
    std::int64_t start = 0, end = 0;  // its bytes, up to the length when asked
    Residence residence = Residence::cached;
    std::int64_t read = 0;  // bytes delivered of it so far
    bool dropped = false;
    bool through_cache = false;  // bytes of it were read through the cache
  };

  enum Way { around, through, ways };
  enum Made { not_made, made_through, made_around };

  Residence residence_of(std::int64_t start, std::int64_t end);
  Residence residence(std::int64_t offset, std::size_t size);
  void leave(Window& window);
  void note_read(std::int64_t offset, std::int64_t count, bool through_cache);
  std::int64_t trial_run_of(std::int64_t offset);
  void timed(Way way, std::int64_t bytes, std::int64_t start, std::int64_t end);
  std::ptrdiff_t read_around(std::span<unsigned char> into, std::int64_t offset, Made& made);
  void direct_off();
  void keep_around();

  CacheCalls& calls_;
  const std::int64_t page_;
  const std::int64_t window_size_;
  std::atomic<std::int64_t> length_ = 0;
  std::atomic<bool> stopped_ = false;

  std::mutex windows_lock_;
  std::int64_t ahead_ = 0;             // windows asked about ahead, once the first is
  std::int64_t held_ = 0;              // windows held, twice as many
  Window windows_[most_windows_held];  // by window number, modulo held_
  bool uncounted_ = false;             // the system will not count pages

  enum Direct { untried, on, off };
  std::mutex opening_;
  std::atomic<int> direct_ = untried;
  std::atomic<std::size_t> alignment_ = 0;

  // Until a way is kept: what each has read, timed, and what that took.
  enum Kept { trying, kept_around, kept_through };
  std::atomic<int> kept_ = trying;
  std::atomic<std::int64_t> first_tried_ = -1;  // the window first read while trying
  std::mutex timing_lock_;
  std::int64_t timed_bytes_[ways] = {};
  std::int64_t first_start_[ways] = {};
  std::int64_t last_end_[ways] = {};
};
