// The least a plain session can cost, for the benchmarks of sessions, of the
// fetch session and of RETR over TCP: started like the server, one process
// per connection with the socket on standard input and output, it answers
// each request line with canned bytes that the benchmark took from the
// server itself. It reads nothing of the mailbox and checks nothing.
//
//   plain_limit ANSWERS [BLOCK_SIZE]
//
// ANSWERS is the answers file (canned_answers.h): the greeting is sent at
// once, each next answer for the next request line; after the last the
// process ends. Answers are copied from the file to standard
// output in blocks of BLOCK_SIZE bytes (default 256 KiB), so that a long
// answer costs what copying its bytes costs and the block size can be
// measured.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "canned_answers.h"

namespace {

constexpr std::size_t kDefaultBlockSize = 256 * 1024;
constexpr std::size_t kRequestBufferSize = 4096;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "plain_limit: %s\n", what);
  std::exit(1);
}

bool WriteAll(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(1, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies size bytes of the answers file from offset on, block by block.
bool SendAnswer(int file, off_t offset, std::size_t size, char* buffer, std::size_t block) {
  while (size > 0) {
    const std::size_t want = size < block ? size : block;
    const ssize_t got = ::pread(file, buffer, want, offset);
    if (got <= 0) return false;
    if (!WriteAll(buffer, static_cast<std::size_t>(got))) return false;
    offset += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) Die("usage: plain_limit ANSWERS [BLOCK_SIZE]");
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t block = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : kDefaultBlockSize;
  if (block == 0) Die("a bad block size");

  const CannedAnswers canned = OpenCannedAnswers(argv[1], Die);
  const int answers = canned.file;
  const std::vector<std::size_t>& sizes = canned.sizes;
  const std::size_t largest = canned.largest;

  const std::size_t buffer_size = largest < block ? (largest > 0 ? largest : 1) : block;
  const std::unique_ptr<char[]> buffer(new char[buffer_size]);
  off_t offset = canned.first;
  if (!SendAnswer(answers, offset, sizes[0], buffer.get(), buffer_size)) return 0;
  offset += static_cast<off_t>(sizes[0]);

  // One answer per request line; the lines themselves are not looked at.
  char request[kRequestBufferSize];
  std::size_t next = 1;
  while (next < sizes.size()) {
    const ssize_t got = ::read(0, request, sizeof request);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    for (ssize_t i = 0; i < got && next < sizes.size(); ++i) {
      if (request[i] != '\n') continue;
      if (!SendAnswer(answers, offset, sizes[next], buffer.get(), buffer_size)) return 0;
      offset += static_cast<off_t>(sizes[next]);
      ++next;
    }
  }
  return 0;
}
