#pragma once

#include <string>
#include <string_view>

namespace orvendal {

// The folder that holds every mailbox the MAILDIR template can name: the
// template up to the "/" before its first "$USER" (any letter case), with
// that "/". A template whose first "$USER" is in its first component gives
// "." (the working folder); one without "$USER" is itself the one mailbox.
[[nodiscard]] std::string MailDirRoot(std::string_view mail_dir_template);

// The folder a new log file is created in: LOGFILE up to its last "/", or
// "." for a name without one. "/" for a file in the root folder.
[[nodiscard]] std::string LogFileFolder(std::string_view log_file);

}  // namespace orvendal
