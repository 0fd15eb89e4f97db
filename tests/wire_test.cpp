#include "session/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "session/request_intake.h"

namespace orvendal {
namespace {

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end.Reset(ends[0]);
    write_end.Reset(ends[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Everything the pipe delivers until its writer closes it.
std::string ReadAll(int fd) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(ClientStream, WritesLargeResponsesWholeEvenOnANonBlockingConnection) {
  Pipe input;
  Pipe output;
  ::fcntl(output.write_end.Get(), F_SETFL, O_NONBLOCK);
  // Far more than the pipe holds, so writes meet a full pipe again and again.
  std::string response;
  for (int i = 0; response.size() < (3u << 20); ++i) response += "line " + std::to_string(i) + "\r\n";
  std::string gathered;
  std::thread reader([&] { gathered = ReadAll(output.read_end.Get()); });
  {
    ClientStream client(input.read_end.Get(), output.write_end.Get());
    client.Queue("+OK\r\n");
    client.WriteResponse(response);
    for (int i = 0; i < 20000; ++i) client.Queue("queued line\r\n");
    client.Flush();
  }
  output.write_end.Reset();
  reader.join();
  std::string expected = "+OK\r\n" + response;
  for (int i = 0; i < 20000; ++i) expected += "queued line\r\n";
  EXPECT_EQ(gathered.size(), expected.size());
  EXPECT_TRUE(gathered == expected) << "bytes lost or reordered";
}

// Output made in place in pieces of many sizes leaves in whole pieces only,
// the rest kept for the next, and arrives byte for byte in order (the rest
// moves to the front of the buffer again and again on the way, so that the
// room stays within the window).
TEST(ClientStream, WritesWholePiecesAndKeepsTheRestInOrder) {
  constexpr std::size_t kPiece = 64 * 1024;
  Pipe input;
  Pipe output;
  // Room for everything one round writes, so that no write waits.
  ASSERT_GE(::fcntl(output.write_end.Get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  ClientStream client(input.read_end.Get(), output.write_end.Get());
  std::string expected = "+OK\r\n";
  std::string gathered;
  client.Queue(expected);
  const char* front = nullptr;  // the buffer's start, found by the first room
  for (std::size_t round = 0; round < 60; ++round) {
    const std::size_t size = 1 + round * 33331 % (2 * kPiece + 1);
    char* room = client.OutputRoom(size);
    if (front == nullptr) front = room - expected.size();
    EXPECT_LE(static_cast<std::size_t>(room + size - front), ClientStream::kOutputRoomWindow) << "round " << round;
    for (std::size_t i = 0; i < size; ++i) room[i] = static_cast<char>((expected.size() + i) * 7 % 251);
    expected.append(room, size);
    client.CommitOutput(size);
    client.FlushPieces(kPiece);
    int queued = 0;
    ASSERT_EQ(::ioctl(output.read_end.Get(), FIONREAD, &queued), 0);
    EXPECT_EQ(static_cast<std::size_t>(queued) % kPiece, 0u) << "round " << round;
    std::string piece(static_cast<std::size_t>(queued), '\0');
    ASSERT_EQ(::read(output.read_end.Get(), piece.data(), piece.size()), queued);
    gathered += piece;
    EXPECT_LT(expected.size() - gathered.size(), kPiece) << "round " << round;
  }
  client.Flush();
  output.write_end.Reset();
  gathered += ReadAll(output.read_end.Get());
  EXPECT_EQ(gathered.size(), expected.size());
  EXPECT_TRUE(gathered == expected) << "bytes lost or reordered";
}

TEST(ClientStream, NothingQueuedIsHeldBackWhileARequestIsAwaited) {
  Pipe input;
  Pipe output;
  ClientStream client(input.read_end.Get(), output.write_end.Get());
  client.Queue("+OK 1 message\r\n");
  client.Queue(".\r\n");
  // The client sends its next request only after it has the whole response;
  // if the server waited for the request first, the two would wait forever
  // (here: until the client gives up after two seconds).
  bool response_arrived = false;
  std::thread peer([&] {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (seen != "+OK 1 message\r\n.\r\n" && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{output.read_end.Get(), POLLIN, 0};
      if (::poll(&readable, 1, 50) == 1) {
        char buffer[256];
        const ssize_t got = ::read(output.read_end.Get(), buffer, sizeof buffer);
        if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
      }
    }
    response_arrived = seen == "+OK 1 message\r\n.\r\n";
    (void)::write(input.write_end.Get(), "QUIT\r\n", 6);
  });
  const std::optional<Request> request = ReadRequest(client);
  peer.join();
  EXPECT_TRUE(response_arrived);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->text, "QUIT");
}

std::atomic<int> output_wait_rounds{0};
void CountOutputWaitRound() { ++output_wait_rounds; }

// One socket for both directions, as a super-server hands it over: once the
// output no longer blocks, a client that takes nothing for 2.5 s leaves the
// stream waiting in slices that run the task, the response still arrives
// byte for byte, and the next request is read from the same, now
// non-blocking, descriptor instead of being taken for the end of input.
TEST(ClientStream, OutputThatDoesNotBlockRunsItsTaskWhileTheClientReadsNothing) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd server_end(ends[0]);
  const UniqueFd client_end(ends[1]);
  std::string response = "+OK\r\n";
  for (int i = 0; response.size() < (4u << 20); ++i) response += "line " + std::to_string(i) + "\r\n";
  response += ".\r\n";

  std::string gathered;
  int rounds_while_stalled = -1;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    rounds_while_stalled = output_wait_rounds.load();
    char buffer[65536];
    while (!gathered.ends_with("\r\n.\r\n")) {
      const ssize_t got = ::read(client_end.Get(), buffer, sizeof buffer);
      if (got <= 0) break;
      gathered.append(buffer, static_cast<std::size_t>(got));
    }
    // Sent in two pieces, so that the server meets "no bytes yet" between them.
    (void)::write(client_end.Get(), "NO", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)::write(client_end.Get(), "OP\r\n", 4);
  });
  ClientStream client(server_end.Get(), server_end.Get());
  output_wait_rounds = 0;
  client.WaitForOutputWith(CountOutputWaitRound);
  client.WriteResponse(response);
  const std::optional<Request> request = ReadRequest(client);
  peer.join();
  EXPECT_GE(rounds_while_stalled, 2) << "the task did not run while the client read nothing";
  EXPECT_EQ(gathered.size(), response.size());
  EXPECT_TRUE(gathered == response) << "bytes lost or reordered";
  ASSERT_TRUE(request.has_value()) << "the non-blocking input was taken for its end";
  EXPECT_EQ(request->text, "NOOP");
}

// The non-blocking mode belongs to the open file, which a terminal or a
// parent's pipe shares with the session: the session hands it back as it
// found it, and leaves a connection that came non-blocking as it is.
TEST(ClientStream, GivesTheOutputBackInTheModeItCameWith) {
  for (const bool came_non_blocking : {false, true}) {
    SCOPED_TRACE(came_non_blocking ? "came non-blocking" : "came blocking");
    Pipe input;
    Pipe output;
    if (came_non_blocking) {
      ASSERT_EQ(::fcntl(output.write_end.Get(), F_SETFL, O_NONBLOCK), 0);
    }
    const auto non_blocking = [&] { return (::fcntl(output.write_end.Get(), F_GETFL) & O_NONBLOCK) != 0; };
    ClientStream client(input.read_end.Get(), output.write_end.Get());
    client.WaitForOutputWith(CountOutputWaitRound);
    EXPECT_TRUE(non_blocking());
    client.RestoreOutputMode();
    EXPECT_EQ(non_blocking(), came_non_blocking);
  }
}

}  // namespace
}  // namespace orvendal
