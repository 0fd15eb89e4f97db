#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvendal {

// How the server treats one line of the user table file.
enum class UserLineUse {
  kSkipped,  // empty, or starting with "#"
  kEntry,    // a usable entry
  kInvalid,  // an entry with an empty name or password: the table fails to load
};

struct UserLineVerdict {
  int line_number = 0;
  UserLineUse use = UserLineUse::kSkipped;
  std::string name;
  std::string password;
  std::string ignored_rest;  // what follows a second blank; the server ignores it
};

// Walks a user table's content by the rules of ParseUserTable and says, for
// every line, what the server does with it. Its entries (kEntry and kInvalid
// lines, in order) are ParseUserTable's.
[[nodiscard]] std::vector<UserLineVerdict> ClassifyUserTable(std::string_view content);

}  // namespace orvendal
