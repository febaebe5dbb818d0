// Generic system-call handlers that the architecture's table and wrappers call.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct filp;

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
long sys_mount(const char __user* dev_name, const char __user* dir_name, const char __user* type,
               unsigned long flags, const void __user* data);
long sys_umount(const char __user* name, int flags);
long sys_oldumount(const char __user* name);
long sys_pivot_root(const char __user* new_root, const char __user* put_old);

// Process groups and sessions: pid and group numbers of the caller's name space, 0 for
// the caller (setpgid: pgid 0 is the pid itself).
long sys_setpgid(int pid, int pgid);
long sys_getpgid(int pid);
long sys_getpgrp();
long sys_getsid(int pid);
long sys_setsid();

// ioctl: the commands every file has, then (for regular files a few more, then) the file's
// own operation, which gives -ENOTTY when it is missing or does not know the command.
long vfs_ioctl(filp* f, unsigned cmd, unsigned long arg);
long do_vfs_ioctl(filp* f, unsigned fd, unsigned cmd, unsigned long arg);
long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg);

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
// Hangs up the caller's controlling terminal (CAP_SYS_TTY_CONFIG, else -EPERM).
long sys_vhangup();
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);

// Name, attribute, status and directory calls. 64-bit lengths and offsets come as two
// words, low first (truncate64 and ftruncate64 skip the second word to align them).
struct user_stat;
struct user_stat64;
struct user_dirent;
struct user_dirent64;
struct old_user_dirent;
struct user_utimbuf;
struct timeval;
long sys_stat(const char __user* name, user_stat __user* buf);
long sys_lstat(const char __user* name, user_stat __user* buf);
long sys_fstat(unsigned fd, user_stat __user* buf);
long sys_stat64(const char __user* name, user_stat64 __user* buf);
long sys_lstat64(const char __user* name, user_stat64 __user* buf);
long sys_fstat64(unsigned long fd, user_stat64 __user* buf);
long sys_fstatat64(int dfd, const char __user* name, user_stat64 __user* buf, int flags);
long sys_readlink(const char __user* name, char __user* buf, int bufsiz);
long sys_readlinkat(int dfd, const char __user* name, char __user* buf, int bufsiz);
long sys_getdents(unsigned fd, user_dirent __user* dirent, unsigned count);
long sys_getdents64(unsigned fd, user_dirent64 __user* dirent, unsigned count);
long sys_old_readdir(unsigned fd, old_user_dirent __user* dirent, unsigned count);
long sys_truncate(const char __user* name, long length);
long sys_ftruncate(unsigned fd, unsigned long length);
long sys_truncate64(const char __user* name, unsigned long unused, unsigned long low, unsigned long high);
long sys_ftruncate64(unsigned fd, unsigned long unused, unsigned long low, unsigned long high);
long sys_fallocate(int fd, int mode, unsigned long off_low, unsigned long off_high, unsigned long len_low,
                   unsigned long len_high);
long sys_faccessat(int dfd, const char __user* name, int mode);
long sys_access(const char __user* name, int mode);
long sys_chdir(const char __user* name);
long sys_fchdir(unsigned fd);
long sys_chroot(const char __user* name);
long sys_fchmod(unsigned fd, umode_t mode);
long sys_fchmodat(int dfd, const char __user* name, umode_t mode);
long sys_chmod(const char __user* name, umode_t mode);
long sys_fchownat(int dfd, const char __user* name, u32 user, u32 group, int flag);
long sys_chown(const char __user* name, u32 user, u32 group);
long sys_lchown(const char __user* name, u32 user, u32 group);
long sys_fchown(unsigned fd, u32 user, u32 group);
long sys_utime(const char __user* name, const user_utimbuf __user* times);
long sys_utimes(const char __user* name, const timeval __user* utimes);
long sys_futimesat(int dfd, const char __user* name, const timeval __user* utimes);
long sys_utimensat(int dfd, const char __user* name, const timespec __user* utimes, int flags);
long sys_mknodat(int dfd, const char __user* name, umode_t mode, unsigned dev);
long sys_mknod(const char __user* name, umode_t mode, unsigned dev);
long sys_mkdirat(int dfd, const char __user* name, umode_t mode);
long sys_mkdir(const char __user* name, umode_t mode);
long sys_rmdir(const char __user* name);
long sys_unlink(const char __user* name);
long sys_unlinkat(int dfd, const char __user* name, int flag);
long sys_symlinkat(const char __user* oldname, int newdfd, const char __user* newname);
long sys_symlink(const char __user* oldname, const char __user* newname);
long sys_linkat(int olddfd, const char __user* oldname, int newdfd, const char __user* newname, int flags);
long sys_link(const char __user* oldname, const char __user* newname);
long sys_renameat2(int olddfd, const char __user* oldname, int newdfd, const char __user* newname, unsigned flags);
long sys_renameat(int olddfd, const char __user* oldname, int newdfd, const char __user* newname);
long sys_rename(const char __user* oldname, const char __user* newname);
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
