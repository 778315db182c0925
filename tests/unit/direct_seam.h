// A source in memory whose reads at offsets go through ColdReads, the
// program's own choice of how each read leaves the page cache, with the
// system's answers given by a fake: the data cold, cached, both by turns, a
// page of each window cached, or of unknown residence; counted, or told only by reads that do not
// wait; a file, read through its one opening, or a device that takes direct reads, refused at the
// opening, at the first read or later. Direct and cached reads deliver the same bytes, ends and
// failures, the memory source's.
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

struct DirectSettings {
  enum class Cache { cold, cached, by_turns, first_page, unknown };
  Cache cache = Cache::cold;
  bool counted = true;         // pages are counted; else only told by reads that do not wait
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
};

struct DirectSource final : ByteSource, CacheCalls {
  DirectSource(MemorySettings memory_settings, DirectSettings direct_settings)
      : memory(std::move(memory_settings)), direct(direct_settings) {}

  MemorySource memory;
  DirectSettings direct;
  ColdReads reads{*this};

  // What the reads did.
  std::atomic<int> queries = 0, opens = 0, direct_reads = 0, misaligned = 0, begins = 0, ends = 0;
  std::atomic<std::int64_t> clock = 0;  // advanced by reads, as they take
  std::atomic<std::int64_t> direct_bytes = 0, cached_bytes = 0;
  std::mutex drops_lock;
  std::vector<std::pair<std::int64_t, std::int64_t>> drops;  // offset and length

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
    switch (direct.cache) {
      case DirectSettings::Cache::cold:
        return false;
      case DirectSettings::Cache::by_turns:
        return offset / direct.turn % 2 == 1;
      case DirectSettings::Cache::first_page:
        return offset % ColdReads::window_bytes < direct.page;
      default:
        return true;
    }
  }

  std::int64_t page_size() override { return direct.page; }
  std::int64_t read_ahead() override { return direct.read_ahead; }
  std::optional<PageCount> count_pages(std::int64_t offset, std::int64_t length) override {
    ++queries;
    if (!direct.counted || direct.cache == DirectSettings::Cache::unknown) return std::nullopt;
    const std::int64_t first = offset / direct.page;
    const std::int64_t last = (offset + (length - 1)) / direct.page;
    using Cache = DirectSettings::Cache;
    if (direct.cache != Cache::by_turns && direct.cache != Cache::first_page)
      return PageCount{.cached = cached_at(offset) ? last - first + 1 : 0};
    PageCount count{.dirty_counted = direct.dirty_counted};
    for (std::int64_t page = first; page <= last; ++page)
      count.cached += cached_at(page * direct.page) ? 1 : 0;
    return count;
  }
  std::size_t direct_alignment() override { return direct.alignment; }
  bool open_direct() override {
    ++opens;
    return direct.opens;
  }
  // As the kernel does, a read that is not aligned is refused; and noted, for
  // the program should never ask for one.
  std::ptrdiff_t read_direct(std::span<unsigned char> into, std::int64_t offset) override {
    const auto a = static_cast<std::int64_t>(direct.alignment);
    if (a == 0 || opens == 0 || !direct.opens || offset % a != 0 ||
        static_cast<std::int64_t>(into.size()) % a != 0 ||
        reinterpret_cast<std::uintptr_t>(into.data()) % direct.alignment != 0) {
      ++misaligned;
      return -1;
    }
    if (direct_reads++ >= direct.refused_from) return -1;
    const std::ptrdiff_t got = memory.read_at(into, offset);
    direct_bytes += std::max<std::ptrdiff_t>(got, 0);
    clock += std::max<std::ptrdiff_t>(got, 0) * direct.direct_cost;
    return got;
  }
  void begin_direct() override { ++begins; }
  void end_direct() override { ++ends; }
  std::int64_t now() override { return clock; }
  std::ptrdiff_t read_cached(std::span<unsigned char> into, std::int64_t offset) override {
    const std::ptrdiff_t got = memory.read_at(into, offset);
    cached_bytes += std::max<std::ptrdiff_t>(got, 0);
    clock += std::max<std::ptrdiff_t>(got, 0) * direct.cached_cost;
    return got;
  }
  void drop(std::int64_t offset, std::int64_t length) override {
    const std::lock_guard<std::mutex> locked(drops_lock);
    drops.emplace_back(offset, length);
  }
};

// The ways the reads are tried, for the scan's tables.
struct DirectWay {
  const char* what;
  DirectSettings settings;
};

inline constexpr DirectWay direct_ways[] = {
    {"a cold file", {}},
    {"a cold device", {.alignment = 4}},
    {"cached", {.cache = DirectSettings::Cache::cached, .alignment = 4}},
    {"cold and cached by pages in turn", {.cache = DirectSettings::Cache::by_turns, .turn = 4}},
    {"residence unknown", {.cache = DirectSettings::Cache::unknown, .alignment = 4}},
    {"told by reads that do not wait", {.counted = false, .alignment = 4}},
    {"a device not to be opened again", {.alignment = 4, .opens = false}},
    {"refused at the first read", {.alignment = 4, .refused_from = 0}},
    {"failing at the third read", {.alignment = 4, .refused_from = 2}},
    {"aligned to 16", {.alignment = 16}},
};
