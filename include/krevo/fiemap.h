// Extent maps (FS_IOC_FIEMAP): the user records, the request a file system's fiemap
// operation fills, and the helpers file systems answer it with.
#pragma once
#include <krevo/buffer_head.h>
#include <krevo/types.h>

namespace krevo {

struct inode;

// The user's request header; the extent array follows it.
struct fiemap {
  u64 fm_start;
  u64 fm_length;
  u32 fm_flags;           // request in, result out
  u32 fm_mapped_extents;  // stored (out)
  u32 fm_extent_count;    // room in the array (0: count only)
  u32 fm_reserved;
};
static_assert(sizeof(fiemap) == 32 && __builtin_offsetof(fiemap, fm_flags) == 16 &&
              __builtin_offsetof(fiemap, fm_extent_count) == 24);

struct fiemap_extent {
  u64 fe_logical;
  u64 fe_physical;
  u64 fe_length;
  u64 fe_reserved64[2];
  u32 fe_flags;
  u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56 && __builtin_offsetof(fiemap_extent, fe_flags) == 40);

// Request flags.
constexpr u32 FIEMAP_FLAG_SYNC = 0x1, FIEMAP_FLAG_XATTR = 0x2, FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
// Extent flags.
constexpr u32 FIEMAP_EXTENT_LAST = 0x1, FIEMAP_EXTENT_UNKNOWN = 0x2, FIEMAP_EXTENT_DELALLOC = 0x4,
              FIEMAP_EXTENT_ENCODED = 0x8, FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80, FIEMAP_EXTENT_NOT_ALIGNED = 0x100,
              FIEMAP_EXTENT_DATA_INLINE = 0x200, FIEMAP_EXTENT_DATA_TAIL = 0x400, FIEMAP_EXTENT_UNWRITTEN = 0x800,
              FIEMAP_EXTENT_MERGED = 0x1000, FIEMAP_EXTENT_SHARED = 0x2000;

// The largest extent count whose array size fits 32 bits.
constexpr u32 FIEMAP_MAX_EXTENTS = 0xFFFFFFFFu / sizeof(fiemap_extent);
static_assert(FIEMAP_MAX_EXTENTS == 76695844);

// The request handed to a file system's fiemap operation.
struct fiemap_extent_info {
  unsigned int fi_flags;          // request flags
  unsigned int fi_extents_mapped;  // stored so far
  unsigned int fi_extents_max;     // room in the user's array
  fiemap_extent __user* fi_extents_start;
};
using fiemap_request = fiemap_extent_info;

// The error a request with unsupported flags gets (the processor's EBADR, 51).
constexpr int FIEMAP_EBADR = 51;

// 0, or -FIEMAP_EBADR with the unsupported request flags left in the request.
int fiemap_check_flags(fiemap_extent_info* fieinfo, u32 fs_flags);
// Stores one extent: 0 to go on, 1 when the array is full or this was the last, -EFAULT.
int fiemap_fill_next_extent(fiemap_extent_info* fieinfo, u64 logical, u64 phys, u64 len, u32 flags);
// The extent map of a block-mapped file through its get_block; the generic form takes
// the inode lock.
int __generic_block_fiemap(inode* ino, fiemap_extent_info* fieinfo, loff_t start, loff_t len, get_block_t* get_block);
int generic_block_fiemap(inode* ino, fiemap_extent_info* fieinfo, u64 start, u64 len, get_block_t* get_block);

}  // namespace krevo
