// File type and permission bits of an inode's mode.
#pragma once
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

}  // namespace krevo
