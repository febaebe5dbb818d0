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

}  // namespace krevo
