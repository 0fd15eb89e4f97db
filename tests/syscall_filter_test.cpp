#include "confinement/syscall_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "support/confined_child.h"
#include "support/sandbox.h"

namespace orvendal {
namespace {

#if defined(__x86_64__)

constexpr std::uint32_t kX32Bit = 0x40000000u;
constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;

// Every call the filter refuses with EPERM, by rising number.
const std::set<long> kRefusedCalls = {
    SYS_socket, SYS_connect, SYS_accept, SYS_bind, SYS_listen, SYS_socketpair,
    SYS_fork, SYS_vfork, SYS_execve, SYS_ptrace, SYS_pivot_root, SYS_chroot,
    SYS_mount, SYS_umount2, SYS_swapon, SYS_swapoff, SYS_reboot,
    SYS_init_module, SYS_delete_module, SYS_kexec_load,
    SYS_add_key, SYS_request_key, SYS_keyctl, SYS_unshare, SYS_accept4, SYS_perf_event_open,
    SYS_name_to_handle_at, SYS_open_by_handle_at, SYS_setns,
    SYS_process_vm_readv, SYS_process_vm_writev, SYS_finit_module,
    SYS_kexec_file_load, SYS_bpf, SYS_execveat, SYS_userfaultfd,
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
    SYS_open_tree, SYS_move_mount, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick,
    SYS_mount_setattr,
};

// Runs a classic BPF program as the kernel would on one call; nullopt when
// it uses an instruction this reading does not know, leaves the program or
// reads outside the call's data.
std::optional<std::uint32_t> Run(std::span<const sock_filter> program, const seccomp_data& call) {
  std::uint32_t a = 0;
  std::uint32_t x = 0;
  for (std::size_t at = 0; at < program.size(); ++at) {
    const sock_filter& op = program[at];
    const auto jump = [&](bool taken) { at += taken ? op.jt : op.jf; };
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k % 4 != 0 || op.k + 4 > sizeof call) return std::nullopt;
        std::memcpy(&a, reinterpret_cast<const char*>(&call) + op.k, 4);
        break;
      case BPF_LDX | BPF_W | BPF_IMM: x = op.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: jump(a == op.k); break;
      case BPF_JMP | BPF_JGE | BPF_K: jump(a >= op.k); break;
      case BPF_JMP | BPF_JGT | BPF_K: jump(a > op.k); break;
      case BPF_JMP | BPF_JSET | BPF_K: jump((a & op.k) != 0); break;
      case BPF_RET | BPF_K: return op.k;
      default: return std::nullopt;
    }
  }
  (void)x;
  return std::nullopt;
}

std::optional<std::uint32_t> Answer(std::uint32_t arch, std::uint32_t nr, std::uint64_t first_argument = 0) {
  seccomp_data call{};
  call.arch = arch;
  call.nr = static_cast<int>(nr);
  call.args[0] = first_argument;
  return Run(SyscallFilterProgram(), call);
}

// Each call number of the table, every number around and between them and
// well past the newest: refused exactly where the table says.
TEST(SyscallFilterProgram, RefusesExactlyTheDeniedCalls) {
  if (!SyscallFilterBuiltIn()) GTEST_SKIP() << "this build has no system-call filter";
  for (std::uint32_t nr = 0; nr < 1024; ++nr) {
    if (nr == SYS_clone || nr == SYS_clone3) continue;
    const std::uint32_t expected = kRefusedCalls.contains(nr) ? kRefused : SECCOMP_RET_ALLOW;
    // Whatever the arguments: a thread's clone flags included.
    for (const std::uint64_t first_argument : {std::uint64_t{0}, ~std::uint64_t{0}}) {
      EXPECT_EQ(Answer(AUDIT_ARCH_X86_64, nr, first_argument), expected) << "call " << nr;
    }
  }
  EXPECT_EQ(Answer(AUDIT_ARCH_X86_64, SYS_clone3), kNoSuchCall);
  // A thread, as the C library's threads start; a new process, as fork does.
  EXPECT_EQ(Answer(AUDIT_ARCH_X86_64, SYS_clone, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD),
            SECCOMP_RET_ALLOW);
  EXPECT_EQ(Answer(AUDIT_ARCH_X86_64, SYS_clone, SIGCHLD), kRefused);
  EXPECT_EQ(Answer(AUDIT_ARCH_X86_64, SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD), kRefused);
  for (const std::uint32_t nr : {0u, 1u, 39u, 443u, 1023u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(Answer(AUDIT_ARCH_X86_64, nr | kX32Bit), kRefused) << "x32 call " << nr;
    EXPECT_EQ(Answer(AUDIT_ARCH_I386, nr), kRefused) << "32-bit call " << nr;
  }
}

// In a child confined as before the greeting, each denied call made with
// arguments no kernel would accept fails with the filter's EPERM (clone3
// with ENOSYS); calls next to them fail on their arguments instead, or work.
TEST(SyscallFilterProgram, TheKernelRefusesEachDeniedCall) {
  if (!SyscallFilterBuiltIn()) GTEST_SKIP() << "this build has no system-call filter";
  const testing::Sandbox sandbox;
  const auto errno_of = [&sandbox](long nr, long first_argument) {
    return testing::RunConfined(sandbox, testing::ConfinementStep::kBeforeGreeting, [nr, first_argument] {
      const long result = ::syscall(nr, first_argument, -1L, -1L, -1L, -1L, -1L);
      if (result == 0 && (nr == SYS_fork || nr == SYS_clone)) ::_exit(0);  // a new process: the filter failed
      return result >= 0 ? 0 : errno;
    });
  };
  for (const long nr : kRefusedCalls) {
    // Unfiltered, vfork's child would share and overwrite this stack.
    if (nr == SYS_vfork) continue;
    EXPECT_EQ(errno_of(nr, -1), EPERM) << "call " << nr;
  }
  EXPECT_EQ(errno_of(SYS_clone, SIGCHLD), EPERM);
  EXPECT_EQ(errno_of(SYS_clone3, -1), ENOSYS);
  EXPECT_EQ(errno_of(SYS_getpid | kX32Bit, 0), EPERM);
  const long neighbours[] = {
      SYS_sendfile, SYS_sendto, SYS_shutdown, SYS_getsockname, SYS_setsockopt, SYS_getsockopt, SYS_getuid,
      SYS_modify_ldt, SYS_setrlimit, SYS_waitid, SYS_ioprio_set, SYS_set_robust_list, SYS_signalfd4,
      SYS_recvmmsg, SYS_sendmmsg, SYS_getcpu, SYS_sched_setattr, SYS_membarrier, SYS_pidfd_send_signal,
      SYS_pidfd_open, SYS_close_range, SYS_quotactl_fd,
  };
  for (const long nr : neighbours) EXPECT_NE(errno_of(nr, -1), EPERM) << "call " << nr;
}

#endif

}  // namespace
}  // namespace orvendal
