// The typed line trimmed to a name, and the result name chosen from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "naming.h"
#include "test_names.h"

namespace {

// One row per case: the typed input name, and the name that result_names should hold at the index
// choose_result_name returns for it.
struct NamingCase {
  const char* input_name;
  const char* result_name;
};

// Prints each row as a quoted, escaped input name followed by the expected result, so rows with
// control or high bytes stay readable in failure output.
void PrintTo(const NamingCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.input_name) << " -> " << c.result_name;
}

class ResultName : public testing::TestWithParam<NamingCase> {};

TEST_P(ResultName, FollowsTheLastEightBytes) {
  EXPECT_EQ(result_names[choose_result_name(GetParam().input_name)], GetParam().result_name);
}

// By these rows, only an input whose last eight bytes are exactly "test.fzz" in lower case gives
// "test2.fzz". Anything else gives "test.fzz": shorter names, other case, a trailing space, or
// "test2.fzz".
INSTANTIATE_TEST_SUITE_P(
    Table, ResultName,
    testing::Values(NamingCase{"test.fzz", "test2.fzz"}, NamingCase{"mytest.fzz", "test2.fzz"},
                    NamingCase{"old/test.fzz", "test2.fzz"},
                    NamingCase{"C:\\data\\test.fzz", "test2.fzz"},
                    NamingCase{"test2.fzz", "test.fzz"}, NamingCase{"a.fzz", "test.fzz"},
                    NamingCase{"", "test.fzz"}, NamingCase{"est.fzz", "test.fzz"},
                    NamingCase{"TEST.FZZ", "test.fzz"}, NamingCase{"Test.fzz", "test.fzz"},
                    NamingCase{"test.fzz ", "test.fzz"}, NamingCase{"test.fz", "test.fzz"},
                    NamingCase{"\xfftest.fzz", "test2.fzz"}, NamingCase{"data.bin", "test.fzz"}));

struct TrimCase {
  const char* name;
  std::string typed;  // the bytes in the line buffer after the read
  std::string trimmed;
};

using row_printing::PrintTo;

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, CutsAtTheFirstControlByte) {
  char line[line_buffer_size];
  // Bytes past the terminator stay 'X', so the trim must stop at the '\0' the copy places and not
  // run into stale bytes.
  std::fill(std::begin(line), std::end(line), 'X');  // what the reader did not fill stays
  const std::string& typed = GetParam().typed;
  // Leaves room for the '\0' written after the typed bytes.
  ASSERT_LT(typed.size(), sizeof line);
  std::copy(typed.begin(), typed.end(), line);
  line[typed.size()] = '\0';
  trim_input_name(line);
  EXPECT_EQ(std::string(line), GetParam().trimmed) << GetParam().name;
}

// By these rows, bytes below the space cut the name. Spaces, 0x7f and bytes from 0x80 stay. The
// split literal keeps "cd" from being read as part of the \x1f escape.
INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    testing::Values(TrimCase{"newline", "data.bin\n", "data.bin"},
                    TrimCase{"crlf", "data.bin\r\n", "data.bin"}, TrimCase{"empty line", "\n", ""},
                    TrimCase{"no newline", "data.bin", "data.bin"},
                    TrimCase{"leading and trailing spaces", "  a b \n", "  a b "},
                    TrimCase{"tab", "abc\tdef\n", "abc"},
                    TrimCase{"other control byte",
                             "ab\x1f"
                             "cd",
                             "ab"},
                    TrimCase{"escape", "ab\x1b[0m", "ab"},
                    TrimCase{"delete and high bytes stay", "a\x7f\x80\xff.bin\n",
                             "a\x7f\x80\xff.bin"},
                    TrimCase{"127 characters", std::string(127, 'n'), std::string(127, 'n')}),
    [](const testing::TestParamInfo<TrimCase>& c) { return test_name(c.param.name); });

// The buffer holds no terminator at all, yet the trimmed line ends after 127 bytes.
TEST(Trim, StopsAtIndex127WhenNoByteEndsTheName) {
  char line[line_buffer_size];
  std::fill(std::begin(line), std::end(line), 'n');
  trim_input_name(line);
  EXPECT_EQ(std::string(line), std::string(127, 'n'));
}

}  // namespace
