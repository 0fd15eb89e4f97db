#include "session/body_encoder.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvendal {
namespace {

// Bytes copied and searched at a time.
constexpr std::ptrdiff_t kBlockSize = 16;

// Copies the bytes from p on to w a block at a time while it searches them
// for LF: one pass over a line instead of a search and then a copy. Stops at
// the first LF (not copied) or once no more than one block is left, and
// returns where it stopped; w has moved on by as many bytes. Each block is
// stored whole, so w needs room for a block beyond what it keeps.
const char* CopyBeforeLineEnd(const char* p, const char* const end, char*& w) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p > kBlockSize) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block);
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
    if (found != 0) {
      const int at = std::countr_zero(found);
      w += at;
      return p + at;
    }
    p += kBlockSize;
    w += kBlockSize;
  }
#else
  (void)end;
  (void)w;  // without SSE2 the search and the copy after it do all
#endif
  return p;
}

}  // namespace

BodyEncoder BodyEncoder::WithBodyLineLimit(double limit) {
  BodyEncoder encoder;
  encoder.counting_ = true;
  encoder.limit_ = limit;
  return encoder;
}

// A line is read only while the counter has not passed the limit; each line
// after the separator adds one before it is sent.
bool BodyEncoder::CountLineStart() {
  if (!counting_) return true;
  if (!(static_cast<double>(counter_) <= limit_)) {
    done_ = true;
    return false;
  }
  if (counter_ > 0) ++counter_;
  return true;
}

// The first empty line ends the header.
void BodyEncoder::CountLineEnd(bool had_content) {
  if (counting_ && counter_ == 0 && !had_content) counter_ = 1;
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
  // The line state in locals: a store through w may alias any member, which
  // would have them read again after every byte written.
  bool at_line_start = at_line_start_;
  bool line_has_content = line_has_content_;
  bool pending_cr = pending_cr_;
  // Room: each byte taken puts at most two into out, and a held-back CR one
  // more, so while more than a block is left there is room for a whole one.
  while (p < end) {
    if (at_line_start) {
      if (!CountLineStart()) break;
      at_line_start = false;
      line_has_content = false;
      if (*p == '.') *w++ = '.';
    }
    if (pending_cr) {
      pending_cr = false;
      if (*p != '\n') {  // not the line end: the CR is part of the line
        *w++ = '\r';
        line_has_content = true;
      }
    }
    const char* const line = p;
    p = CopyBeforeLineEnd(p, end, w);
    const char* const lf =
        *p == '\n' ? p : static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) {
      // The line goes on in the next chunk; a CR at the chunk's end may be
      // the first half of its line end. The block copy left at least that
      // last byte.
      const char* stop = end;
      if (stop[-1] == '\r') {
        pending_cr = true;
        --stop;
      }
      if (stop > line) line_has_content = true;
      copy(p, stop);
      p = end;
      break;
    }
    const char* content_end = lf;
    if (content_end > line && content_end[-1] == '\r') --content_end;
    if (content_end > line) line_has_content = true;
    if (content_end >= p) {
      copy(p, content_end);
    } else {
      --w;  // the block copy took the CR that belongs to the line end
    }
    *w++ = '\r';
    *w++ = '\n';
    CountLineEnd(line_has_content);
    at_line_start = true;
    p = lf + 1;
  }
  at_line_start_ = at_line_start;
  line_has_content_ = line_has_content;
  pending_cr_ = pending_cr;
  return {static_cast<std::size_t>(p - bytes.data()), static_cast<std::size_t>(w - out)};
}

std::size_t BodyEncoder::Finish(char* out) {
  if (at_line_start_) return 0;
  pending_cr_ = false;  // one CR at the very end of the file is dropped
  out[0] = '\r';
  out[1] = '\n';
  CountLineEnd(line_has_content_);
  at_line_start_ = true;
  return 2;
}

}  // namespace orvendal
