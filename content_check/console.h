// The process's console: how it is set up, the name read from standard input
// a byte at a time, the lines written on standard output, and the line of a
// failure's reason on standard error.
#pragma once

#include <string_view>

#include "endings.h"
#include "failure.h"

namespace platform {

// Sets the process up before anything else runs: a pipe or FIFO whose reader
// has gone, or a file past the process's file-size limit, makes a write fail,
// never ends the process.
void prepare_process();

// One byte of standard input, read straight from the descriptor or handle so
// that nothing beyond it is taken from a pipe or a file that other programs go
// on reading: the byte (0 to 255), end_of_line_input at its end, or
// line_input_error when the read fails. From a socket that keeps messages
// apart, the line is one message's bytes up to its newline, and the message's
// end ends it. A non-blocking standard input is waited on.
inline constexpr int end_of_line_input = -1;
inline constexpr int line_input_error = -2;
int read_stdin_byte();

// Writes the line and a newline on standard output, all of it, at once: a
// non-blocking standard output that is full for now is waited on until its
// reader makes room. False when the line could not be delivered (a closed or
// failing standard output, a pipe whose reader has gone), and why is then in
// `why`.
bool write_stdout_line(std::string_view line, Failure& why);

// Where this platform's user finds the manual, as a user would be told.
extern const std::string_view manual;

// How whatever shows standard error is taken to read the bytes of a name
// from 0x80 up: the locale's character set on Linux, where the C locale has
// no character there; the console's output code page on Windows.
Charset stderr_charset();
#ifdef _WIN32
// The same for a console's output code page; 0 for no console.
Charset charset_of_code_page(unsigned page);
#endif

// The shell in which this platform's user names a file again: a name on
// standard error is shown as it takes it back.
extern const Shell name_shell;

// Writes the line and a newline on standard error, as far as it goes: a
// failing standard error is no failure of the run.
void write_stderr_line(std::string_view line);

}  // namespace platform
