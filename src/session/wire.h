#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/line_reading.h"

namespace orvendal {

// The client connection: requests come in on one descriptor, responses go
// out on another. Responses are written at once; the lines of a multi-line
// response may be gathered in a bounded buffer, which is always written out
// at the end of the response and before any request is read.
class ClientStream {
 public:
  static constexpr std::size_t kOutputBatchSize = 64 * 1024;

  ClientStream(int input_fd, int output_fd);
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Writes the text (with whatever is gathered before it) at once.
  void WriteResponse(std::string_view text);
  // Gathers a line of a multi-line response; writes when the buffer is full.
  void Queue(std::string_view text);
  // Writes out whatever is gathered.
  void Flush();

  FdLineReader& Input() { return input_; }
  // The raw request input, for what comes before the first request line.
  [[nodiscard]] int InputFd() const { return input_fd_; }
  void CloseInput();

 private:
  void WriteAll(std::string_view bytes);

  int input_fd_;
  int output_fd_;
  FdLineReader input_;
  std::string pending_;
};

// The one way out of the process: closes the request input, exit status 0.
[[noreturn]] void EndProcess(ClientStream& client);

}  // namespace orvendal
