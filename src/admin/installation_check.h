#pragma once

#include <string>
#include <vector>

#include "admin/service_account.h"

namespace orvendal {

struct CheckPaths {
  std::string config_file;
  std::string users_file;
  // Setting lines of a port's command line (TLSMODE=, TLSREQUIRED=), which
  // take the place of the file's, as in the server.
  std::vector<std::string> overrides{};
};

enum class Severity { kNote, kWarning, kError };

struct Finding {
  Severity severity;
  std::string text;  // "path:line: ..." where a line is to blame
};

struct CheckReport {
  std::vector<std::string> settings;  // "KEY=value", with "(default)" where no line set it
  std::vector<Finding> findings;

  // 0 when nothing is wrong, 1 with warnings only, 2 with an error.
  [[nodiscard]] int ExitStatus() const;
};

// Reads the configuration file and the user table with the server's own
// parsers, as the account would at each connection, and reports what the
// server would ignore, refuse or be unable to reach: ignored lines, settings
// that read otherwise than they look, invalid, repeated and clear-text
// entries, mailboxes, the log folder, file permissions, and with TLS on the
// certificate, the key and the ticket key file as the server loads them.
[[nodiscard]] CheckReport CheckInstallation(const CheckPaths& paths, const ServiceAccount& account);

}  // namespace orvendal
