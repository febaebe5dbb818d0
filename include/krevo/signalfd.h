// Signal descriptors: "[signalfd]" files that hand the caller's pending signals of a set
// out as fixed records.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct sighand_struct;
struct sigset_t;

constexpr unsigned SFD_NONBLOCK = 0x80;
constexpr unsigned SFD_CLOEXEC = 0x80000;

// One signal as a descriptor read returns it.
struct signalfd_siginfo {
  u32 ssi_signo;
  s32 ssi_errno;
  s32 ssi_code;
  u32 ssi_pid;
  u32 ssi_uid;
  s32 ssi_fd;
  u32 ssi_tid;
  u32 ssi_band;
  u32 ssi_overrun;
  u32 ssi_trapno;
  s32 ssi_status;
  s32 ssi_int;
  alignas(4) u64 ssi_ptr;
  alignas(4) u64 ssi_utime;
  alignas(4) u64 ssi_stime;
  alignas(4) u64 ssi_addr;
  u16 ssi_addr_lsb;
  u8 __pad[46];
};
static_assert(sizeof(signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_status) == 40 &&
              __builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48 &&
              __builtin_offsetof(signalfd_siginfo, ssi_addr) == 72 &&
              __builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);

// A handler record goes: wake its descriptor waiters for good (POLLHUP | POLLFREE).
void signalfd_cleanup(sighand_struct* sighand);

long sys_signalfd4(int ufd, sigset_t __user* user_mask, size_t sizemask, int flags);
long sys_signalfd(int ufd, sigset_t __user* user_mask, size_t sizemask);

}  // namespace krevo
