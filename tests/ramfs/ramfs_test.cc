// ramfs through the system calls: mount options, files in the page cache (their pages
// unevictable, the size limit), directories, links and nodes, entries that survive a cache
// shrink and go with the instance, and a tree written by the host's cpio unpacked into it.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "file_calls.h"
#include "host_command.h"
#include "krevo_test.h"
#include "host_errno_off.h"
#include "test_fs.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/initramfs.h>
#include <krevo/namei.h>
#include <krevo/pagemap.h>
#include <krevo/ramfs.h>
#include <krevo/readdir.h>
#include <krevo/sched.h>
#include <krevo/stat.h>
#include <krevo/swap.h>
#include <krevo/syscalls.h>
#include <krevo/task_work.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>

namespace {

using namespace krevo;
using krevo_test::listing;
using krevo_test::read_path;
using krevo_test::stat_of;

krevo_test::TestFs g_fs;

// A test instance as the namespace's root with a directory "mnt" to mount on; ramfs
// registered; kernel buffers passed as user ones.
class RamfsBoard {
 public:
  RamfsBoard() : env_(krevo_test::KernelEnv::board_with_ram(64)) {
    env_.run([] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      krevo_test::bring_up_pagecache();
      g_fs = krevo_test::make_test_fs();
      (void)krevo_test::add_entry(g_fs, g_fs.root(), "mnt", S_IFDIR | 0755);
      krevo_test::give_task_files(g_fs, 64);
      set_fs(KERNEL_DS);
      if (init_ramfs_fs()) std::abort();
    });
  }
  ~RamfsBoard() {
    env_.run([] {
      set_fs(USER_DS);
      krevo_test::tear_down_vfs();
      krevo_test::take_task_files();
      fs_type* t = get_fs_type("ramfs");
      t->fs_supers.first = nullptr;  // the instances went with the board's memory
      put_filesystem(t);
    });
  }
  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

#define RAMFS_TEST(name) KERNEL_TEST_ON(RamfsBoard, Ramfs, name)

// A kernel buffer (the calls take no host memory).
struct KBuf {
  explicit KBuf(size_t n) : size(n), p(static_cast<char*>(vmalloc(n ? n : 1))) {
    if (!p) std::abort();
    std::memset(p, 0, n);
  }
  ~KBuf() { vfree(p); }
  KBuf(const KBuf&) = delete;
  KBuf& operator=(const KBuf&) = delete;
  size_t size;
  char* p;
};

long mount_ramfs(const char* data) { return sys_mount("none", "/mnt", "ramfs", 0, data); }
// Unmounts /mnt and lets the instance go at once (its end is queued like a file's release).
long umount_ramfs() {
  long err = sys_umount("/mnt", 0);
  task_work_run();
  flush_delayed_mntput();
  return err;
}

long write_at(const char* name, long long pos, const std::string& data) {
  return krevo_test::write_path(name, data, pos, O_WRONLY | O_CREAT);
}

// Options: the root's mode from "mode=%o" (masked to 07777), anything else ignored, a mode
// that is no octal number refused.
RAMFS_TEST(MountOptions) {
  struct Case {
    const char* data;
    long result;
    unsigned mode;
  } cases[] = {
      {nullptr, 0, 040755},
      {"mode=1777", 0, 041777},
      {"size=10m,mode=700", 0, 040700},
      {",,mode=017777,nr_inodes=3,", 0, 047777},
      {"uid=5", 0, 040755},
      {"mode=8", -EINVAL, 0},
      {"mode=", -EINVAL, 0},
      {"size=1m,mode=x1", -EINVAL, 0},
  };
  for (const Case& c : cases) {
    KBuf data(c.data ? std::strlen(c.data) + 1 : 1);
    if (c.data) std::memcpy(data.p, c.data, std::strlen(c.data));
    ASSERT_EQ(mount_ramfs(c.data ? data.p : nullptr), c.result) << (c.data ? c.data : "(none)");
    if (c.result) continue;
    user_stat64 st = stat_of("/mnt");
    EXPECT_EQ(st.st_mode, c.mode) << c.data;
    EXPECT_EQ(st.st_nlink, 2u);
    ASSERT_EQ(umount_ramfs(), 0);
  }
  // The instance remembers its option text for the mount listings.
  KBuf opts(32);
  std::memcpy(opts.p, "mode=700,size=1m", 16);
  ASSERT_EQ(mount_ramfs(opts.p), 0);
  path p;
  ASSERT_EQ(kern_path("/mnt", LKF_FOLLOW, &p), 0);
  EXPECT_STREQ(p.dentry->d_sb->s_options, "mode=700,size=1m");
  EXPECT_EQ(p.dentry->d_sb->s_magic, 0x858458f6u);
  EXPECT_EQ(p.dentry->d_sb->s_maxbytes, 8796093022207ll);
  path_put(&p);

  // A second registration changes nothing.
  long types = sys_sysfs(3, 0, 0);
  EXPECT_EQ(init_ramfs_fs(), 0);
  EXPECT_EQ(sys_sysfs(3, 0, 0), types);
}

// Files: data across pages and holes reads back; the pages sit on the unevictable list;
// truncation drops the tail; the size limit is 2^43 - 1.
RAMFS_TEST(FilesLiveInThePageCache) {
  ASSERT_EQ(mount_ramfs(nullptr), 0);
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(write_at("/mnt/f", 0, data.substr(0, 6000)), 6000);
  ASSERT_EQ(write_at("/mnt/f", 12000, data.substr(6000)), 4000);  // a hole from 6000 to 12000
  std::string want = data.substr(0, 6000) + std::string(6000, '\0') + data.substr(6000);
  EXPECT_EQ(read_path("/mnt/f"), want);
  EXPECT_EQ(stat_of("/mnt/f").st_size, 16000);

  path p;
  ASSERT_EQ(kern_path("/mnt/f", 0, &p), 0);
  address_space* mapping = p.dentry->d_inode->i_mapping;
  lru_add_drain();
  for (unsigned long index : {0ul, 1ul, 2ul, 3ul}) {
    page* pg = find_get_page(mapping, index);
    ASSERT_NE(pg, nullptr) << index;
    EXPECT_TRUE(PageUnevictable(pg)) << index;
    EXPECT_TRUE(PageUptodate(pg)) << index;
    put_page(pg);
  }

  // Shrinking drops the pages past the end and zeroes the cut page's tail.
  ASSERT_EQ(sys_truncate64("/mnt/f", 0, 5000, 0), 0);
  EXPECT_EQ(mapping->nrpages, 2u);
  ASSERT_EQ(sys_truncate64("/mnt/f", 0, 8192, 0), 0);
  EXPECT_EQ(read_path("/mnt/f"), data.substr(0, 5000) + std::string(3192, '\0'));
  path_put(&p);

  // The last byte a file may hold is at 2^43 - 2.
  constexpr long long kMax = (1ll << 43) - 1;
  EXPECT_EQ(write_at("/mnt/big", kMax - 2, "xyz"), 2);
  EXPECT_EQ(write_at("/mnt/big", kMax, "x"), -EFBIG);
  EXPECT_EQ(stat_of("/mnt/big").st_size, kMax);
}

// Directories, links and nodes through the simple library; the root's listing.
RAMFS_TEST(NamesAndListing) {
  ASSERT_EQ(mount_ramfs(nullptr), 0);
  ASSERT_EQ(sys_mkdir("/mnt/d", 0750), 0);
  EXPECT_EQ(stat_of("/mnt/d").st_nlink, 2u);
  EXPECT_EQ(stat_of("/mnt").st_nlink, 3u);
  EXPECT_EQ(stat_of("/mnt/d").st_mode, 040750u);

  ASSERT_EQ(sys_symlink("../some/target", "/mnt/d/l"), 0);
  user_stat64 ls = stat_of("/mnt/d/l");
  EXPECT_EQ(ls.st_mode, 0120777u);
  EXPECT_EQ(ls.st_size, 14);
  char target[64] = {};
  EXPECT_EQ(sys_readlink("/mnt/d/l", target, sizeof target), 14);
  EXPECT_STREQ(target, "../some/target");
  {
    // The text sits in the link's first page with its terminating NUL.
    path p;
    ASSERT_EQ(kern_path("/mnt/d/l", 0, &p), 0);
    page* pg = find_get_page(p.dentry->d_inode->i_mapping, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(std::memcmp(page_address(pg), "../some/target", 15), 0);
    put_page(pg);
    path_put(&p);
  }

  ASSERT_EQ(write_at("/mnt/f", 0, "hello"), 5);
  ASSERT_EQ(sys_link("/mnt/f", "/mnt/d/g"), 0);
  EXPECT_EQ(stat_of("/mnt/f").st_nlink, 2u);
  EXPECT_EQ(stat_of("/mnt/d/g").st_ino, stat_of("/mnt/f").st_ino);
  ASSERT_EQ(sys_mknod("/mnt/tty", S_IFCHR | 0640, new_encode_dev(MKDEV(4, 1))), 0);
  user_stat64 node = stat_of("/mnt/tty");
  EXPECT_EQ(node.st_mode, 020640u);
  EXPECT_EQ(node.st_rdev, new_encode_dev(MKDEV(4, 1)));
  ASSERT_EQ(sys_mknod("/mnt/fifo", S_IFIFO | 0600, 0), 0);

  EXPECT_EQ(listing("/mnt"), (std::set<std::string>{".", "..", "d", "f", "tty", "fifo"}));
  EXPECT_EQ(listing("/mnt/d"), (std::set<std::string>{".", "..", "l", "g"}));

  EXPECT_EQ(sys_rmdir("/mnt/d"), -ENOTEMPTY);
  ASSERT_EQ(sys_rename("/mnt/d/g", "/mnt/g2"), 0);
  EXPECT_EQ(read_path("/mnt/g2"), "hello");
  ASSERT_EQ(sys_unlink("/mnt/d/l"), 0);
  ASSERT_EQ(sys_rmdir("/mnt/d"), 0);
  EXPECT_EQ(stat_of("/mnt").st_nlink, 2u);
  ASSERT_EQ(sys_unlink("/mnt/f"), 0);
  EXPECT_EQ(stat_of("/mnt/g2").st_nlink, 1u);
  EXPECT_EQ(listing("/mnt"), (std::set<std::string>{".", "..", "g2", "tty", "fifo"}));
}

// Entries are pinned: a shrink of the entry cache keeps every file; unmounting drops them
// all (their inodes evicted, the pages out of the cache); a new instance starts empty.
RAMFS_TEST(EntriesPinnedUntilTheInstanceGoes) {
  ASSERT_EQ(mount_ramfs(nullptr), 0);
  ASSERT_EQ(sys_mkdir("/mnt/a", 0755), 0);
  ASSERT_EQ(sys_mkdir("/mnt/a/b", 0755), 0);
  ASSERT_EQ(write_at("/mnt/a/b/f", 0, "kept"), 4);
  path p;
  ASSERT_EQ(kern_path("/mnt/a/b/f", 0, &p), 0);
  super_block* sb = p.dentry->d_sb;
  page* pg = find_get_page(p.dentry->d_inode->i_mapping, 0);
  ASSERT_NE(pg, nullptr);
  path_put(&p);

  shrink_dcache_sb(sb);
  EXPECT_EQ(read_path("/mnt/a/b/f"), "kept");

  ASSERT_EQ(umount_ramfs(), 0);
  EXPECT_EQ(pg->mapping, nullptr);  // its file was evicted
  put_page(pg);
  ASSERT_EQ(mount_ramfs(nullptr), 0);
  EXPECT_EQ(listing("/mnt"), (std::set<std::string>{".", ".."}));
}

// A tree packed by the host's cpio (newc) unpacks into ramfs as cpio extracts it.
std::string host_dir() {
  char tmpl[] = "/tmp/ramfs-tree-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

TEST(Ramfs, CpioArchiveUnpacks) {
  std::string dir = host_dir();
  (void)krevo_test::host_tool_output(
      "cd '" + dir + "' && mkdir -p etc/init.d srv && printf 'root:x:0:0\\n' > etc/passwd && "
      "head -c 9000 /dev/zero | tr '\\0' 'q' > srv/big && printf '#!/bin/sh\\n' > etc/init.d/rcS && "
      "chmod 0755 etc/init.d/rcS && ln -s ../etc/passwd srv/pw && ln srv/big srv/big2 && "
      "chmod 0700 srv");
  std::string cpio = krevo_test::host_tool_output("cd '" + dir + "' && find . | LC_ALL=C sort | cpio -o -H newc --quiet");
  struct HostNode {
    unsigned mode;
    std::string data;
    unsigned long long ino;
  };
  std::map<std::string, HostNode> want;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = "/mnt/" + e.path().lexically_relative(dir).string();
    struct stat st;
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    HostNode n{static_cast<unsigned>(st.st_mode), "", st.st_ino};
    if (S_ISREG(st.st_mode)) {
      std::ifstream f(e.path(), std::ios::binary);
      n.data.assign(std::istreambuf_iterator<char>(f), {});
    } else if (S_ISLNK(st.st_mode)) {
      n.data = std::filesystem::read_symlink(e.path()).string();
    }
    want[rel] = n;
  }
  std::filesystem::remove_all(dir);
  ASSERT_EQ(want.size(), 8u);

  RamfsBoard board;
  board.env().run([&] {
    ASSERT_EQ(mount_ramfs(nullptr), 0);
    ASSERT_EQ(sys_chdir("/mnt"), 0);
    KBuf archive(cpio.size());
    std::memcpy(archive.p, cpio.data(), cpio.size());
    const char* err = unpack_to_rootfs(archive.p, cpio.size());
    EXPECT_EQ(err, nullptr) << err;
    std::map<unsigned long long, unsigned long long> inode_of;  // host inode -> kernel inode
    for (const auto& [host_name, n] : want) {
      char name[128] = {};  // the calls take kernel memory
      ASSERT_LT(host_name.size(), sizeof name);
      std::memcpy(name, host_name.data(), host_name.size());
      user_stat64 st = stat_of(name);
      EXPECT_EQ(st.st_mode, n.mode) << name;
      if (S_ISREG(n.mode)) {
        EXPECT_EQ(read_path(name), n.data) << name;
        unsigned long long ino = st.st_ino;
        auto it = inode_of.emplace(n.ino, ino).first;
        EXPECT_EQ(it->second, ino) << name << " is not linked to its other name";
      } else if (S_ISLNK(n.mode)) {
        char text[64] = {};
        EXPECT_EQ(sys_readlink(name, text, sizeof text), static_cast<long>(n.data.size()));
        EXPECT_EQ(std::string(text), n.data) << name;
      }
    }
    EXPECT_EQ(listing("/mnt/srv"), (std::set<std::string>{".", "..", "big", "big2", "pw"}));
  });
}

}  // namespace
