#include "common/file_reading.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::Sandbox;

std::string Pattern(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

// Small files are copied, large ones mapped; both give the file's bytes.
TEST(FileBytes, ReadsSmallAndLargeFiles) {
  Sandbox sandbox;
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, FileBytes::kMappedFromSize - 1,
                                 FileBytes::kMappedFromSize, 3 * FileBytes::kMappedFromSize + 5}) {
    const std::string content = Pattern(size);
    sandbox.Write("file", content);
    const std::optional<FileBytes> bytes = FileBytes::Read(sandbox.Path("file").string());
    ASSERT_TRUE(bytes.has_value()) << size;
    EXPECT_EQ(bytes->View(), content) << size;
  }
  EXPECT_FALSE(FileBytes::Read(sandbox.Path("missing").string()).has_value());
}

// A mapped file cut short under its reader: what it lost reads as NULs
// instead of ending the process with SIGBUS, and what is left is unchanged.
TEST(FileBytes, AMappedFileThatShrinksReadsAsNulsBeyondItsEnd) {
  Sandbox sandbox;
  const std::string content = Pattern(5 * FileBytes::kMappedFromSize + 123);
  sandbox.Write("table", content);
  const std::optional<FileBytes> bytes = FileBytes::Read(sandbox.Path("table").string());
  ASSERT_TRUE(bytes.has_value());
  constexpr std::size_t kKept = 10'000;
  ASSERT_EQ(::truncate(sandbox.Path("table").c_str(), kKept), 0);
  const std::string seen(bytes->View());  // reads every page
  EXPECT_EQ(seen.substr(0, kKept), content.substr(0, kKept));
  EXPECT_EQ(seen.substr(kKept), std::string(content.size() - kKept, '\0'));
  // The copy made before the cut survives it too.
  const FileBytes copy = *bytes;
  EXPECT_EQ(copy.View(), seen);
}

// Only the guarded mappings are spared: a bus error elsewhere still ends
// the process with SIGBUS.
TEST(FileBytes, OtherBusErrorsKeepTheirDefaultAction) {
  Sandbox sandbox;
  sandbox.Write("guarded", Pattern(2 * FileBytes::kMappedFromSize));
  sandbox.Write("other", Pattern(2 * FileBytes::kMappedFromSize));
  const std::optional<FileBytes> bytes = FileBytes::Read(sandbox.Path("guarded").string());
  ASSERT_TRUE(bytes.has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(sandbox.Path("other").c_str(), O_RDONLY);
    void* other = ::mmap(nullptr, 2 * FileBytes::kMappedFromSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (fd < 0 || other == MAP_FAILED || ::truncate(sandbox.Path("other").c_str(), 0) != 0) ::_exit(2);
    volatile const char* last = static_cast<const char*>(other) + 2 * FileBytes::kMappedFromSize - 1;
    (void)*last;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

}  // namespace
}  // namespace orvendal
