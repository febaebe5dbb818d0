// The ioctl system call: the commands that mean the same for every file (descriptor flags,
// non-blocking and signal-driven I/O, sizes, freezing, extent maps, clones and
// deduplication), a few more for regular files, and the file's own ioctl operation for
// the rest. Also the extent-map helpers file systems answer FS_IOC_FIEMAP with.
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fiemap.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/pagemap.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/uaccess.h>
#include "asm/page.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

// The processor's command encoding: number, type, size (13 bits) and direction (3 bits:
// none 1, read 2, write 4).
constexpr unsigned ioc(unsigned dir, unsigned type, unsigned nr, unsigned size) {
  return dir << 29 | size << 16 | type << 8 | nr;
}
constexpr unsigned IOC_NONE = 1, IOC_READ = 2, IOC_WRITE = 4;

enum : unsigned {
  FIOCLEX = 0x6601,
  FIONCLEX = 0x6602,
  FIOASYNC = 0x667D,
  FIONBIO = 0x667E,
  FIOQSIZE = 0x667F,
  FIONREAD_CMD = 0x467F,
  FIFREEZE = 0xC0045877,
  FITHAW = 0xC0045878,
  FS_IOC_FIEMAP = 0xC020660B,
  FIGETBSZ = 0x20000002,
  FICLONE = 0x80049409,
  FICLONERANGE = 0x8020940D,
  FIDEDUPERANGE = 0xC0189436,
  FIBMAP = 0x20000001,
  FS_IOC_RESVSP = 0x80305828,
  FS_IOC_RESVSP64 = 0x8030582A,
};

// The user records the commands take.
struct file_clone_range {
  s64 src_fd;
  u64 src_offset;
  u64 src_length;
  u64 dest_offset;
};
struct space_resv {
  s16 l_type;
  s16 l_whence;  // 0 set, 1 current, 2 end
  u32 l_align;   // the 64-bit fields are 8-byte aligned
  s64 l_start;
  s64 l_len;
  u32 l_unused[6];
};
static_assert(sizeof(file_clone_range) == 32);
static_assert(sizeof(file_dedupe_range) == 24 && sizeof(file_dedupe_range_info) == 32);
static_assert(sizeof(space_resv) == 48 && __builtin_offsetof(space_resv, l_start) == 8);

static_assert(FIFREEZE == ioc(IOC_READ | IOC_WRITE, 'X', 119, sizeof(int)));
static_assert(FITHAW == ioc(IOC_READ | IOC_WRITE, 'X', 120, sizeof(int)));
static_assert(FS_IOC_FIEMAP == ioc(IOC_READ | IOC_WRITE, 'f', 11, sizeof(fiemap)));
static_assert(FICLONE == ioc(IOC_WRITE, 0x94, 9, sizeof(int)));
static_assert(FICLONERANGE == ioc(IOC_WRITE, 0x94, 13, sizeof(file_clone_range)));
static_assert(FIDEDUPERANGE == ioc(IOC_READ | IOC_WRITE, 0x94, 54, sizeof(file_dedupe_range)));
static_assert(FIBMAP == ioc(IOC_NONE, 0, 1, 0) && FIGETBSZ == ioc(IOC_NONE, 0, 2, 0));
static_assert(FS_IOC_RESVSP == ioc(IOC_WRITE, 'X', 40, sizeof(space_resv)));
static_assert(FS_IOC_RESVSP64 == ioc(IOC_WRITE, 'X', 42, sizeof(space_resv)));

// The dedupe record may not exceed a page: at most 127 destinations.
constexpr size_t kMaxDedupeRecord = PAGE_SIZE;

template <typename T>
long put_result(void __user* argp, const T& v) {
  return copy_to_user(argp, &v, sizeof v) ? -EFAULT : 0;
}

int ioctl_fionbio(filp* f, int __user* argp) {
  int on;
  if (copy_from_user(&on, argp, sizeof on)) return -EFAULT;
  SpinLockGuard g(f->state_lock);
  if (on)
    f->open_flags |= O_NONBLOCK;
  else
    f->open_flags &= ~O_NONBLOCK;
  return 0;
}

int ioctl_fioasync(unsigned fd, filp* f, int __user* argp) {
  int on;
  if (copy_from_user(&on, argp, sizeof on)) return -EFAULT;
  unsigned flag = on ? FASYNC : 0;
  if ((flag ^ f->open_flags) & FASYNC) {
    if (!f->fops || !f->fops->fasync) return -ENOTTY;
    int error = f->fops->fasync(static_cast<int>(fd), f, on);
    return error < 0 ? error : 0;
  }
  return 0;
}

int ioctl_fsfreeze(filp* f) {
  super_block* sb = file_inode(f)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  const super_operations* sop = sb->s_op;
  if (!sop || (!sop->freeze_fs && !sop->freeze_super)) return -EOPNOTSUPP;
  if (sop->freeze_super) return sop->freeze_super(sb);
  return freeze_super(sb);
}

int ioctl_fsthaw(filp* f) {
  super_block* sb = file_inode(f)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (sb->s_op && sb->s_op->thaw_super) return sb->s_op->thaw_super(sb);
  return thaw_super(sb);
}

// The asked range cut to the largest file size.
int fiemap_check_ranges(const super_block* sb, u64 start, u64 len, u64* new_len) {
  u64 maxbytes = static_cast<u64>(sb->s_maxbytes);
  *new_len = len;
  if (len == 0) return -EINVAL;
  if (start > maxbytes) return -EFBIG;
  if (len > maxbytes || maxbytes - len < start) *new_len = maxbytes - start;
  return 0;
}

int ioctl_fiemap(filp* f, unsigned long arg) {
  auto* ufiemap = reinterpret_cast<fiemap __user*>(arg);
  struct inode* ino = file_inode(f);
  if (!ino->i_op || !ino->i_op->fiemap) return -EOPNOTSUPP;
  fiemap fm;
  if (copy_from_user(&fm, ufiemap, sizeof fm)) return -EFAULT;
  if (fm.fm_extent_count > FIEMAP_MAX_EXTENTS) return -EINVAL;
  u64 len;
  int error = fiemap_check_ranges(ino->i_sb, fm.fm_start, fm.fm_length, &len);
  if (error) return error;
  fiemap_extent_info fieinfo{fm.fm_flags, 0, fm.fm_extent_count, reinterpret_cast<fiemap_extent __user*>(ufiemap + 1)};
  if (fieinfo.fi_extents_max &&
      !access_ok(VERIFY_WRITE, fieinfo.fi_extents_start, fieinfo.fi_extents_max * sizeof(fiemap_extent)))
    return -EFAULT;
  if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC) (void)filemap_write_and_wait(ino->i_mapping);
  error = ino->i_op->fiemap(ino, &fieinfo, fm.fm_start, len);
  fm.fm_flags = fieinfo.fi_flags;
  fm.fm_mapped_extents = fieinfo.fi_extents_mapped;
  if (copy_to_user(ufiemap, &fm, sizeof fm)) error = -EFAULT;
  return error;
}

long ioctl_file_clone(filp* dst, unsigned long srcfd, u64 off, u64 olen, u64 destoff) {
  fd_guard src(__fdget(static_cast<unsigned>(srcfd)));
  if (!src) return -EBADF;
  if (src->path.mnt != dst->path.mnt) return -EXDEV;
  super_block* sb = file_inode(dst)->i_sb;
  sb_start_write(sb);
  long ret = vfs_clone_file_range(src.file(), static_cast<loff_t>(off), dst, static_cast<loff_t>(destoff), olen);
  sb_end_write(sb);
  return ret;
}

long ioctl_file_clone_range(filp* f, void __user* argp) {
  file_clone_range args;
  if (copy_from_user(&args, argp, sizeof args)) return -EFAULT;
  return ioctl_file_clone(f, static_cast<u32>(args.src_fd), args.src_offset, args.src_length, args.dest_offset);
}

long ioctl_file_dedupe_range(filp* f, file_dedupe_range __user* argp) {
  u16 count;
  if (copy_from_user(&count, &argp->dest_count, sizeof count)) return -EFAULT;
  size_t size = sizeof(file_dedupe_range) + count * sizeof(file_dedupe_range_info);
  if (size > kMaxDedupeRecord) return -ENOMEM;
  auto* same = static_cast<file_dedupe_range*>(kmalloc(size, GFP_KERNEL));
  if (!same) return -ENOMEM;
  long ret = 0;
  if (copy_from_user(same, argp, size)) {
    ret = -EFAULT;
  } else {
    // The count read first is the one the copy's size was taken from.
    same->dest_count = count;
    ret = vfs_dedupe_file_range(f, same);
    if (!ret && copy_to_user(argp, same, size)) ret = -EFAULT;
  }
  kfree(same);
  return ret;
}

int ioctl_fibmap(filp* f, int __user* p) {
  address_space* mapping = f->mapping;
  if (!mapping || !mapping->a_ops || !mapping->a_ops->bmap) return -EINVAL;
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  int block;
  if (copy_from_user(&block, p, sizeof block)) return -EFAULT;
  int res = static_cast<int>(mapping->a_ops->bmap(mapping, static_cast<unsigned>(block)));
  return static_cast<int>(put_result(p, res));
}

long ioctl_preallocate(filp* f, void __user* argp) {
  space_resv sr;
  if (copy_from_user(&sr, argp, sizeof sr)) return -EFAULT;
  switch (sr.l_whence) {
    case 0:
      break;
    case 1:
      sr.l_start += f->position;
      break;
    case 2:
      sr.l_start += i_size_read(file_inode(f));
      break;
    default:
      return -EINVAL;
  }
  return vfs_fallocate(f, FA_KEEP_SIZE, sr.l_start, sr.l_len);
}

long file_ioctl(filp* f, unsigned cmd, unsigned long arg) {
  auto* argp = reinterpret_cast<void __user*>(arg);
  switch (cmd) {
    case FIBMAP:
      return ioctl_fibmap(f, static_cast<int __user*>(argp));
    case FIONREAD_CMD:
      return put_result(argp, static_cast<int>(i_size_read(file_inode(f)) - f->position));
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
      return ioctl_preallocate(f, argp);
    default:
      return vfs_ioctl(f, cmd, arg);
  }
}

}  // namespace

long vfs_ioctl(filp* f, unsigned cmd, unsigned long arg) {
  if (!f->fops || !f->fops->unlocked_ioctl) return -ENOTTY;
  long error = f->fops->unlocked_ioctl(f, cmd, arg);
  return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

long do_vfs_ioctl(filp* f, unsigned fd, unsigned cmd, unsigned long arg) {
  auto* argp = reinterpret_cast<void __user*>(arg);
  struct inode* ino = file_inode(f);
  switch (cmd) {
    case FIOCLEX:
      set_close_on_exec(fd, true);
      return 0;
    case FIONCLEX:
      set_close_on_exec(fd, false);
      return 0;
    case FIONBIO:
      return ioctl_fionbio(f, static_cast<int __user*>(argp));
    case FIOASYNC:
      return ioctl_fioasync(fd, f, static_cast<int __user*>(argp));
    case FIOQSIZE:
      if (!S_ISDIR(ino->i_mode) && !S_ISREG(ino->i_mode) && !S_ISLNK(ino->i_mode)) return -ENOTTY;
      return put_result(argp, inode_get_bytes(ino));
    case FIFREEZE:
      return ioctl_fsfreeze(f);
    case FITHAW:
      return ioctl_fsthaw(f);
    case FS_IOC_FIEMAP:
      return ioctl_fiemap(f, arg);
    case FIGETBSZ:
      return put_result(argp, static_cast<int>(ino->i_sb->s_blocksize));
    case FICLONE:
      return ioctl_file_clone(f, arg, 0, 0, 0);
    case FICLONERANGE:
      return ioctl_file_clone_range(f, argp);
    case FIDEDUPERANGE:
      return ioctl_file_dedupe_range(f, static_cast<file_dedupe_range __user*>(argp));
    default:
      return S_ISREG(ino->i_mode) ? file_ioctl(f, cmd, arg) : vfs_ioctl(f, cmd, arg);
  }
}

long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg) {
  fd_guard f(__fdget(fd));
  if (!f) return -EBADF;
  return do_vfs_ioctl(f.file(), fd, cmd, arg);
}

// --- Extent maps ------------------------------------------------------------------------

int fiemap_check_flags(fiemap_extent_info* fieinfo, u32 fs_flags) {
  u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
  if (incompat) {
    fieinfo->fi_flags = incompat;
    return -FIEMAP_EBADR;
  }
  return 0;
}

int fiemap_fill_next_extent(fiemap_extent_info* fieinfo, u64 logical, u64 phys, u64 len, u32 flags) {
  if (fieinfo->fi_extents_max == 0) {
    fieinfo->fi_extents_mapped++;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
  }
  if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max) return 1;
  if (flags & FIEMAP_EXTENT_DELALLOC) flags |= FIEMAP_EXTENT_UNKNOWN;
  if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED) flags |= FIEMAP_EXTENT_ENCODED;
  if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE)) flags |= FIEMAP_EXTENT_NOT_ALIGNED;
  fiemap_extent extent{};
  extent.fe_logical = logical;
  extent.fe_physical = phys;
  extent.fe_length = len;
  extent.fe_flags = flags;
  fiemap_extent __user* dest = fieinfo->fi_extents_start + fieinfo->fi_extents_mapped;
  if (copy_to_user(dest, &extent, sizeof extent)) return -EFAULT;
  fieinfo->fi_extents_mapped++;
  if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max) return 1;
  return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Walks the blocks of the range through get_block, one mapped run at a time. An extent
// is stored once the next run is found (it is not the last then) or the end of the file
// is reached (it is), so that the file's last extent carries the last mark even when
// holes follow it.
int __generic_block_fiemap(struct inode* ino, fiemap_extent_info* fieinfo, loff_t start, loff_t len,
                           get_block_t* get_block) {
  int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
  if (ret) return ret;
  const unsigned bits = ino->i_blkbits;
  auto to_bytes = [bits](u64 blk) { return static_cast<loff_t>(blk << bits); };
  loff_t isize = i_size_read(ino);
  bool whole_file = false;
  if (len >= isize) {
    whole_file = true;
    len = isize;
  }
  if ((static_cast<u64>(len) >> bits) == 0) len = to_bytes(1);
  u64 start_blk = static_cast<u64>(start) >> bits;
  u64 last_blk = static_cast<u64>(start + len - 1) >> bits;
  u64 logical = 0, phys = 0, size = 0;
  bool past_eof = false;
  for (;;) {
    buffer_head map_bh{};
    map_bh.b_size = static_cast<u32>(min<loff_t>(len, 0xFFFFFFFFll));
    ret = get_block(ino, start_blk, &map_bh, 0);
    if (ret) break;
    if (!buffer_mapped(&map_bh)) {
      start_blk++;
      if (!past_eof && to_bytes(start_blk) >= isize) past_eof = true;
      if (past_eof || start_blk > last_blk) {
        if (size)
          ret = fiemap_fill_next_extent(fieinfo, logical, phys, size,
                                        FIEMAP_EXTENT_MERGED | (past_eof ? FIEMAP_EXTENT_LAST : 0));
        break;
      }
    } else {
      if (start_blk > last_blk && !whole_file) {
        ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, FIEMAP_EXTENT_MERGED);
        break;
      }
      if (size) {
        ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, FIEMAP_EXTENT_MERGED);
        if (ret) break;
      }
      logical = static_cast<u64>(to_bytes(start_blk));
      phys = static_cast<u64>(to_bytes(map_bh.b_blocknr));
      size = map_bh.b_size;
      start_blk += size >> bits;
      if (!past_eof && logical + size >= static_cast<u64>(isize)) past_eof = true;
    }
    cond_resched();
    if (fatal_signal_pending(current)) {
      ret = -EINTR;
      break;
    }
  }
  return ret == 1 ? 0 : ret;
}

int generic_block_fiemap(struct inode* ino, fiemap_extent_info* fieinfo, u64 start, u64 len,
                         get_block_t* get_block) {
  inode_lock(ino);
  int ret = __generic_block_fiemap(ino, fieinfo, static_cast<loff_t>(start), static_cast<loff_t>(len), get_block);
  inode_unlock(ino);
  return ret;
}

}  // namespace krevo
