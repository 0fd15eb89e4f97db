/*
 * Replays the user table parse line by line, recording a verdict where a parser would skip or
 * fail. A kept line such as "bob secret note" splits at single blanks into name, password and
 * ignored rest.
 */
#include "auth/user_table_report.h"

#include "common/line_reading.h"
#include "common/text_conversions.h"

namespace orvendal {

std::vector<UserLineVerdict> ClassifyUserTable(std::string_view content) {
  std::vector<UserLineVerdict> verdicts;
  TextLines lines(content);
  int line_number = 0;
  while (!lines.AtEndOfFile()) {
    const std::string_view line = lines.ReadLine();
    UserLineVerdict verdict;
    verdict.line_number = ++line_number;
    if (!line.empty() && line.front() != '#') {
      verdict.name = std::string(NthField(line, 1, ' '));
      verdict.password = std::string(NthField(line, 2, ' '));
      verdict.use = verdict.name.empty() || verdict.password.empty() ? UserLineUse::kInvalid : UserLineUse::kEntry;
      const std::size_t first_blank = line.find(' ');
      // Without a first blank the search is skipped: npos + 1 wraps to 0 and would scan from the
      // start. In "bob  secret" the second blank follows at once, so the password is empty and the
      // line invalid.
      const std::size_t second_blank = first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
      if (second_blank != std::string_view::npos) verdict.ignored_rest = std::string(line.substr(second_blank + 1));
    }
    verdicts.push_back(std::move(verdict));
  }
  return verdicts;
}

}  // namespace orvendal
