#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvendal {

// Turns the bytes of a message file into the content lines of a multi-line
// response, exactly as reading the file line by line would: every line is
// sent with CR LF, a line that starts with "." gets one more in front, a CR
// that is not directly before LF stays in the line, a last line without line
// end is ended, and one CR at the very end of the file is dropped.
//
// The bytes come in chunks of any size; no line is ever held, so memory does
// not depend on line length. With a body-line limit (TOP) it passes the
// header and the first empty line, then counts body lines and stops taking
// bytes once the limit is reached.
class BodyEncoder {
 public:
  // How the whole message is searched for line ends. Every way gives the same
  // bytes.
  enum class Scan : std::uint8_t {
    kLines,       // a search for the next LF, then a copy up to it
    kAvx2Blocks,  // 64 bytes at a time with AVX2, copying in the same pass
  };
  // The ways this build and processor can run, the fastest last.
  static std::span<const Scan> AvailableScans();

  // The whole message (RETR), the fastest way, or the given way, which is
  // one of AvailableScans().
  BodyEncoder();
  explicit BodyEncoder(Scan scan) : scan_(scan) {}
  // The header, the separator line and the first limit body lines, rounded
  // down (TOP). The limit is a real number >= 0.
  static BodyEncoder WithBodyLineLimit(double limit);

  // Room Encode needs for a chunk of chunk_size bytes: a line end doubles
  // a lone LF, stuffing doubles a lone ".", plus one held-back CR.
  static constexpr std::size_t MaxEncodedSize(std::size_t chunk_size) { return 2 * chunk_size + 1; }
  // Room Finish needs.
  static constexpr std::size_t kMaxFinishSize = 2;

  struct Step {
    std::size_t taken;    // bytes of the file consumed
    std::size_t written;  // bytes put into the output
  };

  // Encodes the next bytes of the file into out, which has room for
  // MaxEncodedSize(bytes.size()) bytes. Takes all of them unless the limit
  // is reached (Done) first.
  Step Encode(std::string_view bytes, char* out);
  // The file has ended: ends an unfinished last line. Returns the bytes
  // written, at most kMaxFinishSize.
  std::size_t Finish(char* out);

  // The limit is reached: no further byte of the file is wanted.
  [[nodiscard]] bool Done() const { return done_; }
  // Between lines: every byte taken so far belongs to finished lines.
  [[nodiscard]] bool AtLineStart() const { return at_line_start_; }

 private:
  bool BeginLine();
  void EndLine();

  Scan scan_ = Scan::kLines;
  bool counting_ = false;
  double limit_ = 0;
  // The TOP counter: 0 through the header, 1 from the separator line on, and
  // one more for each later line. Wide enough never to overflow.
  std::int64_t counter_ = 0;
  bool done_ = false;
  bool at_line_start_ = true;
  bool line_has_content_ = false;
  bool pending_cr_ = false;  // a CR ended the last chunk; the next byte decides
};

}  // namespace orvendal
