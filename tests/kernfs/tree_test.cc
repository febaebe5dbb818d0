// The kernfs node tree: the name hash, adding with its refusals, tags, lookup by path,
// path text, inode numbers, rename, activation, and removal against operations in
// progress on the other processor (the drain and self-removal).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "kernfs_board.h"
#include <krevo/errno.h>
#include <krevo/kernfs.h>
#include <krevo/fs.h>
#include <krevo/spinlock.h>
#include <krevo/slab.h>
#include "../../fs/kernfs/kernfs-internal.h"

namespace {

using namespace krevo;
using kernfs_test::KernfsBoard;

// The hash as the name cache defines it, with each byte taken signed or unsigned.
std::uint32_t reference_hash(const char* name, const void* ns, bool signed_bytes) {
  auto h = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ns));
  for (const char* p = name; *p; p++) {
    std::uint32_t c = signed_bytes ? static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)))
                                   : static_cast<unsigned char>(*p);
    h = (h + (c << 4) + (c >> 4)) * 11;
  }
  h = (h * 0x61C88647u) & 0x7fffffffu;
  if (h < 2) h += 2;
  if (h >= 0x7fffffffu) h = 0x7ffffffeu;
  return h;
}

kernfs_root* new_root(unsigned flags = 0) {
  kernfs_root* root = kernfs_create_root(nullptr, flags, nullptr);
  EXPECT_FALSE(IS_ERR(root));
  return root;
}

kernfs_node* dir(kernfs_node* parent, const char* name, const void* ns = nullptr) {
  kernfs_node* kn = kernfs_create_dir_ns(parent, name, 0755, nullptr, ns);
  EXPECT_FALSE(IS_ERR(kn)) << name;
  return kn;
}

const kernfs_ops empty_ops{};

long create_error(kernfs_node* kn) { return IS_ERR(kn) ? PTR_ERR(kn) : 0; }

KERNEL_TEST_ON(KernfsBoard, KernfsTree, NameHashIsSignedAndKeptInRange) {
  EXPECT_EQ(kernfs_name_hash("", nullptr), 2u) << "0 is the listing's \".\"";
  const char* high = "caf\xe9-\xff";
  EXPECT_EQ(kernfs_name_hash(high, nullptr), reference_hash(high, nullptr, true));
  EXPECT_NE(kernfs_name_hash(high, nullptr), reference_hash(high, nullptr, false));
  int tag;
  EXPECT_EQ(kernfs_name_hash("eth0", &tag), reference_hash("eth0", &tag, true));
  EXPECT_NE(kernfs_name_hash("eth0", &tag), kernfs_name_hash("eth0", nullptr));
  kernfs_root* root = new_root();
  kernfs_node* kn = dir(root->kn, high);
  EXPECT_EQ(kn->hash, reference_hash(high, nullptr, true));
  kernfs_destroy_root(root);
}

// Adding: duplicates, tags against the directory's tag use, and directories that
// refuse children.
KERNEL_TEST_ON(KernfsBoard, KernfsTree, AddingRefusals) {
  kernfs_root* root = new_root();
  kernfs_node* top = root->kn;
  int t1, t2;
  kernfs_node* plain = dir(top, "plain");
  kernfs_node* tagged = dir(top, "tagged");
  kernfs_enable_ns(tagged);
  kernfs_node* empty = kernfs_create_empty_dir(top, "empty");
  ASSERT_FALSE(IS_ERR(empty));
  kernfs_node* going = dir(top, "going");
  kernfs_get(going);
  kernfs_remove(going);
  kernfs_node* file = kernfs_create_file(top, "file", 0644, 4096, &empty_ops, nullptr);
  ASSERT_FALSE(IS_ERR(file));
  EXPECT_FALSE(IS_ERR(dir(plain, "a")));
  EXPECT_FALSE(IS_ERR(dir(tagged, "a", &t1)));
  EXPECT_FALSE(IS_ERR(dir(tagged, "a", &t2))) << "the same name under another tag";
  struct Row {
    kernfs_node* parent;
    const char* name;
    const void* ns;
    long error;
  } rows[] = {
      {plain, "a", nullptr, -EEXIST},   {tagged, "a", &t1, -EEXIST},  {tagged, "b", nullptr, -EINVAL},
      {plain, "b", &t1, -EINVAL},       {empty, "x", nullptr, -ENOENT}, {going, "x", nullptr, -ENOENT},
      {file, "x", nullptr, -EINVAL},
  };
  for (const Row& r : rows) {
    kernfs_node* kn = kernfs_create_dir_ns(r.parent, r.name, 0755, nullptr, r.ns);
    EXPECT_EQ(create_error(kn), r.error) << r.parent->name << "/" << r.name;
  }
  EXPECT_EQ(kernfs_find_and_get_ns(tagged, "a", nullptr), nullptr) << "an untagged lookup in a tagged directory";
  kernfs_node* found = kernfs_find_and_get_ns(tagged, "a", &t2);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ns, &t2);
  kernfs_put(found);
  EXPECT_EQ(kernfs_remove_by_name_ns(tagged, "a", &t1), 0);
  EXPECT_EQ(kernfs_remove_by_name_ns(tagged, "a", &t1), -ENOENT);
  EXPECT_EQ(kernfs_remove_by_name(nullptr, "a"), -ENOENT);
  kernfs_put(going);
  kernfs_destroy_root(root);
}

KERNEL_TEST_ON(KernfsBoard, KernfsTree, WalkAndPathText) {
  kernfs_root* root = new_root();
  kernfs_node* a = dir(root->kn, "a");
  kernfs_node* b = dir(a, "b");
  kernfs_node* c = dir(b, "c");
  kernfs_node* d = dir(a, "d");
  kernfs_node* found = kernfs_walk_and_get(root->kn, "//a///b/");
  EXPECT_EQ(found, b);
  kernfs_put(found);
  EXPECT_EQ(kernfs_walk_and_get(root->kn, "a/x"), nullptr);
  std::string long_path(4096, 'a');
  EXPECT_EQ(kernfs_walk_and_get(root->kn, long_path.c_str()), nullptr);

  char* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
  struct Row {
    kernfs_node *to, *from;
    std::size_t buflen;
    const char* text;
    int result;
  } rows[] = {
      {c, c, 64, "/", 1},
      {d, c, 64, "/../../d", 8},
      {c, nullptr, 64, "/a/b/c", 6},
      {c, nullptr, 4, "/a/", 6},
      {a, b, 64, "/..", 3},
      {root->kn, nullptr, 64, "/", 1},
  };
  for (const Row& r : rows) {
    std::memset(buf, 'z', 64);
    EXPECT_EQ(kernfs_path_from_node(r.to, r.from, buf, r.buflen), r.result) << r.text;
    EXPECT_STREQ(buf, r.text);
  }
  EXPECT_EQ(kernfs_name(c, buf, 64), 1);
  EXPECT_STREQ(buf, "c");
  EXPECT_EQ(kernfs_name(root->kn, buf, 64), 1);
  EXPECT_STREQ(buf, "/");
  kernfs_root* other = new_root();
  EXPECT_EQ(kernfs_path_from_node(c, other->kn, buf, 64), -EINVAL);
  kfree(buf);
  kernfs_destroy_root(other);
  kernfs_destroy_root(root);
}

// Numbers are the smallest free ones of the hierarchy, and come back when a node goes.
KERNEL_TEST_ON(KernfsBoard, KernfsTree, InodeNumbersAreReused) {
  kernfs_root* root = new_root();
  EXPECT_EQ(root->kn->ino, 1u);
  kernfs_node* a = dir(root->kn, "a");
  kernfs_node* b = dir(root->kn, "b");
  kernfs_node* c = dir(root->kn, "c");
  EXPECT_EQ(a->ino, 2u);
  EXPECT_EQ(c->ino, 4u);
  u32 freed = b->ino;
  kernfs_get(b);
  kernfs_remove(b);
  EXPECT_EQ(dir(root->kn, "d")->ino, 5u) << "a removed node still referenced keeps its number";
  kernfs_put(b);
  EXPECT_EQ(dir(root->kn, "e")->ino, freed);
  kernfs_destroy_root(root);
}

KERNEL_TEST_ON(KernfsBoard, KernfsTree, RenameAndMove) {
  kernfs_root* root = new_root();
  kernfs_node* a = dir(root->kn, "a");
  kernfs_node* b = dir(root->kn, "b");
  kernfs_node* x = dir(a, "x");
  kernfs_node* y = dir(a, "y");
  kernfs_node* empty = kernfs_create_empty_dir(root->kn, "empty");
  const char* name = x->name;
  EXPECT_EQ(kernfs_rename(x, a, "x"), 0);
  EXPECT_EQ(x->name, name) << "nothing changes";
  EXPECT_EQ(kernfs_rename(root->kn, a, "r"), -EINVAL);
  EXPECT_EQ(kernfs_rename(x, a, "y"), -EEXIST);
  EXPECT_EQ(kernfs_rename(x, empty, "x"), -ENOENT);
  EXPECT_EQ(a->dir.subdirs, 2u);
  EXPECT_EQ(kernfs_rename(x, b, "z"), 0);
  EXPECT_EQ(x->parent, b);
  EXPECT_STREQ(x->name, "z");
  EXPECT_EQ(x->hash, kernfs_name_hash("z", nullptr));
  EXPECT_EQ(a->dir.subdirs, 1u);
  EXPECT_EQ(b->dir.subdirs, 1u);
  kernfs_node* found = kernfs_find_and_get(b, "z");
  EXPECT_EQ(found, x);
  kernfs_put(found);
  EXPECT_EQ(kernfs_find_and_get(a, "x"), nullptr);
  kernfs_get(y);
  kernfs_remove(y);
  EXPECT_EQ(kernfs_rename(y, b, "w"), -ENOENT) << "a removed node";
  kernfs_put(y);
  kernfs_destroy_root(root);
}

// A hierarchy made deactivated: nodes take no active reference until activated.
KERNEL_TEST_ON(KernfsBoard, KernfsTree, CreateDeactivatedUntilActivated) {
  kernfs_root* root = new_root(ROOT_CREATE_DEACTIVATED);
  EXPECT_EQ(kernfs_get_active(root->kn), nullptr);
  kernfs_node* a = kernfs_create_dir(root->kn, "a", 0755, nullptr);
  ASSERT_FALSE(IS_ERR(a)) << "a never activated parent takes children";
  kernfs_node* b = dir(a, "b");
  EXPECT_EQ(kernfs_get_active(b), nullptr);
  kernfs_activate(root->kn);
  EXPECT_EQ(atomic_read(&b->active), 0);
  EXPECT_TRUE(b->flags & KN_ACTIVATED);
  EXPECT_EQ(kernfs_get_active(b), b);
  kernfs_put_active(b);
  kernfs_destroy_root(root);
}

// Removal against an operation in progress on the other processor: the operation
// itself looks at the tree while the remover waits.
struct Gate {
  std::atomic<int> inside{0}, removed{0};
  kernfs_node* node = nullptr;
  bool removed_while_inside = true, active_while_inside = true;
  long stat_while_inside = 0;
};
Gate g_gate;

krevo::ssize_t blocking_read(kernfs_open_file* of, char* buf, size_t, loff_t off) {
  if (off) return 0;
  g_gate.inside.store(1);
  // The remover has taken the node out of use; give it time to finish if it would not
  // wait.
  while (atomic_read(&of->kn->active) >= 0) cpu_relax();
  for (int i = 0; i < 20000; i++) cpu_relax();
  g_gate.removed_while_inside = g_gate.removed.load();
  g_gate.active_while_inside = kernfs_get_active(of->kn) != nullptr;
  g_gate.stat_while_inside = kernfs_test::stat_path("/k/d/f").err;
  buf[0] = 'x';
  return 1;
}

const kernfs_ops blocking_ops = {.read = blocking_read};

TEST(KernfsTree, RemovalWaitsForTheReaderOnTheOtherProcessor) {
  KernfsBoard board;
  static kernfs_node *d, *f;
  static int fd;
  static long read_err, late_err;
  static std::size_t read_len;
  static unsigned late_poll;
  new (&g_gate) Gate;
  board.env().run([] {
    kernfs_root* root = kernfs_test::mount_hierarchy("/k");
    d = dir(root->kn, "d");
    f = kernfs_create_file(d, "f", 0444, 4096, &blocking_ops, nullptr);
    ASSERT_FALSE(IS_ERR(f));
  });
  board.env().run_on(1, [] { fd = kernfs_test::open_path("/k/d/f", O_RDONLY); });
  ASSERT_GE(fd, 0);
  board.env().run_both(
      [] {
        while (!g_gate.inside.load()) cpu_relax();
        kernfs_remove(d);
        g_gate.removed.store(1);
      },
      [] { read_len = kernfs_test::read_once(fd, 100, &read_err).size(); });
  EXPECT_FALSE(g_gate.removed_while_inside) << "removal returned while the read was in progress";
  EXPECT_FALSE(g_gate.active_while_inside);
  EXPECT_EQ(g_gate.stat_while_inside, -ENOENT) << "a name below the directory being removed";
  EXPECT_EQ(read_err, 0);
  EXPECT_EQ(read_len, 1u) << "the read in progress finishes";
  board.env().run_on(1, [] {
    (void)kernfs_test::read_once(fd, 100, &late_err);
    late_poll = kernfs_test::poll_now(fd);
    kernfs_test::close_fd(fd);
  });
  EXPECT_EQ(late_err, -ENODEV);
  EXPECT_EQ(late_poll, 0x4fu);
}

// Two self-removals of one node at once: one removes it, the other returns after it.
struct SelfRemoval {
  std::atomic<int> arrived{0}, trues{0}, falses{0}, remover_done{0};
  bool false_after_remover = true;
};
SelfRemoval g_self;

krevo::ssize_t self_removing_write(kernfs_open_file* of, char*, size_t n, loff_t) {
  g_self.arrived.fetch_add(1);
  while (g_self.arrived.load() < 2) cpu_relax();
  if (kernfs_remove_self(of->kn)) {
    g_self.trues.fetch_add(1);
    g_self.remover_done.store(1);
  } else {
    g_self.falses.fetch_add(1);
    g_self.false_after_remover = g_self.remover_done.load();
  }
  return static_cast<krevo::ssize_t>(n);
}

const kernfs_ops self_removing_ops = {.write = self_removing_write};

TEST(KernfsTree, ConcurrentSelfRemovalsOnBothProcessors) {
  KernfsBoard board;
  static int fd0, fd1;
  static long w0, w1;
  new (&g_self) SelfRemoval;
  board.env().run([] {
    kernfs_root* root = kernfs_test::mount_hierarchy("/k");
    ASSERT_FALSE(IS_ERR(kernfs_create_file(root->kn, "delete", 0200, 4096, &self_removing_ops, nullptr)));
    fd0 = kernfs_test::open_path("/k/delete", O_WRONLY);
  });
  board.env().run_on(1, [] { fd1 = kernfs_test::open_path("/k/delete", O_WRONLY); });
  ASSERT_GE(fd0, 0);
  ASSERT_GE(fd1, 0);
  board.env().run_both([] { w0 = kernfs_test::write_text(fd0, "1"); },
                       [] { w1 = kernfs_test::write_text(fd1, "1"); });
  EXPECT_EQ(w0, 1);
  EXPECT_EQ(w1, 1);
  EXPECT_EQ(g_self.trues.load(), 1);
  EXPECT_EQ(g_self.falses.load(), 1);
  EXPECT_TRUE(g_self.false_after_remover);
  board.env().run([] {
    EXPECT_EQ(kernfs_test::stat_path("/k/delete").err, -ENOENT);
    EXPECT_EQ(kernfs_test::write_text(fd0, "1"), -ENODEV);
    kernfs_test::close_fd(fd0);
  });
  board.env().run_on(1, [] { kernfs_test::close_fd(fd1); });
}

}  // namespace
