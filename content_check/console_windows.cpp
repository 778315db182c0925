// The console on Windows: standard input read a byte at a time through its
// handle, and whole lines written on standard output in text mode.
#include <windows.h>

#include <cstdio>

#include "console.h"
#include "reasons.h"

namespace platform {

const std::string_view manual = reasons::manual_on_windows;

void prepare_process() {
  // Nothing to do: a write to a pipe whose reader has gone fails here anyway.
}

int read_stdin_byte() {
  // Straight from the handle: the C library's text-mode reads look one byte
  // ahead after a carriage return, and on a pipe that byte is the next reader's.
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    unsigned char byte = 0;
    DWORD got = 0;
    if (!::ReadFile(input, &byte, 1, &got, nullptr)) {
      switch (::GetLastError()) {
        case ERROR_BROKEN_PIPE:  // a pipe whose writer has gone: the end of the input
          return end_of_line_input;
        case ERROR_MORE_DATA:  // a message pipe's longer message: its first byte, the rest stays
          break;
        default:
          return line_input_error;
      }
    }
    if (got == 1) return byte;
    // Nothing read from a message pipe is an empty message, and the name may
    // come in the next: such a pipe ends only when its writer goes. Anything
    // else, and a byte pipe under Wine, says its end so.
    DWORD flags = 0;
    if (!::GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) ||
        (flags & PIPE_TYPE_MESSAGE) == 0)
      return end_of_line_input;
  }
}

bool write_stdout_line(std::string_view line, Failure& why) {
  // Through the C library's text-mode stream, which ends the line in a
  // carriage return and a newline, as console programs' lines end here; and
  // out at once, so that the prompt is seen before the name is awaited.
  ::SetLastError(0);
  if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
      std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0)
    return true;
  const DWORD error = ::GetLastError();
  why = error != 0 ? Failure{.error = static_cast<int>(error)}
                   : Failure{.reason = Reason::line_not_taken};
  return false;
}

const Shell name_shell = Shell::cmd;

Charset charset_of_code_page(unsigned page) {
  // The bytes of a name go out as they are, and the console shows them in its
  // output code page: UTF-8, or one byte a character where every byte from
  // 0xA1 up shows as a character of its own (the Windows pages 1250, 1251,
  // 1252, 1254 and 1258, the ISO 8859 and KOI8 pages like them). The OEM
  // pages (437, 850, 866) show 0xFF as a space; the Greek, Hebrew, Arabic,
  // Baltic and Thai pages leave bytes unassigned or give them to the marks of
  // direction; in a page of double bytes (932, 936, 949, 950) a byte from
  // 0x80 up starts a character whose second byte may be ASCII's: in those
  // none is shown as it is. With no console, a byte is a character.
  if (page == CP_UTF8) return Charset::utf8;
  if (page == 0) return Charset::eight_bit;
  for (const unsigned one_byte : {1250u, 1251u, 1252u, 1254u, 1258u, 28591u, 28592u, 28594u, 28595u,
                                  28599u, 28603u, 28605u, 20866u, 21866u})
    if (page == one_byte) return Charset::eight_bit;
  return Charset::ascii;
}

Charset stderr_charset() {
  return charset_of_code_page(::GetConsoleOutputCP());
}

void write_stderr_line(std::string_view line) {
  // In text mode too, so that the line ends as the console's lines end.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace platform
