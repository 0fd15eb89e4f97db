#include "auth/password_hash.h"

#include <crypt.h>

#include <array>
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
  const auto data = std::make_unique<crypt_data>();
  ++crypt_runs;
  const char* result = ::crypt_r("", setting.c_str(), data.get());
  if (result == nullptr || result[0] == '*' || std::string_view(result).size() != hash.size()) {
    return HashHealth::kUnusable;
  }
  return verdict == CRYPT_SALT_METHOD_LEGACY ? HashHealth::kLegacy : HashHealth::kGood;
}

int HashMethodStrength(std::string_view hash) {
  if (hash.starts_with("$y$") || hash.starts_with("$gy$")) return 6;
  if (hash.starts_with("$7$")) return 5;
  if (hash.starts_with("$2b$") || hash.starts_with("$2y$") || hash.starts_with("$2a$")) return 4;
  if (hash.starts_with("$6$")) return 3;
  if (hash.starts_with("$5$")) return 2;
  return 1;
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
