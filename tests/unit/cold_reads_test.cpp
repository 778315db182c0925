// How reads at offsets leave the page cache, with the system's answers faked:
// each read's way, what is dropped, and what a cache that was found is left
// as, page by page; the trial of the two ways of reading cold data; how far
// ahead windows are asked about.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "machine.h"
#include "memory_source.h"
#include "page_cache_fake.h"
#include "scan_memory.h"
#include "test_names.h"

namespace {

using row_printing::PrintTo;
using Cache = PageCacheSettings::Cache;

constexpr std::int64_t window = ColdReads::window_bytes;

Bytes zeros_then(std::size_t zeros, std::vector<unsigned char> tail = {}) {
  Bytes bytes(zeros, 0);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

ScanResult answer_for(const Bytes& bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](auto b) { return b != 0; })
             ? ScanResult::found
             : ScanResult::not_found;
}

// A file is read through its one opening; a device reads the aligned part of
// its cold reads around the cache, through a second opening made at the first
// such read and at no other time; when that cannot be had, or a direct read
// fails, it is read as a file is. The read-ahead is off from the first read
// and put back when the reads stop. A cold window, or one of unknown
// residence, read through the cache where nothing drops behind is dropped;
// nothing else is. Whatever the row, no page that was cached is dropped, but
// where nothing tells what is cached and nothing drops behind; and no page
// brought in is left, but those the row names.
struct WayRow {
  const char* what;
  MemorySettings source;
  PageCacheSettings cache;
  std::int64_t direct_bytes = 0;  // read around the cache
  int opens = 0;
  bool drops = false;            // windows read through the cache are dropped
  std::int64_t dropped_to = -1;  // where drops go from the data's start; -1: to its end
  int direct_reads = -1;         // when it matters
  int queries = -1;
  std::int64_t left = 0;        // pages brought in and left: heads and tails of direct reads
  bool cached_dropped = false;  // nothing told what was cached, and a drop took it
};

class ReadWays : public testing::TestWithParam<WayRow> {};

TEST_P(ReadWays, LeaveTheCacheAsFound) {
  constexpr std::size_t block = 64;
  const WayRow& c = GetParam();
  MemorySettings settings = c.source;
  settings.positioned_reads = true;
  PageCacheFake source(settings, c.cache);
  alignas(block) unsigned char buffer[block];
  EXPECT_EQ(scan_for_nonzero(source, buffer), answer_for(settings.bytes));
  source.reads.stop();
  EXPECT_EQ(source.direct_bytes, c.direct_bytes);
  EXPECT_EQ(source.direct_bytes + source.cached_bytes,
            static_cast<std::int64_t>(settings.bytes.size()))
      << "each byte read once";
  EXPECT_EQ(source.opens, c.opens);
  EXPECT_EQ(source.read_ahead_backs, source.read_ahead_offs)
      << "the read-ahead put back as often as turned off";
  EXPECT_EQ(!source.drops.empty(), c.drops) << "windows dropped";
  if (c.drops) {
    const std::int64_t to = c.dropped_to < 0 ? source.memory.current_length() : c.dropped_to;
    EXPECT_TRUE(source.dropped(settings.hole, to))
        << "every cold window read through the cache dropped";
  }
  for (const auto& [at, length] : source.drops)
    EXPECT_LE(length, max_offset - at) << "a drop past 2^63 - 1";
  EXPECT_EQ(source.cached_pages_dropped() > 0, c.cached_dropped) << "cached pages dropped";
  EXPECT_EQ(source.pages_left(), c.left) << "pages brought in and left";
  if (c.direct_reads >= 0) {
    EXPECT_EQ(source.direct_reads, c.direct_reads);
  }
  if (c.queries >= 0) {
    EXPECT_EQ(source.queries, c.queries);
  }
  EXPECT_EQ(source.misaligned, 0);
  EXPECT_EQ(source.advised_random, false) << "the read-ahead left off";
}

// The same with three readers, whose reads meet the windows in another
// order: the same answer, and the cache left no worse.
TEST_P(ReadWays, LeaveTheCacheAsFoundWithSeveralReaders) {
  constexpr std::size_t block = 64;
  const WayRow& c = GetParam();
  MemorySettings settings = c.source;
  settings.positioned_reads = true;
  PageCacheFake source(settings, c.cache);
  alignas(block) unsigned char buffer[3 * block];
  EXPECT_EQ(scan_for_nonzero(source, buffer, nullptr, 3), answer_for(settings.bytes));
  source.reads.stop();
  EXPECT_EQ(source.cached_pages_dropped() > 0, c.cached_dropped) << "cached pages dropped";
  EXPECT_LE(source.pages_left(), c.left) << "pages brought in and left";
  EXPECT_EQ(source.misaligned, 0);
  EXPECT_EQ(source.advised_random, false) << "the read-ahead left off";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadWays,
    testing::Values(
        WayRow{.what = "a cold file",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {},
               .drops = true},
        // The last read, 41 bytes at 960, takes 32 directly and leaves 9, in
        // three pages, read through the cache and left there: a tail shorter
        // than the alignment.
        WayRow{.what = "a cold device",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.alignment = 16},
               .direct_bytes = 992,
               .opens = 1,
               .left = 3},
        WayRow{.what = "a cold device, its length aligned",
               .source = {.bytes = zeros_then(1023, {1})},
               .cache = {.alignment = 16},
               .direct_bytes = 1024,
               .opens = 1},
        WayRow{.what = "a cold device, a tail shorter than the alignment",
               .source = {.bytes = zeros_then(10)},
               .cache = {.alignment = 16},
               .left = 3},
        WayRow{.what = "cached",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::cached, .alignment = 16},
               .queries = 1},
        // Five pages of 64 KiB, all cached: 65 pages of 4 KiB would be cold.
        WayRow{.what = "cached, in pages of 64 KiB",
               .source = {.bytes = zeros_then(16), .hole = 256 << 10, .knows_holes = true},
               .cache = {.cache = Cache::cached, .page = 64 << 10, .alignment = 16}},
        // The first read, 64 bytes from 32 before the second window, ends with
        // the first window, which is cold and read around the cache; the rest
        // is read from the second, cached, through the cache.
        WayRow{.what = "cold and cached by windows, a read across their edge",
               .source = {.bytes = zeros_then(64, {1}), .hole = window - 32, .knows_holes = true},
               .cache = {.cache = Cache::by_turns, .alignment = 16},
               .direct_bytes = 32,
               .opens = 1},
        WayRow{.what = "cold and cached by windows, through a file",
               .source = {.bytes = zeros_then(64, {1}), .hole = window - 32, .knows_holes = true},
               .cache = {.cache = Cache::by_turns},
               .drops = true,
               .dropped_to = window},
        // A page of each window cached: read around the cache, which a drop
        // of the window would have taken with it.
        WayRow{.what = "a page of each window cached, a device",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::first_page, .alignment = 16},
               .direct_bytes = 992,
               .opens = 1,
               .left = 3},
        // Counted as mapped pages are (overlayfs), any of them may be waiting
        // to be written, and the window is cached: read through the cache, its
        // cold pages stay there.
        WayRow{.what = "a page of each window cached, those waiting to be written not told apart",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::first_page, .dirty_counted = false, .alignment = 16},
               .queries = 1,
               .left = 250},
        // Every other page cached, where reads through the cache drop behind:
        // read through it, every page left as found.
        WayRow{
            .what = "every other page cached, dropping behind",
            .source = {.bytes = zeros_then(1000, {1})},
            .cache = {.cache = Cache::by_turns, .alignment = 16, .turn = 4, .drops_behind = true}},
        WayRow{.what = "every other page cached, a device",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::by_turns, .alignment = 16, .turn = 4},
               .direct_bytes = 992,
               .opens = 1,
               .left = 2},
        // Neither way keeps the promise (overlayfs, FUSE): the cold pages
        // read stay, which is better than losing the cached ones.
        WayRow{.what = "every other page cached, a file that neither drops behind nor goes around",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::by_turns, .turn = 4},
               .left = 126},
        WayRow{.what = "a cold file, dropping behind",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.drops_behind = true}},
        // btrfs serves direct reads of compressed extents through its cache.
        WayRow{.what = "a cold file whose direct reads would come through the cache",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.alignment = 16, .around_cached = true},
               .drops = true},
        // Nothing counts, and nothing else tells truly: what can be read
        // around the cache is, and left as the cache had it, cached or not.
        WayRow{.what = "residence unknown",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::unknown, .alignment = 16},
               .direct_bytes = 992,
               .opens = 1,
               .queries = 1},
        WayRow{.what = "cached, not counted",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::cached, .counted = false, .alignment = 16},
               .direct_bytes = 992,
               .opens = 1,
               .queries = 1},
        WayRow{.what = "residence unknown, dropping behind",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::unknown, .drops_behind = true},
               .queries = 1},
        // Neither way keeps the promise here: read through the cache, and
        // dropped, as a cold file is, whatever was cached.
        WayRow{.what = "residence unknown, through a file",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.cache = Cache::unknown},
               .drops = true,
               .queries = 1,
               .cached_dropped = true},
        WayRow{.what = "a device not to be opened again",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.alignment = 16, .opens = false},
               .opens = 1,
               .drops = true,
               .direct_reads = 0},
        WayRow{.what = "refused at the first read",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.alignment = 16, .refused_from = 0},
               .opens = 1,
               .drops = true,
               .direct_reads = 1},
        WayRow{.what = "failing at the third read",
               .source = {.bytes = zeros_then(1000, {1})},
               .cache = {.alignment = 16, .refused_from = 2},
               .direct_bytes = 2 * 64,
               .opens = 1,
               .drops = true,
               .direct_reads = 3},
        // Short reads leave offsets off the alignment: the head up to the next
        // aligned offset comes through the cache, 3 bytes at a time, and then
        // 3 bytes directly of each 16. Heads that short are left in the cache.
        WayRow{.what = "short reads",
               .source = {.bytes = zeros_then(63, {1}), .most_per_read = 3},
               .cache = {.alignment = 16},
               .direct_bytes = 12,
               .opens = 1,
               .left = 16},
        // 2^63 - 1000 is 7 past an aligned offset: 9 bytes through the cache,
        // then in each of 15 blocks of 64, 48 directly and 16 about them
        // through the cache, and 16 directly of the last 31: the pieces read
        // through the cache, each shorter than the alignment, touch 67 pages.
        WayRow{.what = "the last window, ending at 2^63 - 1",
               .source = {.bytes = zeros_then(999, {1}),
                          .hole = max_offset - 1000,
                          .knows_holes = true},
               .cache = {.alignment = 16},
               .direct_bytes = 15 * 48 + 16,
               .opens = 1,
               .left = 67},
        WayRow{.what = "the last window of a file, ending at 2^63 - 1",
               .source = {.bytes = zeros_then(999, {1}),
                          .hole = max_offset - 1000,
                          .knows_holes = true},
               .cache = {},
               .drops = true},
        WayRow{.what = "the last window, ending at 2^63 - 1, in pages of 64 KiB",
               .source = {.bytes = zeros_then(999, {1}),
                          .hole = max_offset - 1000,
                          .knows_holes = true},
               .cache = {.cache = Cache::cached, .page = 64 << 10}}),
    [](const testing::TestParamInfo<WayRow>& row) { return test_name(row.param.what); });

// A scan that ends at its first read, over windows ahead that were asked
// about and never read, drops none of them, whatever they hold.
TEST(ColdReadsStop, DropNoWindowTheReadersNeverRead) {
  for (const Cache cache : {Cache::cold, Cache::first_page, Cache::unknown}) {
    PageCacheFake source({.bytes = zeros_then(16 * window), .positioned_reads = true},
                         {.cache = cache});
    source.memory.bytes[0] = 1;
    alignas(64) unsigned char buffer[64];
    EXPECT_EQ(scan_for_nonzero(source, buffer), ScanResult::found);
    source.reads.stop();
    EXPECT_GE(source.queries, cache == Cache::unknown ? 1 : 8) << "windows asked about ahead";
    // The first window, read through the cache, is dropped unless some of it
    // was found cached; no other is.
    EXPECT_FALSE(source.any_dropped(window, 16 * window)) << static_cast<int>(cache);
    EXPECT_EQ(source.dropped(0, 1), cache != Cache::first_page) << static_cast<int>(cache);
  }
}

// Windows of unknown residence, where reads drop behind, are read both ways
// in turn, two at a time from the first, which are read through the cache and
// not timed, until each way has read two windows' worth; then the way that
// took less for each byte reads the rest. The read-ahead is off from the
// first read to the end. Cold windows, and windows of unknown residence where
// nothing drops behind, are not tried: whatever is faster, they are read
// around the cache, and none is dropped.
struct TrialRow {
  const char* what;
  std::int64_t direct_cost, cached_cost;
  std::int64_t direct_bytes;
  Cache cache = Cache::unknown;
  bool drops_behind = true;
};

class Trial : public testing::TestWithParam<TrialRow> {};

TEST_P(Trial, KeepsTheFasterWay) {
  constexpr std::size_t block = 64 << 10;
  const TrialRow& c = GetParam();
  const Bytes bytes = zeros_then(8 * window - 1, {1});
  PageCacheFake source({.bytes = bytes, .positioned_reads = true},
                       {.cache = c.cache,
                        .alignment = 16,
                        .direct_cost = c.direct_cost,
                        .cached_cost = c.cached_cost,
                        .drops_behind = c.drops_behind});
  alignas(16) static unsigned char buffer[block];  // the alignment direct reads need here
  EXPECT_EQ(scan_for_nonzero(source, buffer), ScanResult::found);
  source.reads.stop();
  EXPECT_EQ(source.direct_bytes, c.direct_bytes);
  EXPECT_EQ(source.direct_bytes + source.cached_bytes, 8 * window);
  EXPECT_EQ(source.read_ahead_offs, 1) << "the read-ahead turned off";
  EXPECT_EQ(source.read_ahead_backs, 1) << "the read-ahead put back";
  EXPECT_EQ(source.cached_pages_dropped(), 0);
  EXPECT_EQ(source.pages_left(), 0);
  EXPECT_TRUE(source.drops.empty());
  EXPECT_EQ(source.misaligned, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trial,
    testing::Values(
        TrialRow{.what = "through the cache faster: only the third and fourth windows around it",
                 .direct_cost = 4,
                 .cached_cost = 1,
                 .direct_bytes = 2 * window},
        TrialRow{.what = "around the cache faster: the third and fourth windows and the last two "
                         "around it",
                 .direct_cost = 1,
                 .cached_cost = 4,
                 .direct_bytes = 4 * window},
        TrialRow{.what = "alike: around the cache, which leaves the cache alone",
                 .direct_cost = 2,
                 .cached_cost = 2,
                 .direct_bytes = 4 * window},
        TrialRow{.what = "nothing dropping behind: all around the cache",
                 .direct_cost = 4,
                 .cached_cost = 1,
                 .direct_bytes = 8 * window,
                 .drops_behind = false},
        TrialRow{.what = "cold: all around the cache",
                 .direct_cost = 4,
                 .cached_cost = 1,
                 .direct_bytes = 8 * window,
                 .cache = Cache::cold},
        TrialRow{.what = "cold, nothing dropping behind: all around the cache",
                 .direct_cost = 4,
                 .cached_cost = 1,
                 .direct_bytes = 8 * window,
                 .cache = Cache::cold,
                 .drops_behind = false}),
    [](const testing::TestParamInfo<TrialRow>& row) { return test_name(row.param.what); });

// The kernel reads ahead of reads through the cache as far as the device is
// set to, and further for a file read front to back: windows are asked about
// before those reads can reach them, eight at least and 128 at most.
struct AheadRow {
  const char* what;
  std::int64_t read_ahead;
  int windows;
};

class AskAhead : public testing::TestWithParam<AheadRow> {};

TEST_P(AskAhead, AsFarAsTheKernelReadsAhead) {
  PageCacheFake source(
      {.bytes = zeros_then(1), .hole = 200 * window, .knows_holes = true, .positioned_reads = true},
      {.read_ahead = GetParam().read_ahead});
  unsigned char buffer[64];
  source.length();
  EXPECT_EQ(source.read_at(buffer, 0), 64);
  EXPECT_EQ(source.queries, GetParam().windows);
  source.reads.stop();
}

constexpr std::int64_t mib = std::int64_t{1} << 20;
INSTANTIATE_TEST_SUITE_P(
    Table, AskAhead,
    testing::Values(AheadRow{"untold: the least, eight", 0, 8},
                    AheadRow{"the kernel's own default: the least", 128 << 10, 8},
                    AheadRow{"2 MiB: one window and two more, under the least", 2 * mib, 8},
                    AheadRow{"16 MiB: eight windows and two more", 16 * mib, 10},
                    AheadRow{"32 MiB: sixteen windows and two more", 32 * mib, 18},
                    AheadRow{"beyond what is held: the most, 128", 1024 * mib, 128}),
    [](const testing::TestParamInfo<AheadRow>& row) { return test_name(row.param.what); });

}  // namespace
