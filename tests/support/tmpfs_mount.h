#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvendal::testing {

// Why this process cannot mount file systems for a test (not root, or no
// private mount namespace to be had); nothing when it can. The first call
// moves the process into a mount namespace of its own, so that its mounts
// vanish with it and no other process sees them.
std::optional<std::string> WhyNoPrivateMounts();

// A small tmpfs over a folder (made if missing) for as long as it lives,
// e.g. options "size=16k" or "size=64k,nr_inodes=8". Call
// WhyNoPrivateMounts() first; a failed mount fails the test.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& folder, std::string_view options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  [[nodiscard]] bool Mounted() const { return mounted_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// Makes the folder's mount (a TmpfsMount, or a bind mount of the folder onto
// itself made here) read-only; fails the test when it cannot.
void RemountReadOnly(const std::filesystem::path& folder);
// Bind-mounts a folder onto itself and makes that mount read-only, until the
// returned mount's end (the folder must exist).
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(const std::filesystem::path& folder);
  ~ReadOnlyBind();
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// Fills the file system that holds the folder with a file of that name, so
// that no further data block is to be had; returns the bytes written.
std::size_t FillFileSystem(const std::filesystem::path& filler);

}  // namespace orvendal::testing
