// The message encoder against the plain line-by-line rendering: any file
// content, cut into chunks of sizes taken from the input, for RETR by each
// scan the processor runs and for TOP with a body-line limit taken from the
// input.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "reference/message_rendering.h"
#include "session/body_encoder.h"

namespace {

// A TOP limit: whole numbers near the line counts a small input has,
// fractions, and the huge and infinite values a client may send.
double PickLimit(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return input.ConsumeIntegralInRange<int>(0, 40);
    case 1:
      return input.ConsumeIntegralInRange<int>(0, 40) + input.ConsumeProbability<double>();
    case 2:
      return std::numeric_limits<double>::infinity();
    case 3:
      return std::ldexp(1.0, input.ConsumeIntegralInRange<int>(30, 1000));
    default:
      return std::fabs(input.ConsumeFloatingPoint<double>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool top = input.ConsumeBool();
  const std::optional<double> limit = top ? std::optional<double>(PickLimit(input)) : std::nullopt;
  if (limit && std::isnan(*limit)) return 0;  // the session refuses it before encoding
  const auto scans = orvendal::BodyEncoder::AvailableScans();
  const orvendal::BodyEncoder::Scan scan = scans[input.ConsumeIntegralInRange<std::size_t>(0, scans.size() - 1)];
  const std::size_t largest_chunk = input.ConsumeIntegralInRange<std::size_t>(1, 70000);
  std::uint64_t cuts = input.ConsumeIntegral<std::uint64_t>() | 1;
  const std::string content = input.ConsumeRemainingBytesAsString();

  orvendal::BodyEncoder encoder =
      limit ? orvendal::BodyEncoder::WithBodyLineLimit(*limit) : orvendal::BodyEncoder(scan);
  std::string encoded;
  std::size_t at = 0;
  while (at < content.size() && !encoder.Done()) {
    cuts ^= cuts << 13;
    cuts ^= cuts >> 7;
    cuts ^= cuts << 17;
    const std::size_t chunk = std::min<std::size_t>(1 + cuts % largest_chunk, content.size() - at);
    // The chunk and the room in allocations of their own, exactly as large as
    // the encoder may read and write: a step past either is a heap overflow.
    const auto bytes = std::make_unique_for_overwrite<char[]>(chunk);
    std::memcpy(bytes.get(), content.data() + at, chunk);
    const std::size_t room = orvendal::BodyEncoder::MaxEncodedSize(chunk);
    const auto out = std::make_unique_for_overwrite<char[]>(room);
    const orvendal::BodyEncoder::Step step = encoder.Encode(std::string_view(bytes.get(), chunk), out.get());
    FUZZ_CHECK(step.taken <= chunk);
    FUZZ_CHECK(step.written <= room);
    // Only the limit stops the encoder short of a chunk's end.
    FUZZ_CHECK(step.taken == chunk || encoder.Done());
    encoded.append(out.get(), step.written);
    at += step.taken;
  }
  if (!encoder.Done()) {
    char end[orvendal::BodyEncoder::kMaxFinishSize];
    const std::size_t written = encoder.Finish(end);
    FUZZ_CHECK(written <= orvendal::BodyEncoder::kMaxFinishSize);
    encoded.append(end, written);
  }
  FUZZ_CHECK(encoded == orvendal::reference::RenderMessage(content, limit));
  return 0;
}
