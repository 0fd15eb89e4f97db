#include "confinement/confinement_paths.h"

#include "common/text_conversions.h"

namespace orvendal {
namespace {

constexpr std::string_view kUserPlaceholder = "$USER";

// Up to and including the last "/" before end, "/" alone for the root, "."
// when there is none.
std::string FolderOf(std::string_view path, std::size_t end) {
  const std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash + 1));
}

}  // namespace

std::string MailDirRoot(std::string_view mail_dir_template) {
  const std::size_t at = UpperText(mail_dir_template).find(kUserPlaceholder);
  if (at == std::string::npos) return std::string(mail_dir_template);
  return FolderOf(mail_dir_template, at);
}

std::string LogFileFolder(std::string_view log_file) { return FolderOf(log_file, log_file.size()); }

}  // namespace orvendal
