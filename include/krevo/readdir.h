// The o32 directory-entry records of getdents, getdents64 and the old readdir.
#pragma once
#include <krevo/types.h>

namespace krevo {

// getdents: 4-byte aligned records; the entry type is the record's last byte.
struct __attribute__((packed)) user_dirent {
  u32 d_ino;
  u32 d_off;  // position of the next entry
  u16 d_reclen;
  char d_name[];
};
static_assert(sizeof(user_dirent) == 10 && __builtin_offsetof(user_dirent, d_ino) == 0 &&
              __builtin_offsetof(user_dirent, d_off) == 4 && __builtin_offsetof(user_dirent, d_reclen) == 8 &&
              __builtin_offsetof(user_dirent, d_name) == 10);
// Name, its zero and the type byte, rounded up to 4 bytes.
constexpr unsigned dirent_reclen(unsigned namlen) { return (sizeof(user_dirent) + namlen + 2 + 3) & ~3u; }

// getdents64: 8-byte aligned records.
struct __attribute__((packed)) user_dirent64 {
  u64 d_ino;
  s64 d_off;
  u16 d_reclen;
  u8 d_type;
  char d_name[];
};
static_assert(sizeof(user_dirent64) == 19 && __builtin_offsetof(user_dirent64, d_ino) == 0 &&
              __builtin_offsetof(user_dirent64, d_off) == 8 && __builtin_offsetof(user_dirent64, d_reclen) == 16 &&
              __builtin_offsetof(user_dirent64, d_type) == 18 && __builtin_offsetof(user_dirent64, d_name) == 19);
constexpr unsigned dirent64_reclen(unsigned namlen) { return (sizeof(user_dirent64) + namlen + 1 + 7) & ~7u; }

// The old readdir's one entry.
struct __attribute__((packed)) old_user_dirent {
  u32 d_ino;
  u32 d_offset;  // position of this entry
  u16 d_namlen;
  char d_name[];
};
static_assert(sizeof(old_user_dirent) == 10 && __builtin_offsetof(old_user_dirent, d_offset) == 4 &&
              __builtin_offsetof(old_user_dirent, d_namlen) == 8 && __builtin_offsetof(old_user_dirent, d_name) == 10);

static_assert(dirent_reclen(1) == 16 && dirent_reclen(4) == 16 && dirent_reclen(5) == 20);
static_assert(dirent64_reclen(1) == 24 && dirent64_reclen(4) == 24 && dirent64_reclen(5) == 32);

}  // namespace krevo
