// Request intake and its guard over any byte stream, delivered in reads of
// sizes taken from the input, with interrupted and would-block reads among
// them: the lines, their lengths, the kept bytes and the verdicts must be
// what splitting the whole stream in memory gives.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "fuzz_check.h"
#include "reference/message_rendering.h"
#include "session/request_intake.h"
#include "session/wire.h"

namespace {

using orvendal::RequestVerdict;

// The client's descriptor: a real one (so that waiting on it works), whose
// reads this target serves from memory in the cuts the input chose.
struct FakeClient {
  int fd = -1;
  std::string_view rest;
  std::uint64_t cuts = 1;
  std::size_t largest_read = 1;

  std::uint64_t Next() {
    cuts ^= cuts << 13;
    cuts ^= cuts >> 7;
    cuts ^= cuts << 17;
    return cuts;
  }
};
FakeClient fake;

RequestVerdict ExpectedVerdict(std::string_view line) {
  if (line.size() > orvendal::kMaxRequestLength) return RequestVerdict::kOverflow;
  for (const char c : line) {
    if (static_cast<unsigned char>(c) > 127) return RequestVerdict::kHighAscii;
    if (c == '\0') return RequestVerdict::kNul;
  }
  return RequestVerdict::kAccepted;
}

// A line whose first word, after leading blanks and control bytes, is
// PASS, APOP or AUTH in any case shows up to that word's end only.
std::string ExpectedDebugText(std::string_view line) {
  std::string separators(33, '\0');
  for (int byte = 0; byte <= ' '; ++byte) separators[static_cast<std::size_t>(byte)] = static_cast<char>(byte);
  separators += '\x7f';
  const std::size_t start = std::min(line.find_first_not_of(separators), line.size());
  const std::size_t end = std::min(line.find_first_of(separators, start), line.size());
  std::string upper(line.substr(start, end - start));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const bool secret = upper == "PASS" || upper == "APOP" || upper == "AUTH";
  return "Client said: \"" + std::string(secret ? line.substr(0, end) : line) + "\"";
}

}  // namespace

// Every read of the program comes here; only the fake client's are served
// from memory.
extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  if (fd != fake.fd || fake.fd < 0) return ::syscall(SYS_read, fd, buffer, count);
  const std::uint64_t roll = fake.Next();
  if (roll % 16 == 0) {
    errno = roll % 32 == 0 ? EINTR : EAGAIN;
    return -1;
  }
  const std::size_t chunk = std::min({count, fake.rest.size(), 1 + roll / 16 % fake.largest_read});
  std::memcpy(buffer, fake.rest.data(), chunk);
  fake.rest.remove_prefix(chunk);
  return static_cast<ssize_t>(chunk);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const orvendal::UniqueFd client_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  fake.largest_read = input.ConsumeIntegralInRange<std::size_t>(1, 2 * orvendal::FdLineReader::kBufferSize);
  fake.cuts = input.ConsumeIntegral<std::uint64_t>() | 1;
  const std::string stream = input.ConsumeRemainingBytesAsString();
  fake.rest = stream;
  fake.fd = client_fd.Get();

  orvendal::ClientStream client(fake.fd, -1);
  orvendal::reference::FileLines expected_lines(stream);
  for (;;) {
    const std::optional<orvendal::Request> request = orvendal::ReadRequest(client);
    if (expected_lines.AtEnd()) {
      FUZZ_CHECK(!request);
      break;
    }
    FUZZ_CHECK(request.has_value());
    const std::string_view line = expected_lines.Next();
    FUZZ_CHECK(request->length == line.size());
    FUZZ_CHECK(request->text == line.substr(0, orvendal::kMaxRequestLength + 1));
    const RequestVerdict verdict = orvendal::CheckRequest(*request);
    FUZZ_CHECK(verdict == ExpectedVerdict(line));
    if (verdict == RequestVerdict::kAccepted) FUZZ_CHECK(orvendal::DebugRequestText(line) == ExpectedDebugText(line));
  }
  // Once the input has ended, every further read finds it ended.
  FUZZ_CHECK(!orvendal::ReadRequest(client));
  fake.fd = -1;
  return 0;
}
