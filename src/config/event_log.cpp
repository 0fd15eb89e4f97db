#include "config/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/process_id.h"
#include "common/unique_fd.h"

namespace orvendal {
namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string EscapeLogText(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(message.size());
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string FormatLogLine(long pid, const std::tm& local_time, std::string_view message) {
  const int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
  char prefix[96];
  const int length = std::snprintf(prefix, sizeof prefix, "[%ld] %02d %s %04d %02d:%02d:%02d > ", pid,
                                   local_time.tm_mday, kMonthNames[month], local_time.tm_year + 1900,
                                   local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  std::string line(prefix, length > 0 ? static_cast<std::size_t>(length) : 0);
  line += EscapeLogText(message);
  line += '\n';
  return line;
}

void WriteLog(const Settings& settings, std::string_view message) {
  if (settings.log_level <= 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  ::localtime_r(&now, &local_time);
  const std::string line = FormatLogLine(ProcessId(), local_time, message);

  UniqueFd fd(::open(settings.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  // One write of the whole line keeps concurrent writers' lines apart.
  while (::write(fd.Get(), line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace orvendal
