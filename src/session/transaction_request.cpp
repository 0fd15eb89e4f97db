/*
 * Takes a request line apart into command and argument words, and reads word 1 as a number,
 * rounded for lookups and unrounded for echoes.
 */
#include "session/transaction_request.h"

#include "common/text_conversions.h"

namespace orvendal {

TransactionRequest ParseTransactionRequest(std::string_view line) {
  TransactionRequest request;
  request.command = UpperText(NthField(line, 1, ' '));
  for (int i = 1; i <= TransactionRequest::kArgumentWords; ++i) {
    // Field 1 is the command, so argument i is field i + 1.
    request.words[static_cast<std::size_t>(i - 1)] = NthField(line, i + 1, ' ');
  }
  return request;
}

std::int32_t MessageNumber(const TransactionRequest& request) { return RoundToInt(TextToNumber(request.Word(1))); }

std::string EchoedNumber(const TransactionRequest& request) { return RealToText(TextToNumber(request.Word(1))); }

}  // namespace orvendal
