// File status and directory reading: the o32 stat and stat64 records with their overflow
// rules, fstat on path-only descriptors, fstatat's flags, readlink, byte accounting, and
// the getdents, getdents64 and readdir records over the library's cursor directories.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "mem_fs.h"
#include "user_pages.h"
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/libfs.h>
#include <krevo/namei.h>
#include <krevo/readdir.h>
#include <krevo/sched.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/task_work.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;
using mem_test::u;

dentry* root() { return fs_test::fs().root(); }

void settle() {
  task_work_run();
  flush_delayed_fput();
}

int open_fd(const char* name, unsigned flags = O_RDONLY) {
  filp* f = filp_open(name, static_cast<int>(flags), 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  return fs_test::install(f);
}

template <typename Record>
bool padding_zero(const Record& r, std::initializer_list<std::pair<size_t, size_t>> pads) {
  const auto* b = reinterpret_cast<const unsigned char*>(&r);
  for (auto [off, len] : pads)
    for (size_t i = 0; i < len; i++)
      if (b[off + i]) return false;
  return true;
}

// Both records filled from one inode; the 144-byte one refuses what it cannot show.
KERNEL_TEST_ON(FsBoard, StatCalls, Records) {
  mem_test::adopt_root(fs_test::fs());
  inode* ino = mem_test::mkfile(root(), "f", 04751)->d_inode;
  ino->i_uid = 1234;
  ino->i_gid = INVALID_GID;
  ino->i_atime = {10, 11};
  ino->i_mtime = {20, 21};
  ino->i_ctime = {30, 31};
  i_size_write(ino, 1000);
  ino->i_blocks = 0x100000002ull;
  static const inode_operations plain{};  // the inode's own block count, not the page count
  ino->i_op = &plain;
  fs_test::fs().sb->s_dev = MKDEV(3, 7);
  user_stat st;
  std::memset(&st, 0xAA, sizeof(st));
  ASSERT_EQ(sys_stat(u("f"), u(&st)), 0);
  EXPECT_EQ(st.st_dev, 0x307u);
  EXPECT_EQ(st.st_ino, ino->i_ino);
  EXPECT_EQ(st.st_mode, S_IFREG | 04751u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 65534u) << "the invalid id is shown as the overflow id";
  EXPECT_EQ(st.st_size, 1000u);
  EXPECT_EQ(st.st_atime_sec, 10u);
  EXPECT_EQ(st.st_atime_nsec, 11u);
  EXPECT_EQ(st.st_mtime_sec, 20u);
  EXPECT_EQ(st.st_ctime_nsec, 31u);
  EXPECT_EQ(st.st_blksize, 1u << ino->i_blkbits);
  EXPECT_EQ(st.st_blocks, 2u) << "the low word, unchecked";
  EXPECT_TRUE(padding_zero(st, {{4, 12}, {40, 8}, {52, 4}, {88, 56}}));

  user_stat64 st64;
  std::memset(&st64, 0xAA, sizeof(st64));
  ASSERT_EQ(sys_stat64(u("f"), u(&st64)), 0);
  EXPECT_EQ(st64.st_dev, 0x307u);
  EXPECT_EQ(st64.st_ino, ino->i_ino);
  EXPECT_EQ(st64.st_gid, 65534u);
  EXPECT_EQ(st64.st_size, 1000);
  EXPECT_EQ(st64.st_blocks, 0x100000002ull);
  EXPECT_EQ(st64.st_ctime_sec, 30u);
  EXPECT_TRUE(padding_zero(st64, {{4, 12}, {44, 12}, {92, 4}}));

  // A 3 GB file, a device beyond the old form's 8-bit minor.
  i_size_write(ino, 3ll << 30);
  EXPECT_EQ(sys_stat(u("f"), u(&st)), -EOVERFLOW);
  EXPECT_EQ(sys_lstat(u("f"), u(&st)), -EOVERFLOW);
  ASSERT_EQ(sys_lstat64(u("f"), u(&st64)), 0);
  EXPECT_EQ(st64.st_size, 3ll << 30);
  i_size_write(ino, 0);
  ino->i_mode = S_IFCHR | 0600;
  ino->i_rdev = MKDEV(4, 300);
  EXPECT_EQ(sys_stat(u("f"), u(&st)), -EOVERFLOW);
  ASSERT_EQ(sys_stat64(u("f"), u(&st64)), 0);
  EXPECT_EQ(st64.st_rdev, (300u & 0xff) | (4u << 8) | ((300u & ~0xffu) << 12));
  EXPECT_EQ(new_decode_dev(st64.st_rdev), ino->i_rdev);
  ino->i_rdev = 0;
  fs_test::fs().sb->s_dev = MKDEV(256, 1);
  EXPECT_EQ(sys_stat(u("f"), u(&st)), -EOVERFLOW) << "a major above 255";
  EXPECT_EQ(sys_stat(u("absent"), u(&st)), -ENOENT);
}

// fstat works on a path-only descriptor; fstatat takes the empty name only with
// AT_EMPTY_PATH and refuses unknown flags; a link is followed unless told not to.
KERNEL_TEST_ON(FsBoard, StatCalls, DescriptorsAndFlags) {
  mem_test::adopt_root(fs_test::fs());
  inode* dir = mem_test::mkdir(root(), "d")->d_inode;
  inode* file = mem_test::mkfile(root(), "f")->d_inode;
  ASSERT_EQ(sys_symlink(u("f"), u("l")), 0);
  int fd = open_fd("d", O_PATH);
  ASSERT_GE(fd, 0);
  user_stat st;
  ASSERT_EQ(sys_fstat(static_cast<unsigned>(fd), u(&st)), 0);
  EXPECT_EQ(st.st_ino, dir->i_ino);
  EXPECT_EQ(sys_fstat(999, u(&st)), -EBADF);
  user_stat64 st64;
  ASSERT_EQ(sys_fstatat64(fd, u(""), u(&st64), AT_EMPTY_PATH), 0);
  EXPECT_EQ(st64.st_ino, dir->i_ino);
  EXPECT_EQ(sys_fstatat64(fd, u(""), u(&st64), 0), -ENOENT);
  EXPECT_EQ(sys_fstatat64(fd, u(""), u(&st64), 0x200), -EINVAL);
  ASSERT_EQ(sys_fstatat64(AT_FDCWD, u("l"), u(&st64), AT_NO_AUTOMOUNT), 0);
  EXPECT_EQ(st64.st_ino, file->i_ino);
  ASSERT_EQ(sys_fstatat64(AT_FDCWD, u("l"), u(&st64), AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st64.st_mode & S_IFMT, S_IFLNK);
  EXPECT_EQ(st64.st_size, 1);
  ASSERT_EQ(sys_fstat64(static_cast<unsigned>(fd), u(&st64)), 0);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  settle();
}

KERNEL_TEST_ON(FsBoard, StatCalls, Readlink) {
  mem_test::adopt_root(fs_test::fs());
  mem_test::mkfile(root(), "f");
  ASSERT_EQ(sys_symlink(u("some/target"), u("l")), 0);
  char buf[32];
  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(sys_readlink(u("l"), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 5), "some#") << "at most size bytes, no terminator";
  EXPECT_EQ(sys_readlinkat(AT_FDCWD, u("l"), buf, sizeof(buf)), 11);
  EXPECT_EQ(sys_readlink(u("l"), buf, 0), -EINVAL);
  EXPECT_EQ(sys_readlink(u("f"), buf, sizeof(buf)), -EINVAL);
  int fd = open_fd("f");
  EXPECT_EQ(sys_readlinkat(fd, u(""), buf, sizeof(buf)), -ENOENT) << "the descriptor's own file is no link";
  int lfd = open_fd("l", O_PATH | O_NOFOLLOW);
  EXPECT_EQ(sys_readlinkat(lfd, u(""), buf, sizeof(buf)), 11);
  for (int d : {fd, lfd}) EXPECT_EQ(sys_close(static_cast<unsigned>(d)), 0);
  settle();
}

KERNEL_TEST_ON(FsBoard, StatCalls, ByteAccounting) {
  mem_test::adopt_root(fs_test::fs());
  inode* ino = mem_test::mkfile(root(), "f")->d_inode;
  inode_set_bytes(ino, 0);
  inode_add_bytes(ino, 511);
  inode_add_bytes(ino, 511);
  EXPECT_EQ(ino->i_blocks, 1u);
  EXPECT_EQ(ino->i_bytes, 510u);
  inode_sub_bytes(ino, 512);
  EXPECT_EQ(ino->i_blocks, 0u);
  EXPECT_EQ(ino->i_bytes, 510u);
  EXPECT_EQ(inode_get_bytes(ino), 510);
  inode_set_bytes(ino, 5000);
  EXPECT_EQ(inode_get_bytes(ino), 5000);
  EXPECT_EQ(ino->i_blocks, 9u);
}

// A record that does not fit the user buffer is -EFAULT, after the attributes were read.
TEST(StatCalls, FaultingBuffer) {
  FsBoard board;
  krevo_test::UserPages pages{board.env(), {krevo_test::Page::Mapped, krevo_test::Page::Hole}};
  pages.run_with_user_limit([&] {
    mem_test::adopt_root(fs_test::fs());
    mem_test::mkfile(root(), "f");
    std::strcpy(reinterpret_cast<char*>(pages.host(0)), "f");
    auto* name = static_cast<const char __user*>(pages.user(0));
    EXPECT_EQ(sys_stat(name, static_cast<user_stat __user*>(pages.user(4096 - 100))), -EFAULT);
    EXPECT_EQ(sys_stat64(name, static_cast<user_stat64 __user*>(pages.user(4096 - 50))), -EFAULT);
    EXPECT_EQ(sys_stat64(name, static_cast<user_stat64 __user*>(pages.user(16))), 0);
  });
}

// --- Directory reading ------------------------------------------------------------------

struct Entry {
  u64 ino;
  s64 next;
  unsigned reclen;
  unsigned type;
  std::string name;
};

std::vector<Entry> parse32(const unsigned char* buf, long n) {
  std::vector<Entry> out;
  for (long at = 0; at < n;) {
    const auto* r = reinterpret_cast<const user_dirent*>(buf + at);
    out.push_back({r->d_ino, r->d_off, r->d_reclen, buf[at + r->d_reclen - 1], r->d_name});
    at += r->d_reclen;
  }
  return out;
}

std::vector<Entry> parse64(const unsigned char* buf, long n) {
  std::vector<Entry> out;
  for (long at = 0; at < n;) {
    const auto* r = reinterpret_cast<const user_dirent64*>(buf + at);
    out.push_back({r->d_ino, r->d_off, r->d_reclen, r->d_type, r->d_name});
    at += r->d_reclen;
  }
  return out;
}

// Record lengths and contents of both calls, the resume position in the last record,
// and the buffer-size rules.
KERNEL_TEST_ON(FsBoard, Getdents, Records) {
  mem_test::adopt_root(fs_test::fs());
  dentry* d = mem_test::mkdir(root(), "d");
  inode* a = mem_test::mkfile(d, "a")->d_inode;
  mem_test::mkdir(d, "abcd");
  mem_test::mkfile(d, "abcde");
  int fd = open_fd("d", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  alignas(8) unsigned char buf[512];
  long n = sys_getdents(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent*>(buf)), sizeof(buf));
  std::vector<Entry> e = parse32(buf, n);
  ASSERT_EQ(e.size(), 5u);
  std::vector<std::string> names;
  for (const Entry& x : e) names.push_back(x.name);
  // Children in the cache's list order: newest first.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "abcde", "abcd", "a"}));
  EXPECT_EQ(e[0].reclen, 16u);
  EXPECT_EQ(e[1].reclen, 16u);
  EXPECT_EQ(e[2].reclen, 20u);
  EXPECT_EQ(e[3].reclen, 16u);
  EXPECT_EQ(e[4].reclen, 16u);
  EXPECT_EQ(e[0].type, DT_DIR);
  EXPECT_EQ(e[2].type, DT_REG);
  EXPECT_EQ(e[3].type, DT_DIR);
  EXPECT_EQ(e[4].ino, a->i_ino);
  EXPECT_EQ(e[1].ino, root()->d_inode->i_ino);
  for (size_t i = 0; i < e.size(); i++) EXPECT_EQ(e[i].next, static_cast<s64>(i + 1));
  EXPECT_EQ(sys_getdents(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent*>(buf)), sizeof(buf)), 0)
      << "the end";

  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  n = sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(buf)), sizeof(buf));
  e = parse64(buf, n);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[2].reclen, 32u);
  EXPECT_EQ(e[3].reclen, 24u);
  EXPECT_EQ(e[4].reclen, 24u);
  EXPECT_EQ(e[2].name, "abcde");
  EXPECT_EQ(e[4].next, 5);
  EXPECT_EQ(e[3].type, DT_DIR);

  // Too small for the first record; exactly one record; resuming where the last ended.
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  EXPECT_EQ(sys_getdents(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent*>(buf)), 15), -EINVAL);
  EXPECT_EQ(sys_getdents(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent*>(buf)), 16), 16);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(buf)), 79), 56);
  e = parse64(buf, 56);
  EXPECT_EQ(e[0].name, "..");
  EXPECT_EQ(e[1].name, "abcde");
  EXPECT_EQ(e[1].next, 3);

  int ffd = open_fd("d/a");
  EXPECT_EQ(sys_getdents(static_cast<unsigned>(ffd), u(reinterpret_cast<user_dirent*>(buf)), sizeof(buf)),
            -ENOTDIR);
  EXPECT_EQ(sys_getdents(999, u(reinterpret_cast<user_dirent*>(buf)), sizeof(buf)), -EBADF);
  // Removed while open.
  d->d_inode->i_flags |= S_DEAD;
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(buf)), sizeof(buf)),
            -ENOENT);
  d->d_inode->i_flags &= ~S_DEAD;
  for (int x : {fd, ffd}) EXPECT_EQ(sys_close(static_cast<unsigned>(x)), 0);
  settle();
}

// A directory whose entries carry 64-bit inode numbers: getdents stops at the first one
// it cannot show (returning what it wrote), getdents64 shows them all.
int wide_iterate(filp*, readdir_context* ctx) {
  static const u64 inos[] = {5, 6, 1ull << 33, 7};
  static const char* names[] = {"one", "two", "big", "four"};
  for (; ctx->pos < 4; ctx->pos++) {
    int i = static_cast<int>(ctx->pos);
    if (!dir_emit(ctx, names[i], static_cast<int>(std::strlen(names[i])), inos[i], DT_REG)) break;
  }
  return 0;
}

KERNEL_TEST_ON(FsBoard, Getdents, WideInodeNumbers) {
  static const file_operations wide_fops = {.llseek = generic_file_llseek, .iterate_shared = wide_iterate};
  mem_test::adopt_root(fs_test::fs());
  dentry* d = mem_test::mkdir(root(), "wide");
  d->d_inode->i_fop = &wide_fops;
  int fd = open_fd("wide");
  ASSERT_GE(fd, 0);
  alignas(8) unsigned char buf[256];
  EXPECT_EQ(sys_getdents(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent*>(buf)), sizeof(buf)), 32);
  std::vector<Entry> e = parse32(buf, 32);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].next, 2) << "resumes at the wide one";
  EXPECT_EQ(sys_getdents(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent*>(buf)), sizeof(buf)),
            -EOVERFLOW);
  long n = sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(buf)), sizeof(buf));
  e = parse64(buf, n);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].ino, 1ull << 33);
  EXPECT_EQ(e[1].name, "four");
  // The old readdir: the same refusal.
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 2, SEEK_SET), 2);
  EXPECT_EQ(sys_old_readdir(static_cast<unsigned>(fd), u(reinterpret_cast<old_user_dirent*>(buf)), 1), -EOVERFLOW);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  settle();
}

KERNEL_TEST_ON(FsBoard, Getdents, OldReaddirOneAtATime) {
  mem_test::adopt_root(fs_test::fs());
  dentry* d = mem_test::mkdir(root(), "d");
  mem_test::mkfile(d, "x");
  int fd = open_fd("d");
  alignas(4) unsigned char buf[64];
  std::vector<std::string> names;
  for (;;) {
    long r = sys_old_readdir(static_cast<unsigned>(fd), u(reinterpret_cast<old_user_dirent*>(buf)), 1);
    if (r == 0) break;
    ASSERT_EQ(r, 1);
    const auto* rec = reinterpret_cast<const old_user_dirent*>(buf);
    EXPECT_EQ(rec->d_namlen, std::strlen(rec->d_name));
    EXPECT_EQ(rec->d_offset, names.size()) << "the entry's own position";
    names.push_back(rec->d_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "x"}));
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  settle();
}

// Reading a cursor directory a record at a time while other names come and go returns
// every name that stays throughout exactly once; seeking to 2 restarts at the first
// child and to 0 at ".".
KERNEL_TEST_ON(FsBoard, Getdents, CursorStableAcrossChanges) {
  mem_test::adopt_root(fs_test::fs());
  dentry* d = mem_test::mkdir(root(), "d");
  std::set<std::string> stay;
  for (int i = 0; i < 12; i++) {
    std::string n = "s" + std::to_string(i);
    mem_test::mkfile(d, n.c_str());
    stay.insert(n);
  }
  for (int i = 0; i < 6; i++) mem_test::mkfile(d, ("t" + std::to_string(i)).c_str());
  int fd = open_fd("d");
  ASSERT_GE(fd, 0);
  alignas(8) unsigned char buf[64];
  std::multiset<std::string> seen;
  int round = 0;
  for (;;) {
    long n = sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(buf)), 40);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    for (const Entry& e : parse64(buf, n)) seen.insert(e.name);
    // Between the reads: one passing name goes, another comes.
    std::string gone = "t" + std::to_string(round), made = "n" + std::to_string(round);
    if (round < 6) {
      EXPECT_EQ(sys_unlink(u(("d/" + gone).c_str())), 0);
    }
    mem_test::mkfile(d, made.c_str());
    round++;
    ASSERT_LT(round, 100);
  }
  for (const std::string& s : stay) EXPECT_EQ(seen.count(s), 1u) << s;
  for (const std::string& s : seen) EXPECT_EQ(seen.count(s), 1u) << "no name twice: " << s;

  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  alignas(8) unsigned char all[2048];
  long n = sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(all)), sizeof(all));
  std::vector<Entry> listing = parse64(all, n);
  ASSERT_GT(listing.size(), 3u);
  EXPECT_EQ(listing[0].name, ".");
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 2, SEEK_SET), 2);
  n = sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(buf)), 40);
  ASSERT_GT(n, 0);
  EXPECT_EQ(parse64(buf, n)[0].name, listing[2].name) << "the first child";
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 4, SEEK_SET), 4);
  n = sys_getdents64(static_cast<unsigned>(fd), u(reinterpret_cast<user_dirent64*>(buf)), 40);
  EXPECT_EQ(parse64(buf, n)[0].name, listing[4].name);
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), -1, SEEK_SET), -EINVAL);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  settle();
}

}  // namespace
