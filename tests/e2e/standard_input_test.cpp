// End-to-end tests of standard inputs that the table's rows cannot lay out:
// one left non-blocking with the name typed late, and sockets that keep
// messages apart. Built into end_to_end_tests (see end_to_end_test.cpp).

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dialogue.h"
#include "e2e_fixtures.h"
#include "e2e_row.h"
#include "e2e_run.h"
#include "runner.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const RunnerOptions& options = runner_options();

// Standard input left non-blocking by whoever shares it, with the name typed
// only after the program has asked for it: the name is waited for, not taken
// as empty.
TEST_F(InTempDir, NameTypedLateIntoNonBlockingInputIsWaitedFor) {
  if (options.windows_build) GTEST_SKIP() << "a case for the other platform";
  ASSERT_NO_FATAL_FAILURE(make(dir_.path(), file("data.bin", "\x01")));
  int typed[2];
  ASSERT_EQ(::pipe2(typed, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(typed[0], F_SETFL, ::fcntl(typed[0], F_GETFL) | O_NONBLOCK), 0);
  std::thread typist([fd = typed[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string line = "data.bin\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  });
  const Finished run = run_with(dir_.path(), typed[0], Output::file, scratch_.path());
  typist.join();
  ::close(typed[0]);
  EXPECT_EQ(run.out, dialogue(found));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, found.status);
  EXPECT_EQ(read_all(dir_.path() / "test.fzz"), "\x01");
}

// Standard input on a socket that keeps messages apart: a name sent as one
// message is that message's line, and later messages are left to whoever
// reads on. Each case ends with a message of its own newline, so that a
// program taking one byte of each message still comes to an end.
TEST_F(InTempDir, NameSentAsOneMessageIsTheMessagesLine) {
  if (options.windows_build) GTEST_SKIP() << "a case for the other platform";
  const std::string long_name(127, 'n');
  for (const Fixture& f : {file("data.bin", "\x01"), file(long_name, zeros(2))})
    ASSERT_NO_FATAL_FAILURE(make(dir_.path(), f));
  struct Case {
    std::string name;
    int type = SOCK_SEQPACKET;
    std::vector<std::string> messages{};  // the first is the program's
    Ending ending = found;
    std::string err{};  // what standard error shows
    // The program's end left non-blocking, the messages sent only once it waits.
    bool late = false;
  };
  const Case cases[] = {
      {.name = "sequenced packets", .messages = {"data.bin\n", "next\n", "\n"}},
      {.name = "datagrams", .type = SOCK_DGRAM, .messages = {"data.bin\n", "next\n", "\n"}},
      {.name = "a message without a newline", .messages = {"data.bin", "next\n", "\n"}},
      {.name = "a datagram without a newline",
       .type = SOCK_DGRAM,
       .messages = {"data.bin", "next\n", "\n"}},
      {.name = "bytes after the newline", .messages = {"data.bin\nmore\n", "next\n", "\n"}},
      // Cut to what a name holds, and so no name to open: the file of its
      // first 127 bytes is not the one named.
      {.name = "a long line",
       .type = SOCK_DGRAM,
       .messages = {long_name + std::string(73, 'm') + "\n", "next\n", "\n"},
       .ending = open_error,
       .err = "content_check: " + long_name + ": name longer than 127 bytes, not opened\n"},
      {.name = "a datagram that comes late to a non-blocking input",
       .type = SOCK_DGRAM,
       .messages = {"data.bin\n", "next\n", "\n"},
       .late = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, ends), 0);
    if (c.late) {
      ASSERT_EQ(::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
    }
    std::thread sender([&c, fd = ends[1]] {
      if (c.late) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (const std::string& message : c.messages)
        EXPECT_EQ(::send(fd, message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    });
    if (!c.late) sender.join();
    const Finished run = run_with(dir_.path(), ends[0], Output::file, scratch_.path());
    if (sender.joinable()) sender.join();
    EXPECT_EQ(run.out, dialogue(c.ending));
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.ending.status);
    if (c.ending.verdict == no_verdict)
      EXPECT_FALSE(fs::exists(dir_.path() / "test.fzz"));
    else
      EXPECT_EQ(read_all(dir_.path() / "test.fzz"),
                std::string(1, static_cast<char>(c.ending.verdict)));
    std::vector<std::string> unread;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      unread.emplace_back(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(unread, std::vector<std::string>(c.messages.begin() + 1, c.messages.end()));
    ::close(ends[0]);
    ::close(ends[1]);
    fs::remove(dir_.path() / "test.fzz");
  }
}

}  // namespace
