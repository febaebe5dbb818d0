// File type and permission bits of an inode's mode.
#pragma once
#include <krevo/time.h>
#include <krevo/types.h>

namespace krevo {

// A test that includes the host's <sys/stat.h> first has these as macros of the same
// values.
#ifdef S_IFMT
static_assert(S_IFMT == 0xF000 && S_IFSOCK == 0xC000 && S_IFLNK == 0xA000 && S_IFREG == 0x8000 &&
              S_IFBLK == 0x6000 && S_IFDIR == 0x4000 && S_IFCHR == 0x2000 && S_IFIFO == 0x1000);
static_assert(S_ISUID == 0x800 && S_ISGID == 0x400 && S_ISVTX == 0x200 && S_IRWXU == 0700 && S_IRWXG == 070 &&
              S_IRWXO == 07 && S_IXGRP == 010);
#else
constexpr umode_t S_IFMT = 0xF000, S_IFSOCK = 0xC000, S_IFLNK = 0xA000, S_IFREG = 0x8000, S_IFBLK = 0x6000,
                  S_IFDIR = 0x4000, S_IFCHR = 0x2000, S_IFIFO = 0x1000;
constexpr umode_t S_ISUID = 0x800, S_ISGID = 0x400, S_ISVTX = 0x200;
constexpr umode_t S_IRWXU = 0700, S_IRUSR = 0400, S_IWUSR = 0200, S_IXUSR = 0100;
constexpr umode_t S_IRWXG = 070, S_IRGRP = 040, S_IWGRP = 020, S_IXGRP = 010;
constexpr umode_t S_IRWXO = 07, S_IROTH = 04, S_IWOTH = 02, S_IXOTH = 01;

constexpr bool S_ISLNK(umode_t m) { return (m & S_IFMT) == S_IFLNK; }
constexpr bool S_ISREG(umode_t m) { return (m & S_IFMT) == S_IFREG; }
constexpr bool S_ISDIR(umode_t m) { return (m & S_IFMT) == S_IFDIR; }
constexpr bool S_ISCHR(umode_t m) { return (m & S_IFMT) == S_IFCHR; }
constexpr bool S_ISBLK(umode_t m) { return (m & S_IFMT) == S_IFBLK; }
constexpr bool S_ISFIFO(umode_t m) { return (m & S_IFMT) == S_IFIFO; }
constexpr bool S_ISSOCK(umode_t m) { return (m & S_IFMT) == S_IFSOCK; }

#endif
constexpr umode_t S_IALLUGO = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

// Device numbers: major in the top 12 bits, minor in the low 20.
constexpr unsigned MINORBITS = 20;
constexpr unsigned MAJOR(dev_t dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(dev_t dev) { return dev & ((1u << MINORBITS) - 1); }
constexpr dev_t MKDEV(unsigned ma, unsigned mi) { return (ma << MINORBITS) | mi; }
// The exchange form of a device number (system calls, the command line): minor bits 0-7
// in bits 0-7, the major in bits 8-19, minor bits 8-19 in bits 20-31.
constexpr u32 new_encode_dev(dev_t dev) {
  return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}
constexpr dev_t new_decode_dev(u32 dev) {
  return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00));
}
static_assert(new_decode_dev(0x801) == MKDEV(8, 1) && new_encode_dev(MKDEV(8, 0x12345)) == 0x12300845);

// The old 16-bit user form of device numbers (major and minor below 256 each).
constexpr bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
constexpr u16 old_encode_dev(dev_t dev) { return static_cast<u16>((MAJOR(dev) << 8) | MINOR(dev)); }

// What stat reports of an inode.
struct inode_stat {
  u64 ino;
  dev_t dev;
  umode_t mode;
  unsigned nlink;
  u32 uid;
  u32 gid;
  dev_t rdev;
  s64 size;
  timespec atime, mtime, ctime;
  unsigned long blksize;
  u64 blocks;
};

// The o32 stat record (stat, lstat, fstat): 144 bytes.
struct __attribute__((packed)) user_stat {
  u32 st_dev;
  u32 st_pad1[3];
  u32 st_ino;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  u32 st_pad2[2];
  u32 st_size;
  u32 st_pad3;
  u32 st_atime_sec, st_atime_nsec;
  u32 st_mtime_sec, st_mtime_nsec;
  u32 st_ctime_sec, st_ctime_nsec;
  u32 st_blksize;
  u32 st_blocks;
  u32 st_pad4[14];
};
static_assert(sizeof(user_stat) == 144);
static_assert(__builtin_offsetof(user_stat, st_dev) == 0 && __builtin_offsetof(user_stat, st_pad1) == 4 &&
              __builtin_offsetof(user_stat, st_ino) == 16 && __builtin_offsetof(user_stat, st_mode) == 20 &&
              __builtin_offsetof(user_stat, st_nlink) == 24 && __builtin_offsetof(user_stat, st_uid) == 28 &&
              __builtin_offsetof(user_stat, st_gid) == 32 && __builtin_offsetof(user_stat, st_rdev) == 36 &&
              __builtin_offsetof(user_stat, st_pad2) == 40 && __builtin_offsetof(user_stat, st_size) == 48 &&
              __builtin_offsetof(user_stat, st_pad3) == 52 && __builtin_offsetof(user_stat, st_atime_sec) == 56 &&
              __builtin_offsetof(user_stat, st_atime_nsec) == 60 && __builtin_offsetof(user_stat, st_mtime_sec) == 64 &&
              __builtin_offsetof(user_stat, st_mtime_nsec) == 68 && __builtin_offsetof(user_stat, st_ctime_sec) == 72 &&
              __builtin_offsetof(user_stat, st_ctime_nsec) == 76 && __builtin_offsetof(user_stat, st_blksize) == 80 &&
              __builtin_offsetof(user_stat, st_blocks) == 84 && __builtin_offsetof(user_stat, st_pad4) == 88);

// The o32 stat64 record (stat64, lstat64, fstat64, fstatat64): 104 bytes.
struct __attribute__((packed)) user_stat64 {
  u32 st_dev;
  u32 st_pad0[3];
  u64 st_ino;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  u32 st_pad1[3];
  s64 st_size;
  u32 st_atime_sec, st_atime_nsec;
  u32 st_mtime_sec, st_mtime_nsec;
  u32 st_ctime_sec, st_ctime_nsec;
  u32 st_blksize;
  u32 st_pad2;
  u64 st_blocks;
};
static_assert(sizeof(user_stat64) == 104);
static_assert(__builtin_offsetof(user_stat64, st_dev) == 0 && __builtin_offsetof(user_stat64, st_pad0) == 4 &&
              __builtin_offsetof(user_stat64, st_ino) == 16 && __builtin_offsetof(user_stat64, st_mode) == 24 &&
              __builtin_offsetof(user_stat64, st_nlink) == 28 && __builtin_offsetof(user_stat64, st_uid) == 32 &&
              __builtin_offsetof(user_stat64, st_gid) == 36 && __builtin_offsetof(user_stat64, st_rdev) == 40 &&
              __builtin_offsetof(user_stat64, st_pad1) == 44 && __builtin_offsetof(user_stat64, st_size) == 56 &&
              __builtin_offsetof(user_stat64, st_atime_sec) == 64 &&
              __builtin_offsetof(user_stat64, st_atime_nsec) == 68 &&
              __builtin_offsetof(user_stat64, st_mtime_sec) == 72 &&
              __builtin_offsetof(user_stat64, st_mtime_nsec) == 76 &&
              __builtin_offsetof(user_stat64, st_ctime_sec) == 80 &&
              __builtin_offsetof(user_stat64, st_ctime_nsec) == 84 &&
              __builtin_offsetof(user_stat64, st_blksize) == 88 && __builtin_offsetof(user_stat64, st_pad2) == 92 &&
              __builtin_offsetof(user_stat64, st_blocks) == 96);

}  // namespace krevo
