#include "confinement/syscall_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "confinement/sanitizer_build.h"

#if defined(__x86_64__) && !defined(ORVENDAL_ADDRESS_SANITIZER)
#define ORVENDAL_SYSCALL_FILTER 1
#endif

namespace orvendal {

#ifdef ORVENDAL_SYSCALL_FILTER
namespace {

// Calls of the x32 ABI carry this bit; a 64-bit session makes none.
constexpr std::uint32_t kX32SyscallBit = 0x40000000u;

// What a session never calls: one row per system call (clone and clone3
// are answered apart).
constexpr int kDeniedCalls[] = {
    // new programs and processes (clone is filtered by its flags)
    SYS_execve, SYS_execveat, SYS_fork, SYS_vfork,
    // sockets: the connection arrives open on standard input and output
    SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4,
    // other processes' memory
    SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev,
    // mounts and namespaces
    SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_unshare, SYS_setns,
    SYS_open_tree, SYS_move_mount, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_mount_setattr,
    // files by handle, past every path check
    SYS_name_to_handle_at, SYS_open_by_handle_at,
    // kernel interfaces with a history of flaws
    SYS_bpf, SYS_perf_event_open, SYS_userfaultfd,
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
    SYS_keyctl, SYS_add_key, SYS_request_key,
    // the kernel itself
    SYS_kexec_load, SYS_kexec_file_load, SYS_init_module, SYS_finit_module, SYS_delete_module,
    SYS_reboot, SYS_swapon, SYS_swapoff,
};

// What the filter answers for a call number.
enum class Answer : std::uint8_t { kAllow, kDeny, kNoSuchCall, kCloneFlags };

constexpr Answer AnswerFor(std::uint32_t call) {
  // No clone3: its flags lie in memory, out of the filter's sight, and
  // ENOSYS makes the C library fall back to clone.
  if (call == SYS_clone3) return Answer::kNoSuchCall;
  if (call == SYS_clone) return Answer::kCloneFlags;
  if (call >= kX32SyscallBit) return Answer::kDeny;
  for (const int denied : kDeniedCalls) {
    if (call == static_cast<std::uint32_t>(denied)) return Answer::kDeny;
  }
  return Answer::kAllow;
}

// Above this every call number up to the x32 bit is allowed.
constexpr std::uint32_t kHighestNamedCall =
    std::max({static_cast<std::uint32_t>(*std::max_element(std::begin(kDeniedCalls), std::end(kDeniedCalls))),
              static_cast<std::uint32_t>(SYS_clone), static_cast<std::uint32_t>(SYS_clone3)});

// The call numbers where the answer changes: the denied numbers lie in
// runs (the socket calls, the mount calls, ...), so there are far fewer of
// these than numbers.
template <typename Visit>
constexpr void ForEachChange(Visit visit) {
  for (std::uint32_t call = 1; call <= kHighestNamedCall + 1; ++call) {
    if (AnswerFor(call) != AnswerFor(call - 1)) visit(call);
  }
  visit(kX32SyscallBit);
}

constexpr std::size_t CountChanges() {
  std::size_t count = 0;
  ForEachChange([&count](std::uint32_t) { ++count; });
  return count;
}

constexpr std::size_t kChanges = CountChanges();

// The filter: the architecture, then one comparison per change of answer
// in rising order, each jumping straight to the answer of the numbers
// below it; then the clone flags and the answers. Installing a filter costs
// in proportion to its length and each call runs it, so it is kept short;
// the hottest calls (read, write, close) leave at the first comparison.
constexpr std::size_t kCloneFlags = 4 + kChanges;
constexpr std::size_t kDenyAt = kCloneFlags + 2;
constexpr std::size_t kAllowAt = kDenyAt + 1;
constexpr std::size_t kNoSuchCallAt = kAllowAt + 1;
constexpr std::size_t kProgramLength = kNoSuchCallAt + 1;
// A jump reaches at most 255 instructions ahead.
static_assert(kProgramLength <= 256);

constexpr std::size_t PlaceOf(Answer answer) {
  switch (answer) {
    case Answer::kAllow: return kAllowAt;
    case Answer::kDeny: return kDenyAt;
    case Answer::kNoSuchCall: return kNoSuchCallAt;
    case Answer::kCloneFlags: return kCloneFlags;
  }
  return kDenyAt;
}

constexpr std::uint8_t JumpFrom(std::size_t at, std::size_t to) { return static_cast<std::uint8_t>(to - at - 1); }

constexpr sock_filter Statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter Jump(std::uint16_t test, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return {static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), if_true, if_false, k};
}

constexpr std::array<sock_filter, kProgramLength> BuildProgram() {
  std::array<sock_filter, kProgramLength> program{};
  // An instruction with no effect (X = 0) that the kernel's install-time
  // precomputation of allowed calls does not follow, so that it gives up at
  // once instead of running the filter for every call number of both
  // architectures. Each call then runs the short filter, which over a
  // session of some hundred calls costs far less than that precomputation.
  program[0] = Statement(BPF_LDX | BPF_W | BPF_IMM, 0);
  // Another architecture's calls (the 32-bit entry) are refused whole.
  program[1] = Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  program[2] = Jump(BPF_JEQ, AUDIT_ARCH_X86_64, 0, JumpFrom(2, kDenyAt));
  program[3] = Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  std::size_t at = 4;
  ForEachChange([&program, &at](std::uint32_t call) {
    // Below call the answer is that of call - 1; from call on the next
    // comparison decides, after the last one the answer of call itself.
    const std::uint8_t if_below = JumpFrom(at, PlaceOf(AnswerFor(call - 1)));
    const std::uint8_t if_from = at + 1 == kCloneFlags ? JumpFrom(at, PlaceOf(AnswerFor(call))) : 0;
    program[at] = Jump(BPF_JGE, call, if_from, if_below);
    ++at;
  });
  // clone makes a thread of this process, or a new process: only the
  // first. The flags are its first argument; the low half is loaded.
  program[kCloneFlags] = Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args));
  program[kCloneFlags + 1] = Jump(BPF_JSET, CLONE_THREAD, JumpFrom(kCloneFlags + 1, kAllowAt), 0);
  program[kDenyAt] = Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
  program[kAllowAt] = Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  program[kNoSuchCallAt] = Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  return program;
}

constinit const std::array<sock_filter, kProgramLength> kProgram = BuildProgram();

}  // namespace

bool SyscallFilterBuiltIn() { return true; }

std::span<const sock_filter> SyscallFilterProgram() { return kProgram; }

bool InstallSyscallFilter() {
  const sock_fprog filter{static_cast<unsigned short>(kProgram.size()), const_cast<sock_filter*>(kProgram.data())};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

#else

bool SyscallFilterBuiltIn() { return false; }
std::span<const sock_filter> SyscallFilterProgram() { return {}; }
bool InstallSyscallFilter() { return false; }

#endif

}  // namespace orvendal
