#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvendal {

// A request of the transaction state taken apart at single blanks: the
// command word in upper case and argument words 1 to 5 (fields 2 to 6), which
// keep the client's bytes and point into the request line. Anything after
// the sixth field is never looked at.
struct TransactionRequest {
  static constexpr int kArgumentWords = 5;

  std::string command;
  std::array<std::string_view, kArgumentWords> words;

  // Argument word i, for i from 1 to kArgumentWords.
  [[nodiscard]] std::string_view Word(int i) const { return words[static_cast<std::size_t>(i - 1)]; }
  [[nodiscard]] bool Present(int i) const { return !Word(i).empty(); }
};

[[nodiscard]] TransactionRequest ParseTransactionRequest(std::string_view line);

// The message a command names with word 1: RoundToInt(TextToNumber(word 1)).
[[nodiscard]] std::int32_t MessageNumber(const TransactionRequest& request);

// The client's number as responses and log lines repeat it, unrounded:
// RealToText(TextToNumber(word 1)), so "1.4" stays 1.4.
[[nodiscard]] std::string EchoedNumber(const TransactionRequest& request);

}  // namespace orvendal
