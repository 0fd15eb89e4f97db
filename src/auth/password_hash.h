#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvendal {

// A user-table password written as this prefix and a crypt(3) hash is
// checked through the system's crypt library; every other password is
// compared byte for byte.
inline constexpr std::string_view kCryptPrefix = "{CRYPT}";

// The hash of a "{CRYPT}..." password; nothing for a clear password.
[[nodiscard]] std::optional<std::string_view> StoredHash(std::string_view password);

// Whether crypt(3) of the password with the hash as setting gives the hash
// again, compared in constant time. A password holding a NUL byte never
// matches (crypt would read it only up to the NUL), yet costs the same time.
[[nodiscard]] bool HashMatches(std::string_view password, std::string_view hash);

// How costly the hash's method is, for picking among several: yescrypt 6,
// scrypt 5, bcrypt 4, SHA-512 3, SHA-256 2, any other method 1.
[[nodiscard]] int HashMethodStrength(std::string_view hash);

// What the crypt library makes of a stored hash.
enum class HashHealth {
  kGood,
  kLegacy,    // a method too weak for new hashes (DES, MD5 and the like)
  kUnusable,  // not a hash the library can check: no password ever matches
};
[[nodiscard]] HashHealth CheckHash(std::string_view hash);

// Methods the administrator's tool offers, by name: yescrypt, sha512,
// sha256, bcrypt. Each is the crypt(3) prefix with its library default cost.
[[nodiscard]] std::optional<std::string_view> HashMethodPrefix(std::string_view method_name);

// A new hash of the password with a fresh random salt; cost 0 picks the
// method's default. Nothing when the library refuses (unknown method, cost
// out of range) or the password holds a NUL byte.
[[nodiscard]] std::optional<std::string> MakeHash(std::string_view password, std::string_view prefix,
                                                  unsigned long cost = 0);

// How many times this process has run crypt(3) so far: the credential check
// runs it exactly once per login attempt of a table that holds hashes, and
// tests hold it to that.
[[nodiscard]] std::uint64_t CryptRunCount();

}  // namespace orvendal
