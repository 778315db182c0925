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
// let go.
ColdReads::Asked ColdReads::residence(std::int64_t offset, std::size_t size) {
  const std::int64_t length = length_;
  if (size == 0 || offset >= length) return {};  // nothing to go around the cache for
  const std::int64_t window = window_of(offset, window_size_);
  const std::lock_guard<std::mutex> locked(windows_lock_);
  if (held_ == 0) {
    ahead_ = windows_ahead_for(calls_.read_ahead(), window_size_);
    held_ = 2 * ahead_;
    drops_behind_ = calls_.drops_behind();
    const std::lock_guard<std::mutex> state(state_lock_);
    settle_read_ahead();
  }
  // The last window, which holds offset 2^63 - 1, may be short.
  const std::int64_t last_window = largest / window_size_;
  for (std::int64_t ahead = window; ahead < window + ahead_ && ahead <= last_window; ++ahead) {
    const std::int64_t start = ahead * window_size_;
    if (start >= length) break;
    Window& known = windows_[ahead % held_];
    if (known.number == ahead) continue;
    drop_if_read_through(known);
    const std::int64_t end = length - start < window_size_ ? length : start + window_size_;
    const Residence residence = residence_of(start, end);
    known = {.number = ahead,
             .start = start,
             .end = end,
             .residence = residence,
             .around_cached =
                 residence != Residence::cached && calls_.direct_reads_cached(start, end - start)};
  }
  const Window& asked = windows_[window % held_];
  return {.residence = asked.residence, .around_cached = asked.around_cached};
}

// A window read through the cache that is to leave it (a cold one, or one of
// unknown residence, where nothing drops behind) leaves the cache with the
// readers: all of it, read ahead or not, but the pages waiting
// to be written. Once all its bytes are read, and again when the readers
// leave it behind and when the input is closed: a reader still in an earlier
// window may have had the kernel read ahead into it after it was dropped.
void ColdReads::drop_if_read_through(Window& window) {
  if (window.number < 0 || !window.to_drop) return;
  window.dropped = true;
  calls_.drop(window.start, std::min(window_size_, largest - window.start));
}

// Counted against their windows; a window read through the cache that is to
// leave it, all of whose bytes have been delivered, is done.
void ColdReads::note_read(std::int64_t offset, std::int64_t count, bool through_cache) {
  const std::lock_guard<std::mutex> locked(windows_lock_);
  if (held_ == 0) return;  // no window asked about yet
  const std::int64_t end = offset + std::min(count, largest - offset);
  for (std::int64_t at = offset; at < end;) {
    const std::int64_t number = window_of(at, window_size_);
    const std::int64_t start = number * window_size_;
    const std::int64_t stop = end - start < window_size_ ? end : start + window_size_;
    Window& window = windows_[number % held_];
    if (window.number == number && !window.dropped &&
        (window.residence == Residence::cold || window.residence == Residence::unknown)) {
      window.to_drop = window.to_drop || through_cache;
      window.read += stop - at;
      if (window.read >= window.end - window.start) drop_if_read_through(window);
    }
    at = stop;
  }
}

std::ptrdiff_t ColdReads::read_at(std::span<unsigned char> into, std::int64_t offset) {
  if (into.empty() || stopped_) return calls_.read_through(into, offset);
  // A read ends with its window, which decides how it is read: the next one
  // may be another way.
  const std::int64_t room = window_size_ - offset % window_size_;
  if (static_cast<std::uint64_t>(room) < into.size())
    into = into.first(static_cast<std::size_t>(room));
  // Data in the cache is read from there, as fast as it can be had; and so is
  // data waiting to be written, which a direct read would first have to write.
  const Asked asked = residence(offset, into.size());
  if (asked.residence == Residence::cached) return calls_.read_through(into, offset);
  // Asked again: reads that were to drop behind may have been refused since.
  const bool drops_behind = calls_.drops_behind();
  // Read through the cache, a mixed window would keep the pages it brought
  // in, or lose those it found with them when dropped.
  if (asked.residence == Residence::mixed && drops_behind) return calls_.read_through(into, offset);
  const bool around_possible = direct_ != Direct::off && !asked.around_cached;
  // A cold window goes around the cache wherever it can: that leaves the
  // cache as it is, whoever else reads the file meanwhile. A window of unknown
  // residence may be cached, and is read from the device around the cache:
  // where a read through the cache drops behind it and so takes nothing from
  // it, the two ways are tried, and a file cached by another user is read
  // from the cache once the way through it is found faster.
  const bool tried = around_possible && drops_behind && asked.residence == Residence::unknown;
  const std::int64_t run = tried ? trial_run_of(offset) : -1;
  const bool timing = run > 0;
  Made made = Made::not_made;
  std::ptrdiff_t got = 0;
  if (around_possible && (!tried || (run < 0 ? kept_ == Kept::around : run % 2 == 1))) {
    const std::int64_t start = calls_.now();
    got = read_around(into, offset, made);
    if (timing && made == Made::around && got > 0) timed(around, got, start, calls_.now());
  }
  if (made == Made::not_made) {
    const std::int64_t start = calls_.now();
    got = calls_.read_through(into, offset);
    // In a run around the cache, what could not go around it is not timed.
    if (timing && run % 2 == 0 && got > 0) timed(through, got, start, calls_.now());
    made = Made::through;
  }
  // A head or a tail shorter than the alignment, all that is read through the
  // cache of a window read around it, is left there: a page or two, where a
  // drop might take another program's.
  const std::size_t alignment = alignment_;
  if (got > 0 && !drops_behind)
    note_read(
        offset, got,
        made == Made::through &&
            (alignment == 0 || static_cast<std::size_t>(got) >= alignment || asked.around_cached));
  return got;
}

// While both ways are tried, the run of windows that holds offset, counted
// from the one that holds the first read tried: runs in turn go through the
// cache (the even ones) and around it. The first, which the scan reads while
// it starts, with small reads and its other readers not yet there, is not
// timed. It goes through the cache, which serves a file that another user
// has cached, unknown to this one, from there. -1 once a way is kept.
std::int64_t ColdReads::trial_run_of(std::int64_t offset) {
  if (kept_ != Kept::trying) return -1;
  const std::int64_t window = window_of(offset, window_size_);
  std::int64_t first = -1;
  first_tried_.compare_exchange_strong(first, window);
  first = first_tried_;
  return (window > first ? window - first : first - window) / trial_run;
}

// Once each way has read enough, the one that took less for each byte is
// kept. What a way takes is the sum of its reads' times: the read-ahead is
// off while the ways are tried, so that each read waits for its own bytes
// only, and the readers of both ways share the device alike. Timed from the
// first read to the last instead, each way was charged for the reads of the
// other that overlapped its runs' edges, and on a device limited in reads per
// second the slower was often kept.
void ColdReads::timed(Way way, std::int64_t bytes, std::int64_t start, std::int64_t end) {
  if (kept_ != Kept::trying) return;
  const std::lock_guard<std::mutex> locked(state_lock_);
  if (kept_ != Kept::trying) return;
  took_[way] += std::max<std::int64_t>(end - start, 0);
  timed_bytes_[way] += bytes;
  if (timed_bytes_[around] < trial_bytes || timed_bytes_[through] < trial_bytes) return;
  // ns[around] / bytes[around] <= ns[through] / bytes[through], in floating
  // point: the products of two 64-bit counts may not fit in one.
  const bool faster_around =
      static_cast<double>(took_[around]) * static_cast<double>(timed_bytes_[through]) <=
      static_cast<double>(took_[through]) * static_cast<double>(timed_bytes_[around]);
  kept_ = faster_around ? Kept::around : Kept::through;
}

// The part of a cold read that can go around the cache, where the input takes
// such reads; made says which way it went, if at all.
std::ptrdiff_t ColdReads::read_around(std::span<unsigned char> into, std::int64_t offset,
                                      Made& made) {
  if (direct_ == Direct::untried && alignment_ == 0) {
    const std::lock_guard<std::mutex> locked(state_lock_);
    if (direct_ == Direct::untried && alignment_ == 0) {
      const std::size_t alignment = calls_.direct_alignment();
      if (alignment == 0) direct_ = Direct::off;
      alignment_ = alignment;
    }
  }
  const std::size_t alignment = alignment_;
  if (alignment == 0 || direct_ == Direct::off) return 0;
  // A head before the first aligned offset is read through the cache up to
  // that offset, so that the walk's next read starts on it; so is a buffer
  // that is not aligned, and a tail shorter than the alignment.
  const auto skew = static_cast<std::size_t>(static_cast<std::uint64_t>(offset) % alignment);
  if (skew != 0) {
    made = Made::through;
    return calls_.read_through(into.first(std::min(into.size(), alignment - skew)), offset);
  }
  const std::size_t aligned = into.size() / alignment * alignment;
  if (aligned == 0 || reinterpret_cast<std::uintptr_t>(into.data()) % alignment != 0) return 0;
  // The second opening, only now that a direct read is to be made.
  if (direct_ == Direct::untried) {
    const std::lock_guard<std::mutex> locked(state_lock_);
    if (direct_ == Direct::untried) direct_ = calls_.open_direct() ? Direct::on : Direct::off;
  }
  if (direct_ != Direct::on) return 0;
  // Some file systems serve a direct read into memory not yet touched through
  // their cache instead; touched, it is the process's own.
  for (std::size_t at = 0; at < aligned; at += static_cast<std::size_t>(page_)) into[at] = 0;
  const std::ptrdiff_t got = calls_.read_direct(into.first(aligned), offset);
  if (got >= 0) {
    made = Made::around;
    return got;
  }
  // Refused (a device that takes direct reads only at some alignments) or
  // failed: the read is made through the cache, and says what it says.
  direct_off();
  return 0;
}

void ColdReads::direct_off() {
  const std::lock_guard<std::mutex> locked(state_lock_);
  direct_ = Direct::off;
}

// The read-ahead is off from the first read to the last, and then as the
// input was opened with. Each read brings in its own bytes only: the kernel
// would otherwise fill the cache with what direct reads are about to read,
// read in folios that span the blocks of several readers where reads drop
// behind (a folio that two hold at once is dropped by neither), and read into
// windows the readers never reach, which are never dropped. Under the
// state's lock.
void ColdReads::settle_read_ahead() {
  const bool off = !stopped_;
  if (off == read_ahead_off_) return;
  if (off)
    calls_.read_ahead_off();
  else
    calls_.read_ahead_back();
  read_ahead_off_ = off;
}

// Reads the kernel had begun ahead of the readers when they stopped are
// still on their way, and their pages are not to be dropped until they have
// arrived: the windows read through the cache are dropped again a little
// later, while pages of them are still counted, for a few rounds at most.
// No lock is held while waiting.
void ColdReads::stop() {
  stopped_ = true;
  for (int round = 0; round < settle_rounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool left = false;
    {
      const std::lock_guard<std::mutex> locked(windows_lock_);
      for (Window& window : windows_) {
        if (!window.to_drop) continue;
        drop_if_read_through(window);
        if (uncounted_) continue;
        const std::optional<PageCount> count =
            calls_.count_pages(window.start, window.end - window.start);
        left = left || (count && count->cached > count->dirty);
      }
    }
    if (!left) break;
  }
  const std::lock_guard<std::mutex> locked(state_lock_);
  settle_read_ahead();
}
