#include "session/body_encoder.h"

#include <cstring>

namespace orvendal {

BodyEncoder BodyEncoder::WithBodyLineLimit(double limit) {
  BodyEncoder encoder;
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
