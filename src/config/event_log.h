#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace orvendal {

// Control bytes of a message (below 0x20 except TAB, and 0x7F) as "\xhh", so
// that no client text can start or hide a line of the log.
[[nodiscard]] std::string EscapeLogText(std::string_view message);

// "[pid] dd Mon yyyy hh:mm:ss > message" and LF, with the message escaped.
[[nodiscard]] std::string FormatLogLine(long pid, const std::tm& local_time, std::string_view message);

// Appends the formatted line to the log file whole or not at all, under an
// exclusive flock that every writer takes for its one write. Never blocks for
// long: a FIFO without a reader or with no room loses the line, and a lock
// that another process holds too long is not waited for. Only a regular file
// of one name or a FIFO takes lines; a symbolic link by the log's name is not
// followed, and such a log loses its lines. Failures are silent.
void AppendLogLine(const std::string& log_file, std::string_view line);

// Appends one line to LOGFILE, when LOGLEVEL is above 0. Failures are
// silent: the line is lost and the session goes on.
void WriteLog(const Settings& settings, std::string_view message);

}  // namespace orvendal
