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

// About how many microseconds one crypt(3) run of the hash takes, judged
// from its method and cost parameters alone, never by running it: SHA-crypt's
// rounds= (5000 when absent), bcrypt's $2b$NN$, yescrypt's and scrypt's
// N, r and p (and yescrypt's t and g), the rounds of the legacy methods
// that have them. Each method's rate was measured on one machine (x86-64,
// libxcrypt 4.4); other machines differ in scale, hardly in the ordering.
// Parameters that the crypt library would refuse give 0 (it refuses them
// at once); the result saturates instead of overflowing.
[[nodiscard]] std::uint64_t EstimatedHashMicros(std::string_view hash);

// Above this estimate `orvendal-admin check` warns: every attempt without a
// hash of its own (an unknown user, a clear-text entry) costs as much.
inline constexpr std::uint64_t kCostlyHashMicros = 250'000;

// Above this estimate the server never runs the hash: the entry accepts no
// password, and no attempt costs more than this.
inline constexpr std::uint64_t kMaxServedHashMicros = 2'000'000;

[[nodiscard]] inline bool HashServed(std::string_view hash) {
  return EstimatedHashMicros(hash) <= kMaxServedHashMicros;
}

// What the crypt library makes of a stored hash.
enum class HashHealth {
  kGood,
  kLegacy,    // a method too weak for new hashes (DES, MD5 and the like)
  kUnusable,  // not a hash the library can check: no password ever matches
};
// Runs crypt(3) once to see the hash part whole, but only for a hash whose
// estimate is at most kCostlyHashMicros; a costlier one is judged by its
// setting alone.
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
