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

std::size_t BodyEncoder::Encode(std::string_view bytes, std::string& out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (at_line_start_) {
      if (!BeginLine()) break;
      if (*p == '.') out.push_back('.');
    }
    if (pending_cr_) {
      pending_cr_ = false;
      if (*p != '\n') {  // not the line end: the CR is part of the line
        out.push_back('\r');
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
      if (stop > p) {
        out.append(p, stop);
        line_has_content_ = true;
      }
      p = end;
      break;
    }
    const char* content_end = lf;
    if (content_end > p && content_end[-1] == '\r') --content_end;
    if (content_end > p) {
      out.append(p, content_end);
      line_has_content_ = true;
    }
    out.append("\r\n", 2);
    EndLine();
    p = lf + 1;
  }
  return static_cast<std::size_t>(p - bytes.data());
}

void BodyEncoder::Finish(std::string& out) {
  if (at_line_start_) return;
  pending_cr_ = false;  // one CR at the very end of the file is dropped
  out.append("\r\n", 2);
  EndLine();
}

}  // namespace orvendal
