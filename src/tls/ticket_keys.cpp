/*
 * Reads the ticket key file into a fixed set of keys and looks a key up by its name.
 * ReadTicketKeyFile opens and checks the file, fills a stack buffer and hands it to
 * ParseTicketKeys, which decodes each key line straight into a heap-held TicketKeys. The keys move
 * into the result just at the end of a full parse, so a failure comes without keys. The buffer is
 * wiped after parsing and the key storage by its destructor, whichever way the parse ended.
 */
#include "tls/ticket_keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text_conversions.h"
#include "common/unique_fd.h"

namespace orvendal {
namespace {

// A carriage return counts as blank, so that a file with CRLF line ends parses like one with LF.
bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && IsLineBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsLineBlank(line.back())) line.remove_suffix(1);
  return line;
}

// The value of a hexadecimal digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the digits straight into the key's storage, so that the bytes
// exist nowhere else; false at a digit that is none.
bool DecodeKey(std::string_view digits, TicketKey& key) {
  // The digits fill the three parts in turn: 0 to 31 the name, 32 to 95 the HMAC key, 96 to 159
  // the AES key. They are indexed unchecked, so the caller must pass exactly kTicketKeyHexDigits
  // of them.
  unsigned char* parts[] = {key.name.data(), key.hmac.data(), key.aes.data()};
  const std::size_t sizes[] = {key.name.size(), key.hmac.size(), key.aes.size()};
  std::size_t at = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    for (std::size_t byte = 0; byte < sizes[part]; ++byte, at += 2) {
      const int high = HexValue(digits[at]);
      const int low = HexValue(digits[at + 1]);
      if (high < 0 || low < 0) return false;
      parts[part][byte] = static_cast<unsigned char>(high * 16 + low);
    }
  }
  return true;
}

}  // namespace

// A plain memset just before the storage goes could be optimized away; OPENSSL_cleanse is not. It
// covers slots past count_ too, where a refused line may have left half a key.
TicketKeys::~TicketKeys() { OPENSSL_cleanse(keys_.data(), sizeof keys_); }

TicketKeys::Found TicketKeys::Find(const unsigned char* name) const {
  for (std::size_t place = 0; place < count_; ++place) {
    if (std::memcmp(keys_[place].name.data(), name, kTicketKeyNameBytes) == 0) return {&keys_[place], place};
  }
  return {};
}

TicketKeysParsed ParseTicketKeys(std::string_view content) {
  TicketKeysParsed parsed;
  if (content.size() > kMaxTicketKeyFileBytes) {
    parsed.failure = "it is longer than " + IntToText(kMaxTicketKeyFileBytes) + " bytes";
    return parsed;
  }
  auto keys = std::make_unique<TicketKeys>();
  std::array<int, kMaxTicketKeys> line_of_key{};
  int line_number = 0;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = TrimLine(content.substr(0, end));
    // Without a final newline end is npos: the line is the whole rest, and emptying content ends
    // the loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    // Tested before the slot is touched, so the index stays below kMaxTicketKeys; blank and
    // comment lines after the eighth key still pass.
    if (keys->count_ == kMaxTicketKeys) {
      parsed.failure = "it holds more than " + IntToText(kMaxTicketKeys) + " keys";
      return parsed;
    }
    TicketKey& key = keys->keys_[keys->count_];
    if (line.size() != kTicketKeyHexDigits || !DecodeKey(line, key)) {
      parsed.failure = "line " + IntToText(line_number) + " is not " + IntToText(kTicketKeyHexDigits) +
                       " hexadecimal digits";
      return parsed;
    }
    // Tickets are looked up by name: two keys of one name would make the
    // second unreachable.
    for (std::size_t other = 0; other < keys->count_; ++other) {
      if (keys->keys_[other].name == key.name) {
        parsed.failure = "line " + IntToText(line_number) + " repeats the key name of line " +
                         IntToText(line_of_key[other]);
        return parsed;
      }
    }
    line_of_key[keys->count_] = line_number;
    ++keys->count_;
  }
  if (keys->count_ == 0) {
    parsed.failure = "it holds no key";
    return parsed;
  }
  parsed.keys = std::move(keys);
  return parsed;
}

TicketKeysParsed ReadTicketKeyFile(const std::string& path, bool refuse_open_to_others) {
  TicketKeysParsed parsed;
  const std::string file = "the ticket key file " + path;
  // Non-blocking, so that a FIFO by that name cannot hold the session.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    parsed.failure = file + " cannot be read: " + std::strerror(errno);
    return parsed;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) {
    parsed.failure = file + " cannot be read: " + std::strerror(errno);
    return parsed;
  }
  if (!S_ISREG(status.st_mode)) {
    parsed.failure = file + " is not a regular file";
    return parsed;
  }
  // Just the bits for others count: mode 0640 passes, 0644 and 0602 are refused.
  if (refuse_open_to_others && (status.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    parsed.failure = file + " is open to every account (chmod o-rw " + path + ")";
    return parsed;
  }
  // One byte more than the longest file, to tell a file that is too long.
  std::array<char, kMaxTicketKeyFileBytes + 1> bytes{};
  std::size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t got = ::read(fd.Get(), bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      OPENSSL_cleanse(bytes.data(), bytes.size());
      parsed.failure = file + " cannot be read: " + std::strerror(error);
      return parsed;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  // The view points into bytes, so the wipe has to wait for the parse.
  parsed = ParseTicketKeys(std::string_view(bytes.data(), size));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!parsed.failure.empty()) parsed.failure = file + " is not usable: " + parsed.failure;
  return parsed;
}

}  // namespace orvendal
