// The simple file-system library: buffer copies, transaction and attribute files, empty
// directories, the address check, a super block filled from a table (through a pinned
// internal mount), and the name operations' link counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "log_capture.h"
#include "mem_fs.h"
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/libfs.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/readdir.h>
#include <krevo/syscalls.h>
#include <krevo/task_work.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;
using mem_test::u;

KERNEL_TEST(Libfs, BufferCopies) {
  const char src[] = "0123456789";
  char dst[16] = {};
  struct Case {
    loff_t pos;
    size_t count;
    krevo::ssize_t result;
    loff_t pos_after;
  } cases[] = {
      {0, 4, 4, 4}, {8, 10, 2, 10}, {10, 4, 0, 10}, {11, 4, 0, 11}, {3, 0, 0, 3}, {-1, 4, -EINVAL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    loff_t pos = c.pos;
    EXPECT_EQ(simple_read_from_buffer(u(dst), c.count, &pos, src, 10), c.result);
    EXPECT_EQ(pos, c.pos_after);
    pos = c.pos;
    EXPECT_EQ(memory_read_from_buffer(dst, c.count, &pos, src, 10), c.result);
  }
  char area[10] = {};
  loff_t pos = 7;
  EXPECT_EQ(simple_write_to_buffer(area, sizeof(area), &pos, u("abcdef"), 6), 3);
  EXPECT_EQ(std::string(area + 7, 3), "abc");
  EXPECT_EQ(pos, 10);
}

// One request per open file: 4091 bytes is the most a request may carry.
KERNEL_TEST_ON(FsBoard, Libfs, TransactionFile) {
  mem_test::adopt_root(fs_test::fs());
  mem_test::mkfile(fs_test::fs().root(), "t");
  filp* f = filp_open("t", O_RDWR, 0);
  ASSERT_FALSE(IS_ERR(f));
  static char big[4096];
  std::memset(big, 'x', sizeof(big));
  EXPECT_EQ(PTR_ERR(simple_transaction_get(f, u(big), 4092)), -EFBIG);
  EXPECT_EQ(f->private_data, nullptr);
  char out[8];
  loff_t pos = 0;
  EXPECT_EQ(simple_transaction_read(f, u(out), sizeof(out), &pos), 0) << "no request yet";
  char* data = simple_transaction_get(f, u(big), 4091);
  ASSERT_FALSE(IS_ERR(data));
  EXPECT_EQ(data[4090], 'x');
  EXPECT_EQ(PTR_ERR(simple_transaction_get(f, u("again"), 5)), -EBUSY);
  std::memcpy(data, "reply", 5);
  simple_transaction_set(f, 5);
  EXPECT_EQ(simple_transaction_read(f, u(out), sizeof(out), &pos), 5);
  EXPECT_EQ(std::string(out, 5), "reply");
  EXPECT_EQ(simple_transaction_read(f, u(out), sizeof(out), &pos), 0);
  simple_transaction_release(f->inode, f);
  f->private_data = nullptr;
  fput(f);
  task_work_run();
  flush_delayed_fput();
}

u64 g_value;
int get_value(void* data, u64* val) {
  *val = *static_cast<u64*>(data);
  return 0;
}
int set_value(void* data, u64 val) {
  *static_cast<u64*>(data) = val;
  return 0;
}

KERNEL_TEST_ON(FsBoard, Libfs, AttributeFile) {
  mem_test::adopt_root(fs_test::fs());
  inode* ino = mem_test::mkfile(fs_test::fs().root(), "a")->d_inode;
  ino->i_private = &g_value;
  filp* f = filp_open("a", O_RDWR, 0);
  ASSERT_FALSE(IS_ERR(f));
  ASSERT_EQ(simple_attr_open(ino, f, get_value, set_value, "%llu\n"), 0);
  EXPECT_FALSE(f->mode & FM_SEEK);
  loff_t pos = 0;
  EXPECT_EQ(simple_attr_write(f, u("0x10"), 4, &pos), 4);
  EXPECT_EQ(g_value, 16u);
  const char thirty[] = "0x0000000000000000000abcdef123";
  EXPECT_EQ(simple_attr_write(f, u(thirty), 30, &pos), 30) << "the whole length is taken";
  EXPECT_EQ(g_value, 0xabu) << "only the first 23 characters are parsed";
  EXPECT_EQ(simple_attr_write(f, u("010"), 3, &pos), 3);
  EXPECT_EQ(g_value, 8u) << "a leading 0 is octal";
  char out[24] = {};
  pos = 0;
  EXPECT_EQ(simple_attr_read(f, u(out), 1, &pos), 1);
  g_value = 99;  // a later read continues the text formatted at position 0
  EXPECT_EQ(simple_attr_read(f, u(out + 1), sizeof(out) - 1, &pos), 1);
  EXPECT_STREQ(out, "8\n");
  simple_attr_release(ino, f);
  ASSERT_EQ(simple_attr_open(ino, f, nullptr, nullptr, "%llu\n"), 0);
  EXPECT_EQ(simple_attr_read(f, u(out), sizeof(out), &pos), -EACCES);
  EXPECT_EQ(simple_attr_write(f, u("1"), 1, &pos), -EACCES);
  simple_attr_release(ino, f);
  f->private_data = nullptr;
  fput(f);
  task_work_run();
  flush_delayed_fput();
}

KERNEL_TEST_ON(FsBoard, Libfs, EmptyDirectory) {
  mem_test::adopt_root(fs_test::fs());
  dentry* d = mem_test::mkdir(fs_test::fs().root(), "empty");
  make_empty_dir_inode(d->d_inode);
  EXPECT_TRUE(is_empty_dir_inode(d->d_inode));
  EXPECT_EQ(d->d_inode->i_mode, S_IFDIR | 0555);
  EXPECT_EQ(d->d_inode->i_nlink, 2u);
  filp* f = filp_open("empty", O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  int fd = fs_test::install(f);
  alignas(8) unsigned char buf[256];
  long n = sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(buf)), sizeof(buf));
  EXPECT_EQ(n, 48) << "\".\" and \"..\" only";
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 3, SEEK_SET), -EINVAL);
  EXPECT_EQ(sys_chmod(u("empty"), 0777), -EPERM);
  EXPECT_EQ(sys_mkdir(u("empty/x"), 0777), -ENOENT) << "every look-up in it fails";
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  path p;
  EXPECT_EQ(kern_path("empty/x", 0, &p), -ENOENT);
  EXPECT_EQ(generic_read_dir(nullptr, nullptr, 0, nullptr), -EISDIR);
  task_work_run();
  flush_delayed_fput();
}

KERNEL_TEST_ON(FsBoard, Libfs, AnonInode) {
  mem_test::AsUser as(1234, 567);
  inode* ino = alloc_anon_inode(fs_test::fs().sb);
  ASSERT_NE(ino, nullptr);
  EXPECT_EQ(ino->i_mode, 0600) << "no type bits";
  EXPECT_EQ(ino->i_uid, 1234u);
  EXPECT_EQ(ino->i_gid, 567u);
  EXPECT_EQ(ino->i_state & I_DIRTY, I_DIRTY) << "dirty from the start";
  EXPECT_NE(ino->i_ino, 0u);
  inode* other = alloc_anon_inode(fs_test::fs().sb);
  EXPECT_NE(other->i_ino, ino->i_ino);
  iput(other);
  iput(ino);
}

// File handles: inode number and generation (and the parent's) through the getter.
struct GetterSeen {
  u64 ino = 0;
  u32 gen = 0;
  inode* answer = nullptr;
};
GetterSeen g_get;
inode* fh_getter(super_block*, u64 ino, u32 gen) {
  g_get.ino = ino;
  g_get.gen = gen;
  if (g_get.answer) ihold(g_get.answer);
  return g_get.answer;
}

KERNEL_TEST_ON(FsBoard, Libfs, FileHandles) {
  mem_test::adopt_root(fs_test::fs());
  dentry* f = mem_test::mkfile(fs_test::fs().root(), "f");
  super_block* sb = fs_test::fs().sb;
  const u32 fid[4] = {11, 22, 33, 44};
  g_get = {0, 0, f->d_inode};
  dentry* d = generic_fh_to_dentry(sb, fid, 2, FILEID_INO32_GEN, fh_getter);
  EXPECT_EQ(d, f) << "the existing alias";
  EXPECT_EQ(g_get.ino, 11u);
  EXPECT_EQ(g_get.gen, 22u);
  dput(d);
  EXPECT_EQ(generic_fh_to_dentry(sb, fid, 1, FILEID_INO32_GEN, fh_getter), nullptr) << "too short";
  EXPECT_EQ(generic_fh_to_dentry(sb, fid, 2, 3, fh_getter), nullptr) << "an unknown type";
  EXPECT_EQ(generic_fh_to_parent(sb, fid, 4, FILEID_INO32_GEN, fh_getter), nullptr) << "no parent in type 1";
  EXPECT_EQ(generic_fh_to_parent(sb, fid, 2, FILEID_INO32_GEN_PARENT, fh_getter), nullptr);
  d = generic_fh_to_parent(sb, fid, 3, FILEID_INO32_GEN_PARENT, fh_getter);
  EXPECT_EQ(d, f);
  EXPECT_EQ(g_get.ino, 33u);
  EXPECT_EQ(g_get.gen, 0u) << "no parent generation in three words";
  dput(d);
  d = generic_fh_to_parent(sb, fid, 4, FILEID_INO32_GEN_PARENT, fh_getter);
  EXPECT_EQ(g_get.gen, 44u);
  dput(d);
  g_get.answer = nullptr;
  EXPECT_EQ(PTR_ERR(generic_fh_to_dentry(sb, fid, 2, FILEID_INO32_GEN, fh_getter)), -ESTALE);
}

KERNEL_TEST(Libfs, CheckAddressable) {
  EXPECT_EQ(generic_check_addressable(13, 1), -EINVAL);
  EXPECT_EQ(generic_check_addressable(8, 1), -EINVAL);
  EXPECT_EQ(generic_check_addressable(13, 0), 0);
  EXPECT_EQ(generic_check_addressable(12, 1ull << 32), 0);
  EXPECT_EQ(generic_check_addressable(12, (1ull << 32) + 1), -EFBIG) << "a page index past 32 bits";
  EXPECT_EQ(generic_check_addressable(9, 1ull << 40), -EFBIG) << "0x3fffffffff >> 3 past 32 bits";
}

// A type whose instances are filled from a table, mounted internally through the pin.
krevo::ssize_t table_read(filp*, char __user*, size_t, loff_t*) { return 0; }
const file_operations table_fops = {.read = table_read};
const simple_file_entry table[] = {
    {},
    {"one", &table_fops, 0644},  // index 1 is the root's number: warned about
    {"two", &table_fops, 0600},
    {nullptr, nullptr, 0},
    {"four", &table_fops, 0400},
    {"", nullptr, 0},
};
int table_fill(super_block* sb, void*, int) { return simple_fill_super(sb, 0x7AB1E, table); }
dentry* table_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, table_fill);
}
fs_type table_type = {.name = "tablefs", .fs_flags = 0, .mount = table_mount, .kill_sb = kill_litter_super};

KERNEL_TEST_ON(FsBoard, Libfs, FillSuperAndPin) {
  vfsmount* mnt = nullptr;
  int count = 0;
  std::string text;
  {
    LogCapture log;
    ASSERT_EQ(simple_pin_fs(&table_type, &mnt, &count), 0);
    text = log.text();
  }
  EXPECT_NE(text.find("simple_fill_super: tablefs passed in a files arraywith an index of 1!"), std::string::npos)
      << text;
  ASSERT_NE(mnt, nullptr);
  vfsmount* first = mnt;
  ASSERT_EQ(simple_pin_fs(&table_type, &mnt, &count), 0);
  EXPECT_EQ(mnt, first) << "the pinned mount is shared";
  EXPECT_EQ(count, 2);
  super_block* sb = mnt->mnt_sb;
  EXPECT_EQ(sb->s_magic, 0x7AB1Eu);
  EXPECT_EQ(sb->s_root->d_inode->i_ino, 1u);
  EXPECT_EQ(sb->s_root->d_inode->i_mode, S_IFDIR | 0755);
  struct Want {
    const char* name;
    unsigned long ino;
    umode_t mode;
  } wants[] = {{"one", 1, 0644}, {"two", 2, 0600}, {"four", 4, 0400}};
  for (const Want& w : wants) {
    path p;
    ASSERT_EQ(vfs_path_lookup(sb->s_root, mnt, w.name, 0, &p), 0) << w.name;
    EXPECT_EQ(p.dentry->d_inode->i_ino, w.ino);
    EXPECT_EQ(p.dentry->d_inode->i_mode, S_IFREG | w.mode);
    EXPECT_EQ(p.dentry->d_inode->i_fop, &table_fops);
    path_put(&p);
  }
  simple_release_fs(&mnt, &count);
  EXPECT_EQ(mnt, first);
  simple_release_fs(&mnt, &count);
  EXPECT_EQ(mnt, nullptr);
  EXPECT_EQ(count, 0);
  task_work_run();
  flush_delayed_fput();
}

// The library's name operations keep the link counts of files and directories.
KERNEL_TEST_ON(FsBoard, Libfs, NameOperationsCountLinks) {
  mem_test::adopt_root(fs_test::fs());
  dentry* root = fs_test::fs().root();
  ASSERT_EQ(sys_mkdir(u("a"), 0755), 0);
  ASSERT_EQ(sys_mkdir(u("b"), 0755), 0);
  ASSERT_EQ(sys_mkdir(u("a/sub"), 0755), 0);
  inode* a = mem_test::lookup("a")->d_inode;
  inode* b = mem_test::lookup("b")->d_inode;
  EXPECT_EQ(root->d_inode->i_nlink, 4u);
  EXPECT_EQ(a->i_nlink, 3u);
  ASSERT_EQ(sys_rename(u("a/sub"), u("b/sub")), 0);
  EXPECT_EQ(a->i_nlink, 2u);
  EXPECT_EQ(b->i_nlink, 3u);
  ASSERT_EQ(sys_mkdir(u("a/other"), 0755), 0);
  inode* sub = mem_test::lookup("b/sub")->d_inode;
  ihold(sub);
  ASSERT_EQ(sys_rename(u("a/other"), u("b/sub")), 0) << "an empty directory is replaced";
  EXPECT_EQ(sub->i_nlink, 0u);
  EXPECT_EQ(a->i_nlink, 2u);
  EXPECT_EQ(b->i_nlink, 3u);
  iput(sub);
  ASSERT_EQ(sys_mkdir(u("b/sub/deep"), 0755), 0);
  EXPECT_EQ(sys_rename(u("a"), u("b/sub")), -ENOTEMPTY);
  EXPECT_EQ(sys_rmdir(u("b/sub")), -ENOTEMPTY);
  ASSERT_EQ(sys_rmdir(u("b/sub/deep")), 0);
  ASSERT_EQ(sys_rmdir(u("b/sub")), 0);
  EXPECT_EQ(b->i_nlink, 2u);

  a->i_mtime = {1, 0};
  ASSERT_EQ(sys_mknod(u("a/f"), S_IFREG | 0644, 0), 0);
  ASSERT_EQ(sys_link(u("a/f"), u("b/g")), 0);
  EXPECT_NE(b->i_mtime.tv_sec, 1);
  EXPECT_EQ(mem_test::lookup("a/f")->d_inode->i_nlink, 2u);

}

}  // namespace
