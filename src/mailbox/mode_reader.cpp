#include "mailbox/mode_reader.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace orvendal {
namespace {

bool MayOverrideReadPermission() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  // A failed query counts as no capability, which leaves the decision to the mode bits.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto effective = [&data](int capability) {
    return (data[capability / 32].effective & (std::uint32_t{1} << (capability % 32))) != 0;
  };
  return effective(CAP_DAC_OVERRIDE) || effective(CAP_DAC_READ_SEARCH);
}

}  // namespace

bool ModeReader::MayRead(mode_t mode, uid_t file_uid, gid_t file_gid) const {
  if (file_uid == uid) return (mode & S_IRUSR) != 0;
  if (std::find(groups.begin(), groups.end(), file_gid) != groups.end()) return (mode & S_IRGRP) != 0;
  return (mode & S_IROTH) != 0;
}

MailboxOwner::MailboxOwner(uid_t uid, AccountFiles files) : known_(true), uid_(uid), files_(std::move(files)) {}

bool MailboxOwner::MayRead(mode_t mode, uid_t file_uid, gid_t file_gid) const {
  if (!known_) return false;
  if (uid_ == 0) return true;
  if (file_uid == uid_) return (mode & S_IRUSR) != 0;
  const bool group_reads = (mode & S_IRGRP) != 0;
  if (group_reads == ((mode & S_IROTH) != 0)) return group_reads;
  if (!looked_up_) {
    looked_up_ = true;
    if (std::optional<std::vector<gid_t>> groups = LookUpAccountGroups(files_, uid_)) {
      reader_ = ModeReader{.uid = uid_, .groups = std::move(*groups)};
    }
  }
  return reader_ && reader_->MayRead(mode, file_uid, file_gid);
}

bool ProcessReader::MayRead(mode_t mode, uid_t file_uid, gid_t file_gid) const {
  // Kept for the object's lifetime, so a later change of the process's identity goes unnoticed.
  if (!uid_) uid_ = ::geteuid();
  mode_t wanted = S_IROTH;
  if (file_uid == *uid_) {
    wanted = S_IRUSR;
  } else {
    if (!groups_) {
      // The effective group goes in first because getgroups need not report it; it also stands
      // alone when that call fails.
      groups_.emplace(1, ::getegid());
      const int count = ::getgroups(0, nullptr);
      if (count > 0) {
        std::vector<gid_t> supplementary(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, supplementary.data());
        if (got > 0) groups_->insert(groups_->end(), supplementary.begin(), supplementary.begin() + got);
      }
    }
    if (std::find(groups_->begin(), groups_->end(), file_gid) != groups_->end()) wanted = S_IRGRP;
  }
  return (mode & wanted) != 0 || ReadsEverything();
}

bool ProcessReader::ReadsEverything() const {
  if (!reads_everything_) reads_everything_ = MayOverrideReadPermission();
  return *reads_everything_;
}

}  // namespace orvendal
