#include "mailbox/mailbox_lock.h"

#include <unistd.h>

#include <string>

namespace orvendal {

bool UnlockMailbox(std::string_view mail_dir) {
  const std::string path = std::string(mail_dir) + "lockfile";
  return ::unlink(path.c_str()) == 0;
}

}  // namespace orvendal
