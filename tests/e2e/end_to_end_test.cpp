// The real program as whoever runs it meets it, one row per case: the exact
// console bytes, the result file, the exit status, and nothing else in its
// directory changed (the harness that runs a row is in the e2e_*.h headers).
// The tests that are no row, since what they show takes more than one run or
// more than a row's fixtures, are in files of their own beside this one:
// devices_and_mounts_test.cpp, changing_files_test.cpp,
// memory_running_out_test.cpp and standard_input_test.cpp.
//
// Usage: end_to_end_tests [--windows] [--fail-read=LIBRARY] COMMAND... (see runner.h)
//   LIBRARY: the fail_read module. Rows marked smoke also run as their own
//   suite, Smoke, for an installed program: --gtest_filter='Smoke/*'.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dialogue.h"
#include "e2e_fixtures.h"
#include "e2e_row.h"
#include "e2e_run.h"
#include "runner.h"
#include "sticky_cases.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t GiB = std::int64_t{1} << 30;

// What the file holds decides the verdict, whatever its size.
void content_rows(std::vector<Row>& t) {
  t.push_back({.name = "ZeroLengthInputIsVacant",
               .typed = "empty.bin\n",
               .fixtures = {file("empty.bin", "")},
               .ending = vacant,
               .smoke = true});
  t.push_back({.name = "NonZeroByteFound",
               .typed = "data.bin\n",
               .fixtures = {file("data.bin", zeros(11) + "A" + std::string(2988, 'x'))},
               .ending = found,
               .smoke = true});
  t.push_back({.name = "ZerosOnly",
               .typed = "zeros.bin\n",
               .fixtures = {file("zeros.bin", zeros(4096))},
               .ending = zeros_only,
               .smoke = true});
  t.push_back({.name = "OnlyTheLastByteNonZero",
               .typed = "last.bin\n",
               .fixtures = {file("last.bin", zeros(4095) + "\x01")},
               .ending = found});
  t.push_back({.name = "OneZeroByte",
               .typed = "z\n",
               .fixtures = {file("z", zeros(1))},
               .ending = zeros_only});
  // Bytes that a file read in text mode would turn into a line end or an end of file.
  t.push_back({.name = "CarriageReturnAmongZeros",
               .typed = "cr.bin\n",
               .fixtures = {file("cr.bin", zeros(100) + "\r" + zeros(100))},
               .ending = found});
  t.push_back({.name = "CtrlZAmongZeros",
               .typed = "sub.bin\n",
               .fixtures = {file("sub.bin", zeros(100) + "\x1a" + zeros(100))},
               .ending = found});
  t.push_back({.name = "FourGiBOfZerosIsNotVacant",
               .typed = "big\n",
               .fixtures = {sparse("big", 4 * GiB)},
               .ending = zeros_only});
  t.push_back({.name = "TwoGiBWithLastByteNonZero",
               .typed = "big\n",
               .fixtures = {sparse("big", 2 * GiB, {{2 * GiB - 1, 'x'}})},
               .ending = found});
  t.push_back({.name = "FiveGiBWithLastByteNonZero",
               .typed = "big\n",
               .fixtures = {sparse("big", 5 * GiB, {{5 * GiB - 1, 'x'}})},
               .ending = found});
  // A file long enough for several readers, where only one processor may run
  // the program: the readers take turns on it.
  t.push_back({.name = "OneProcessorZerosOnly",
               .typed = "zeros.bin\n",
               .fixtures = {file("zeros.bin", zeros(24 << 20))},
               .ending = zeros_only,
               .one_processor = true});
  t.push_back({.name = "OneProcessorLastByteNonZero",
               .typed = "last.bin\n",
               .fixtures = {file("last.bin", zeros((24 << 20) - 1) + "\x01")},
               .ending = found,
               .one_processor = true});
}

// Cold files: the same answers, and the page cache left as it was, whether
// what the program read went around it or through it and was dropped, its
// tail too. A file whose second opening or direct reads are refused is read
// through the cache and dropped; without cachestat, nothing tells what is
// cached, and the file is read as if it were cold.
void cold_rows(std::vector<Row>& t) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  t.push_back({.name = "ColdZerosLeaveTheCacheAsItWas",
               .typed = "zeros.bin\n",
               .fixtures = {made_cold(file("zeros.bin", zeros(24 * MiB)))},
               .ending = zeros_only,
               .only = Platform::linux_only,
               .cached_after = 0});
  t.push_back({.name = "ColdLastByteNonZero",
               .typed = "last.bin\n",
               .fixtures = {made_cold(file("last.bin", zeros(24 * MiB - 1) + "\x01"))},
               .ending = found,
               .only = Platform::linux_only,
               .cached_after = 0});
  t.push_back({.name = "ColdFileOfUnalignedLengthReadsItsTailThroughTheCache",
               .typed = "zeros.bin\n",
               .fixtures = {made_cold(file("zeros.bin", zeros(3 * MiB + 1000)))},
               .ending = zeros_only,
               .only = Platform::linux_only,
               .cached_after = 0});
  t.push_back({.name = "ColdByteInAnUnalignedTail",
               .typed = "tail.bin\n",
               .fixtures = {made_cold(file("tail.bin", zeros(3 * MiB + 999) + "\x01"))},
               .ending = found,
               .only = Platform::linux_only,
               .cached_after = 0});
  t.push_back({.name = "ColdOnOneProcessor",
               .typed = "last.bin\n",
               .fixtures = {made_cold(file("last.bin", zeros(24 * MiB - 1) + "\x01"))},
               .ending = found,
               .only = Platform::linux_only,
               .one_processor = true,
               .cached_after = 0});
  // Smaller blocks, still aligned, from the memory the run has.
  t.push_back({.name = "ColdShortOfMemory",
               .typed = "big\n",
               .fixtures = {made_cold(file("big", zeros(20 * MiB) + "\x01"))},
               .ending = found,
               .only = Platform::linux_only,
               .data_limit = rlim_t{4} << 20,
               .cached_after = 0});
  t.push_back({.name = "ColdFileThatCannotBeOpenedForDirectReads",
               .typed = "zeros.no-direct-open\n",
               .fixtures = {made_cold(file("zeros.no-direct-open", zeros(8 * MiB)))},
               .ending = zeros_only,
               .only = Platform::linux_only,
               .failing_reads = true,
               .cached_after = 0});
  t.push_back({.name = "ColdFileThatRefusesDirectReads",
               .typed = "zeros.no-direct-read\n",
               .fixtures = {made_cold(file("zeros.no-direct-read", zeros(8 * MiB)))},
               .ending = zeros_only,
               .only = Platform::linux_only,
               .failing_reads = true,
               .cached_after = 0});
  t.push_back({.name = "ColdFileThatRefusesDirectReadsWithItsLastByteNonZero",
               .typed = "last.no-direct-read\n",
               .fixtures = {made_cold(file("last.no-direct-read", zeros(8 * MiB - 1) + "\x01"))},
               .ending = found,
               .only = Platform::linux_only,
               .failing_reads = true,
               .cached_after = 0});
  t.push_back({.name = "ColdFileOnAKernelWithoutCachestat",
               .typed = "zeros.bin\n",
               .fixtures = {made_cold(file("zeros.bin", zeros(8 * MiB)))},
               .ending = zeros_only,
               .only = Platform::linux_only,
               .no_cachestat = true,
               .cached_after = 0});
  // It grows at the first read at an offset, once its length has been
  // measured: the file is read to its new end.
  t.push_back({.name = "ColdFileThatGrowsWhileRead",
               .typed = "zeros.grows\n",
               .fixtures = {made_cold(file("zeros.grows", zeros(4096)))},
               .ending = found,
               .only = Platform::linux_only,
               .failing_reads = true,
               .changed = {{"zeros.grows", zeros(8191) + "\x01"}}});
  t.push_back({.name = "ColdFileWhoseReadsFail",
               .typed = "zeros.unreadable\n",
               .fixtures = {made_cold(file("zeros.unreadable", zeros(8 * MiB)))},
               .ending = read_error,
               .err = "content_check: zeros.unreadable: Input/output error",
               .only = Platform::linux_only,
               .failing_reads = true});
}

// Inputs that are no plain file, or none at all.
void unusual_input_rows(std::vector<Row>& t) {
  t.push_back({.name = "MissingFile",
               .typed = "missing.bin\n",
               .ending = open_error,
               .err = "content_check: missing.bin: No such file or directory",
               .smoke = true});
  // The empty name is shown as the shell takes it back: '' for sh, "" for cmd.
  t.push_back({.name = "EmptyLine",
               .typed = "\n",
               .ending = open_error,
               .err = "content_check: '': No such file or directory",
               .only = Platform::linux_only});
  t.push_back({.name = "EmptyLineOnWindows",
               .typed = "\n",
               .ending = open_error,
               .err = "content_check: \"\": The system cannot find the path specified",
               .only = Platform::windows_only});
  t.push_back({.name = "NoInputAtAll",
               .typed = "",
               .ending = open_error,
               .err = "content_check: '': No such file or directory",
               .only = Platform::linux_only});
  t.push_back({.name = "NoInputAtAllOnWindows",
               .typed = "",
               .ending = open_error,
               .err = "content_check: \"\": The system cannot find the path specified",
               .only = Platform::windows_only});
  // A name shows on standard error as no control, and as the shell takes it
  // back: C1 bytes raw and DEL escaped in $'...', a backslash that would
  // forge an escape within quotes. A directory so named is a failure that a
  // loop over a shared folder meets.
  t.push_back(
      {.name = "ControlsInTheNameAreShownEscaped",
       .typed = "x\x9b"
                "2J\x9d"
                "0;PWNED\x9c\x7f\\x9b\n",
       .fixtures = {directory("x\x9b"
                              "2J\x9d"
                              "0;PWNED\x9c\x7f\\x9b")},
       .ending = open_error,
       .err = R"(content_check: 'x'$'\233''2J'$'\235''0;PWNED'$'\234\177''\x9b': Is a directory)",
       .only = Platform::linux_only});
  t.push_back({.name = "ControlsInAMissingNameAreShownEscaped",
               .typed = "x\x9b"
                        "6n\x7f\n",
               .ending = open_error,
               .err = R"(content_check: 'x'$'\233''6n'$'\177': No such file or directory)",
               .only = Platform::linux_only});
  // cmd has no escapes: what it cannot take back shows as <HH>, within
  // double quotes.
  t.push_back({.name = "ControlsInAMissingNameAreShownEscapedOnWindows",
               .typed = "x\x9b"
                        "6n\x7f\n",
               .ending = open_error,
               .err = R"(content_check: "x<9b>6n<7f>": No such file or directory)",
               .only = Platform::windows_only});
  // A name that the shell would split or expand, or a quote in it.
  t.push_back({.name = "NameWithASpaceIsShownQuoted",
               .typed = "my data.bin\n",
               .fixtures = {file("data.bin", "\x01")},
               .ending = open_error,
               .err = "content_check: 'my data.bin': No such file or directory",
               .only = Platform::linux_only});
  t.push_back({.name = "NameWithASpaceIsShownQuotedOnWindows",
               .typed = "my data.bin\n",
               .fixtures = {file("data.bin", "\x01")},
               .ending = open_error,
               .err = "content_check: \"my data.bin\": No such file or directory",
               .only = Platform::windows_only});
  t.push_back({.name = "QuoteInTheNameIsShownAsShTakesItBack",
               .typed = "it's\n",
               .ending = open_error,
               .err = R"(content_check: 'it'\''s': No such file or directory)",
               .only = Platform::linux_only});
  // A backslash is cmd's separator: shown as it is, and a double quote, which
  // no Windows name holds and cmd cannot take back within quotes, as <22>.
  t.push_back(
      {.name = "BackslashAndQuoteInTheNameOnWindows",
       .typed = "sub\\a\"b\n",
       .ending = open_error,
       .err =
           R"(content_check: "sub\a<22>b": The filename, directory name, or volume label syntax is incorrect)",
       .only = Platform::windows_only});
  // What shows as nothing: beside data.bin, the name data.bin and a
  // zero-width space is not shown as data.bin.
  t.push_back({.name = "ZeroWidthSpaceInTheNameIsShownEscaped",
               .typed = "data.bin\xe2\x80\x8b\n",
               .fixtures = {file("data.bin", "\x01")},
               .ending = open_error,
               .err = R"(content_check: 'data.bin'$'\342\200\213': No such file or directory)",
               .only = Platform::linux_only});
  t.push_back({.name = "NoBreakSpaceAtTheEndOfTheNameIsShownEscaped",
               .typed = "data.bin\xc2\xa0\n",
               .fixtures = {file("data.bin", "\x01")},
               .ending = open_error,
               .err = R"(content_check: 'data.bin'$'\302\240': No such file or directory)",
               .only = Platform::linux_only});
  // In the C locale a terminal reads a byte a character, and the UTF-8 of
  // a letter may hold a C1 control (U+011D is C4 9D, an OSC): no byte from
  // 0x80 up is written there.
  t.push_back(
      {.name = "Utf8LettersInTheCLocaleAreShownEscaped",
       .typed = "x\xc4\x9d"
                "0;PWNED\xc4\x9c\n",
       .ending = open_error,
       .err = R"(content_check: 'x'$'\304\235''0;PWNED'$'\304\234': No such file or directory)",
       .only = Platform::linux_only,
       .locale = "C"});
  t.push_back({.name = "TrailingSpaceInTheNameIsShownQuoted",
               .typed = "data.bin \n",
               .fixtures = {file("data.bin", "\x01")},
               .ending = open_error,
               .err = "content_check: 'data.bin ': No such file or directory",
               .only = Platform::linux_only});
  t.push_back({.name = "PrintableUtf8InTheNameIsShownAsItIs",
               .typed = "caf\xc3\xa9 \xe4\xb8\x80\n",
               .ending = open_error,
               .err = "content_check: 'caf\xc3\xa9 \xe4\xb8\x80': No such file or directory",
               .only = Platform::linux_only});
  // Where a byte is a character, as in Latin-1, the bytes 0x80 to 0x9F are
  // the C1 controls, even inside what would be UTF-8 (U+00DB is C3 9B).
  t.push_back({.name = "C1BytesInAnEightBitLocaleAreShownEscaped",
               .typed = "\xc3\x9b"
                        "2J\xe9\n",
               .ending = open_error,
               .err = "content_check: '\xc3'$'\\233''2J\xe9': No such file or directory",
               .only = Platform::linux_only,
               .locale = "en_US.ISO-8859-1"});
  // In ISO 8859-8, 0xFD and 0xFE are the marks of direction, which show as
  // nothing and turn the text around them.
  t.push_back({.name = "MarksOfDirectionInAHebrewLocaleAreShownEscaped",
               .typed = "\xe0\xfd\xe1\n",
               .ending = open_error,
               .err = R"(content_check: $'\340\375\341': No such file or directory)",
               .only = Platform::linux_only,
               .locale = "he_IL.ISO-8859-8"});
  // In GB18030, as in EUC, Big5 and Shift JIS, a byte from 0x80 up starts a
  // character of two or four bytes, which a byte escaped alone would split.
  t.push_back({.name = "NameInADoubleByteLocaleIsShownEscaped",
               .typed = "\xd5\x9b\xd5\x5c\n",
               .ending = open_error,
               .err = R"(content_check: $'\325\233\325''\': No such file or directory)",
               .only = Platform::linux_only,
               .locale = "zh_CN.GB18030"});
  // Windows takes the name in its ANSI code page, where 0xE9 is a letter.
  t.push_back({.name = "UpperHalfLetterInTheNameIsShownAsItIs",
               .typed = "caf\xe9\n",
               .ending = open_error,
               .err = "content_check: caf\xe9: No such file or directory",
               .only = Platform::windows_only});
  // Arguments are ignored, but said to be: a user who gives some would
  // otherwise wait at the prompt unexplained.
  t.push_back(
      {.name = "ArgumentsAreIgnoredWithAWord",
       .typed = "data.bin\n",
       .fixtures = {file("data.bin", "\x01")},
       .ending = found,
       .err = "content_check: arguments ignored; type the name when asked (man content_check)",
       .only = Platform::linux_only,
       .arguments = {"--help", "data.bin"}});
  t.push_back({.name = "ArgumentsAreIgnoredWithAWordOnWindows",
               .typed = "zeros.bin\n",
               .fixtures = {file("zeros.bin", zeros(3))},
               .ending = zeros_only,
               .err = "content_check: arguments ignored; type the name when asked (see README.txt)",
               .only = Platform::windows_only,
               .arguments = {"/?"}});
  t.push_back({.name = "DirectoryIsNoInput",
               .typed = "adir\n",
               .fixtures = {directory("adir")},
               .ending = open_error,
               .err = "content_check: adir: Is a directory"});
  t.push_back({.name = "SymbolicLinkIsFollowed",
               .typed = "link\n",
               .fixtures = {file("data.bin", "\x01"), symlink_to("link", "data.bin")},
               .ending = found});
  // Inputs without a length are read to the end of their data.
  t.push_back({.name = "FifoOfZeros",
               .typed = "pipe\n",
               .fixtures = {fifo("pipe", zeros(300000))},
               .ending = zeros_only});
  t.push_back({.name = "FifoWithANonZeroByte",
               .typed = "pipe\n",
               .fixtures = {fifo("pipe", zeros(200000) + "z")},
               .ending = found});
  t.push_back({.name = "EmptyFifoIsVacant",
               .typed = "pipe\n",
               .fixtures = {fifo("pipe", "")},
               .ending = vacant});
  t.push_back({.name = "RandomDevice", .typed = "/dev/urandom\n", .ending = found});
  t.push_back({.name = "NullDeviceIsVacant", .typed = "/dev/null\n", .ending = vacant});
  // A length of 0 is confirmed by a read: files in /proc report it over text.
  t.push_back({.name = "ProcFileOfLengthZeroHoldsText",
               .typed = "/proc/version\n",
               .ending = found,
               .only = Platform::linux_only});
  // sysfs reports 4096 bytes for every attribute, whatever it delivers: its
  // files, like those of the kernel's other file systems, are read to the end
  // of their data.
  t.push_back({.name = "SysfsAttributeThatDeliversNothingIsVacant",
               .ending = vacant,
               .only = Platform::linux_only,
               .sysfs = Sysfs::nothing});
  t.push_back({.name = "SysfsAttributeWithText",
               .ending = found,
               .only = Platform::linux_only,
               .sysfs = Sysfs::text});
}

// How the typed line becomes the name.
void name_rows(std::vector<Row>& t) {
  t.push_back({.name = "LeadingSpacesStayInTheName",
               .typed = "  spaced\n",
               .fixtures = {file("  spaced", "\x05"), file("spaced", zeros(3))},
               .ending = found});
  t.push_back({.name = "TabEndsTheName",
               .typed = "tabbed\tignored\n",
               .fixtures = {file("tabbed", "\x07")},
               .ending = found});
  t.push_back({.name = "CarriageReturnEndsTheName",
               .typed = "crlf.bin\r\n",
               .fixtures = {file("crlf.bin", zeros(5))},
               .ending = zeros_only});
  // Windows takes the typed bytes in its ANSI code page, not as UTF-8.
  t.push_back({.name = "HighBytesInTheName",
               .typed = "caf\xc3\xa9\n",
               .fixtures = {file("caf\xc3\xa9", "\x01")},
               .ending = found,
               .only = Platform::linux_only});
  t.push_back({.name = "UpperCaseNameIsAnotherFileOnLinux",
               .typed = "TEST.FZZ\n",
               .fixtures = {file("TEST.FZZ", "\x01"), file("test.fzz", "\x02")},
               .ending = found,
               .only = Platform::linux_only});
}

// How much of standard input is taken, from a pipe and from a file shared
// with whoever reads on: exactly one line, whose name is never more than its
// first 127 bytes: a longer one is no name to open.
void line_rows(std::vector<Row>& t) {
  const std::string long_name(127, 'n');
  const std::string cut_name =
      "content_check: " + long_name + ": name longer than 127 bytes, not opened";
  for (const auto& [input, from] :
       {std::pair{Input::pipe, "Pipe"}, std::pair{Input::file, "File"}}) {
    t.push_back({.name = std::string("OnlyTheFirstLineIsReadFrom") + from,
                 .typed = "first\nsecond\n",
                 .fixtures = {file("first", zeros(2)), file("second", "\x01")},
                 .ending = zeros_only,
                 .input = input});
    // The file of the name's first 127 bytes is not the one named: it is
    // neither examined nor answered for.
    t.push_back({.name = std::string("LongLineIsNeverOpenedFrom") + from,
                 .typed = long_name + std::string(73, 'm') + "\nnext\n",
                 .fixtures = {file(long_name, zeros(3))},
                 .ending = open_error,
                 .err = cut_name,
                 .input = input});
    t.push_back({.name = std::string("LineWithoutNewlineFrom") + from,
                 .typed = "nonl.bin",
                 .fixtures = {file("nonl.bin", zeros(5))},
                 .ending = zeros_only,
                 .input = input});
  }
  // One byte past the longest name is enough for a cut; a byte that ends
  // the name there, a newline or a tab, cuts nothing.
  t.push_back({.name = "NameOneByteTooLongIsNeverOpened",
               .typed = long_name + "m\n",
               .fixtures = {file(long_name, "\x01")},
               .ending = open_error,
               .err = cut_name});
  t.push_back({.name = "NameOfTheLongestLengthIsNotCut",
               .typed = long_name + "\tm\n",
               .ending = open_error,
               .err = "content_check: " + long_name + ": No such file or directory"});
  t.push_back({.name = "NameOfTheLongestLengthIsOpened",
               .typed = long_name + "\n",
               .fixtures = {file(long_name, "\x01")},
               .ending = found});
  // Reading fails for another reason than "not yet": the name is empty.
  t.push_back({.name = "StandardInputADirectoryGivesAnEmptyName",
               .ending = open_error,
               .err = "content_check: '': No such file or directory",
               .only = Platform::linux_only,
               .input = Input::directory});
}

// Where the verdict goes: never into the input itself, whatever name leads to it.
void result_name_rows(std::vector<Row>& t) {
  t.push_back({.name = "ExistingResultFileReplacedByOneByte",
               .typed = "data.bin\n",
               .fixtures = {file("data.bin", "\x01"), file("test.fzz", std::string(5000, 'r'))},
               .ending = found});
  t.push_back({.name = "ExistingEmptyResultFileGetsOneByte",
               .typed = "zeros.bin\n",
               .fixtures = {file("zeros.bin", zeros(9)), file("test.fzz", "")},
               .ending = zeros_only});
  t.push_back({.name = "EarlierResultExaminedIntoTest2",
               .typed = "test.fzz\n",
               .fixtures = {file("test.fzz", "\x01")},
               .ending = found,
               .result = "test2.fzz",
               .smoke = true});
  t.push_back({.name = "EarlierZeroResultExaminedIntoTest2",
               .typed = "test.fzz\n",
               .fixtures = {file("test.fzz", zeros(1))},
               .ending = zeros_only,
               .result = "test2.fzz"});
  t.push_back({.name = "NameEndingInTestFzzUsesTest2",
               .typed = "mytest.fzz\n",
               .fixtures = {file("mytest.fzz", "")},
               .ending = vacant,
               .result = "test2.fzz"});
  t.push_back({.name = "Test2AsInputResultsInTestFzz",
               .typed = "test2.fzz\n",
               .fixtures = {file("test2.fzz", "\x01")},
               .ending = found,
               .result = "test.fzz"});
  t.push_back({.name = "SymbolicLinkToResultNameSendsVerdictToTest2",
               .typed = "link\n",
               .fixtures = {file("test.fzz", "\x01\x02"), symlink_to("link", "test.fzz")},
               .ending = found,
               .result = "test2.fzz"});
  t.push_back({.name = "HardLinkToResultNameSendsVerdictToTest2",
               .typed = "link\n",
               .fixtures = {file("test.fzz", zeros(7)), hardlink_to("link", "test.fzz")},
               .ending = zeros_only,
               .result = "test2.fzz"});
  t.push_back({.name = "Test2LinkedToTheInputSendsVerdictToTestFzz",
               .typed = "mytest.fzz\n",
               .fixtures = {file("mytest.fzz", "\x05"), hardlink_to("test2.fzz", "mytest.fzz")},
               .ending = found,
               .result = "test.fzz"});
  // The input is never opened for writing, under any name: one that cannot
  // be (mode 0444 for any user but root, the read-only attribute under Wine)
  // is examined all the same, and a tracer sees no open of it for writing.
  t.push_back(
      {.name = "ReadOnlyInputBehindAHardLinkedTestFzz",
       .typed = "data.bin\n",
       .fixtures = {read_only(file("data.bin", "\x01")), hardlink_to("test.fzz", "data.bin")},
       .ending = found,
       .result = "test2.fzz",
       .traced = true});
  t.push_back(
      {.name = "ReadOnlyInputBehindASymbolicLinkTestFzz",
       .typed = "data.bin\n",
       .fixtures = {read_only(file("data.bin", zeros(3))), symlink_to("test.fzz", "data.bin")},
       .ending = zeros_only,
       .result = "test2.fzz",
       .traced = true});
  t.push_back({.name = "WritableInputBehindTestFzzIsNotOpenedForWriting",
               .typed = "data.bin\n",
               .fixtures = {file("data.bin", "\x01"), hardlink_to("test.fzz", "data.bin")},
               .ending = found,
               .result = "test2.fzz",
               .traced = true});
  t.push_back(
      {.name = "BothResultNamesAreTheInput",
       .typed = "test.fzz\n",
       .fixtures = {file("test.fzz", "\x05"), symlink_to("test2.fzz", "test.fzz")},
       .ending = result_error,
       .err =
           "content_check: test.fzz: both result names lead to the input, which is never written"});
  t.push_back({.name = "ResultNameIsADirectory",
               .typed = "data.bin\n",
               .fixtures = {file("data.bin", "\x01"), directory("test.fzz")},
               .ending = result_error,
               .err = "content_check: test.fzz: Is a directory",
               .smoke = true});
  t.push_back({.name = "DirectoryNotWritable",
               .typed = "data.bin\n",
               .fixtures = {file("data.bin", "\x01")},
               .ending = result_error,
               .err = "content_check: test.fzz: Permission denied",
               .read_only_dir = true});
  // Names that Windows takes for another: the file examined is never the one written.
  t.push_back({.name = "UpperCaseNameOfAnEarlierResult",
               .typed = "TEST.FZZ\n",
               .fixtures = {file("test.fzz", "\x01")},
               .ending = found,
               .result = "test2.fzz",
               .only = Platform::windows_only});
  t.push_back({.name = "TrailingSpaceAfterAnEarlierResult",
               .typed = "test.fzz \n",
               .fixtures = {file("test.fzz", "\x01")},
               .ending = found,
               .result = "test2.fzz",
               .only = Platform::windows_only});
  t.push_back({.name = "ReadOnlyUpperCaseNameOfAnEarlierResult",
               .typed = "TEST.FZZ\n",
               .fixtures = {read_only(file("TEST.FZZ", "\x01"))},
               .ending = found,
               .result = "test2.fzz",
               .only = Platform::windows_only});
  t.push_back({.name = "TrailingDotAfterAnEarlierResult",
               .typed = "test.fzz.\n",
               .fixtures = {file("test.fzz", zeros(2))},
               .ending = zeros_only,
               .result = "test2.fzz",
               .only = Platform::windows_only});
}

// One input for each ending, whatever else the rows below vary: how standard
// output behaves, whether the run is traced, where the verdict goes.
struct EndingInput {
  std::string name;  // the ending, as the rows' names spell it
  Ending ending;
  std::string typed;
  std::string err{};               // the failure ending's line on standard error
  std::optional<Fixture> input{};  // none: there is no such file
  std::vector<Fixture> beside{};   // what else the ending needs in the directory
  Platform only = Platform::any;
  bool failing_reads = false;
};

std::vector<EndingInput> one_input_per_ending() {
  return {
      {.name = "OpenError",
       .ending = open_error,
       .typed = "missing\n",
       .err = "content_check: missing: No such file or directory"},
      {.name = "ResultError",
       .ending = result_error,
       .typed = "data.bin\n",
       .err = "content_check: test.fzz: Is a directory",
       .input = file("data.bin", zeros(5000) + "\x01"),
       .beside = {directory("test.fzz")}},
      {.name = "Vacant", .ending = vacant, .typed = "empty\n", .input = file("empty", "")},
      {.name = "Found",
       .ending = found,
       .typed = "data.bin\n",
       .input = file("data.bin", zeros(5000) + "\x01")},
      {.name = "ZerosOnly",
       .ending = zeros_only,
       .typed = "zeros.bin\n",
       .input = file("zeros.bin", zeros(5000))},
      {.name = "ReadError",
       .ending = read_error,
       .typed = "zeros.unreadable\n",
       .err = "content_check: zeros.unreadable: Input/output error",
       .input = file("zeros.unreadable", zeros(5000)),
       .only = Platform::linux_only,
       .failing_reads = true},
  };
}

// The input, as the ending's table gives it or as another kind of entry with
// its bytes, and what the ending needs beside it.
std::vector<Fixture> fixtures_of(const EndingInput& e,
                                 Fixture (*as)(std::string, std::string) = file) {
  std::vector<Fixture> fixtures;
  if (e.input) fixtures.push_back(as(e.input->name, e.input->bytes));
  fixtures.insert(fixtures.end(), e.beside.begin(), e.beside.end());
  return fixtures;
}

// A verdict that cannot be stored is never reported as success. Wine reports
// writes into a FIFO whose reader has gone as done, so only Linux shows those.
void lost_verdict_rows(std::vector<Row>& t) {
  for (const EndingInput& e : one_input_per_ending()) {
    if (e.ending.verdict == no_verdict) continue;
    std::vector<Fixture> on_device = fixtures_of(e);
    on_device.push_back(symlink_to("test.fzz", "/dev/full"));
    t.push_back({.name = "VerdictLostOnFullDevice" + e.name,
                 .typed = e.typed,
                 .fixtures = on_device,
                 .ending = e.ending,
                 .result = std::nullopt,
                 .status = status_verdict_lost,
                 .err = "content_check: test.fzz: No space left on device",
                 .only = e.only,
                 .failing_reads = e.failing_reads,
                 .smoke = e.ending.line == found.line});
    // The reader of the result FIFO goes before the verdict comes: the run
    // still ends with its line instead of dying of SIGPIPE.
    std::vector<Fixture> from_fifo = fixtures_of(e, fifo);
    from_fifo.push_back(reader("test.fzz", true));
    t.push_back({.name = "ResultFifoWhoseReaderLeaves" + e.name,
                 .typed = e.typed,
                 .fixtures = from_fifo,
                 .ending = e.ending,
                 .result = std::nullopt,
                 .status = status_verdict_lost,
                 .err = "content_check: test.fzz: Broken pipe",
                 .only = Platform::linux_only,
                 .failing_reads = e.failing_reads});
  }
}

// A file-size limit (`ulimit -f 0`) refuses every write to a file: the run
// still ends with its line and status instead of dying by SIGXFSZ, whether
// the write refused is the verdict's or standard output's. An earlier result
// file is left cut, and the status says that no answer is in it.
void file_size_limit_rows(std::vector<Row>& t) {
  for (const EndingInput& e : one_input_per_ending()) {
    if (e.ending.verdict == no_verdict) continue;
    std::vector<Fixture> fixtures = fixtures_of(e);
    fixtures.push_back(file("test.fzz", "old"));
    t.push_back({.name = "FileSizeLimitLosesTheVerdict" + e.name,
                 .typed = e.typed,
                 .fixtures = fixtures,
                 .ending = e.ending,
                 .result = std::nullopt,
                 .status = status_verdict_lost,
                 .err = "content_check: test.fzz: File too large",
                 .only = Platform::linux_only,
                 .file_size_limit = 0,
                 .output = Output::busy_pipe,
                 .changed = {{"test.fzz", ""}}});
  }
  // Standard output a log already past the limit: the prompt cannot go out,
  // and the name is read all the same.
  t.push_back({.name = "FileSizeLimitOnStandardOutputKeepsOpenErrorStatus",
               .typed = "missing\nnext\n",
               .ending = open_error,
               .err = "content_check: missing: No such file or directory",
               .only = Platform::linux_only,
               .file_size_limit = 0});
  // A limit of one byte: the verdict fits, the prompt's second byte does not.
  t.push_back({.name = "FileSizeLimitOnStandardOutputSaysSo",
               .typed = "data.bin\n",
               .fixtures = {file("data.bin", "\x01")},
               .ending = found,
               .status = status_output_lost,
               .err = "content_check: standard output: File too large",
               .only = Platform::linux_only,
               .file_size_limit = 1});
}

// Standard output that fails: the verdict is stored all the same, and the
// status says that nobody saw the ending's line, unless it already says worse.
void failing_output_rows(std::vector<Row>& t) {
  struct FailingOutput {
    Output output;
    const char* name;
    const char* why;  // the line on standard error that says why the status is 2
  };
  for (const auto& [output, name, why] :
       {FailingOutput{Output::full_device, "FullDevice",
                      "content_check: standard output: No space left on device"},
        FailingOutput{Output::closed, "Closed",
                      "content_check: standard output: Bad file descriptor"},
        FailingOutput{Output::reader_gone, "PipeWithoutReader",
                      "content_check: standard output: Broken pipe"}}) {
    const std::string to = std::string("OutputTo") + name;
    for (const EndingInput& e : one_input_per_ending()) {
      const bool worse = e.ending.status != 0;
      t.push_back({.name = to + (worse ? "Keeps" + e.name + "Status" : e.name),
                   .typed = e.typed,
                   .fixtures = fixtures_of(e),
                   .ending = e.ending,
                   .status = worse ? std::nullopt : std::optional(status_output_lost),
                   .err = worse ? e.err : why,
                   .only = e.only,
                   .failing_reads = e.failing_reads,
                   .output = output,
                   .smoke = output == Output::closed && e.ending.line == found.line});
    }
    t.push_back({.name = to + "KeepsVerdictLostStatus",
                 .typed = "data.bin\n",
                 .fixtures = {file("data.bin", "\x01"), symlink_to("test.fzz", "/dev/full")},
                 .ending = found,
                 .result = std::nullopt,
                 .status = status_verdict_lost,
                 .err = "content_check: test.fzz: No space left on device",
                 .output = output});
  }
}

// Standard output left non-blocking by whoever shares it, and full for now
// while its reader is busy: the lines wait for room instead of being lost.
void busy_output_rows(std::vector<Row>& t) {
  for (const EndingInput& e : one_input_per_ending()) {
    t.push_back({.name = "BusyOutputGetsEveryLine" + e.name,
                 .typed = e.typed,
                 .fixtures = fixtures_of(e),
                 .ending = e.ending,
                 .err = e.err,
                 .only = e.only,
                 .failing_reads = e.failing_reads,
                 .output = Output::busy_pipe});
  }
}

// A standard output that takes a line in pieces, with "not now" between
// them: the line goes out whole all the same, its pieces in their order.
void trickling_output_rows(std::vector<Row>& t) {
  t.push_back({.name = "OutputTakenAByteAtATimeGetsTheWholeLine",
               .typed = "zeros.trickle\n",
               .fixtures = {file("zeros.trickle", zeros(5000))},
               .ending = zeros_only,
               .only = Platform::linux_only,
               .failing_reads = true});
  t.push_back({.name = "OutputTakenAByteAtATimeAfterAFoundByte",
               .typed = "data.trickle\n",
               .fixtures = {file("data.trickle", zeros(5000) + "\x01")},
               .ending = found,
               .only = Platform::linux_only,
               .failing_reads = true});
}

// A read that fails is no answer: no result file is left claiming one. Only
// the plain file that was created for the verdict is removed; whatever else
// the result name is stays.
void read_error_rows(std::vector<Row>& t) {
  t.push_back({.name = "ReadErrorLeavesNoResultFile",
               .typed = "zeros.unreadable\n",
               .fixtures = {file("zeros.unreadable", zeros(5000))},
               .ending = read_error,
               .err = "content_check: zeros.unreadable: Input/output error",
               .only = Platform::linux_only,
               .failing_reads = true});
  t.push_back({.name = "ReadErrorRemovesAnEarlierResultFile",
               .typed = "zeros.unreadable\n",
               .fixtures = {file("zeros.unreadable", zeros(5000)), file("test.fzz", "old")},
               .ending = read_error,
               .err = "content_check: zeros.unreadable: Input/output error",
               .only = Platform::linux_only,
               .failing_reads = true,
               .changed = {{"test.fzz", std::nullopt}}});
  // The file it leads to was cut when it was opened for the verdict.
  t.push_back({.name = "ReadErrorLeavesAResultLinkInPlace",
               .typed = "zeros.unreadable\n",
               .fixtures = {file("zeros.unreadable", zeros(5000)), file("kept", "old"),
                            symlink_to("test.fzz", "kept")},
               .ending = read_error,
               .err = "content_check: zeros.unreadable: Input/output error",
               .only = Platform::linux_only,
               .failing_reads = true,
               .changed = {{"kept", ""}}});
  t.push_back({.name = "ReadErrorLeavesAResultFifoInPlace",
               .typed = "zeros.unreadable\n",
               .fixtures = {file("zeros.unreadable", zeros(5000)), reader("test.fzz")},
               .ending = read_error,
               .err = "content_check: zeros.unreadable: Input/output error",
               .only = Platform::linux_only,
               .failing_reads = true});
  // Streams, read on from their position, fail as well.
  t.push_back({.name = "ReadErrorOnAFifo",
               .typed = "zeros.unreadable\n",
               .fixtures = {fifo("zeros.unreadable", zeros(1000))},
               .ending = read_error,
               .err = "content_check: zeros.unreadable: Input/output error",
               .only = Platform::linux_only,
               .failing_reads = true});
  // The program's own memory read from its first address, which is never mapped.
  t.push_back({.name = "ReadErrorOnProcessMemory",
               .typed = "/proc/self/mem\n",
               .ending = read_error,
               .err = "content_check: /proc/self/mem: Input/output error",
               .only = Platform::linux_only});
  // A plain file with a size that cannot seek, as a FUSE file opened as a
  // stream: no read at an offset is to be had, but it reads on as a pipe does.
  t.push_back({.name = "FileThatCannotSeekIsReadOn",
               .typed = "data.unseekable\n",
               .fixtures = {file("data.unseekable", zeros(3000) + "\x01")},
               .ending = found,
               .only = Platform::linux_only,
               .failing_reads = true});
  t.push_back({.name = "FileThatCannotSeekOfZeros",
               .typed = "zeros.unseekable\n",
               .fixtures = {file("zeros.unseekable", zeros(3 << 20))},
               .ending = zeros_only,
               .only = Platform::linux_only,
               .failing_reads = true});
}

// Memory so short that the scan's usual buffer and threads cannot be had: the
// answer is the same, and an earlier result is replaced, not left cut.
void memory_limit_rows(std::vector<Row>& t) {
  constexpr rlim_t four_MiB = rlim_t{4} << 20;
  t.push_back({.name = "ShortOfMemoryEmpty",
               .typed = "empty.bin\n",
               .fixtures = {file("empty.bin", ""), file("test.fzz", "old")},
               .ending = vacant,
               .only = Platform::linux_only,
               .data_limit = four_MiB});
  t.push_back({.name = "ShortOfMemoryZeros",
               .typed = "big\n",
               .fixtures = {file("big", zeros(20 << 20))},
               .ending = zeros_only,
               .only = Platform::linux_only,
               .data_limit = four_MiB});
  t.push_back({.name = "ShortOfMemoryFound",
               .typed = "big\n",
               .fixtures = {file("big", zeros(20 << 20) + "\x01")},
               .ending = found,
               .only = Platform::linux_only,
               .data_limit = four_MiB});
  // Memory that runs out once the input is open, as the result file is set
  // up: no result is made, and whatever the result name leads to stays as it was.
  t.push_back({.name = "NoMemoryForTheResultLeavesNoResultFile",
               .typed = "zeros.short\n",
               .fixtures = {file("zeros.short", zeros(5000))},
               .ending = result_error,
               .err = "content_check: test.fzz: Cannot allocate memory",
               .only = Platform::linux_only,
               .failing_reads = true});
  t.push_back({.name = "NoMemoryForTheResultLeavesAnEarlierResultAsItWas",
               .typed = "zeros.short\n",
               .fixtures = {file("zeros.short", zeros(5000)), file("test.fzz", "old")},
               .ending = result_error,
               .err = "content_check: test.fzz: Cannot allocate memory",
               .only = Platform::linux_only,
               .failing_reads = true});
  t.push_back({.name = "NoMemoryForTheResultThroughALink",
               .typed = "zeros.short\n",
               .fixtures = {file("zeros.short", zeros(5000)), file("kept", "old"),
                            symlink_to("test.fzz", "kept")},
               .ending = result_error,
               .err = "content_check: test.fzz: Cannot allocate memory",
               .only = Platform::linux_only,
               .failing_reads = true});
  t.push_back({.name = "NoMemoryForTheResultThroughADanglingLink",
               .typed = "zeros.short\n",
               .fixtures = {file("zeros.short", zeros(5000)), directory("sub"),
                            symlink_to("test.fzz", "sub/made")},
               .ending = result_error,
               .err = "content_check: test.fzz: Cannot allocate memory",
               .only = Platform::linux_only,
               .failing_reads = true,
               .changed = {{"sub/made", std::nullopt}}});
}

// A sticky case's entry as the table lays it out.
Fixture fixture_of(const sticky::Entry& e) {
  Fixture f = idle_fifo(e.path);
  switch (e.kind) {
    case sticky::Entry::file:
      f = file(e.path, "old");
      break;
    case sticky::Entry::link:
      f = symlink_to(e.path, e.target);
      break;
    case sticky::Entry::hard_link:
      f = hardlink_to(e.path, e.target);
      break;
    case sticky::Entry::directory:
      f = directory(e.path);
      break;
    case sticky::Entry::shared_directory:
      f = shared_directory(e.path);
      break;
    case sticky::Entry::fifo:
      break;
  }
  return e.nobodys ? owned_by_nobody(f) : f;
}

// Entries that another user planted in a shared directory are not written
// through: the sticky directories' rule, shared with the walk's unit rows.
void planted_entry_rows(std::vector<Row>& t) {
  for (const sticky::Case& c : sticky::cases()) {
    Row row{.name = c.name,
            .typed = "data.bin\n",
            .fixtures = {file("data.bin", "\x01")},
            .ending = c.why.empty() ? found : result_error,
            .only = Platform::linux_only,
            .kernel_links_unprotected = c.run.kernel_links_unprotected};
    for (const sticky::Entry& e : c.run.entries) row.fixtures.push_back(fixture_of(e));
    if (!c.why.empty()) row.err = "content_check: test.fzz: " + c.why;
    if (!c.run.answered_in.empty()) {
      row.result = std::nullopt;
      row.changed = {{c.run.answered_in, "\x01"}};
    }
    row.sticky = c.run.directory == sticky::Directory::plain            ? Sticky::none
                 : c.run.directory == sticky::Directory::sticky_callers ? Sticky::callers
                                                                        : Sticky::nobodys;
    t.push_back(std::move(row));
  }
}

// Each ending's steps in their order, as a tracer sees them.
void step_order_rows(std::vector<Row>& t) {
  for (const EndingInput& e : one_input_per_ending()) {
    t.push_back({.name = "StepsOf" + e.name,
                 .typed = e.typed,
                 .fixtures = fixtures_of(e),
                 .ending = e.ending,
                 .err = e.err,
                 .only = e.only,
                 .failing_reads = e.failing_reads,
                 .traced = true});
  }
}

std::vector<Row> rows() {
  std::vector<Row> t;
  content_rows(t);
  cold_rows(t);
  unusual_input_rows(t);
  name_rows(t);
  line_rows(t);
  result_name_rows(t);
  lost_verdict_rows(t);
  failing_output_rows(t);
  file_size_limit_rows(t);
  busy_output_rows(t);
  trickling_output_rows(t);
  read_error_rows(t);
  memory_limit_rows(t);
  planted_entry_rows(t);
  step_order_rows(t);
  return t;
}

std::vector<Row> rows_marked(bool smoke) {
  std::vector<Row> t = rows();
  std::erase_if(t, [smoke](const Row& row) { return row.smoke != smoke; });
  return t;
}

class EndToEnd : public InTempDir, public testing::WithParamInterface<Row> {};

TEST_P(EndToEnd, Row) {
  check(GetParam());
}

const auto row_name = [](const testing::TestParamInfo<Row>& row) { return row.param.name; };
INSTANTIATE_TEST_SUITE_P(Smoke, EndToEnd, testing::ValuesIn(rows_marked(true)), row_name);
INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, testing::ValuesIn(rows_marked(false)), row_name);

}  // namespace

int main(int argc, char** argv) {
  return run_runner(argc, argv);
}
