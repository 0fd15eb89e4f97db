#include "confinement/syscall_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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
// The jumps of a filter reach at most 255 instructions ahead; the whole
// filter stays below that.
static_assert(std::size(kDeniedCalls) * 2 < 200);

// Leaves of the search tree test at most this many calls one by one.
constexpr std::size_t kLeafSize = 3;

// The answers at the end of the filter that the tests jump to.
enum class Answer { kNext, kAllow, kDeny, kNoSuchCall, kCloneFlags };

// The filter, built front to back; jumps to an answer are filled in once
// the answers' places are known.
class FilterBuilder {
 public:
  void Load(std::uint32_t offset) { program_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }

  // An instruction with no effect (X = 0) that the kernel's install-time
  // precomputation of allowed calls does not follow, so that it gives up at
  // once instead of running the filter for every call number of both
  // architectures. Each call then runs the short filter, which over a
  // session of some hundred calls costs far less than that precomputation.
  void SkipPrecomputation() { program_.push_back(BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0)); }

  void JumpToAnswer(std::uint16_t test, std::uint32_t value, Answer if_true, Answer if_false) {
    pending_.push_back({program_.size(), if_true, if_false});
    program_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0));
  }

  // A binary search over the sorted calls: each call made runs the filter,
  // so the path through it is kept short.
  void SearchTree(std::span<const int> calls) {
    if (calls.size() <= kLeafSize) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const int call = calls[i];
        const Answer answer = call == SYS_clone3  ? Answer::kNoSuchCall
                              : call == SYS_clone ? Answer::kCloneFlags
                                                  : Answer::kDeny;
        JumpToAnswer(BPF_JEQ, static_cast<std::uint32_t>(call), answer,
                     i + 1 < calls.size() ? Answer::kNext : Answer::kAllow);
      }
      return;
    }
    const std::size_t middle = calls.size() / 2;
    const std::size_t at = program_.size();
    program_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(calls[middle]), 0, 0));
    SearchTree(calls.first(middle));
    program_[at].jt = static_cast<std::uint8_t>(program_.size() - at - 1);
    SearchTree(calls.subspan(middle));
  }

  std::vector<sock_filter> Finish() {
    // clone makes a thread of this process, or a new process: only the
    // first. The flags are its first argument; the low half is loaded.
    const std::size_t clone_flags = program_.size();
    Load(offsetof(seccomp_data, args));
    JumpToAnswer(BPF_JSET, CLONE_THREAD, Answer::kAllow, Answer::kDeny);
    const std::size_t allow = program_.size();
    program_.push_back(Return(SECCOMP_RET_ALLOW));
    const std::size_t deny = program_.size();
    program_.push_back(Return(SECCOMP_RET_ERRNO | EPERM));
    // No clone3: its flags lie in memory, out of the filter's sight, and
    // ENOSYS makes the C library fall back to clone.
    const std::size_t no_such_call = program_.size();
    program_.push_back(Return(SECCOMP_RET_ERRNO | ENOSYS));

    const auto place = [&](Answer answer, std::size_t from) {
      switch (answer) {
        case Answer::kNext: return from + 1;
        case Answer::kAllow: return allow;
        case Answer::kDeny: return deny;
        case Answer::kNoSuchCall: return no_such_call;
        case Answer::kCloneFlags: return clone_flags;
      }
      return from + 1;
    };
    for (const PendingJump& jump : pending_) {
      program_[jump.at].jt = static_cast<std::uint8_t>(place(jump.if_true, jump.at) - jump.at - 1);
      program_[jump.at].jf = static_cast<std::uint8_t>(place(jump.if_false, jump.at) - jump.at - 1);
    }
    return std::move(program_);
  }

 private:
  struct PendingJump {
    std::size_t at;
    Answer if_true;
    Answer if_false;
  };

  static sock_filter Return(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

  std::vector<sock_filter> program_;
  std::vector<PendingJump> pending_;
};

std::vector<sock_filter> DenyListProgram() {
  std::vector<int> calls(std::begin(kDeniedCalls), std::end(kDeniedCalls));
  calls.push_back(SYS_clone);
  calls.push_back(SYS_clone3);
  std::sort(calls.begin(), calls.end());

  FilterBuilder filter;
  filter.SkipPrecomputation();
  // Another architecture's calls (the 32-bit entry) and those of the x32
  // ABI are refused whole.
  filter.Load(offsetof(seccomp_data, arch));
  filter.JumpToAnswer(BPF_JEQ, AUDIT_ARCH_X86_64, Answer::kNext, Answer::kDeny);
  filter.Load(offsetof(seccomp_data, nr));
  filter.JumpToAnswer(BPF_JGE, kX32SyscallBit, Answer::kDeny, Answer::kNext);
  filter.SearchTree(calls);
  return filter.Finish();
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
