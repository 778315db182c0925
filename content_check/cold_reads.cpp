// Reads at offsets that leave the cache as they found it: the choice for each
// read, and what is dropped after it.
#include "cold_reads.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

}  // namespace

ColdReads::ColdReads(CacheCalls& calls)
    : calls_(calls),
      page_(std::max<std::int64_t>(1, calls.page_size())),
      window_size_(window_size_for(page_)) {}

std::int64_t ColdReads::window_size_for(std::int64_t page) {
  return (window_bytes + page - 1) / page * page;
}

// Counted where the system counts. Where it will not, nothing else tells
// truly: a read that does not wait for the device still sets the kernel
// reading ahead, and a fast device (zram) has the page there before the read
// looks, so a cold window would pass for cached and stay in the cache.
Residence ColdReads::residence_of(std::int64_t start, std::int64_t end) {
  if (uncounted_) return Residence::unknown;
  if (const std::optional<PageCount> count = calls_.count_pages(start, end - start))
    return by_count(*count, pages_between(start, end, page_));
  uncounted_ = true;  // refused for this user or file, or no such call: never asked again
  return Residence::unknown;
}

// The windows from the one that holds offset on, several ahead, are asked
// about now, each the first time it is met; a window whose place they take is
// left behind.
Residence ColdReads::residence(std::int64_t offset, std::size_t size) {
  const std::int64_t length = length_;
  if (size == 0 || offset >= length)
    return Residence::cached;  // nothing to go around the cache for
  const std::int64_t window = window_of(offset, window_size_);
  const std::lock_guard<std::mutex> locked(windows_lock_);
  if (held_ == 0) {
    ahead_ = windows_ahead_for(calls_.read_ahead(), window_size_);
    held_ = 2 * ahead_;
  }
  // The last window, which holds offset 2^63 - 1, may be short.
  const std::int64_t last_window = largest / window_size_;
  for (std::int64_t ahead = window; ahead < window + ahead_ && ahead <= last_window; ++ahead) {
    const std::int64_t start = ahead * window_size_;
    if (start >= length) break;
    Window& known = windows_[ahead % held_];
    if (known.number == ahead) continue;
    leave(known);
    const std::int64_t end = length - start < window_size_ ? length : start + window_size_;
    known = {.number = ahead, .start = start, .end = end, .residence = residence_of(start, end)};
  }
  return windows_[window % held_].residence;
}

// A window not cached when it was asked about leaves the cache with the
// readers: all of it, read ahead or not, but the pages waiting to be written.
// Once all its bytes are read, and again when the readers leave it behind and
// when the input is closed: a reader still in an earlier window may have had
// the kernel read ahead into it after it was dropped.
void ColdReads::leave(Window& window) {
  if (window.number < 0 || window.residence == Residence::cached) return;
  if (window.residence == Residence::unknown && !window.through_cache) return;
  window.dropped = true;
  calls_.drop(window.start, std::min(window_size_, largest - window.start));
}

// Counted against their windows; a window all of whose bytes have been
// delivered is done.
void ColdReads::note_read(std::int64_t offset, std::int64_t count, bool through_cache) {
  const std::lock_guard<std::mutex> locked(windows_lock_);
  if (held_ == 0) return;  // no window asked about yet
  const std::int64_t end = offset + std::min(count, largest - offset);
  for (std::int64_t at = offset; at < end;) {
    const std::int64_t number = window_of(at, window_size_);
    const std::int64_t start = number * window_size_;
    const std::int64_t stop = end - start < window_size_ ? end : start + window_size_;
    Window& window = windows_[number % held_];
    if (window.number == number && !window.dropped && window.residence != Residence::cached) {
      window.through_cache = window.through_cache || through_cache;
      window.read += stop - at;
      if (window.read >= window.end - window.start) leave(window);
    }
    at = stop;
  }
}

std::ptrdiff_t ColdReads::read_at(std::span<unsigned char> into, std::int64_t offset) {
  if (into.empty() || stopped_) return calls_.read_cached(into, offset);
  // Data in the cache is read from there, as fast as it can be had; and so is
  // data waiting to be written, which a direct read would first have to write.
  const Residence residence = this->residence(offset, into.size());
  if (residence == Residence::cached) return calls_.read_cached(into, offset);
  Made made = not_made;
  std::ptrdiff_t got = 0;
  const bool unknown = residence == Residence::unknown;
  const std::int64_t run = unknown ? -1 : trial_run_of(offset);
  const bool timing = run > 0;
  if (direct_ != off && (unknown || (run < 0 ? kept_ == kept_around : run % 2 == 0))) {
    const std::int64_t start = calls_.now();
    got = read_around(into, offset, made);
    if (timing && made == made_around && got > 0) timed(around, got, start, calls_.now());
    if (unknown && made == made_around) keep_around();
  }
  if (made == not_made) {
    const std::int64_t start = calls_.now();
    got = calls_.read_cached(into, offset);
    if (timing && got > 0 && direct_ != off) timed(through, got, start, calls_.now());
    made = made_through;
  }
  // A head or a tail shorter than the alignment, all that is read through the
  // cache of a window read around it, is left there: a page or two, where a
  // drop might take another program's.
  const std::size_t alignment = alignment_;
  if (got > 0)
    note_read(
        offset, got,
        made == made_through && (alignment == 0 || static_cast<std::size_t>(got) >= alignment));
  return got;
}

// While both ways are tried, the run of windows that holds offset, counted
// from the one that holds the first cold read: runs in turn go around the
// cache (the even ones) and through it. The first, which the scan reads while
// it starts, with small reads and its other readers not yet there, is not
// timed. -1 once a way is kept.
std::int64_t ColdReads::trial_run_of(std::int64_t offset) {
  if (kept_ != trying) return -1;
  const std::int64_t window = window_of(offset, window_size_);
  std::int64_t first = -1;
  first_tried_.compare_exchange_strong(first, window);
  first = first_tried_;
  return (window > first ? window - first : first - window) / trial_run;
}

// Once each way has read enough, the one that took less for each byte is
// kept. What a way takes is the time from its first read's start to its last
// read's end: the sum of its reads' times would count several times what
// readers waited for together, as they do on the kernel's reading ahead.
void ColdReads::timed(Way way, std::int64_t bytes, std::int64_t start, std::int64_t end) {
  if (kept_ != trying) return;
  const std::lock_guard<std::mutex> locked(timing_lock_);
  if (timed_bytes_[way] == 0 || start < first_start_[way]) first_start_[way] = start;
  last_end_[way] = std::max(last_end_[way], end);
  timed_bytes_[way] += bytes;
  if (kept_ != trying || timed_bytes_[around] < trial_bytes || timed_bytes_[through] < trial_bytes)
    return;
  // ns[around] / bytes[around] <= ns[through] / bytes[through], in floating
  // point: the products of two 64-bit counts may not fit in one.
  const auto took = [this](Way w) {
    return static_cast<double>(std::max<std::int64_t>(last_end_[w] - first_start_[w], 0));
  };
  const bool faster_around = took(around) * static_cast<double>(timed_bytes_[through]) <=
                             took(through) * static_cast<double>(timed_bytes_[around]);
  if (faster_around && direct_ == on) calls_.begin_direct();
  kept_ = faster_around ? kept_around : kept_through;
}

// The part of a cold read that can go around the cache, where the input takes
// such reads; made says which way it went, if at all.
std::ptrdiff_t ColdReads::read_around(std::span<unsigned char> into, std::int64_t offset,
                                      Made& made) {
  if (direct_ == untried && alignment_ == 0) {
    const std::size_t alignment = calls_.direct_alignment();
    if (alignment == 0) {
      direct_ = off;
      return 0;
    }
    alignment_ = alignment;
  }
  const std::size_t alignment = alignment_;
  if (alignment == 0) return 0;  // turned off by another reader meanwhile
  // A head before the first aligned offset is read through the cache up to
  // that offset, so that the walk's next read starts on it; so is a buffer
  // that is not aligned, and a tail shorter than the alignment.
  const auto skew = static_cast<std::size_t>(static_cast<std::uint64_t>(offset) % alignment);
  if (skew != 0) {
    made = made_through;
    return calls_.read_cached(into.first(std::min(into.size(), alignment - skew)), offset);
  }
  const std::size_t aligned = into.size() / alignment * alignment;
  if (aligned == 0 || reinterpret_cast<std::uintptr_t>(into.data()) % alignment != 0) return 0;
  // The second opening, only now that a direct read is to be made.
  if (direct_ == untried) {
    const std::lock_guard<std::mutex> locked(opening_);
    if (direct_ == untried) direct_ = calls_.open_direct() ? on : off;
  }
  if (direct_ != on) return 0;
  // Some file systems serve a direct read into memory not yet touched through
  // their cache instead; touched, it is the process's own.
  for (std::size_t at = 0; at < aligned; at += static_cast<std::size_t>(page_)) into[at] = 0;
  const std::ptrdiff_t got = calls_.read_direct(into.first(aligned), offset);
  if (got >= 0) {
    made = made_around;
    return got;
  }
  // Refused (a device that takes direct reads only at some alignments) or
  // failed: the read is made through the cache, and says what it says.
  direct_off();
  return 0;
}

// Reads around the cache are kept without a trial: the read-ahead of the
// first opening is turned off, as when they are kept for being faster.
void ColdReads::keep_around() {
  if (kept_ != trying) return;
  const std::lock_guard<std::mutex> locked(timing_lock_);
  if (kept_ != trying) return;
  if (direct_ == on) calls_.begin_direct();
  kept_ = kept_around;
}

void ColdReads::direct_off() {
  const std::lock_guard<std::mutex> locked(opening_);
  if (direct_ == on) calls_.end_direct();
  direct_ = off;
}

// Reads the kernel had begun ahead of the readers when they stopped are
// still on their way, and their pages are not to be dropped until they have
// arrived: the windows are dropped again a little later, while pages of them
// are still counted, for a few rounds at most.
void ColdReads::stop() {
  stopped_ = true;
  {
    const std::lock_guard<std::mutex> locked(windows_lock_);
    for (int round = 0; round < settle_rounds; ++round) {
      if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bool left = false;
      for (Window& window : windows_) {
        if (window.number < 0 || window.residence == Residence::cached) continue;
        leave(window);
        if (uncounted_) continue;
        const std::optional<PageCount> count =
            calls_.count_pages(window.start, window.end - window.start);
        left = left || (count && count->cached > count->dirty);
      }
      if (!left) break;
    }
  }
  direct_off();
}
