// The console on Linux: standard input read a byte at a time, whatever it is,
// and whole lines written on standard output.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "console.h"
#include "naming.h"
#include "reasons.h"

namespace platform {

const std::string_view manual = reasons::manual_on_linux;

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

const Shell name_shell = Shell::sh;

Charset stderr_charset() {
  // The locale's name says its character set as the C library would take it,
  // without the locale itself being installed or loaded. The C locale, and
  // no locale at all (cron, services, env -i), has no character from 0x80
  // up: a terminal that follows it reads one byte a character, and 0x80 to
  // 0x9F are controls to it, inside UTF-8 or not. Nor has any set this
  // program cannot read: in EUC, Big5, GB18030 or Shift JIS a byte from 0x80
  // up starts a character whose next bytes may be ASCII's, a quote or a
  // backslash among them, and a name without a set (en_US, ja_JP) may mean
  // either kind.
  for (const char* const variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* const value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view name(value);
    // language[_territory][.set][@modifier]: a dot after the '@' is the
    // modifier's, and such a name says no set, as the C library reads it.
    const std::size_t dot = name.find('.');
    const std::size_t at = name.find('@');
    if (dot == std::string_view::npos || at < dot) return Charset::ascii;
    const std::string_view set =
        name.substr(dot + 1, at == std::string_view::npos ? at : at - dot - 1);
    // Lowercase, without the dashes and underscores of its spellings, in a
    // room of its own: the failure line may be said where memory has run out.
    // A set longer than the room is none of those named here.
    char room[16];
    std::size_t length = 0;
    for (const char c : set) {
      if (c == '-' || c == '_') continue;
      if (length == sizeof room) return Charset::ascii;
      room[length++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded(room, length);
    if (folded == "utf8") return Charset::utf8;
    // The sets of one byte a character where every byte from 0xA1 up is a
    // character that shows, and as itself. ISO 8859's Latin-3, Greek, Hebrew,
    // Arabic and Thai parts, KOI8-T and Windows' Greek, Hebrew, Arabic and
    // Baltic pages leave bytes unassigned or give two to the marks of
    // direction, and ARMSCII-8 gives five to ASCII's punctuation: their bytes
    // are escaped, as in any other set.
    for (const std::string_view one_byte :
         {"iso88591",    "iso88592",    "iso88594",    "iso88595",    "iso88599",    "iso885910",
          "iso885913",   "iso885914",   "iso885915",   "iso885916",   "koi8r",       "koi8u",
          "koi8ru",      "cp1250",      "cp1251",      "cp1252",      "cp1254",      "cp1258",
          "windows1250", "windows1251", "windows1252", "windows1254", "windows1258", "georgianps",
          "pt154",       "rk1048"})
      if (folded == one_byte) return Charset::eight_bit;
    return Charset::ascii;
  }
  return Charset::ascii;
}

namespace {

// Waits until standard input or output is ready, for whoever shares it may
// have left it non-blocking. False when the wait itself fails.
bool wait_until_ready(int fd, short events) {
  pollfd ready{.fd = fd, .events = events, .revents = 0};
  return ::poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

// Whether standard input is a socket that keeps messages apart (datagrams,
// sequenced packets). A read there takes a whole message, and whatever of it
// does not fit the read is gone, so the line cannot be read a byte at a time.
bool input_keeps_messages() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type != SOCK_STREAM;
}

// The line from a socket that keeps messages: one message, received whole,
// handed out a byte at a time up to its first newline; the message's end ends
// the line too. What follows the newline in the same message goes with it, as
// it would with any reader; later messages are left for others. Only as much
// of the message is kept as a name can hold.
int next_message_byte() {
  static unsigned char message[line_buffer_size];
  static std::size_t size = 0;
  static std::size_t at = 0;
  static bool received = false;
  while (!received) {
    const ssize_t got = ::recv(STDIN_FILENO, message, sizeof message, 0);
    if (got >= 0) {
      size = static_cast<std::size_t>(got);
      received = true;
    } else if (errno != EINTR && ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                                  !wait_until_ready(STDIN_FILENO, POLLIN))) {
      return line_input_error;
    }
  }
  if (at == size) return end_of_line_input;
  const unsigned char byte = message[at++];
  if (byte == '\n') size = at;
  return byte;
}

}  // namespace

int read_stdin_byte() {
  static const bool messages = input_keeps_messages();
  if (messages) return next_message_byte();
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got == 0) return end_of_line_input;
    if (errno == EINTR) continue;
    // Whoever shares standard input may have left it non-blocking: the name
    // has not come yet, so wait for it rather than take an empty one.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return line_input_error;
    if (!wait_until_ready(STDIN_FILENO, POLLIN)) return line_input_error;
  }
}

namespace {

// Writes the line and a newline on the descriptor, as far as it goes: errno
// tells why when it did not go whole. A descriptor full for now is waited on
// when asked to.
bool write_line(int fd, std::string_view line, bool wait_when_full) {
  iovec pieces[] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  iovec* next = pieces;
  int left = static_cast<int>(std::size(pieces));
  while (left > 0) {
    const ssize_t written = ::writev(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Full for now, with its reader still there: wait until there is room.
      if (!wait_when_full || (errno != EAGAIN && errno != EWOULDBLOCK) ||
          !wait_until_ready(fd, POLLOUT))
        return false;
      continue;
    }
    if (written == 0) return false;
    auto done = static_cast<std::size_t>(written);
    for (; left > 0 && done >= next->iov_len; --left, ++next) done -= next->iov_len;
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

}  // namespace

bool write_stdout_line(std::string_view line, Failure& why) {
  errno = 0;
  if (write_line(STDOUT_FILENO, line, true)) return true;
  why = errno != 0 ? Failure{.error = errno} : Failure{.reason = Reason::line_not_taken};
  return false;
}

void write_stderr_line(std::string_view line) {
  write_line(STDERR_FILENO, line, false);
}

}  // namespace platform
