// The entry tree: order of children, listing positions and a listing that outlives the
// child it stood on, creation refusals, inode numbers, link counts and removal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "log_capture.h"
#include "proc_board.h"
#include <krevo/errno.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>

using namespace krevo;
using proc_test::close_file;
using proc_test::list_dir;
using proc_test::names_of;
using proc_test::open_file;
using proc_test::owner;
using proc_test::owner_fops;
using proc_test::ProcBoard;
using Names = std::vector<std::string>;

namespace {

struct Emitted {
  readdir_context ctx;
  Names* names;
  proc_dir_entry* dir;
  const char* remove_after;  // removed (through the tree) right after it is emitted
};

int emit_and_remove(readdir_context* ctx, const char* name, int len, loff_t, u64, unsigned) {
  auto* e = reinterpret_cast<Emitted*>(ctx);
  e->names->emplace_back(name, static_cast<size_t>(len));
  if (e->remove_after && e->names->back() == e->remove_after) remove_proc_entry(e->remove_after, e->dir);
  return 0;
}

}  // namespace

// Children come shortest name first, then by bytes; positions 2 + k name the k-th child,
// and a position past the children emits nothing and reports the listing unfinished.
KERNEL_TEST_ON(ProcBoard, ProcEntries, ListingOrderAndPositions) {
  proc_dir_entry* dir = proc_mkdir("order", nullptr);
  ASSERT_NE(dir, nullptr);
  for (const char* n : {"ab", "b", "abc", "aa"}) ASSERT_NE(proc_create(n, 0, dir, &owner_fops), nullptr);
  std::vector<proc_test::Listed> all = list_dir("/proc/order");
  EXPECT_EQ(names_of(all), (Names{".", "..", "b", "aa", "ab", "abc"}));
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].ino, dir->ino);
  EXPECT_EQ(all[1].ino, 1u) << "the parent is the root";
  EXPECT_EQ(all[2].ino, proc_lookup_entry("b", dir)->ino);
  EXPECT_EQ(all[2].type, DT_REG);
  EXPECT_EQ(all[0].type, DT_DIR);

  Names seen;
  for (loff_t pos : {5, 6}) {
    Emitted e{{emit_and_remove, pos}, &seen, dir, nullptr};
    int ret = proc_readdir_de(dir, nullptr, &e.ctx);
    EXPECT_EQ(ret, pos == 5 ? 1 : 0) << pos;
  }
  EXPECT_EQ(seen, (Names{"abc"})) << "position 5 is the fourth child; 6 is past the end";
}

// The child a listing just emitted goes away while the lock is dropped: the listing goes
// on with the children after its name, neither restarting nor following its old links.
KERNEL_TEST_ON(ProcBoard, ProcEntries, ListingSurvivesRemovalOfTheEmittedChild) {
  proc_dir_entry* dir = proc_mkdir("shrinking", nullptr);
  for (const char* n : {"b", "aa", "ab", "abc"}) ASSERT_NE(proc_create(n, 0, dir, &owner_fops), nullptr);
  for (const char* victim : {"b", "ab", "abc"}) {
    Names seen;
    Emitted e{{emit_and_remove, 2}, &seen, dir, victim};
    EXPECT_EQ(proc_readdir_de(dir, nullptr, &e.ctx), 1) << victim;
    Names expect;
    for (const char* n : {"b", "aa", "ab", "abc"})
      if (proc_lookup_entry(n, dir) || std::string(n) == victim) expect.push_back(n);
    EXPECT_EQ(seen, expect) << victim;
    EXPECT_EQ(proc_lookup_entry(victim, dir), nullptr);
  }
}

// Every refusal returns null with its warning; the names next to them are accepted.
KERNEL_TEST_ON(ProcBoard, ProcEntries, CreationRefusals) {
  ASSERT_NE(proc_mkdir("a", nullptr), nullptr);
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  struct Case {
    std::string name;
    bool created;
    const char* warning;  // expected in the log when refused
  };
  const Case cases[] = {
      {"a/b/c", false, "name 'a/b/c'"},
      {"1234", false, "create '/proc/1234' by hand"},
      {"0", false, "create '/proc/0' by hand"},
      {"4294967279", false, "create '/proc/4294967279' by hand"},
      {"4294967280", true, nullptr},  // 429496728 read before the last digit: not a number
      {"01", true, nullptr},
      {"12x", true, nullptr},
      {"a/1234", true, nullptr},  // numbers are refused only in the root
      {longest, true, nullptr},
      {too_long, false, "name len 256"},
      {"", false, "name len 0"},
      {"a/", false, "name len 0"},
      {"/x", false, "name '/x'"},
      {"fs/nfsd/x", false, "attempt to add to permanently empty directory"},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    proc_dir_entry* e = proc_create(c.name.c_str(), 0, nullptr, &owner_fops);
    EXPECT_EQ(e != nullptr, c.created) << c.name;
    if (c.warning) {
      EXPECT_NE(cap.text().find(c.warning), std::string::npos) << c.name << ": " << cap.text();
      EXPECT_NE(cap.text().find("WARNING"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(cap.text(), "") << c.name;
    }
  }

  // Modes of regular files: the type is added, 0444 stands in for no permissions, and
  // any other type is refused.
  proc_dir_entry* plain = proc_create("m0", 0, nullptr, &owner_fops);
  proc_dir_entry* owned = proc_create("m600", 0600, nullptr, &owner_fops);
  ASSERT_TRUE(plain && owned);
  EXPECT_EQ(plain->mode, S_IFREG | 0444);
  EXPECT_EQ(owned->mode, S_IFREG | 0600);
  inode_stat st;
  ASSERT_EQ(vfs_stat("/proc/m600", &st), 0);
  EXPECT_EQ(st.mode, S_IFREG | 0600);
  EXPECT_EQ(st.ino, owned->ino);
  LogCapture cap;
  EXPECT_EQ(proc_create("mdir", S_IFDIR | 0555, nullptr, &owner_fops), nullptr);
  EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
}

// A second registration of a name fails, leaves the first entry alone and gives its
// number back; numbers are the lowest free ones.
KERNEL_TEST_ON(ProcBoard, ProcEntries, DuplicateAndInodeNumbers) {
  proc_dir_entry* first = proc_create("dup", 0, nullptr, &owner_fops);
  ASSERT_NE(first, nullptr);
  unsigned n = first->ino;
  EXPECT_EQ(n & 0xF0000000u, 0xF0000000u);
  {
    LogCapture cap;
    EXPECT_EQ(proc_mkdir("dup", nullptr), nullptr);
    EXPECT_NE(cap.text().find("proc_dir_entry '/proc/dup' already registered"), std::string::npos) << cap.text();
  }
  EXPECT_EQ(proc_lookup_entry("dup", nullptr), first);
  EXPECT_EQ(first->fops, &owner_fops);
  proc_dir_entry* next = proc_create("next", 0, nullptr, &owner_fops);
  EXPECT_EQ(next->ino, n + 1) << "the refused entry's number is free again";
  remove_proc_entry("dup", nullptr);
  EXPECT_EQ(proc_create("again", 0, nullptr, &owner_fops)->ino, n);
}

// Fresh numbers start at 0xF0000000 and a freed one is handed out again.
KERNEL_TEST(ProcEntries, InodeNumbersFromTheBase) {
  unsigned a, b, c;
  ASSERT_EQ(proc_alloc_inum(&a), 0);
  ASSERT_EQ(proc_alloc_inum(&b), 0);
  EXPECT_EQ(a, 0xF0000000u);
  EXPECT_EQ(b, 0xF0000001u);
  proc_free_inum(a);
  ASSERT_EQ(proc_alloc_inum(&c), 0);
  EXPECT_EQ(c, a);
}

// A directory gains a link per child directory (not per file) and loses it at removal;
// stat shows the count, and /proc's count adds the processes.
KERNEL_TEST_ON(ProcBoard, ProcEntries, LinkCounts) {
  unsigned root_links = proc_root.nlink;
  proc_dir_entry* d = proc_mkdir("links", nullptr);
  EXPECT_EQ(proc_root.nlink, root_links + 1);
  EXPECT_EQ(d->nlink, 2u);
  ASSERT_NE(proc_mkdir("sub", d), nullptr);
  ASSERT_NE(proc_create("file", 0, d, &owner_fops), nullptr);
  inode_stat st;
  ASSERT_EQ(vfs_stat("/proc/links", &st), 0);
  EXPECT_EQ(st.nlink, 3u);
  remove_proc_entry("sub", d);
  ASSERT_EQ(vfs_stat("/proc/links", &st), 0);
  EXPECT_EQ(st.nlink, 2u);
  ASSERT_EQ(vfs_stat("/proc", &st), 0);
  EXPECT_EQ(st.nlink, proc_root.nlink + static_cast<unsigned>(nr_processes()));
  remove_proc_entry("links", nullptr);
  EXPECT_EQ(proc_root.nlink, root_links);
}

// A subtree goes depth first, each entry after its children; open files in it are
// released on the way. Missing names and non-empty directories warn.
KERNEL_TEST_ON(ProcBoard, ProcEntries, Removal) {
  proc_dir_entry* top = proc_mkdir("top", nullptr);
  proc_dir_entry* mid = proc_mkdir("b", top);
  ASSERT_NE(proc_create("leaf", 0, mid, &owner_fops), nullptr);
  ASSERT_NE(proc_create("file", 0, top, &owner_fops), nullptr);
  filp* leaf = open_file("/proc/top/b/leaf");
  filp* file = open_file("/proc/top/file");
  ASSERT_TRUE(leaf && file);
  unsigned root_links = proc_root.nlink;
  {
    LogCapture cap;
    EXPECT_EQ(remove_proc_subtree("top", nullptr), 0);
    EXPECT_EQ(remove_proc_subtree("missing", nullptr), -ENOENT);
    proc_remove(nullptr);
    EXPECT_EQ(cap.text(), "") << "no warning for a missing last component";
  }
  EXPECT_EQ(owner().released, (Names{"leaf", "file"})) << "b's subtree before top's file";
  EXPECT_EQ(proc_lookup_entry("top", nullptr), nullptr);
  EXPECT_EQ(proc_root.nlink, root_links - 1);
  close_file(leaf);
  close_file(file);
  EXPECT_EQ(owner().releases, 2) << "closing after removal does not release again";

  proc_dir_entry* full = proc_mkdir("full", nullptr);
  ASSERT_NE(proc_create("kid", 0, full, &owner_fops), nullptr);
  LogCapture cap;
  remove_proc_entry("full", nullptr);
  EXPECT_NE(cap.text().find("remove_proc_entry: removing non-empty directory '/proc/full', leaking at least 'kid'"),
            std::string::npos)
      << cap.text();
  cap.clear();
  remove_proc_entry("nothing", nullptr);
  EXPECT_NE(cap.text().find("name 'nothing'"), std::string::npos);
  proc_dir_entry* gone = proc_mkdir("gone", nullptr);
  proc_remove(gone);
  EXPECT_EQ(proc_lookup_entry("gone", nullptr), nullptr);
}

// A mode or owner change on an entry's inode is copied back into the entry, so inodes
// made afterwards show it; the set-size and set-owner calls reach new inodes too.
KERNEL_TEST_ON(ProcBoard, ProcEntries, AttributeChangesReachTheEntry) {
  proc_dir_entry* de = proc_create("attr", 0644, nullptr, &owner_fops);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(sys_chmod("/proc/attr", 0600), 0);
  EXPECT_EQ(sys_chown("/proc/attr", 5, 6), 0);
  EXPECT_EQ(de->mode, S_IFREG | 0600);
  EXPECT_EQ(de->uid, 5u);
  EXPECT_EQ(de->gid, 6u);
  inode_stat st;
  ASSERT_EQ(vfs_stat("/proc/attr", &st), 0);
  EXPECT_EQ(st.mode, S_IFREG | 0600);
  EXPECT_EQ(st.uid, 5u);

  proc_set_size(de, 1234);
  proc_set_user(de, 7, 8);
  ASSERT_EQ(vfs_stat("/proc/attr", &st), 0);
  EXPECT_EQ(st.size, 1234);
  EXPECT_EQ(st.uid, 7u);
  EXPECT_EQ(st.gid, 8u);
  proc_dir_entry* dir = proc_mkdir("owned", nullptr);
  proc_set_user(dir, 9, 10);
  proc_dir_entry* child = proc_create("child", 0, dir, &owner_fops);
  EXPECT_EQ(child->uid, 9u) << "a child takes its parent's owner";
  EXPECT_EQ(child->gid, 10u);
}
