#include "auth/password_hash.h"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "auth/secret_compare.h"

namespace orvendal {
namespace {

std::uint64_t crypt_runs = 0;

struct MethodName {
  std::string_view name;
  std::string_view prefix;
};

constexpr std::array<MethodName, 4> kMethods{{
    {"yescrypt", "$y$"},
    {"sha512", "$6$"},
    {"sha256", "$5$"},
    {"bcrypt", "$2b$"},
}};

// The cost model: nanoseconds per unit of each method's work, measured on
// an x86-64 machine with libxcrypt 4.4 (medians of seven runs at two or more
// costs each; the larger yescrypt settings run somewhat slower per block).
constexpr double kSha512NanosPerRound = 190;
constexpr double kSha256NanosPerRound = 170;
constexpr double kBcryptNanosPerRound = 42'000;  // per one of the 2^cost rounds
constexpr double kYescryptNanosPerBlock = 125;   // per N * r at t = 0
constexpr double kScryptNanosPerBlock = 340;     // per N * r * p
constexpr double kSha1NanosPerRound = 470;
constexpr double kSunMd5NanosPerRound = 1'460;
constexpr double kSunMd5BaseRounds = 5'700;      // what a setting without rounds= costs, in rounds
constexpr double kBsdiNanosPerRound = 94;
constexpr double kOtherMethodNanos = 100'000;    // MD5-crypt; DES and NT hashes cost less

constexpr std::uint64_t kShaDefaultRounds = 5'000;
constexpr std::uint64_t kShaMinRounds = 1'000;
constexpr std::uint64_t kShaMaxRounds = 999'999'999;
constexpr unsigned kBcryptMinCost = 4;
constexpr unsigned kBcryptMaxCost = 31;
constexpr unsigned kMaxLog2 = 63;  // N = 2^N_log2 beyond this no library takes
constexpr std::uint64_t kYescryptReadWriteFlavor = 2;  // yescrypt's flavours from here on are read-write

// The crypt alphabet "./0-9A-Za-z" as the values 0 to 63.
std::optional<std::uint32_t> Crypt64Digit(char c) {
  if (c == '.' || c == '/') return static_cast<std::uint32_t>(c - '.');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 2);
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A' + 12);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 38);
  return std::nullopt;
}

// One number of yescrypt's parameter field, taken from the front of field:
// a first digit up to 47 is the value itself; a higher one tells how many
// digits follow, each range of first digits starting where the shorter
// numbers end. Values start at min.
std::optional<std::uint64_t> TakeYescryptNumber(std::string_view& field, std::uint64_t min) {
  if (field.empty()) return std::nullopt;
  const std::optional<std::uint32_t> first = Crypt64Digit(field.front());
  if (!first) return std::nullopt;
  field.remove_prefix(1);
  std::uint64_t value = min;
  std::uint32_t start = 0;
  std::uint32_t end = 47;
  unsigned more_digits = 0;
  unsigned bits = 0;
  while (*first > end) {
    value += static_cast<std::uint64_t>(end + 1 - start) << bits;
    start = end + 1;
    end = start + (62 - end) / 2;
    ++more_digits;
    bits += 6;
  }
  value += static_cast<std::uint64_t>(*first - start) << bits;
  for (; more_digits > 0; --more_digits) {
    if (field.empty()) return std::nullopt;
    const std::optional<std::uint32_t> digit = Crypt64Digit(field.front());
    if (!digit) return std::nullopt;
    field.remove_prefix(1);
    bits -= 6;
    value += static_cast<std::uint64_t>(*digit) << bits;
  }
  return value;
}

// A little-endian number of count crypt64 digits from the front of field.
std::optional<std::uint64_t> TakeLittleEndian(std::string_view& field, std::size_t count) {
  if (field.size() < count) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::uint32_t> digit = Crypt64Digit(field[i]);
    if (!digit) return std::nullopt;
    value |= static_cast<std::uint64_t>(*digit) << (6 * i);
  }
  field.remove_prefix(count);
  return value;
}

// Decimal digits up to the next "$", saturating; nothing when there are none
// or no "$" follows.
std::optional<std::uint64_t> TakeDecimal(std::string_view& text) {
  constexpr std::uint64_t kSaturated = UINT64_MAX / 10 - 9;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = std::min(value, kSaturated) * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits == text.size() || text[digits] != '$') return std::nullopt;
  text.remove_prefix(digits + 1);
  return value;
}

// yescrypt's work in blocks (N * r, scaled by t, g and for some flavours p), from the
// parameter field after "$y$" or "$gy$"; nothing for a field the library
// refuses.
std::optional<double> YescryptBlocks(std::string_view rest) {
  const std::size_t dollar = rest.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  std::string_view field = rest.substr(0, dollar);
  const std::optional<std::uint64_t> flavor = TakeYescryptNumber(field, 0);
  const std::optional<std::uint64_t> log2_n = TakeYescryptNumber(field, 1);
  const std::optional<std::uint64_t> r = TakeYescryptNumber(field, 1);
  if (!flavor || !log2_n || !r || *log2_n > kMaxLog2) return std::nullopt;
  std::uint64_t p = 1;
  std::uint64_t t = 0;
  std::uint64_t g = 0;
  if (!field.empty()) {
    const std::optional<std::uint64_t> have = TakeYescryptNumber(field, 1);
    if (!have) return std::nullopt;
    // Each bit of "have" announces one more number: p (from 2), t, g, NROM.
    const auto take_if = [&](std::uint64_t bit, std::uint64_t min, std::uint64_t& into) {
      if ((*have & bit) == 0) return true;
      const std::optional<std::uint64_t> number = TakeYescryptNumber(field, min);
      if (number) into = *number;
      return number.has_value();
    };
    std::uint64_t rom = 0;
    if (!take_if(1, 2, p) || !take_if(2, 1, t) || !take_if(4, 1, g) || !take_if(8, 1, rom)) return std::nullopt;
  }
  if (!field.empty() || g > kMaxLog2) return std::nullopt;
  // The second loop runs N/3 blocks at t = 0, N/2 at t = 1 and (t - 1) N
  // beyond, after the first loop's N. The read-write flavours (2 and up,
  // the library's own) share N among the p lanes; the others run p times N.
  const double t_factor = t == 0 ? 1.0 : t == 1 ? 1.125 : 0.75 * static_cast<double>(t);
  const double lanes = *flavor < kYescryptReadWriteFlavor ? static_cast<double>(p) : 1.0;
  return std::ldexp(1.0, static_cast<int>(*log2_n + g)) * static_cast<double>(*r) * lanes * t_factor;
}

// scrypt's N * r * p from "$7$": one digit of N_log2, five digits each of r and p.
std::optional<double> ScryptBlocks(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  const std::optional<std::uint32_t> log2_n = Crypt64Digit(rest.front());
  rest.remove_prefix(1);
  const std::optional<std::uint64_t> r = TakeLittleEndian(rest, 5);
  const std::optional<std::uint64_t> p = TakeLittleEndian(rest, 5);
  if (!log2_n || !r || !p || *r == 0 || *p == 0) return std::nullopt;
  return std::ldexp(1.0, static_cast<int>(*log2_n)) * static_cast<double>(*r) * static_cast<double>(*p);
}

// SHA-crypt's rounds: 5000 without "rounds=", else the number clamped to
// what the library takes.
std::optional<std::uint64_t> ShaRounds(std::string_view rest) {
  constexpr std::string_view kRounds = "rounds=";
  if (!rest.starts_with(kRounds)) return kShaDefaultRounds;
  rest.remove_prefix(kRounds.size());
  const std::optional<std::uint64_t> rounds = TakeDecimal(rest);
  if (!rounds) return std::nullopt;
  return std::clamp(*rounds, kShaMinRounds, kShaMaxRounds);
}

std::optional<double> BcryptRounds(std::string_view rest) {
  if (rest.size() < 3 || rest[2] != '$' || rest[0] < '0' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9') {
    return std::nullopt;
  }
  const unsigned cost = static_cast<unsigned>((rest[0] - '0') * 10 + (rest[1] - '0'));
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return std::nullopt;
  return std::ldexp(1.0, static_cast<int>(cost));
}

// The nanoseconds of the hash by the model; nothing for parameters the
// library refuses.
std::optional<double> EstimatedNanos(std::string_view hash) {
  const auto times = [](std::optional<double> units, double nanos) -> std::optional<double> {
    if (!units) return std::nullopt;
    return *units * nanos;
  };
  const auto rounds = [](std::optional<std::uint64_t> count) -> std::optional<double> {
    if (!count) return std::nullopt;
    return static_cast<double>(*count);
  };
  if (hash.starts_with("$y$")) return times(YescryptBlocks(hash.substr(3)), kYescryptNanosPerBlock);
  if (hash.starts_with("$gy$")) return times(YescryptBlocks(hash.substr(4)), kYescryptNanosPerBlock);
  if (hash.starts_with("$7$")) return times(ScryptBlocks(hash.substr(3)), kScryptNanosPerBlock);
  if (hash.starts_with("$6$")) return times(rounds(ShaRounds(hash.substr(3))), kSha512NanosPerRound);
  if (hash.starts_with("$5$")) return times(rounds(ShaRounds(hash.substr(3))), kSha256NanosPerRound);
  if (hash.starts_with("$2") && hash.size() > 3 && hash[3] == '$') {
    return times(BcryptRounds(hash.substr(4)), kBcryptNanosPerRound);
  }
  if (hash.starts_with("$sha1$")) {
    std::string_view rest = hash.substr(6);
    return times(rounds(TakeDecimal(rest)), kSha1NanosPerRound);
  }
  if (hash.starts_with("$md5")) {
    constexpr std::string_view kRounds = "$md5,rounds=";
    std::optional<std::uint64_t> extra = 0;
    if (hash.starts_with(kRounds)) {
      std::string_view rest = hash.substr(kRounds.size());
      extra = TakeDecimal(rest);
    }
    if (!extra) return std::nullopt;
    return (kSunMd5BaseRounds + static_cast<double>(*extra)) * kSunMd5NanosPerRound;
  }
  if (hash.starts_with("_")) {
    std::string_view rest = hash.substr(1);
    return times(rounds(TakeLittleEndian(rest, 4)), kBsdiNanosPerRound);
  }
  return kOtherMethodNanos;
}

}  // namespace

std::optional<std::string_view> StoredHash(std::string_view password) {
  if (!password.starts_with(kCryptPrefix)) return std::nullopt;
  return password.substr(kCryptPrefix.size());
}

bool HashMatches(std::string_view password, std::string_view hash) {
  // crypt_data is large (tens of KiB) and must start zeroed.
  const auto data = std::make_unique<crypt_data>();
  const bool has_nul = password.find('\0') != std::string_view::npos;
  const std::string phrase(password);
  const std::string setting(hash);
  ++crypt_runs;
  const char* result = ::crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // A failure gives NULL or a text starting with "*", which no hash equals.
  if (result == nullptr || result[0] == '*') return false;
  return SecretsEqual(result, hash) && !has_nul;
}

HashHealth CheckHash(std::string_view hash) {
  const std::string setting(hash);
  if (setting.find('\0') != std::string::npos) return HashHealth::kUnusable;
  const int verdict = ::crypt_checksalt(setting.c_str());
  if (verdict != CRYPT_SALT_OK && verdict != CRYPT_SALT_METHOD_LEGACY) return HashHealth::kUnusable;
  // The setting may be sound while the hash part is cut short or garbled;
  // then crypt's output, which always has the method's full length, differs.
  if (EstimatedHashMicros(hash) > kCostlyHashMicros) {
    return verdict == CRYPT_SALT_METHOD_LEGACY ? HashHealth::kLegacy : HashHealth::kGood;
  }
  const auto data = std::make_unique<crypt_data>();
  ++crypt_runs;
  const char* result = ::crypt_r("", setting.c_str(), data.get());
  if (result == nullptr || result[0] == '*' || std::string_view(result).size() != hash.size()) {
    return HashHealth::kUnusable;
  }
  return verdict == CRYPT_SALT_METHOD_LEGACY ? HashHealth::kLegacy : HashHealth::kGood;
}

std::uint64_t EstimatedHashMicros(std::string_view hash) {
  constexpr double kSaturatedMicros = 1e18;
  const double micros = EstimatedNanos(hash).value_or(0.0) / 1000.0;
  return static_cast<std::uint64_t>(std::min(micros, kSaturatedMicros));
}

std::optional<std::string_view> HashMethodPrefix(std::string_view method_name) {
  for (const MethodName& method : kMethods) {
    if (method.name == method_name) return method.prefix;
  }
  return std::nullopt;
}

std::optional<std::string> MakeHash(std::string_view password, std::string_view prefix, unsigned long cost) {
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string prefix_text(prefix);
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // No random bytes given: the library takes them from the kernel.
  if (::crypt_gensalt_rn(prefix_text.c_str(), cost, nullptr, 0, setting.data(), static_cast<int>(setting.size())) ==
          nullptr ||
      setting[0] == '*') {
    return std::nullopt;
  }
  const auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  ++crypt_runs;
  const char* result = ::crypt_r(phrase.c_str(), setting.data(), data.get());
  if (result == nullptr || result[0] == '*') return std::nullopt;
  return std::string(result);
}

std::uint64_t CryptRunCount() { return crypt_runs; }

}  // namespace orvendal
