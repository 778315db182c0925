// The endings carried out step by step, and the line that says why a
// failure ending came.
#include "endings.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <span>

#include "naming.h"
#include "reasons.h"

Ended end_with(const Ending& ending, EndingActions& actions) {
  const bool has_verdict = ending.verdict != no_verdict;
  bool stored = true;  // the verdict byte written and its file closed cleanly
  bool seen = true;    // every console line went out
  for (const Step step : ending.steps) {
    switch (step) {
      case Step::store_verdict:
        stored = actions.store_verdict(ending.verdict) && stored;
        break;
      case Step::close_result:
        // Only a close that has a verdict to keep can lose it.
        stored = (actions.close_result() || !has_verdict) && stored;
        break;
      case Step::close_input:
        actions.close_input();
        break;
      case Step::say_line:
        seen = actions.say(ending.line) && seen;
        break;
      case Step::remove_result:
        actions.remove_result();
        break;
    }
  }
  if (has_verdict && !stored) return {ending.status_if_verdict_lost, Lost::verdict};
  if (!seen) return {ending.status_if_line_lost, Lost::line};
  return {ending.status, Lost::nothing};
}

namespace {

// Text put into a fixed array, cut where the array ends.
struct LineWriter {
  std::span<char> room;
  std::size_t size = 0;

  void put(std::string_view bytes) {
    const std::size_t taken = std::min(bytes.size(), room.size() - size);
    std::copy_n(bytes.data(), taken, room.data() + size);
    size += taken;
  }
};

// The length of the valid UTF-8 sequence at the start of bytes, 0 when there
// is none (a stray continuation byte, an overlong form, a surrogate, past
// U+10FFFF, cut short), with its code point.
std::size_t utf8_sequence(std::string_view bytes, char32_t& code) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  char32_t smallest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f, smallest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f, smallest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xc0) != 0x80) return 0;
    code = code << 6 | (next & 0x3f);
  }
  if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Characters beyond ASCII that a terminal takes as more than a character or
// that show as nothing or as a space: the C1 controls; Unicode's format
// characters (Cf) and the other default-ignorable ones (variation
// selectors, Hangul fillers, tags); the spaces (Zs), the blank Braille
// pattern, and the line and paragraph separators, which may break the line;
// and the noncharacters, which fonts do not draw. Ranges in order, from
// Unicode 15.1; the noncharacters at the end of each plane are by rule.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange unseen[] = {
    {0x0080, 0x00a0},   {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x115f, 0x1160},   {0x1680, 0x1680},   {0x17b4, 0x17b5},
    {0x180b, 0x180f},   {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x206f},
    {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xfdd0, 0xfdef},
    {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
};
static_assert(std::ranges::is_sorted(unseen, {}, &CodeRange::first));

bool shown_as_escape(char32_t code) {
  if ((code & 0xfffe) == 0xfffe) return true;
  const auto* const after = std::ranges::upper_bound(unseen, code, {}, &CodeRange::first);
  return after != std::begin(unseen) && code <= (after - 1)->last;
}

// How many bytes at the start of name make one character shown as it is in
// the charset; 0 when its first byte is to be escaped.
std::size_t printable_length(std::string_view name, Charset charset) {
  const auto byte = static_cast<unsigned char>(name[0]);
  if (byte < 0x20 || byte == 0x7f) return 0;
  if (byte < 0x80) return 1;
  switch (charset) {
    case Charset::ascii:
      return 0;
    case Charset::eight_bit:
      // The C1 controls, and where Latin-1 has them, the no-break space and
      // the soft hyphen, which show as a space and as nothing.
      return byte <= 0xa0 || byte == 0xad ? 0 : 1;
    case Charset::utf8:
      break;
  }
  char32_t code = 0;
  const std::size_t length = utf8_sequence(name, code);
  if (length == 0 || shown_as_escape(code)) return 0;
  return length;
}

// The bytes of a character that is not shown as it is: every byte of a valid
// sequence, a byte of no character alone, so that what follows it is judged
// on its own.
std::size_t escaped_length(std::string_view name, Charset charset) {
  char32_t code = 0;
  if (charset != Charset::utf8) return 1;
  return std::max<std::size_t>(utf8_sequence(name, code), 1);
}

// What a name holds, for how it is to be quoted.
struct NameParts {
  bool escapes = false;
  bool specials = false;  // anything the shell would take as more than a letter
};

// Letters, digits and the marks that no shell takes as more than themselves.
bool plain_ascii(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9');
}

NameParts parts_of(std::string_view name, Charset charset, std::string_view plain_marks,
                   std::string_view marks_past_start) {
  NameParts parts{.specials = name.empty()};
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t length = printable_length(name.substr(at), charset);
    if (length == 0) {
      parts.escapes = true;
      at += escaped_length(name.substr(at), charset);
      continue;
    }
    const auto byte = static_cast<unsigned char>(name[at]);
    const bool plain =
        length > 1 || byte >= 0x80 || plain_ascii(byte) ||
        plain_marks.find(static_cast<char>(byte)) != std::string_view::npos ||
        (at > 0 && marks_past_start.find(static_cast<char>(byte)) != std::string_view::npos);
    parts.specials = parts.specials || !plain;
    at += length;
  }
  return parts;
}

// For sh, as coreutils' shell-escape style: plain names as they are, others
// in single quotes with their escapes in $'...'. A colon is quoted too, as
// coreutils quotes it in its messages, so that the name is told from the
// reason after it.
void put_for_sh(LineWriter& line, std::string_view name, Charset charset) {
  const NameParts parts = parts_of(name, charset, "%+,-./@_]", "#~");
  if (!parts.escapes && !parts.specials) {
    line.put(name);
    return;
  }
  if (name.empty()) {
    line.put("''");
    return;
  }
  enum class Open { none, quote, dollar } open = Open::none;
  const auto enter = [&](Open wanted) {
    if (open == wanted) return;
    if (open != Open::none) line.put("'");
    if (wanted == Open::quote) line.put("'");
    if (wanted == Open::dollar) line.put("$'");
    open = wanted;
  };
  while (!name.empty()) {
    std::size_t taken = printable_length(name, charset);
    if (taken > 0 && name[0] == '\'') {
      enter(Open::none);
      line.put("\\'");
    } else if (taken > 0) {
      enter(Open::quote);
      line.put(name.substr(0, taken));
    } else {
      enter(Open::dollar);
      taken = escaped_length(name, charset);
      for (const char c : name.substr(0, taken)) {
        const auto byte = static_cast<unsigned char>(c);
        // The controls that $'...' names by a letter, the rest in octal.
        constexpr std::string_view controls = "\a\b\t\n\v\f\r";
        const std::size_t named = controls.find(static_cast<char>(byte));
        if (named != std::string_view::npos) {
          const char escape[] = {'\\', "abtnvfr"[named]};
          line.put({escape, sizeof escape});
        } else {
          const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                static_cast<char>('0' + (byte >> 3 & 7)),
                                static_cast<char>('0' + (byte & 7))};
          line.put({octal, sizeof octal});
        }
      }
    }
    name.remove_prefix(taken);
  }
  enter(Open::none);
}

// For cmd, which has no escape for a byte and keeps every byte but a double
// quote between double quotes: those that cannot be shown are <HH>, a mark
// that no Windows file name holds.
void put_for_cmd(LineWriter& line, std::string_view name, Charset charset) {
  const NameParts parts = parts_of(name, charset, "%+-./@_]\\:#~$'`{}[*?", "");
  const bool quoted =
      parts.escapes || parts.specials || name.find_first_of("\"<") != std::string_view::npos;
  if (quoted) line.put("\"");
  while (!name.empty()) {
    std::size_t taken = printable_length(name, charset);
    if (taken > 0 && name[0] != '"' && name[0] != '<') {
      line.put(name.substr(0, taken));
    } else {
      taken = std::max<std::size_t>(taken, escaped_length(name, charset));
      constexpr char digits[] = "0123456789abcdef";
      for (const char c : name.substr(0, taken)) {
        const auto byte = static_cast<unsigned char>(c);
        const char escape[] = {'<', digits[byte >> 4], digits[byte & 0xf], '>'};
        line.put({escape, sizeof escape});
      }
    }
    name.remove_prefix(taken);
  }
  if (quoted) line.put("\"");
}

}  // namespace

std::string_view failure_line(FailureLine& into, std::string_view name, std::string_view reason,
                              Charset charset, Shell shell) {
  LineWriter line{.room = into.text};
  line.put("content_check: ");
  if (shell == Shell::cmd)
    put_for_cmd(line, name, charset);
  else
    put_for_sh(line, name, charset);
  line.put(": ");
  line.put(reason);
  return {into.text, line.size};
}

std::string_view stream_failure_line(FailureLine& into, std::string_view stream,
                                     std::string_view reason) {
  LineWriter line{.room = into.text};
  line.put("content_check: ");
  line.put(stream);
  line.put(": ");
  line.put(reason);
  return {into.text, line.size};
}

// Formatted by the C library into the line's fixed room, whose size the
// compiler knows, so that the hardened build checks the write.
std::string_view arguments_line(FailureLine& into, std::string_view manual) {
  const int written = std::snprintf(
      into.text, sizeof into.text, "%.*s (%.*s)", static_cast<int>(reasons::no_arguments.size()),
      reasons::no_arguments.data(), static_cast<int>(manual.size()), manual.data());
  const std::size_t size = written < 0 ? 0 : static_cast<std::size_t>(written);
  return {into.text, std::min(size, sizeof into.text - 1)};
}
