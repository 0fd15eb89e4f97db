#pragma once

#include <ctime>

namespace orvendal::testing {

// A broken-down local time with the calendar's numbering (month 1 to 12).
inline std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

}  // namespace orvendal::testing
