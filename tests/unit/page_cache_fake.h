// The system's page cache, faked, under a source in memory whose reads at
// offsets go through ColdReads, the program's own choice of how each read
// leaves the cache: the data cold, cached, both by turns, a page of each
// window cached, or of unknown residence; counted, or not; reads through the
// cache that drop behind them, or not; a file, read through its one opening,
// or a device that takes direct reads, refused at the opening, at the first
// read or later. Direct reads and reads through the cache deliver the same
// bytes, ends and failures, the memory source's. What reads through the cache
// brought in and what was dropped are kept, so that a test can tell whether
// the cache was left as it was found, page by page.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "cold_reads.h"
#include "memory_source.h"

struct PageCacheSettings {
  enum class Cache { cold, cached, by_turns, first_page, unknown };
  Cache cache = Cache::cold;
  bool counted = true;         // pages are counted; else the system will not tell
  bool dirty_counted = true;   // pages waiting to be written are told apart (not by mincore)
  std::int64_t page = 4;       // the system's page
  std::size_t alignment = 0;   // what direct reads need; 0: none are made, as of a file
  bool opens = true;           // the second opening can be had
  int refused_from = INT_MAX;  // direct reads fail from this one on, counted from 0
  // by_turns: stretches of this many bytes, cold and cached in turn from a cold one
  std::int64_t turn = ColdReads::window_bytes;
  // What a byte takes, in the fake clock's nanoseconds, read each way.
  std::int64_t direct_cost = 1, cached_cost = 1;
  std::int64_t read_ahead = 0;  // how far the device is set to read ahead; 0: untold
  bool drops_behind = false;    // reads through the cache leave only what was cached
  bool around_cached = false;   // direct reads are served through the cache
};

struct PageCacheFake final : ByteSource, CacheCalls {
  PageCacheFake(MemorySettings memory_settings, PageCacheSettings cache_settings)
      : memory(std::move(memory_settings)), settings(cache_settings) {}

  MemorySource memory;
  PageCacheSettings settings;
  ColdReads reads{*this};

  // What the reads did.
  std::atomic<int> queries = 0, opens = 0, direct_reads = 0, misaligned = 0, read_ahead_offs = 0,
                   read_ahead_backs = 0;
  std::atomic<bool> advised_random = false;  // the read-ahead turned off, and not put back
  std::atomic<std::int64_t> clock = 0;       // advanced by reads, as they take
  std::atomic<std::int64_t> direct_bytes = 0, cached_bytes = 0;
  std::mutex drops_lock;
  std::vector<std::pair<std::int64_t, std::int64_t>> drops;    // offset and length
  std::vector<std::pair<std::int64_t, std::int64_t>> brought;  // read through, not dropped behind

  // Whether the stretch from offset to end lies in dropped stretches.
  bool dropped(std::int64_t offset, std::int64_t end) {
    const std::lock_guard<std::mutex> locked(drops_lock);
    std::vector<std::pair<std::int64_t, std::int64_t>> sorted = drops;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [at, length] : sorted) {
      if (at > offset) break;
      offset = std::max(offset, at + length);
    }
    return offset >= end;
  }

  // Whether any drop reaches into the stretch from offset to end.
  bool any_dropped(std::int64_t offset, std::int64_t end) {
    const std::lock_guard<std::mutex> locked(drops_lock);
    return std::any_of(drops.begin(), drops.end(), [&](const auto& drop) {
      return drop.first < end && offset - drop.first < drop.second;
    });
  }

  // Pages cached before the scan that a drop took: none, if the promise holds.
  std::int64_t cached_pages_dropped() {
    const std::lock_guard<std::mutex> locked(drops_lock);
    std::int64_t lost = 0;
    for (const auto& [at, length] : drops)
      for (std::int64_t page = at / settings.page; page <= (at + (length - 1)) / settings.page;
           ++page)
        lost += page * settings.page < memory.current_length() && cached_at(page * settings.page);
    return lost;
  }
  // Pages brought in by reads through the cache and left there: none, if the
  // promise holds, once the reads have stopped. Each page counted once.
  std::int64_t pages_left() {
    const std::lock_guard<std::mutex> locked(drops_lock);
    const std::int64_t page = settings.page;
    const auto pages_of = [page](std::vector<std::pair<std::int64_t, std::int64_t>> stretches) {
      for (auto& [at, length] : stretches) length = (at + (length - 1)) / page, at /= page;
      std::sort(stretches.begin(), stretches.end());
      std::vector<std::pair<std::int64_t, std::int64_t>> merged;  // first and last page
      for (const auto& [first, last] : stretches)
        if (!merged.empty() && first <= merged.back().second + 1)
          merged.back().second = std::max(merged.back().second, last);
        else
          merged.emplace_back(first, last);
      return merged;
    };
    const auto read = pages_of(brought);
    const auto gone = pages_of(drops);
    std::int64_t left = 0;
    std::size_t g = 0;
    for (const auto& [first, last] : read)
      for (std::int64_t p = first; p <= last; ++p) {
        while (g < gone.size() && gone[g].second < p) ++g;
        if (g < gone.size() && gone[g].first <= p) {
          p = std::min(last, gone[g].second);
          continue;
        }
        left += !cached_at(p * page);
      }
    return left;
  }

  std::int64_t length() override {
    const std::int64_t length = memory.length();
    reads.measured(length);
    return length;
  }
  std::ptrdiff_t read(std::span<unsigned char> into) override { return memory.read(into); }
  bool positioned() const override { return memory.positioned(); }
  std::ptrdiff_t read_at(std::span<unsigned char> into, std::int64_t offset) override {
    return reads.read_at(into, offset);
  }
  DataExtent next_data(std::int64_t offset) override { return memory.next_data(offset); }
  bool seek(std::int64_t offset) override { return memory.seek(offset); }
  std::optional<ChangeStamp> change_stamp() override { return memory.change_stamp(); }

  bool cached_at(std::int64_t offset) const {
    switch (settings.cache) {
      case PageCacheSettings::Cache::cold:
        return false;
      case PageCacheSettings::Cache::by_turns:
        return offset / settings.turn % 2 == 1;
      case PageCacheSettings::Cache::first_page:
        return offset % ColdReads::window_bytes < settings.page;
      default:
        return true;
    }
  }

  std::int64_t page_size() override { return settings.page; }
  std::int64_t read_ahead() override { return settings.read_ahead; }
  std::optional<PageCount> count_pages(std::int64_t offset, std::int64_t length) override {
    ++queries;
    if (!settings.counted || settings.cache == PageCacheSettings::Cache::unknown)
      return std::nullopt;
    const std::int64_t first = offset / settings.page;
    const std::int64_t last = (offset + (length - 1)) / settings.page;
    using Cache = PageCacheSettings::Cache;
    if (settings.cache != Cache::by_turns && settings.cache != Cache::first_page)
      return PageCount{.cached = cached_at(offset) ? last - first + 1 : 0};
    PageCount count{.dirty_counted = settings.dirty_counted};
    for (std::int64_t page = first; page <= last; ++page)
      count.cached += cached_at(page * settings.page) ? 1 : 0;
    return count;
  }
  std::size_t direct_alignment() override { return settings.alignment; }
  bool open_direct() override {
    ++opens;
    return settings.opens;
  }
  // As the kernel does, a read that is not aligned is refused; and noted, for
  // the program should never ask for one.
  std::ptrdiff_t read_direct(std::span<unsigned char> into, std::int64_t offset) override {
    const auto a = static_cast<std::int64_t>(settings.alignment);
    if (a == 0 || opens == 0 || !settings.opens || offset % a != 0 ||
        static_cast<std::int64_t>(into.size()) % a != 0 ||
        reinterpret_cast<std::uintptr_t>(into.data()) % settings.alignment != 0) {
      ++misaligned;
      return -1;
    }
    if (direct_reads++ >= settings.refused_from) return -1;
    const std::ptrdiff_t got = memory.read_at(into, offset);
    direct_bytes += std::max<std::ptrdiff_t>(got, 0);
    clock += std::max<std::ptrdiff_t>(got, 0) * settings.direct_cost;
    return got;
  }
  void read_ahead_off() override {
    ++read_ahead_offs;
    advised_random = true;
  }
  void read_ahead_back() override {
    ++read_ahead_backs;
    advised_random = false;
  }
  std::int64_t now() override { return clock; }
  bool drops_behind() override { return settings.drops_behind; }
  bool direct_reads_cached(std::int64_t, std::int64_t) override { return settings.around_cached; }
  std::ptrdiff_t read_through(std::span<unsigned char> into, std::int64_t offset) override {
    const std::ptrdiff_t got = memory.read_at(into, offset);
    if (got > 0 && !settings.drops_behind) {
      const std::lock_guard<std::mutex> locked(drops_lock);
      brought.emplace_back(offset, got);
    }
    cached_bytes += std::max<std::ptrdiff_t>(got, 0);
    clock += std::max<std::ptrdiff_t>(got, 0) * settings.cached_cost;
    return got;
  }
  void drop(std::int64_t offset, std::int64_t length) override {
    const std::lock_guard<std::mutex> locked(drops_lock);
    drops.emplace_back(offset, length);
  }
};

// The ways the reads are tried, for the scan's tables.
struct CacheWay {
  const char* what;
  PageCacheSettings settings;
};

inline constexpr CacheWay cache_ways[] = {
    {"a cold file", {}},
    {"a cold device", {.alignment = 4}},
    {"cached", {.cache = PageCacheSettings::Cache::cached, .alignment = 4}},
    {"cold and cached by pages in turn", {.cache = PageCacheSettings::Cache::by_turns, .turn = 4}},
    {"residence unknown", {.cache = PageCacheSettings::Cache::unknown, .alignment = 4}},
    {"not counted", {.counted = false, .alignment = 4}},
    {"dropping behind", {.alignment = 4, .drops_behind = true}},
    {"mixed, dropping behind",
     {.cache = PageCacheSettings::Cache::by_turns,
      .alignment = 4,
      .turn = 4,
      .drops_behind = true}},
    {"a device not to be opened again", {.alignment = 4, .opens = false}},
    {"refused at the first read", {.alignment = 4, .refused_from = 0}},
    {"failing at the third read", {.alignment = 4, .refused_from = 2}},
    {"aligned to 16", {.alignment = 16}},
};
