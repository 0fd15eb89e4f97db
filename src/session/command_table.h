#pragma once

#include <span>
#include <string_view>

namespace orvendal {

// One row of a state's dispatch table. The table's last row answers every
// word that no earlier row names, so it needs no word of its own.
template <typename Handler>
struct CommandRow {
  std::string_view word;
  Handler handler;
};

template <typename Handler>
constexpr Handler FindCommand(std::span<const CommandRow<Handler>> table, std::string_view command_word) {
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    if (table[i].word == command_word) return table[i].handler;
  }
  return table.back().handler;
}

}  // namespace orvendal
