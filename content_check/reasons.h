// The program's own words for why a run failed or lost something, where no
// error of the system says it: each is the reason of a line on standard
// error, and the man page's DIAGNOSTICS lists them as they are written here.
// A failure carries a Reason, never words of its own, so every reason the
// program can give has its words in `all`, which the unit rows pin and check
// against the man page.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "naming.h"

namespace reasons {

enum class Reason : unsigned char {
  none,  // no reason of the program's own: the system's error says why
  name_too_long,
  untrusted_link,
  linked_link,
  untrusted_file,
  linked_file,
  replaced_while_opened,
  both_names_lead_to_the_input,
  no_memory_for_the_scan,
  data_ended_short,
  line_not_taken,
  not_stored,
  is_a_directory,
  count  // not a reason: one past the last
};

struct Words {
  Reason reason;
  const char* text;
};

// Every reason, in the order of the enumeration, with its words.
inline constexpr Words all[] = {
    // The typed name went on past what a name holds.
    {Reason::name_too_long, "name longer than 127 bytes, not opened"},
    // The result file.
    {Reason::untrusted_link, "link in a shared directory owned by another user, not followed"},
    {Reason::linked_link, "link in a shared directory with more than one link, not followed"},
    {Reason::untrusted_file, "file in a shared directory owned by another user, not opened"},
    {Reason::linked_file, "file in a shared directory with more than one link, not opened"},
    {Reason::replaced_while_opened, "replaced by another entry while it was opened"},
    {Reason::both_names_lead_to_the_input,
     "both result names lead to the input, which is never written"},
    // The scan.
    {Reason::no_memory_for_the_scan, "no memory for the scan"},
    {Reason::data_ended_short, "the data ended short of the file's length and did not go on"},
    // A write that failed with no error of the system's to say why.
    {Reason::line_not_taken, "the line was not taken"},
    {Reason::not_stored, "not stored"},
    // A directory typed as the input, where the system opens it with no
    // error (Windows): said in the words the system gives on Linux.
    {Reason::is_a_directory, "Is a directory"},
};
static_assert(longest_name == 127, "name_too_long names the cap");

consteval bool each_in_its_place() {
  if (std::size(all) != static_cast<std::size_t>(Reason::count) - 1) return false;
  for (std::size_t i = 0; i < std::size(all); ++i)
    if (static_cast<std::size_t>(all[i].reason) != i + 1 || all[i].text == nullptr) return false;
  return true;
}
static_assert(each_in_its_place(), "every reason has its words in all[], in order");

// The words of a reason other than none.
constexpr const char* text(Reason reason) {
  return all[static_cast<std::size_t>(reason) - 1].text;
}

// Said once when arguments are given: they are ignored. With where the
// manual is (`arguments_line`), it fits a terminal of 80 columns.
inline constexpr std::string_view no_arguments =
    "content_check: arguments ignored; type the name when asked";

// Where the manual is, as each platform's user is told.
inline constexpr std::string_view manual_on_linux = "man content_check";
inline constexpr std::string_view manual_on_windows = "see README.txt";

}  // namespace reasons
