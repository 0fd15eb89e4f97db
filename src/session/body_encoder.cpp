#include "session/body_encoder.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ORVENDAL_AVX2_BLOCKS 1
#endif

#include "common/cpu_features.h"

namespace orvendal {
namespace {

#if ORVENDAL_AVX2_BLOCKS
#define ORVENDAL_AVX2 gnu::target("avx2,bmi")

// The bytes of one block, and what the block loop leaves unread at the end
// of a chunk: a piece between insertions is copied as a whole block from its
// start, so two blocks must lie ahead.
constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kBlockLoopMinimum = 2 * kBlockSize;

// The bits of the block's bytes equal to c, one for each.
[[ORVENDAL_AVX2, gnu::always_inline]] inline std::uint64_t Avx2Bits(__m256i low, __m256i high, char c) {
  const __m256i wanted = _mm256_set1_epi8(c);
  const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
  const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
  return (static_cast<std::uint64_t>(high_bits) << 32) | low_bits;
}

// Copies the bytes up to the next insertion of adds and makes it: a CR where
// add_cr has the bit, a "." otherwise. With none left, copies the rest of
// the block. Every block byte from start on is stored, so w needs a block
// of room.
[[ORVENDAL_AVX2, gnu::always_inline]] inline void Avx2Step(const char* block, std::uint64_t add_cr,
                                                           std::uint64_t& adds, std::size_t& start, char*& w) {
  const auto at = static_cast<std::size_t>(std::countr_zero(adds));  // the block's size for none
  const std::uint64_t cr_bit = (add_cr >> (at & 63)) & 1;
  const auto* from = reinterpret_cast<const __m256i*>(block + start);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), _mm256_loadu_si256(from));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + 32), _mm256_loadu_si256(from + 1));
  w += at - start;
  *w = static_cast<char>('.' - cr_bit * ('.' - '\r'));
  w += adds != 0;
  start = at;
  adds &= adds - 1;
}

// Encodes whole blocks from the middle of a line (its start is handled, no
// CR is held back) while two blocks are left, and returns where it stopped,
// at a block boundary. The output is the input with insertions only: a CR
// before each LF that has none just before it (one that has is dropped and
// comes back as the line end's), a "." before a "." that starts a line. A CR
// that ends the last block is held back, since the next byte decides
// whether it is part of a line end. Stores run up to a block past w, which
// the room of MaxEncodedSize covers while two blocks are left.
[[ORVENDAL_AVX2]] const char* EncodeAvx2Blocks(const char* p, const char* const end, char*& out,
                                               bool& at_line_start, bool& pending_cr) {
  char* w = out;
  std::uint64_t lf_before = 0;  // the last byte of the block before was LF
  std::uint64_t cr_before = 0;  // ... was CR
  while (static_cast<std::size_t>(end - p) >= kBlockLoopMinimum) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const std::uint64_t lf = Avx2Bits(low, high, '\n');
    const std::uint64_t cr = Avx2Bits(low, high, '\r');
    const std::uint64_t dot = Avx2Bits(low, high, '.');
    const std::uint64_t add_cr = lf & ~((cr << 1) | cr_before);
    std::uint64_t adds = add_cr | (dot & ((lf << 1) | lf_before));
    lf_before = lf >> 63;
    cr_before = cr >> 63;
    // Most blocks of text hold one or two insertions at places no predictor
    // foresees: two steps are taken without a branch, whether needed or not.
    std::size_t start = 0;
    Avx2Step(p, add_cr, adds, start, w);
    Avx2Step(p, add_cr, adds, start, w);
    while (adds != 0) Avx2Step(p, add_cr, adds, start, w);
    Avx2Step(p, add_cr, adds, start, w);  // the rest of the block
    p += kBlockSize;
  }
  if (cr_before != 0) {
    --w;
    pending_cr = true;
  }
  at_line_start = lf_before != 0;
  out = w;
  return p;
}

#undef ORVENDAL_AVX2
#endif

}  // namespace

std::span<const BodyEncoder::Scan> BodyEncoder::AvailableScans() {
#if ORVENDAL_AVX2_BLOCKS
  static constexpr std::array kWithAvx2{Scan::kLines, Scan::kAvx2Blocks};
  static const bool avx2 = CpuHasAvx2AndBmi();
  return std::span(kWithAvx2).first(avx2 ? 2 : 1);
#else
  static constexpr std::array kLinesOnly{Scan::kLines};
  return kLinesOnly;
#endif
}

BodyEncoder::BodyEncoder() : scan_(AvailableScans().back()) {}

BodyEncoder BodyEncoder::WithBodyLineLimit(double limit) {
  BodyEncoder encoder(Scan::kLines);
  encoder.counting_ = true;
  encoder.limit_ = limit;
  return encoder;
}

// A line is read only while the counter has not passed the limit; each line
// after the separator adds one before it is sent.
bool BodyEncoder::BeginLine() {
  if (counting_) {
    if (!(static_cast<double>(counter_) <= limit_)) {
      done_ = true;
      return false;
    }
    if (counter_ > 0) ++counter_;
  }
  at_line_start_ = false;
  line_has_content_ = false;
  return true;
}

// The first empty line ends the header.
void BodyEncoder::EndLine() {
  if (counting_ && counter_ == 0 && !line_has_content_) counter_ = 1;
  at_line_start_ = true;
}

BodyEncoder::Step BodyEncoder::Encode(std::string_view bytes, char* const out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  char* w = out;
  const auto copy = [&w](const char* from, const char* to) {
    const auto length = static_cast<std::size_t>(to - from);
    std::memcpy(w, from, length);
    w += length;
  };
  while (p < end) {
    if (at_line_start_) {
      if (!BeginLine()) break;
      if (*p == '.') *w++ = '.';
    }
    if (pending_cr_) {
      pending_cr_ = false;
      if (*p != '\n') {  // not the line end: the CR is part of the line
        *w++ = '\r';
        line_has_content_ = true;
      }
    }
#if ORVENDAL_AVX2_BLOCKS
    // The block loop keeps only the line state that RETR needs: TOP, which
    // counts lines, goes line by line.
    if (scan_ == Scan::kAvx2Blocks && !counting_ && static_cast<std::size_t>(end - p) >= kBlockLoopMinimum) {
      p = EncodeAvx2Blocks(p, end, w, at_line_start_, pending_cr_);
      continue;
    }
#endif
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) {
      // The line goes on in the next chunk; a CR at the chunk's end may be
      // the first half of its line end.
      const char* stop = end;
      if (stop[-1] == '\r') {
        pending_cr_ = true;
        --stop;
      }
      if (stop > p) line_has_content_ = true;
      copy(p, stop);
      p = end;
      break;
    }
    const char* content_end = lf;
    if (content_end > p && content_end[-1] == '\r') --content_end;
    if (content_end > p) line_has_content_ = true;
    copy(p, content_end);
    *w++ = '\r';
    *w++ = '\n';
    EndLine();
    p = lf + 1;
  }
  return {static_cast<std::size_t>(p - bytes.data()), static_cast<std::size_t>(w - out)};
}

std::size_t BodyEncoder::Finish(char* out) {
  if (at_line_start_) return 0;
  pending_cr_ = false;  // one CR at the very end of the file is dropped
  out[0] = '\r';
  out[1] = '\n';
  EndLine();
  return 2;
}

}  // namespace orvendal
