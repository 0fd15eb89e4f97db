#pragma once

// The plain way to send a message file: cut it into lines one at a time,
// then stuff, end and count each line. It holds whole lines and the whole
// file, which the server must never do; it exists only to check the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvendal::reference {

// The lines of a file as reading it line by line gives them: up to each LF,
// less one CR before the LF; a last line without LF less one CR at its end.
class FileLines {
 public:
  explicit FileLines(std::string_view content) : rest_(content) {}
  [[nodiscard]] bool AtEnd() const { return rest_.empty(); }
  std::string_view Next() {
    std::string_view line = rest_;
    const std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      rest_ = {};
    } else {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

inline void AppendResponseLine(std::string& out, std::string_view line) {
  if (!line.empty() && line.front() == '.') out += '.';
  out += line;
  out += "\r\n";
}

// The content lines of RETR (no limit) or of TOP with the given body-line
// limit, without the status line and the closing ".".
inline std::string RenderMessage(std::string_view content, std::optional<double> body_line_limit) {
  std::string out;
  FileLines lines(content);
  if (!body_line_limit) {
    while (!lines.AtEnd()) AppendResponseLine(out, lines.Next());
    return out;
  }
  std::int64_t counter = 0;
  while (static_cast<double>(counter) <= *body_line_limit && !lines.AtEnd()) {
    const std::string_view line = lines.Next();
    if (counter > 0) ++counter;
    if (line.empty() && counter == 0) counter = 1;
    AppendResponseLine(out, line);
  }
  return out;
}

}  // namespace orvendal::reference
