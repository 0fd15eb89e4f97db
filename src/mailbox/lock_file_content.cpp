/*
 * Turns a process id and a host identity into the text of a lock file, and such text back into its
 * parts. The owner's three lines are written together or not at all, so a file may hold the pid
 * line alone.
 */
#include "mailbox/lock_file_content.h"

#include "common/line_reading.h"
#include "common/text_conversions.h"

namespace orvendal {
namespace {

constexpr std::string_view kHostKey = "host ";
constexpr std::string_view kBootKey = "boot ";
constexpr std::string_view kPidNamespaceKey = "pidns ";

// The value of a "key value" line, or nothing when the line is another one.
std::optional<std::string> LineValue(std::string_view line, std::string_view key) {
  // A key with nothing after it counts as no match, so a parsed owner has no empty part.
  if (line.substr(0, key.size()) != key || line.size() == key.size()) return std::nullopt;
  return std::string(line.substr(key.size()));
}

}  // namespace

std::string FormatLockFile(long pid, const HostIdentity& owner) {
  std::string content = " " + IntToText(pid) + "\n";
  if (!owner.Known()) return content;
  content.append(kHostKey).append(owner.host_name).append("\n");
  content.append(kBootKey).append(owner.boot_id).append("\n");
  content.append(kPidNamespaceKey).append(owner.pid_namespace).append("\n");
  return content;
}

LockFileContent ParseLockFile(std::string_view bytes) {
  bytes = bytes.substr(0, kMaxLockFileSize);
  TextLines lines(bytes);
  LockFileContent content;
  content.lock_text = std::string(TrimText(lines.ReadLine().substr(0, kMaxLockTextLength)));

  // Each call consumes one line, so the order must stay that of FormatLockFile; one mismatch
  // leaves the whole owner unset.
  std::optional<std::string> host = LineValue(lines.ReadLine(), kHostKey);
  std::optional<std::string> boot = LineValue(lines.ReadLine(), kBootKey);
  std::optional<std::string> pid_namespace = LineValue(lines.ReadLine(), kPidNamespaceKey);
  if (host && boot && pid_namespace) {
    content.owner = HostIdentity{std::move(*host), std::move(*boot), std::move(*pid_namespace)};
  }
  return content;
}

}  // namespace orvendal
