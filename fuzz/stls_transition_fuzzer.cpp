// The line reader across the switch to TLS, as the session makes it on
// STLS: the bytes the client sends in clear, cut into reads of sizes taken
// from the input, then the bytes that come decoded through the TLS source.
// The reader must hand out exactly the lines up to the first STLS line, drop
// whatever it read in clear after it, and from then on hand out exactly the
// source's lines; it never reads the descriptor again once the source took
// over. The buffers are checked by the sanitizers.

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

#include "common/line_reading.h"
#include "common/unique_fd.h"
#include "fuzz_check.h"
#include "reference/message_rendering.h"

namespace {

// The longest clear part an input chooses; the rest is the TLS part.
constexpr std::size_t kMaxClearPart = 4096;
// How many bytes of a line the reader is asked to keep at most.
constexpr std::size_t kMaxKeep = 2048;

// Bytes served from memory in reads of pseudo-random sizes, with
// interrupted and would-block reads among them, as read(2) on a
// non-blocking descriptor gives them.
struct Feed {
  std::string_view rest;
  std::uint64_t cuts = 1;
  std::size_t largest_read = 1;
  std::uint64_t reads = 0;
  bool end_given = false;

  long Serve(char* into, std::size_t size) {
    ++reads;
    cuts ^= cuts << 13;
    cuts ^= cuts >> 7;
    cuts ^= cuts << 17;
    if (cuts % 16 == 0) {
      errno = cuts % 32 == 0 ? EINTR : EAGAIN;
      return -1;
    }
    const std::size_t chunk = std::min({size, rest.size(), 1 + cuts / 16 % largest_read});
    end_given = end_given || chunk == 0;
    std::memcpy(into, rest.data(), chunk);
    rest.remove_prefix(chunk);
    return static_cast<long>(chunk);
  }
};

// The client's descriptor: a real one (so that waiting on it works), whose
// reads this target serves from the clear part.
int client_fd = -1;
Feed clear_feed;

// The decoded bytes of the TLS link.
class FakeTls : public orvendal::ByteInput {
 public:
  explicit FakeTls(Feed& feed) : feed_(feed) {}
  long Read(char* into, std::size_t size) override { return feed_.Serve(into, size); }
  [[nodiscard]] bool HasBuffered() const override { return false; }

 private:
  Feed& feed_;
};

// Reads one line and checks it against the expected one (none: the input
// has ended).
void CheckNextLine(orvendal::FdLineReader& reader, std::optional<std::string_view> expected, std::size_t keep) {
  std::string line;
  const std::optional<std::uint64_t> length = reader.ReadLine(line, keep);
  if (!expected) {
    FUZZ_CHECK(!length);
    return;
  }
  FUZZ_CHECK(length.has_value());
  FUZZ_CHECK(*length == expected->size());
  FUZZ_CHECK(line == expected->substr(0, keep));
}

}  // namespace

// Every read of the program comes here; only the fake client's are served
// from memory.
extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  if (fd != client_fd || client_fd < 0) return ::syscall(SYS_read, fd, buffer, count);
  return clear_feed.Serve(static_cast<char*>(buffer), count);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const orvendal::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::size_t largest_read = input.ConsumeIntegralInRange<std::size_t>(1, 2 * orvendal::FdLineReader::kBufferSize);
  const std::uint64_t cuts = input.ConsumeIntegral<std::uint64_t>() | 1;
  const std::size_t keep = input.ConsumeIntegralInRange<std::size_t>(0, kMaxKeep);
  const std::string clear = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, kMaxClearPart));
  const std::string secure = input.ConsumeRemainingBytesAsString();
  clear_feed = Feed{clear, cuts, largest_read, 0, false};
  Feed secure_feed{secure, cuts * 3 | 1, largest_read, 0, false};
  client_fd = fd.Get();

  orvendal::FdLineReader reader(client_fd);
  orvendal::reference::FileLines clear_lines(clear);
  bool stls_seen = false;
  while (!clear_lines.AtEnd()) {
    const std::string_view line = clear_lines.Next();
    CheckNextLine(reader, line, keep);
    if (line == "STLS") {
      stls_seen = true;
      break;
    }
  }
  // A client that ended its side (STLS was its last line, without LF) can
  // send no handshake: the session ends there, and the input stays ended.
  if (!stls_seen || clear_feed.end_given) {
    CheckNextLine(reader, std::nullopt, keep);
    FUZZ_CHECK(clear_feed.rest.empty());
    client_fd = -1;
    return 0;
  }

  // The switch, in the order the session makes it.
  FakeTls tls(secure_feed);
  reader.DiscardBuffered();
  reader.SetSource(&tls);
  const std::uint64_t clear_reads = clear_feed.reads;

  orvendal::reference::FileLines secure_lines(secure);
  while (!secure_lines.AtEnd()) CheckNextLine(reader, secure_lines.Next(), keep);
  CheckNextLine(reader, std::nullopt, keep);
  FUZZ_CHECK(secure_feed.rest.empty());
  FUZZ_CHECK(clear_feed.reads == clear_reads);
  client_fd = -1;
  return 0;
}
