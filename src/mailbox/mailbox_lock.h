#pragma once

#include <cstdint>
#include <string_view>

namespace orvendal {

// Removes mail_dir + "lockfile", whatever it holds; false when it could not
// be removed (also when it was not there).
[[nodiscard]] bool UnlockMailbox(std::string_view mail_dir);

}  // namespace orvendal
