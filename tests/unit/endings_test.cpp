// The texts, statuses and orders of steps that callers and scripts rely on,
// pinned byte for byte and step for step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "endings.h"
#include "failure.h"
#include "reasons.h"
#include "temp_dir.h"
#include "test_names.h"

namespace {

// Records each step as a word, and fails the store, the close or the line
// when asked to.
struct Recorder final : EndingActions {
  bool store_fails = false;
  bool close_fails = false;
  bool say_fails = false;
  std::vector<std::string> done;

  bool store_verdict(int verdict) override {
    done.push_back("store " + std::to_string(verdict));
    return !store_fails;
  }
  bool close_result() override {
    done.push_back("close result");
    return !close_fails;
  }
  void close_input() override { done.push_back("close input"); }
  bool say(std::string_view line) override {
    done.push_back("say " + std::string(line));
    return !say_fails;
  }
  void remove_result() override { done.push_back("remove result"); }
};

struct EndingCase {
  const char* name;
  const Ending& ending;
  std::optional<ScanResult> after{};  // the scan's answer that leads here, if any
  std::vector<std::string> steps{};   // written out here, not read from the table
  int status = 0;                     // when every step succeeds
  int status_if_store_fails = 0;
  int status_if_close_fails = 0;
  int status_if_say_fails = 0;  // a console line did not go out
  int status_if_all_fail = 0;   // the verdict and a line lost
};

using row_printing::PrintTo;

class Endings : public testing::TestWithParam<EndingCase> {};

// The steps carry the line and the verdict byte, so a changed text or byte
// fails here as a changed order does.
TEST_P(Endings, TakeTheirStepsInTheirOrder) {
  const EndingCase& c = GetParam();
  if (c.after) {
    EXPECT_EQ(&ending_after(*c.after), &c.ending);
  }

  Recorder recorder;
  EXPECT_EQ(end_with(c.ending, recorder).status, c.status);
  EXPECT_EQ(recorder.done, c.steps);

  Recorder store_fails;
  store_fails.store_fails = true;
  EXPECT_EQ(end_with(c.ending, store_fails).status, c.status_if_store_fails);
  EXPECT_EQ(store_fails.done, c.steps) << "a failed store stops no step";

  Recorder close_fails;
  close_fails.close_fails = true;
  EXPECT_EQ(end_with(c.ending, close_fails).status, c.status_if_close_fails);
  EXPECT_EQ(close_fails.done, c.steps) << "a failed close stops no step";

  Recorder say_fails;
  say_fails.say_fails = true;
  EXPECT_EQ(end_with(c.ending, say_fails).status, c.status_if_say_fails);
  EXPECT_EQ(say_fails.done, c.steps) << "a line that did not go out stops no step";

  Recorder all_fail;
  all_fail.store_fails = all_fail.close_fails = all_fail.say_fails = true;
  EXPECT_EQ(end_with(c.ending, all_fail).status, c.status_if_all_fail);
}

// What was lost is told by what the status became, the verdict before the line.
TEST(EndWith, SaysWhatWasLost) {
  Recorder say_fails;
  say_fails.say_fails = true;
  EXPECT_EQ(end_with(found, say_fails).lost, Lost::line);
  EXPECT_EQ(end_with(open_error, say_fails).lost, Lost::line);
  Recorder both_fail;
  both_fail.store_fails = both_fail.say_fails = true;
  EXPECT_EQ(end_with(zeros_only, both_fail).lost, Lost::verdict);
  Recorder none_fails;
  EXPECT_EQ(end_with(vacant, none_fails).lost, Lost::nothing);
  EXPECT_EQ(end_with(read_error, both_fail).lost, Lost::line) << "no verdict to lose";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Endings,
    testing::Values(
        EndingCase{.name = "file open error",
                   .ending = open_error,
                   .steps = {"say File Open Error!!"},
                   .status = 1,
                   .status_if_store_fails = 1,
                   .status_if_close_fails = 1,
                   .status_if_say_fails = 1,
                   .status_if_all_fail = 1},
        EndingCase{.name = "result file open error",
                   .ending = result_error,
                   .steps = {"say Result File Open Error!!", "close input"},
                   .status = 1,
                   .status_if_store_fails = 1,
                   .status_if_close_fails = 1,
                   .status_if_say_fails = 1,
                   .status_if_all_fail = 1},
        EndingCase{.name = "vacant file",
                   .ending = vacant,
                   .after = ScanResult::empty,
                   .steps = {"store 0", "say vacant file", "close result", "close input"},
                   .status_if_store_fails = -1,
                   .status_if_close_fails = -1,
                   .status_if_say_fails = 2,
                   .status_if_all_fail = -1},
        EndingCase{.name = "found",
                   .ending = found,
                   .after = ScanResult::found,
                   .steps = {"store 1", "close result", "close input", "say End of duty"},
                   .status_if_store_fails = -1,
                   .status_if_close_fails = -1,
                   .status_if_say_fails = 2,
                   .status_if_all_fail = -1},
        EndingCase{.name = "zeros only",
                   .ending = zeros_only,
                   .after = ScanResult::not_found,
                   .steps = {"close input", "say End of duty(0)", "store 0", "close result"},
                   .status_if_store_fails = -1,
                   .status_if_close_fails = -1,
                   .status_if_say_fails = 2,
                   .status_if_all_fail = -1},
        EndingCase{
            .name = "read error",
            .ending = read_error,
            .after = ScanResult::read_error,
            .steps = {"say File Read Error!!", "close result", "close input", "remove result"},
            .status = 1,
            .status_if_store_fails = 1,
            .status_if_close_fails = 1,
            .status_if_say_fails = 1,
            .status_if_all_fail = 1}),
    [](const testing::TestParamInfo<EndingCase>& c) { return test_name(c.param.name); });

// The line on standard error: the name, the reason, and a reason too long for
// the line cut to fit. No byte of a name reaches a terminal as a control, and
// nothing of it shows as nothing: it is shown as an escape that the shell
// takes back, and a name that the shell would take as more than a name is
// quoted, as coreutils' shell-escape style has it for sh.
TEST(FailureLine, NamesTheFileAndSaysWhy) {
  struct Row {
    std::string name;
    std::string reason = "No such file or directory";
    Charset charset = Charset::utf8;
    Shell shell = Shell::sh;
    std::string line;
  };
  const Row rows[] = {
      {.name = "missing.bin", .line = "content_check: missing.bin: No such file or directory"},
      {.name = "my data.bin", .line = "content_check: 'my data.bin': No such file or directory"},
      {.name = "", .reason = "Is a directory", .line = "content_check: '': Is a directory"},
      {.name = "data.bin ", .line = "content_check: 'data.bin ': No such file or directory"},
      {.name = "  data.bin", .line = "content_check: '  data.bin': No such file or directory"},
      // A quote stands outside the quotes, as \'.
      {.name = "it's", .line = R"(content_check: 'it'\''s': No such file or directory)"},
      {.name = "'q' ", .line = R"(content_check: \''q'\'' ': No such file or directory)"},
      // What sh would expand or take apart, and a colon, which would blur
      // the name into the reason.
      {.name = "$HOME", .line = "content_check: '$HOME': No such file or directory"},
      {.name = "a:b", .line = "content_check: 'a:b': No such file or directory"},
      {.name = "~x", .line = "content_check: '~x': No such file or directory"},
      // A backslash is quoted, so that no name shows as an escape it is not.
      {.name = R"(a\233)", .line = R"(content_check: 'a\233': No such file or directory)"},
      // DEL, a CSI and an OSC raw and UTF-8-encoded, a byte of no sequence,
      // a newline.
      {.name = "x\x7f"
               "y",
       .line = R"(content_check: 'x'$'\177''y': No such file or directory)"},
      {.name = "x\x9b"
               "2J\x9d"
               "0;PWNED\x9c",
       .line =
           R"(content_check: 'x'$'\233''2J'$'\235''0;PWNED'$'\234': No such file or directory)"},
      {.name = "x\xc2\x9b"
               "8m",
       .line = R"(content_check: 'x'$'\302\233''8m': No such file or directory)"},
      {.name = "\xff\xfe\xc3",
       .line = R"(content_check: $'\377\376\303': No such file or directory)"},
      {.name = "a\nb", .line = R"(content_check: 'a'$'\n''b': No such file or directory)"},
      // Overlong, surrogate and past U+10FFFF: no valid sequence, byte by byte.
      {.name = "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
       .line =
           R"(content_check: $'\300\257\355\240\200\364\220\200\200': No such file or directory)"},
      // Marks that reorder the line, and a line separator.
      {.name = "a\xe2\x80\xae"
               "b\xe2\x80\xa8",
       .line = R"(content_check: 'a'$'\342\200\256''b'$'\342\200\250': No such file or directory)"},
      // What shows as nothing or as a space: a zero-width space after a name
      // that is there, a word joiner, a BOM, a no-break and an ideographic
      // space, a variation selector.
      {.name = "data.bin\xe2\x80\x8b",
       .line = R"(content_check: 'data.bin'$'\342\200\213': No such file or directory)"},
      {.name = "\xe2\x81\xa0x\xef\xbb\xbf",
       .line = R"(content_check: $'\342\201\240''x'$'\357\273\277': No such file or directory)"},
      {.name = "data.bin\xc2\xa0",
       .line = R"(content_check: 'data.bin'$'\302\240': No such file or directory)"},
      {.name = "a\xe3\x80\x80",
       .line = R"(content_check: 'a'$'\343\200\200': No such file or directory)"},
      {.name = "\xe2\x9d\xa4\xef\xb8\x8f",
       .line = "content_check: '\xe2\x9d\xa4'$'\\357\\270\\217': No such file or directory"},
      // Printable UTF-8 stays as it is, and a lead byte cut short is escaped
      // alone, the character after it kept.
      {.name = "caf\xc3\xa9-\xe4\xb8\x80-\xf0\x9f\x98\x80",
       .line = "content_check: caf\xc3\xa9-\xe4\xb8\x80-\xf0\x9f\x98\x80: No such file or "
               "directory"},
      {.name = "\xe4\xc3\xa9",
       .line = "content_check: $'\\344''\xc3\xa9': No such file or directory"},
      // The C locale: no byte from 0x80 up is a character, and each is
      // escaped, UTF-8 letters whose bytes a terminal there takes for C1
      // controls too (U+011D is C4 9D, an OSC).
      {.name = "x\xc4\x9d"
               "0;PWNED\xc4\x9c",
       .charset = Charset::ascii,
       .line = R"(content_check: 'x'$'\304\235''0;PWNED'$'\304\234': No such file or directory)"},
      {.name = "caf\xc3\xa9",
       .charset = Charset::ascii,
       .line = R"(content_check: 'caf'$'\303\251': No such file or directory)"},
      // One byte a character: C1 bytes escaped wherever they stand, and the
      // no-break space, the rest of the upper half kept, even a UTF-8 lead
      // before one.
      {.name = "\xc3\x9b"
               "2J\xe9\xa0",
       .charset = Charset::eight_bit,
       .line = "content_check: '\xc3'$'\\233''2J\xe9'$'\\240': No such file or directory"},
      // For cmd: double quotes around what it would take apart; what it
      // cannot take back inside them, and "<", as <HH>; "%" and a
      // backslash as they are.
      {.name = "C:\\work\\data.bin",
       .shell = Shell::cmd,
       .line = "content_check: C:\\work\\data.bin: No such file or directory"},
      {.name = "my data.bin",
       .shell = Shell::cmd,
       .line = "content_check: \"my data.bin\": No such file or directory"},
      {.name = "a&b(1)",
       .shell = Shell::cmd,
       .line = "content_check: \"a&b(1)\": No such file or directory"},
      {.name = "", .shell = Shell::cmd, .line = "content_check: \"\": No such file or directory"},
      {.name = "it's 100%",
       .shell = Shell::cmd,
       .line = "content_check: \"it's 100%\": No such file or directory"},
      {.name = "a\"b<c",
       .shell = Shell::cmd,
       .line = "content_check: \"a<22>b<3c>c\": No such file or directory"},
      {.name = "x\x9b"
               "2J\xe9",
       .charset = Charset::eight_bit,
       .shell = Shell::cmd,
       .line = "content_check: \"x<9b>2J\xe9\": No such file or directory"},
      {.name = "data.bin\xe2\x80\x8b",
       .shell = Shell::cmd,
       .line = "content_check: \"data.bin<e2><80><8b>\": No such file or directory"},
      {.name = "test.fzz",
       .reason = std::string(2000, 'r'),
       .line = "content_check: test.fzz: " + std::string(1024 - 25, 'r')},
  };
  for (const Row& row : rows) {
    FailureLine into;
    EXPECT_EQ(failure_line(into, row.name, row.reason, row.charset, row.shell), row.line)
        << row.line;
  }
}

#ifndef _WIN32
// What sh prints of a shown name: printf '%s\n' and the name, written in a
// script that the shell runs. Empty when the shell could not be run.
std::string printed_by(const std::string& shell, const std::string& shown) {
  const TempDir dir("shown-name");
  const std::string script = (dir.path() / "script").string();
  std::ofstream(script, std::ios::binary) << "printf '%s\\n' " << shown << "\n";
  FILE* const pipe = ::popen((shell + " " + script + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
    out.append(block, got);
  ::pclose(pipe);
  return out;
}

// Every name, in every charset, pasted after printf '%s\n' into sh, gives the
// typed bytes back; and no byte of it that a terminal takes as a control comes
// out: no C0 control or DEL anywhere, no byte from 0x80 to 0x9F where a byte
// is a character, nothing from 0x80 up in the C locale, and in UTF-8 no C1
// control, format character or space beyond ASCII. $'...' is POSIX sh's since
// 2024; a /bin/sh older than that (dash before 0.5.13) leaves the names that
// need it to bash in its POSIX mode.
TEST(FailureLine, ShownNamesRoundTripThroughSh) {
  const std::string thin_long = std::string(126, 'a') + "'";
  std::string mixed;  // 127 bytes, a kept byte and an escaped one in turn
  while (mixed.size() < 126) mixed += "a\x9b";
  mixed += "'";
  std::string letters;  // 127 bytes of UTF-8 letters whose second byte is C1
  while (letters.size() < 126) letters += "\xc4\x9d";
  letters += "x";
  const std::string names[] = {
      // C0, DEL, newlines.
      "\x01\x1b[31m", "a\tb", "a\nb", "\n", "\r\n", "x\x7f",
      // C1 raw and in UTF-8.
      "\x9b"
      "2J",
      "x\x9d"
      "0;PWNED\x9c",
      "x\xc4\x9d"
      "0;PWNED\xc4\x9c",
      "\xc2\x9b",
      // Invalid UTF-8: stray bytes, cut short, overlong, surrogate.
      "\xff\xfe", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80",
      // Format characters: zero-width space, word joiner, BOM, bidi override, a tag.
      "data.bin\xe2\x80\x8b", "\xe2\x81\xa0x", "\xef\xbb\xbfx",
      "a\xe2\x80\xae"
      "b",
      "\xf3\xa0\x80\x81",
      // Spaces beyond ASCII: no-break, ideographic, em; the blank Braille pattern.
      "data.bin\xc2\xa0", "x\xe3\x80\x80", "\xe2\x80\x83", "a\xe2\xa0\x80",
      // Noncharacters: one of the block, the end of the first plane and of the last.
      "\xef\xb7\x90", "\xef\xb7\xaf", "x\xef\xbf\xbe", "\xf0\x9f\xbf\xbf", "\xf4\x8f\xbf\xbf",
      // Quotes and what sh expands, empty, plain, printable UTF-8.
      "it's", "'", "''", "\"", "'\"'", "$HOME", "`id`", "a\\b", "\\'", "~", "#x", "-n", "", "a:b",
      "my data.bin", "caf\xc3\xa9 \xe4\xb8\x80",
      // 127 bytes: the longest a name is.
      std::string(127, '\x9b'), std::string(127, '\''), thin_long, mixed, letters,
      std::string(127, 'a')};
  const bool sh_takes_dollar_quotes = printed_by("/bin/sh", "$'\\101'") == "A\n";
  const bool bash = ::access("/bin/bash", X_OK) == 0;
  const std::string reason = "No such file or directory";
  for (const Charset charset : {Charset::utf8, Charset::eight_bit, Charset::ascii}) {
    for (const std::string& name : names) {
      FailureLine into;
      const std::string line(failure_line(into, name, reason, charset));
      ASSERT_TRUE(line.starts_with("content_check: ") && line.ends_with(": " + reason)) << line;
      const std::string shown = line.substr(15, line.size() - 15 - 2 - reason.size());
      const std::string where = testing::PrintToString(name) + " shown as " + shown + " in " +
                                std::to_string(static_cast<int>(charset));
      const bool dollar = shown.find("$'") != std::string::npos;
      if (!dollar || sh_takes_dollar_quotes) {
        EXPECT_EQ(printed_by("/bin/sh", shown), name + "\n") << where;
      }
      if (dollar && !sh_takes_dollar_quotes) {
        ASSERT_TRUE(bash) << "neither /bin/sh nor bash takes $'...'";
        EXPECT_EQ(printed_by("/bin/bash --posix", shown), name + "\n") << where;
      }
      for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << where;
        if (charset != Charset::utf8) {
          EXPECT_FALSE(byte >= 0x80 && byte <= 0x9f) << where;
        }
        if (charset == Charset::ascii) {
          EXPECT_LT(byte, 0x80) << where;
        }
      }
      if (charset == Charset::utf8) {
        for (const std::string_view unseen :
             {"\xc2\x80", "\xc2\x9b", "\xc2\x9d", "\xc2\xa0", "\xe2\x80\x8b", "\xe2\x81\xa0",
              "\xef\xbb\xbf", "\xe2\x80\xae", "\xf3\xa0\x80\x81", "\xe3\x80\x80", "\xe2\x80\x83",
              "\xe2\xa0\x80", "\xef\xb7\x90", "\xef\xb7\xaf", "\xef\xbf\xbe", "\xf0\x9f\xbf\xbf",
              "\xf4\x8f\xbf\xbf"}) {
          EXPECT_EQ(line.find(unseen), std::string::npos) << where;
        }
      }
    }
  }
}
#endif

// Even a name of the longest length, shown at its longest, leaves room for
// the reason: every byte escaped, a kept byte and an escaped one in turn,
// every byte a quote, for sh and for cmd. Only a reason longer than any the
// system has is cut.
TEST(FailureLine, HasRoomForTheLongestEscapedName) {
  std::string mixed;
  while (mixed.size() < 127) mixed += "a\x9b";
  mixed.resize(127);
  const std::string reason(200, 'r');
  for (const Shell shell : {Shell::sh, Shell::cmd}) {
    for (const std::string& name : {std::string(127, '\x9b'), mixed, std::string(127, '\'')}) {
      FailureLine into;
      const std::string_view line = failure_line(into, name, reason, Charset::ascii, shell);
      EXPECT_TRUE(line.ends_with(": " + reason)) << line;
    }
  }
}

// The program's own reasons, pinned word for word, and each written as it is
// in the man page, which tells the user what it means. The list checked is
// the program's own, so a reason added to it is pinned and looked for too.
TEST(Reasons, ArePinnedAndInTheManPage) {
  const std::vector<std::string> pinned = {
      "name longer than 127 bytes, not opened",
      "link in a shared directory owned by another user, not followed",
      "link in a shared directory with more than one link, not followed",
      "file in a shared directory owned by another user, not opened",
      "file in a shared directory with more than one link, not opened",
      "replaced by another entry while it was opened",
      "both result names lead to the input, which is never written",
      "no memory for the scan",
      "the data ended short of the file's length and did not go on",
      "the line was not taken",
      "not stored",
      "Is a directory",
  };
  std::vector<std::string> listed;
  for (const reasons::Words& words : reasons::all) listed.emplace_back(words.text);
  EXPECT_EQ(listed, pinned);
  // Each reason's words are the ones a failure carrying it is described with.
  for (const reasons::Words& words : reasons::all) {
    char into[256];
    EXPECT_EQ(platform::describe({.reason = words.reason}, into), words.text);
  }
#ifdef CONTENT_CHECK_MAN_PAGE
  std::ifstream file(CONTENT_CHECK_MAN_PAGE);
  ASSERT_TRUE(file) << CONTENT_CHECK_MAN_PAGE;
  std::stringstream page;
  page << file.rdbuf();
  for (const std::string& reason : listed)
    EXPECT_NE(page.str().find("\n.B " + reason + "\n"), std::string::npos)
        << "the man page does not list: " << reason;
#endif
}

// The line said when arguments are given fits a terminal of 80 columns on
// both platforms, with where each platform's manual is.
TEST(ArgumentsLine, FitsEightyColumnsOnBothPlatforms) {
  struct Row {
    std::string_view manual;
    std::string line;
  };
  const Row rows[] = {
      {.manual = reasons::manual_on_linux,
       .line = "content_check: arguments ignored; type the name when asked (man content_check)"},
      {.manual = reasons::manual_on_windows,
       .line = "content_check: arguments ignored; type the name when asked (see README.txt)"},
  };
  for (const Row& row : rows) {
    FailureLine into;
    const std::string_view line = arguments_line(into, row.manual);
    EXPECT_EQ(line, row.line);
    EXPECT_LT(line.size(), 80u) << line;
  }
}

}  // namespace
