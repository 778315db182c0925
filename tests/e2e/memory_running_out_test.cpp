// End-to-end test of memory that runs out at every point of a run, found by
// a sweep of limits rather than one row per limit. Built into
// end_to_end_tests (see end_to_end_test.cpp).

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "dialogue.h"
#include "e2e_fixtures.h"
#include "e2e_row.h"
#include "e2e_run.h"
#include "runner.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const RunnerOptions& options = runner_options();

// Memory that runs out anywhere from the prompt to the scan, the limit raised
// a page at a time from where the program cannot even start to where it has
// its verdict: every run that asks for a name ends with one of its lines and
// nothing on standard error, and leaves a result file only with the verdict.
TEST_F(InTempDir, MemoryRunningOutBeforeTheScanEndsWithALine) {
  if (options.windows_build) GTEST_SKIP() << "a case for the other platform";
  struct Sweep {
    std::string name;
    bool address_space = false;  // RLIMIT_AS (ulimit -v) instead of RLIMIT_DATA (ulimit -d)
    rlim_t from_KiB = 0;         // low enough that the program cannot start
    std::string input{};
    Ending verdict = found;
    std::string locale = "C.UTF-8";
  };
  const Sweep sweeps[] = {
      {.name = "data, zeros", .from_KiB = 64, .input = zeros(1 << 20), .verdict = zeros_only},
      {.name = "data, found", .from_KiB = 64, .input = zeros(1 << 16) + "\x01"},
      {.name = "data, empty", .from_KiB = 64, .input = "", .verdict = vacant},
      // The failure line looks up the locale's set where memory has run out.
      {.name = "data, found, a set named at length",
       .from_KiB = 64,
       .input = zeros(1 << 16) + "\x01",
       .locale = "en_US.ISO-8859-1-named-at-more-length-than-a-short-string-holds"},
      {.name = "address space, zeros",
       .address_space = true,
       .from_KiB = 1024,
       .input = zeros(1 << 20),
       .verdict = zeros_only},
      {.name = "address space, found",
       .address_space = true,
       .from_KiB = 1024,
       .input = zeros(1 << 16) + "\x01"},
  };
  // Once the verdict has come at this many limits in a row, memory no longer runs short.
  constexpr int verdicts_to_end = 16;
  const fs::path& dir = dir_.path();
  for (const Sweep& sweep : sweeps) {
    SCOPED_TRACE(sweep.name);
    ASSERT_NO_FATAL_FAILURE(make(dir, file("in", sweep.input)));
    const Snapshot before = snapshot(dir);
    const auto run_at = [&](rlim_t kib) {
      Watch watch;
      (sweep.address_space ? watch.address_limit : watch.data_limit) = kib << 10;
      watch.locale = sweep.locale;
      return run_in(dir, "in\n", Input::pipe, Output::file, scratch_.path(), watch);
    };
    // Below some limit the loader cannot set the process up, and says so
    // itself. The first limit where the program asks is found in long steps,
    // and the sweep goes on from the step before, a page at a time.
    constexpr rlim_t long_step = 64;
    constexpr rlim_t widest = 64 << 10;
    // A program that cannot start even at the widest limit (a sanitizer's,
    // which maps far more than any of these) has nothing to sweep.
    if (run_at(sweep.from_KiB + widest).out.empty())
      GTEST_SKIP() << "the program cannot start even under " << (sweep.from_KiB + widest) << " KiB";
    rlim_t first_asked = sweep.from_KiB;
    while (first_asked < sweep.from_KiB + widest && run_at(first_asked).out.empty())
      first_asked += long_step;
    fs::remove(dir / "test.fzz");
    int asked = 0;        // runs that got as far as the prompt
    int short_of_it = 0;  // of those, runs that ended without the verdict
    int verdicts_in_a_row = 0;
    for (rlim_t kib = std::max(sweep.from_KiB, first_asked - long_step + 4);
         kib < first_asked + widest && verdicts_in_a_row < verdicts_to_end; kib += 4) {
      SCOPED_TRACE(std::to_string(kib) + " KiB");
      const Finished run = run_at(kib);
      if (run.out.empty() && run.status != 0) continue;
      ++asked;
      const Ending* const ending =
          ending_shown(run.out, {&sweep.verdict, &open_error, &read_error, &result_error});
      if (ending == nullptr) {
        ADD_FAILURE() << "no ending line: " << testing::PrintToString(run.out) << ", status "
                      << run.status << ", standard error " << testing::PrintToString(run.err);
        fs::remove(dir / "test.fzz");
        continue;
      }
      // A failure ending says why, in one line; the others say nothing there.
      if (ending->status == 1)
        EXPECT_TRUE(run.err.starts_with("content_check: ") &&
                    std::count(run.err.begin(), run.err.end(), '\n') == 1)
            << run.err;
      else
        EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, ending->status);
      if (ending->verdict != no_verdict)
        EXPECT_EQ(read_all(dir / "test.fzz"), std::string(1, static_cast<char>(ending->verdict)));
      else
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "test.fzz"))) << ending->line;
      fs::remove(dir / "test.fzz");
      EXPECT_EQ(snapshot(dir), before);
      const bool verdict = ending->line == sweep.verdict.line;
      verdicts_in_a_row = verdict ? verdicts_in_a_row + 1 : 0;
      if (!verdict) ++short_of_it;
    }
    // A program that cannot start under any of these limits (a sanitizer's
    // shadow memory) shows nothing here.
    if (asked == 0) GTEST_SKIP() << "the program cannot start under the limits";
    EXPECT_EQ(verdicts_in_a_row, verdicts_to_end) << "the verdict never came";
    EXPECT_GT(short_of_it, 0) << "memory never ran short after the prompt: start lower";
    fs::remove(dir / "in");
  }
}

}  // namespace
