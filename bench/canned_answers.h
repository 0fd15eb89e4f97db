// The answers file of the limit programs (plain_limit, tls_limit): one text
// line of decimal lengths, "N0 N1 N2 ...\n", followed by the answers' bytes
// in that order. The first is the greeting; each next one goes out for the
// next request line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

struct CannedAnswers {
  int file = -1;
  off_t first = 0;  // where the greeting's bytes start
  std::vector<std::size_t> sizes;
  std::size_t largest = 0;
};

// The file's lengths; die(what) when it cannot be read or makes no sense.
inline CannedAnswers OpenCannedAnswers(const char* path, void (*die)(const char*)) {
  // The fetch session's header holds a thousand lengths and more.
  constexpr std::size_t kHeaderLimit = 64 * 1024;
  CannedAnswers answers;
  answers.file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (answers.file < 0) die("the answers file cannot be opened");
  const std::unique_ptr<char[]> header(new char[kHeaderLimit]);
  const ssize_t header_size = ::pread(answers.file, header.get(), kHeaderLimit - 1, 0);
  if (header_size <= 0) die("the answers file is empty");
  header[header_size] = '\0';
  char* end_of_line = std::strchr(header.get(), '\n');
  if (end_of_line == nullptr) die("the answers file has no header line");
  *end_of_line = '\0';
  for (char* at = header.get(); *at != '\0';) {
    char* after = nullptr;
    answers.sizes.push_back(std::strtoull(at, &after, 10));
    if (after == at) die("a bad length in the answers file");
    answers.largest = answers.sizes.back() > answers.largest ? answers.sizes.back() : answers.largest;
    at = after;
    while (*at == ' ') ++at;
  }
  if (answers.sizes.empty()) die("no answers");
  answers.first = end_of_line - header.get() + 1;
  return answers;
}
