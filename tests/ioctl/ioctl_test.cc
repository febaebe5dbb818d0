// The ioctl dispatch: the generic commands in their order before the file's own, the
// regular-file commands, -ENOTTY for commands nobody knows, the privileged and the
// bounded commands, and extent maps through a block-mapped test file.
#include <gtest/gtest.h>

#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "mem_fs.h"
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fiemap.h>
#include <krevo/fs.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>

namespace {

using namespace krevo;
using fs_test::install;

constexpr unsigned FIOCLEX = 0x6601, FIONCLEX = 0x6602, FIOASYNC = 0x667D, FIONBIO = 0x667E, FIOQSIZE = 0x667F,
                   FIONREAD = 0x467F, FIFREEZE = 0xC0045877, FS_IOC_FIEMAP = 0xC020660B, FIGETBSZ = 0x20000002,
                   FICLONE = 0x80049409, FIDEDUPERANGE = 0xC0189436, FIBMAP = 0x20000001,
                   FS_IOC_RESVSP = 0x80305828;

class IoctlBoard : public fs_test::FsBoard {
 public:
  IoctlBoard() {
    env().run([] { ASSERT_EQ(init_pipe_fs(), 0); });
  }
};

filp* fd_file(int fd) { return fcheck_files(current->files, static_cast<unsigned>(fd)); }
long ioctl(int fd, unsigned cmd, const void* arg = nullptr) {
  return sys_ioctl(static_cast<unsigned>(fd), cmd, reinterpret_cast<unsigned long>(arg));
}
template <typename T>
T* kval(T v = T{}) {
  T* p = static_cast<T*>(kzalloc(sizeof(T), GFP_KERNEL));
  *p = v;
  return p;
}

// The file's own operation: one command of its own, the no-such-command answer else.
long own_ioctl(filp*, unsigned cmd, unsigned long) { return cmd == 0x1234 ? 77 : -ENOIOCTLCMD; }
const file_operations own_fops = {.unlocked_ioctl = own_ioctl};

int open_node(const char* name, umode_t mode, const file_operations* fops, unsigned fmode = FM_READ | FM_WRITE) {
  dentry* d = krevo_test::add_entry(fs_test::fs(), fs_test::fs().root(), name, mode);
  filp* f = krevo_test::open_entry(fs_test::fs(), d, fmode, fops);
  dput(d);
  return install(f);
}

KERNEL_TEST_ON(IoctlBoard, Ioctl, GenericCommandsComeFirst) {
  int reg = install(fs_test::pattern_file(100));
  int own = open_node("own", S_IFREG | 0644, &own_fops);
  int chr = open_node("chr", S_IFCHR | 0644, &own_fops);
  int* on = kval(1);
  int* off = kval(0);
  int* out = kval(-1);

  EXPECT_EQ(ioctl(reg, FIOCLEX), 0);
  EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(reg)));
  EXPECT_EQ(ioctl(reg, FIONCLEX), 0);
  EXPECT_FALSE(get_close_on_exec(static_cast<unsigned>(reg)));
  EXPECT_EQ(ioctl(reg, FIONBIO, on), 0);
  EXPECT_TRUE(fd_file(reg)->open_flags & O_NONBLOCK);
  EXPECT_EQ(ioctl(reg, FIONBIO, off), 0);
  EXPECT_FALSE(fd_file(reg)->open_flags & O_NONBLOCK);
  EXPECT_EQ(ioctl(reg, FIOASYNC, off), 0) << "no change: no fasync needed";
  EXPECT_EQ(ioctl(reg, FIOASYNC, on), -ENOTTY) << "a change without fasync";

  loff_t* qsize = kval<loff_t>(-1);
  EXPECT_EQ(ioctl(reg, FIOQSIZE, qsize), 0);
  EXPECT_EQ(*qsize, inode_get_bytes(file_inode(fd_file(reg))));
  EXPECT_EQ(ioctl(chr, FIOQSIZE, qsize), -ENOTTY) << "a character device";
  EXPECT_EQ(ioctl(reg, FIGETBSZ, out), 0);
  EXPECT_EQ(*out, 4096);

  // Regular files: FIONREAD is what is left after the position.
  fd_file(reg)->position = 10;
  EXPECT_EQ(ioctl(reg, FIONREAD, out), 0);
  EXPECT_EQ(*out, 90);
  // Other files hand it to their own operation: a pipe counts its bytes.
  int fds[2];
  ASSERT_EQ(sys_pipe2(fds, O_NONBLOCK), 0);
  ASSERT_EQ(sys_write(static_cast<unsigned>(fds[1]), "12345", 5), 5);
  EXPECT_EQ(ioctl(fds[0], FIONREAD, out), 0);
  EXPECT_EQ(*out, 5);
  EXPECT_EQ(ioctl(fds[0], 0x1234), -ENOTTY) << "the pipe's no-such-command answer";

  EXPECT_EQ(ioctl(own, 0x1234), 77);
  EXPECT_EQ(ioctl(own, 0x4321), -ENOTTY) << "no such command";
  EXPECT_EQ(ioctl(reg, 0x4321), -ENOTTY) << "no ioctl operation";
  EXPECT_EQ(ioctl(chr, FIBMAP, out), -ENOTTY) << "FIBMAP only for regular files";
  EXPECT_EQ(ioctl(reg, FIBMAP, out), -EINVAL) << "no block map";
  EXPECT_EQ(ioctl(999, FIOCLEX), -EBADF);
}

// What needs privileges, other mounts or bounded records.
KERNEL_TEST_ON(IoctlBoard, Ioctl, PrivilegesMountsAndBounds) {
  mem_test::adopt_root(fs_test::fs());
  dentry* d = mem_test::mkfile(fs_test::fs().root(), "data");
  filp* f = krevo_test::open_entry(fs_test::fs(), d, FM_READ | FM_WRITE, d->d_inode->i_fop);
  int fd = install(f);
  f->position = 1000;
  i_size_write(d->d_inode, 5000);

  struct Resv {
    s16 type, whence;
    u32 align;
    s64 start, len;
    u32 unused[6];
  };
  static_assert(sizeof(Resv) == 48);
  struct Want {
    s16 whence;
    long result;
    loff_t offset;
  } cases[] = {{0, 0, 10}, {1, 0, 1010}, {2, 0, 5010}, {3, -EINVAL, -1}};
  for (const Want& c : cases) {
    mem_test::log().last_fallocate_offset = -1;
    Resv* r = kval<Resv>();
    r->whence = c.whence;
    r->start = 10;
    r->len = 20;
    EXPECT_EQ(ioctl(fd, FS_IOC_RESVSP, r), c.result) << c.whence;
    EXPECT_EQ(mem_test::log().last_fallocate_offset, c.offset) << c.whence;
    if (!c.result) EXPECT_EQ(mem_test::log().last_fallocate_mode, FA_KEEP_SIZE);
    kfree(r);
  }

  {
    mem_test::AsUser user(1000, 1000);
    EXPECT_EQ(ioctl(fd, FIFREEZE), -EPERM);
  }
  EXPECT_EQ(ioctl(fd, FIFREEZE), -EOPNOTSUPP) << "no freeze operations";

  // 128 destinations do not fit a page.
  constexpr size_t kRecord = 24 + 128 * 32;
  auto* dedupe = static_cast<unsigned char*>(kzalloc(kRecord, GFP_KERNEL));
  u16 count = 128;
  std::memcpy(dedupe + 16, &count, sizeof count);
  EXPECT_EQ(ioctl(fd, FIDEDUPERANGE, dedupe), -ENOMEM);
  kfree(dedupe);

  krevo_test::TestFs other = krevo_test::make_test_fs();
  dentry* od = krevo_test::add_entry(other, other.root(), "x", S_IFREG | 0644);
  int ofd = install(krevo_test::open_entry(other, od, FM_READ, &empty_fops));
  EXPECT_EQ(sys_ioctl(static_cast<unsigned>(fd), FICLONE, static_cast<unsigned long>(ofd)), -EXDEV);
  EXPECT_EQ(sys_ioctl(static_cast<unsigned>(fd), FICLONE, 999), -EBADF);
  dput(od);
}

// --- Extent maps --------------------------------------------------------------------------

// A block-mapped file of 1 KB blocks; g_map[b] is the device block of file block b, 0 a hole.
constexpr unsigned kBlockBits = 10, kBlock = 1u << kBlockBits;
unsigned g_map[16];
unsigned g_map_calls;

// Maps the run of contiguous blocks from `block` that the asked size covers.
int map_blocks(struct inode*, u64 block, buffer_head* bh, int create) {
  EXPECT_EQ(create, 0);
  g_map_calls++;
  if (block >= 16 || !g_map[block]) return 0;
  unsigned n = 1;
  while (block + n < 16 && g_map[block + n] == g_map[block] + n && (n + 1) * kBlock <= bh->b_size) n++;
  bh->b_blocknr = g_map[block];
  bh->b_size = n * kBlock;
  set_buffer_mapped(bh);
  return 0;
}

int test_fiemap(struct inode* ino, fiemap_extent_info* info, u64 start, u64 len) {
  return generic_block_fiemap(ino, info, start, len, map_blocks);
}
const inode_operations mapped_iops = {.fiemap = test_fiemap};

struct Request {
  fiemap head;
  fiemap_extent ext[4];
};
static_assert(sizeof(Request) == 32 + 4 * 56);

int mapped_file(loff_t size, const inode_operations* iops = &mapped_iops) {
  static int serial;
  char name[16] = "mapped-";
  name[7] = static_cast<char>('a' + serial++);
  dentry* d = krevo_test::add_entry(fs_test::fs(), fs_test::fs().root(), name, S_IFREG | 0644);
  d->d_inode->i_op = iops;
  d->d_inode->i_blkbits = kBlockBits;
  i_size_write(d->d_inode, size);
  filp* f = krevo_test::open_entry(fs_test::fs(), d, FM_READ, &empty_fops);
  dput(d);
  return install(f);
}

Request* request(u64 start, u64 length, u32 count, u32 flags = 0) {
  Request* r = kval<Request>();
  r->head.fm_start = start;
  r->head.fm_length = length;
  r->head.fm_extent_count = count;
  r->head.fm_flags = flags;
  return r;
}

KERNEL_TEST_ON(IoctlBoard, Fiemap, RequestChecks) {
  static const inode_operations no_fiemap = {};
  int plain = mapped_file(4 * kBlock, &no_fiemap);
  int fd = mapped_file(4 * kBlock);
  std::memset(g_map, 0, sizeof g_map);
  g_map[0] = 100;
  EXPECT_EQ(ioctl(plain, FS_IOC_FIEMAP, request(0, ~0ull, 4)), -EOPNOTSUPP);
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, request(0, 0, 4)), -EINVAL) << "length 0";
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, request(0x7fffffffffffffffull + 1, 10, 4)), -EFBIG);
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, request(0, ~0ull, FIEMAP_MAX_EXTENTS + 1)), -EINVAL);
  Request* r = request(0, ~0ull, 4, FIEMAP_FLAG_XATTR);
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, r), -FIEMAP_EBADR);
  EXPECT_EQ(r->head.fm_flags, FIEMAP_FLAG_XATTR) << "the unsupported flag is reported";
}

KERNEL_TEST_ON(IoctlBoard, Fiemap, BlockMappedExtents) {
  int fd = mapped_file(8 * kBlock);
  // Data in block 0 only: one extent, the last, though holes follow it.
  std::memset(g_map, 0, sizeof g_map);
  g_map[0] = 100;
  Request* r = request(0, ~0ull, 4);
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, r), 0);
  ASSERT_EQ(r->head.fm_mapped_extents, 1u);
  EXPECT_EQ(r->ext[0].fe_logical, 0u);
  EXPECT_EQ(r->ext[0].fe_physical, 100u * kBlock);
  EXPECT_EQ(r->ext[0].fe_length, kBlock);
  EXPECT_EQ(r->ext[0].fe_flags, FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST);

  // Two runs around a hole: blocks 0-2 contiguous at 200, block 5 at 50.
  g_map[0] = 200;
  g_map[1] = 201;
  g_map[2] = 202;
  g_map[5] = 50;
  r = request(0, ~0ull, 4);
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, r), 0);
  ASSERT_EQ(r->head.fm_mapped_extents, 2u);
  EXPECT_EQ(r->ext[0].fe_length, 3u * kBlock) << "one run, one extent";
  EXPECT_EQ(r->ext[0].fe_physical, 200u * kBlock);
  EXPECT_EQ(r->ext[0].fe_flags, FIEMAP_EXTENT_MERGED);
  EXPECT_EQ(r->ext[1].fe_logical, 5u * kBlock);
  EXPECT_EQ(r->ext[1].fe_flags, FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST);

  // Count only, and a full array, and a range within the first run.
  r = request(0, ~0ull, 0);
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, r), 0);
  EXPECT_EQ(r->head.fm_mapped_extents, 2u);
  EXPECT_EQ(r->ext[0].fe_length, 0u) << "nothing stored";
  r = request(0, ~0ull, 1);
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, r), 0);
  EXPECT_EQ(r->head.fm_mapped_extents, 1u);
  EXPECT_EQ(r->ext[1].fe_length, 0u);
  r = request(kBlock, 10, 4);
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, r), 0);
  ASSERT_EQ(r->head.fm_mapped_extents, 1u);
  EXPECT_EQ(r->ext[0].fe_logical, kBlock) << "the run from the asked block";
  EXPECT_EQ(r->ext[0].fe_flags, FIEMAP_EXTENT_MERGED) << "more may follow the range";
}

KERNEL_TEST_ON(IoctlBoard, Fiemap, StoredFlags) {
  auto* ext = static_cast<fiemap_extent*>(kzalloc(4 * sizeof(fiemap_extent), GFP_KERNEL));
  fiemap_extent_info info{0, 0, 4, ext};
  struct {
    u32 in, out;
  } cases[] = {
      {FIEMAP_EXTENT_DELALLOC, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN},
      {FIEMAP_EXTENT_DATA_ENCRYPTED, FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED},
      {FIEMAP_EXTENT_DATA_TAIL, FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED},
      {FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST,
       FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST},
  };
  int results[4];
  for (unsigned i = 0; i < 4; i++) results[i] = fiemap_fill_next_extent(&info, i, 2 * i, 3, cases[i].in);
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(ext[i].fe_flags, cases[i].out) << i;
    EXPECT_EQ(ext[i].fe_physical, 2u * i);
  }
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[3], 1) << "the last, and the array full";
  EXPECT_EQ(fiemap_fill_next_extent(&info, 9, 9, 9, 0), 1) << "no room";
  EXPECT_EQ(info.fi_extents_mapped, 4u);

  info = {FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR, 0, 0, nullptr};
  EXPECT_EQ(fiemap_check_flags(&info, FIEMAP_FLAG_SYNC), -FIEMAP_EBADR);
  EXPECT_EQ(info.fi_flags, FIEMAP_FLAG_XATTR);
  info.fi_flags = FIEMAP_FLAG_SYNC;
  EXPECT_EQ(fiemap_check_flags(&info, FIEMAP_FLAG_SYNC), 0);
  kfree(ext);
}

}  // namespace
