#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace orvendal {

// Local date and time as days since 30 December 1899 plus the fraction of the day.
[[nodiscard]] double DateSerial(const std::tm& local_time);

// "<pid.serial@Orvendal>", the APOP timestamp of the greeting.
[[nodiscard]] std::string MakeApopTimestamp(long pid, const std::tm& local_time);

// Serves one client on the given descriptors, from the greeting to the end
// of the process; the setting lines (from the command line) take the place
// of the configuration file's settings of the same names. The arguments are
// the process's own (argv), which a hand-over to the TLS build passes on.
[[noreturn]] void RunSession(int input_fd, int output_fd, const std::vector<std::string>& setting_overrides = {},
                             char* const* arguments = nullptr);

}  // namespace orvendal
