// Generic system-call handlers that the architecture's table and wrappers call.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

// Maps len bytes of fd at page offset pgoff (units of 4096 bytes); the address or an
// error.
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);

// A new task as a copy of the caller (whose full register frame the architecture's
// wrapper has saved); the child's ID or an error.
long sys_fork();
long sys_clone(unsigned long clone_flags, unsigned long newsp, int* parent_tidptr, unsigned long tls,
               int* child_tidptr);

// The caller's execution domain (0xFFFFFFFF only asks): the previous value.
long sys_personality(unsigned int personality);
// Moves the caller into the name space a name-space file's descriptor names.
long sys_setns(int fd, int nstype);

// Creates a pipe: fd[0] the read end, fd[1] the write end; 0 or an error.
int do_pipe_flags(int* fd, int flags);
// The same, copying both numbers (read end first) to the user before installing them.
long sys_pipe2(int __user* fildes, int flags);
// A new event counter's descriptor (EFD_SEMAPHORE, EFD_NONBLOCK, EFD_CLOEXEC).
long sys_eventfd2(unsigned count, int flags);
long sys_eventfd(unsigned count);

// Waiting for descriptors: select ({s, us} time-out), pselect6 ({s, ns}, and a pointer to
// {signal-set pointer, size}), poll (milliseconds, negative: no end), ppoll.
struct timeval;
struct timespec;
struct pollfd;
long sys_select(int n, void __user* inp, void __user* outp, void __user* exp, timeval __user* tvp);
long sys_pselect6(int n, void __user* inp, void __user* outp, void __user* exp, timespec __user* tsp,
                  void __user* sig);
long sys_poll(pollfd __user* ufds, unsigned nfds, int timeout_msecs);
long sys_ppoll(pollfd __user* ufds, unsigned nfds, timespec __user* tsp, const void __user* sigmask,
               size_t sigsetsize);

// Data transfer and seeking on descriptors. The 64-bit positions come as two words, low
// first (pread64 and pwrite64 skip the fourth word to align them).
struct iovec;
long sys_read(unsigned fd, char __user* buf, size_t count);
long sys_write(unsigned fd, const char __user* buf, size_t count);
long sys_pread64(unsigned fd, char __user* buf, size_t count, unsigned long unused, unsigned long pos_low,
                 unsigned long pos_high);
long sys_pwrite64(unsigned fd, const char __user* buf, size_t count, unsigned long unused,
                  unsigned long pos_low, unsigned long pos_high);
long sys_readv(unsigned fd, const iovec __user* vec, unsigned long vlen);
long sys_writev(unsigned fd, const iovec __user* vec, unsigned long vlen);
long sys_preadv(unsigned fd, const iovec __user* vec, unsigned long vlen, unsigned long pos_low,
                unsigned long pos_high);
long sys_pwritev(unsigned fd, const iovec __user* vec, unsigned long vlen, unsigned long pos_low,
                 unsigned long pos_high);
long sys_preadv2(unsigned fd, const iovec __user* vec, unsigned long vlen, unsigned long pos_low,
                 unsigned long pos_high, int flags);
long sys_pwritev2(unsigned fd, const iovec __user* vec, unsigned long vlen, unsigned long pos_low,
                  unsigned long pos_high, int flags);
long sys_lseek(unsigned fd, long offset, unsigned whence);
long sys_llseek(unsigned fd, unsigned long offset_high, unsigned long offset_low, loff_t __user* result,
                unsigned whence);
long sys_sendfile(unsigned out_fd, unsigned in_fd, s32 __user* offset, size_t count);
long sys_sendfile64(unsigned out_fd, unsigned in_fd, loff_t __user* offset, size_t count);
long sys_copy_file_range(unsigned fd_in, loff_t __user* off_in, unsigned fd_out, loff_t __user* off_out,
                         size_t len, unsigned flags);
long sys_open(const char __user* name, int flags, umode_t mode);
long sys_openat(int dfd, const char __user* name, int flags, umode_t mode);
long sys_creat(const char __user* name, umode_t mode);
long sys_close(unsigned fd);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);

// Identity, host identity, limits and the creation mask (kernel/sys_identity.cc).
long sys_getpid();
long sys_gettid();
long sys_getppid();
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_getresuid(u32 __user* ruid, u32 __user* euid, u32 __user* suid);
long sys_getresgid(u32 __user* rgid, u32 __user* egid, u32 __user* sgid);
struct new_utsname;
long sys_newuname(new_utsname __user* name);
long sys_umask(int mask);
// The 16-byte records are pairs of 64-bit values, all ones for no limit.
long sys_prlimit64(int pid, unsigned resource, const void __user* new_rlim, void __user* old_rlim);
struct rlimit;
int do_prlimit(task_struct* tsk, unsigned resource, const rlimit* new_rlim, rlimit* old_rlim);

}  // namespace krevo
