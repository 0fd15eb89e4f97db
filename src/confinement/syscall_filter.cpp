#include "confinement/syscall_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "confinement/sanitizer_build.h"

#if defined(__x86_64__) && !defined(ORVENDAL_ADDRESS_SANITIZER)
#define ORVENDAL_SYSCALL_FILTER 1
#endif

namespace orvendal {

#ifdef ORVENDAL_SYSCALL_FILTER
namespace {

// Calls of the x32 ABI carry this bit; a 64-bit session makes none.
constexpr unsigned kX32SyscallBit = 0x40000000u;

// What a session never calls: one row per system call.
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

constexpr std::uint32_t kSyscallNumber = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchitecture = offsetof(seccomp_data, arch);
constexpr std::uint32_t kFirstArgumentLow = offsetof(seccomp_data, args);  // little-endian

sock_filter Statement(std::uint16_t code, std::uint32_t value) { return BPF_STMT(code, value); }

sock_filter JumpIfEqual(std::uint32_t value, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_true, if_false);
}

std::vector<sock_filter> DenyListProgram() {
  const sock_filter deny = Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  const sock_filter allow = Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  std::vector<sock_filter> program;
  // Another architecture's calls (the 32-bit entry) are refused whole.
  program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, kArchitecture));
  program.push_back(JumpIfEqual(AUDIT_ARCH_X86_64, 1, 0));
  program.push_back(deny);
  program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, kSyscallNumber));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 0, 1));
  program.push_back(deny);
  for (const int call : kDeniedCalls) {
    program.push_back(JumpIfEqual(static_cast<std::uint32_t>(call), 0, 1));
    program.push_back(deny);
  }
  program.push_back(JumpIfEqual(SYS_clone3, 0, 1));
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  // clone makes a thread of this process, or a new process: only the first.
  program.push_back(JumpIfEqual(SYS_clone, 0, 3));
  program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, kFirstArgumentLow));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0));
  program.push_back(deny);
  program.push_back(allow);
  return program;
}

}  // namespace

bool SyscallFilterBuiltIn() { return true; }

bool InstallSyscallFilter() {
  std::vector<sock_filter> program = DenyListProgram();
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

#else

bool SyscallFilterBuiltIn() { return false; }
bool InstallSyscallFilter() { return false; }

#endif

}  // namespace orvendal
