// Open files and paths (interim: the fields and calls the library needs).
#pragma once
#include <krevo/compiler.h>
#include <krevo/dcache.h>
#include <krevo/genhd.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned PATH_MAX = 4096;

struct vfsmount;

struct path {
  vfsmount* mnt;
  struct dentry* dentry;
};

// Open flags (the MIPS values) that platform code looks at.
constexpr unsigned O_DSYNC = 0x10, __O_SYNC = 0x4000, O_SYNC = __O_SYNC | O_DSYNC;

struct file {
  path f_path;
  unsigned f_flags = 0;
  // Interim, until files have inodes and address spaces: what kernel_read reads, a buffer
  // of kernel memory (none: the file cannot be read).
  const void* f_contents = nullptr;
  loff_t f_size = 0;
  loff_t f_pos = 0;               // where the next read or write starts
  void* private_data = nullptr;  // the opener's (a sequence file's record, for one)
};

struct inode;

// What a file does when it is opened, read, written, positioned and released (interim:
// the operations the entries created so far have).
struct file_operations {
  int (*open)(inode* ino, file* f);
  long (*read)(file* f, char __user* buf, size_t count, loff_t* ppos);
  long (*write)(file* f, const char __user* buf, size_t count, loff_t* ppos);
  loff_t (*llseek)(file* f, loff_t offset, int whence);
  int (*release)(inode* ino, file* f);
};

// Positions for llseek: from the start, from the current position. (A test that includes
// the host's <cstdio> first has them as macros of the same values.)
#ifdef SEEK_SET
static_assert(SEEK_SET == 0 && SEEK_CUR == 1);
#else
constexpr int SEEK_SET = 0, SEEK_CUR = 1;
#endif

// Reads up to count bytes at offset into the kernel buffer: the bytes read (fewer at the
// end of the file), or a negative error.
[[nodiscard]] int kernel_read(file* f, loff_t offset, char* addr, unsigned long count);

// The NUL-terminated path of the file, built from the end of buf; an error pointer
// (-ENAMETOOLONG) when it does not fit.
char* file_path(file* f, char* buf, int buflen);

}  // namespace krevo
