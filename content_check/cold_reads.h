// Reads at offsets that leave the system's page cache as they found it: data
// that was cached is read from there, and cold data is read around the cache,
// or through it by reads that drop behind them what they brought in, or,
// where neither can be had, through it and then dropped from it. The policy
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

// Whether the pages of a stretch are in the system's cache: all of them, or
// any waiting to be written (cached); some but not all (mixed); none (cold);
// or the system cannot tell (unknown), which it will not be asked again.
enum class Residence { cached, mixed, cold, unknown };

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
  // The read-ahead of the first opening turned off: each read brings in its
  // own bytes only.
  virtual void read_ahead_off() = 0;
  // A read through that second opening: the count read, 0 at the end of the
  // data, -1 when it failed or was refused.
  virtual std::ptrdiff_t read_direct(std::span<unsigned char> into, std::int64_t offset) = 0;
  // The read-ahead put back as it was when the input was opened.
  virtual void read_ahead_back() = 0;
  // A steady clock, in nanoseconds: what each way of reading cold data takes.
  virtual std::int64_t now() = 0;
  // A read through the cache; where the system drops behind (see below), the
  // pages it brings in leave once read.
  virtual std::ptrdiff_t read_through(std::span<unsigned char> into, std::int64_t offset) = 0;
  // Whether reads through the cache drop behind them, page by page, what they
  // brought in, and only that: the pages found cached stay, whoever reads.
  virtual bool drops_behind() = 0;
  // Whether direct reads of the stretch would be served through the cache,
  // bringing in what they read (btrfs does so for compressed extents).
  virtual bool direct_reads_cached(std::int64_t offset, std::int64_t length) = 0;
  // The stretch's pages that are not waiting to be written leave the cache.
  virtual void drop(std::int64_t offset, std::int64_t length) = 0;
};

// A read at an offset, as pread has it, from several threads at once, with
// the same bytes, counts and ends whichever way it goes, so that the scan's
// walk decides alike whatever way the bytes came.
//
// The promise: a page the scan found cached stays cached, and a page it
// brought in leaves. Reads through the cache that drop behind (Linux 6.14 on,
// on ext4 and xfs) keep it for every reader, page by page, whatever the mix of
// a window; reads around the cache keep it by leaving the cache alone.
//
// The input is seen in windows of 8 MiB (whole pages), each asked about when
// first met (again if the readers come back to it once it was let go), and
// several ahead of the readers: the kernel reads ahead of reads through
// the cache, and a window asked about only once those had filled it would
// pass for cached. How many: eight, or more where the device is set to read
// further ahead, as far as the kernel may then read before the readers. A
// read ends with its window.
//
// A cached window is read through the cache. A mixed one is read through the
// cache where the system drops behind, and otherwise around it where it can
// be, since a drop would take the pages that were cached too. A cold one is
// read around the cache wherever that can be had: that leaves the cache as
// it is, whoever else reads the file meanwhile. A window of unknown residence
// is read around the cache too, where nothing drops behind, since it may be
// cached, the whole of it another program's; where reads drop behind, it is
// read one of two ways, around the cache or through it, whichever is faster.
// Where a cold window or one of unknown residence cannot be read around the
// cache and nothing drops behind, it is read through the cache and dropped
// whole once all its bytes have been read, or once the readers have gone past
// it, or when the input is closed; a window the readers never read is never
// dropped.
//
// Where reads around the cache would be served through it (btrfs, for
// compressed extents), a window is read through the cache, as where there is
// no way around it.
//
// Reads around the cache go through a second opening made at the first such
// read; when it cannot be made, or a direct read fails, the read is made
// again through the cache and the direct path is off for the rest of the run.
//
// Which way is faster for a window of unknown residence depends on the file
// and the device: around the cache a fast device (zram) gives several times
// what reads through it do, while a file that another user has cached is
// read far faster through it. So the first such windows are read both ways
// in turn, a run of two windows each, and once each way has read a run's
// worth, timed, the faster is kept for the rest of the scan; the first run,
// read while the scan starts, goes through the cache and is not timed.
class ColdReads {
 public:
  explicit ColdReads(CacheCalls& calls);

  // The length the scan last measured: windows past it are not asked about
  // until it grows, since pages past the end are not the file's.
  void measured(std::int64_t length) { length_ = length; }

  std::ptrdiff_t read_at(std::span<unsigned char> into, std::int64_t offset);

  // The input is about to be closed: the windows read through the cache that
  // are to leave it are dropped, the read-ahead is put back, and nothing more
  // is asked.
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
  // The rule, for a stretch of pages: cached when all are, or any may be
  // waiting to be written; cold when none is.
  static Residence by_count(const PageCount& count, std::int64_t pages) {
    if (count.dirty > 0 || (!count.dirty_counted && count.cached > 0)) return Residence::cached;
    if (count.cached >= pages) return Residence::cached;
    return count.cached > 0 ? Residence::mixed : Residence::cold;
  }

 private:
  struct Window {
    std::int64_t number = -1;
    std::int64_t start = 0, end = 0;  // its bytes, up to the length when asked
    Residence residence = Residence::cached;
    bool around_cached = false;  // reads around the cache would be served through it
    std::int64_t read = 0;       // bytes delivered of it so far
    bool dropped = false;
    bool to_drop = false;  // read through the cache, to leave it with the readers
  };
  // What a read goes by: the window that holds its offset, as asked about.
  struct Asked {
    Residence residence = Residence::cached;
    bool around_cached = false;
  };

  enum Way { around, through, ways };
  enum class Made { not_made, through, around };
  enum class Direct { untried, on, off };
  enum class Kept { trying, around, through };

  Residence residence_of(std::int64_t start, std::int64_t end);
  Asked residence(std::int64_t offset, std::size_t size);
  void drop_if_read_through(Window& window);
  void note_read(std::int64_t offset, std::int64_t count, bool through_cache);
  std::int64_t trial_run_of(std::int64_t offset);
  void timed(Way way, std::int64_t bytes, std::int64_t start, std::int64_t end);
  std::ptrdiff_t read_around(std::span<unsigned char> into, std::int64_t offset, Made& made);
  void direct_off();
  void settle_read_ahead();

  CacheCalls& calls_;
  const std::int64_t page_;
  const std::int64_t window_size_;
  std::atomic<std::int64_t> length_ = 0;
  std::atomic<bool> stopped_ = false;

  std::mutex windows_lock_;
  std::int64_t ahead_ = 0;                  // windows asked about ahead, once the first is
  std::int64_t held_ = 0;                   // windows held, twice as many
  Window windows_[most_windows_held];       // by window number, modulo held_
  bool uncounted_ = false;                  // the system will not count pages
  std::atomic<bool> drops_behind_ = false;  // asked with the first window

  // The direct path, the way kept and the read-ahead advice change under one
  // lock, taken after the windows' lock, never before it.
  std::mutex state_lock_;
  std::atomic<Direct> direct_ = Direct::untried;
  std::atomic<Kept> kept_ = Kept::trying;
  std::atomic<std::size_t> alignment_ = 0;  // what direct reads need; 0 until asked
  bool read_ahead_off_ = false;

  // Until a way is kept: what each has read, timed, and what that took.
  std::atomic<std::int64_t> first_tried_ = -1;  // the window first read while trying
  std::int64_t timed_bytes_[ways] = {};
  std::int64_t took_[ways] = {};  // the sum of the timed reads' times
};
