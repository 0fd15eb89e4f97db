#pragma once

#include <optional>
#include <string>

namespace orvendal {

// A password for the hash command. From a terminal: asked twice on the
// terminal with its echo off, nothing when the two differ. From anything
// else: the first line of the input, without its line end. Nothing when the
// input ends before a line or the password is empty.
[[nodiscard]] std::optional<std::string> ReadNewPassword(int input_fd, int prompt_fd);

}  // namespace orvendal
