// The directory-entry cache: names (inline up to 35 bytes, shared external records
// beyond), the salted hash and its buckets, references and the kill path, sequence
// counts, parallel lookups on two processors, reclaim through the instance's shrinker
// and shrink lists, the tree walks (shrinking a subtree, invalidation over a mount, the
// unmount teardown, genocide), and renames against a walk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "log_capture.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/list_lru.h>
#include <krevo/lockref.h>
#include <krevo/rwsem.h>
#include <krevo/shrinker.h>
#include <krevo/slab.h>
#include <krevo/wait.h>
#include "../../fs/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::add_entry;
using krevo_test::TestFs;

hashed_name name_of(const char* s) {
  hashed_name q = QSTR_INIT(s, static_cast<u32>(std::strlen(s)));
  return q;
}

hashed_name hashed(const dentry* parent, const char* s) {
  hashed_name q = name_of(s);
  q.hash = full_name_hash(parent, s, q.len);
  return q;
}

// A name of n bytes in kernel memory.
char* name_bytes(size_t n, char c) {
  char* s = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
  std::memset(s, c, n);
  s[n] = 0;
  return s;
}

// The reference count word of an external name (it precedes the name by 8 bytes).
int external_count(const dentry* d) { return reinterpret_cast<const atomic_t*>(d->d_name.name - 8)->counter; }

// Names: up to 35 bytes in the entry, longer ones in a record of their own (the name
// and 9 bytes) that a rename can share; the hash salted by the parent picks the bucket.
KERNEL_TEST_ON(FsBoard, Dcache, NamesAndBuckets) {
  TestFs& fs = fs_test::fs();
  EXPECT_EQ(DNAME_INLINE_LEN, 36u);
  EXPECT_EQ(fs.root()->d_name.len, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(fs.root()->d_name.name), "/");
  EXPECT_TRUE(IS_ROOT(fs.root()));
  struct Case {
    size_t len;
    bool external;
  } cases[] = {{1, false}, {35, false}, {36, true}, {255, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    char* n = name_bytes(c.len, 'a' + static_cast<char>(c.len % 26));
    dentry* d = add_entry(fs, fs.root(), n, S_IFREG | 0644);
    EXPECT_EQ(d->d_name.name != d->d_iname, c.external);
    EXPECT_EQ(d->d_name.len, c.len);
    EXPECT_EQ(std::memcmp(d->d_name.name, n, c.len), 0);
    EXPECT_EQ(d->d_name.name[c.len], 0);
    if (c.external) {
      EXPECT_EQ(external_count(d), 1);
      EXPECT_GE(ksize(d->d_name.name - 8), c.len + 9);
    }
    u32 hash = full_name_hash(fs.root(), n, static_cast<unsigned>(c.len));
    EXPECT_EQ(d->d_name.hash, hash);
    EXPECT_EQ(d->d_hash.pprev, &dentry_hashtable[hash >> d_hash_shift].first);
    hashed_name q = hashed(fs.root(), n);
    dentry* found = d_lookup(fs.root(), &q);
    EXPECT_EQ(found, d);
    dput(found);
    dput(d);
    kfree(n);
  }
  // One name under two parents: two hashes, two entries.
  dentry* a = add_entry(fs, fs.root(), "a", S_IFDIR | 0755);
  dentry* b = add_entry(fs, fs.root(), "b", S_IFDIR | 0755);
  dentry* in_a = add_entry(fs, a, "same", S_IFREG | 0644);
  dentry* in_b = add_entry(fs, b, "same", S_IFREG | 0644);
  EXPECT_NE(in_a->d_name.hash, in_b->d_name.hash);
  hashed_name qa = hashed(a, "same"), qb = hashed(b, "same");
  dentry* fa = d_lookup(a, &qa);
  dentry* fb = d_lookup(b, &qb);
  EXPECT_EQ(fa, in_a);
  EXPECT_EQ(fb, in_b);
  dput(fa);
  dput(fb);
  EXPECT_EQ(d_lookup(a, &qb), nullptr) << "b's hash under a";

  // A rename onto an entry with a long name takes the record over, shared.
  char* long_name = name_bytes(40, 'x');
  dentry* target = add_entry(fs, a, long_name, S_IFREG | 0644);
  d_move(in_b, target);
  EXPECT_EQ(in_b->d_name.name, target->d_name.name);
  EXPECT_EQ(external_count(in_b), 2);
  EXPECT_EQ(in_b->d_parent, a);
  EXPECT_TRUE(d_unhashed(target));
  dput(target);
  EXPECT_EQ(external_count(in_b), 1) << "the target's reference went with it";
  hashed_name ql = hashed(a, long_name);
  dentry* moved = d_lookup(a, &ql);
  EXPECT_EQ(moved, in_b);
  dput(moved);
  kfree(long_name);
  dput(in_a);
  dput(in_b);
  dput(a);
  dput(b);
  rcu_barrier();
}

// The last reference: a hashed entry stays cached (on the unused list, referenced); an
// unhashed one is killed (count -128) and its parent loses the child's reference; so is
// one whose operations say so. Unhashing bumps the sequence count by 2.
const dentry_operations delete_always = {.d_delete = [](const dentry*) { return 1; }};

KERNEL_TEST_ON(FsBoard, Dcache, LastReference) {
  TestFs& fs = fs_test::fs();
  dentry* dir = add_entry(fs, fs.root(), "dir", S_IFDIR | 0755);
  dentry* kept = add_entry(fs, dir, "kept", S_IFREG | 0644);
  EXPECT_EQ(d_count(dir), 2) << "its own and the child's";
  dput(kept);
  EXPECT_EQ(d_count(kept), 0);
  EXPECT_TRUE(kept->d_flags & DCACHE_LRU_LIST);
  EXPECT_TRUE(kept->d_flags & DCACHE_REFERENCED);
  EXPECT_EQ(list_lru_count(&fs.sb->s_dentry_lru), 1u);
  hashed_name q = hashed(dir, "kept");
  EXPECT_EQ(d_lookup(dir, &q), kept);
  EXPECT_EQ(d_count(kept), 1);

  unsigned seq = kept->d_seq.sequence;
  d_drop(kept);
  EXPECT_EQ(kept->d_seq.sequence, seq + 2);
  EXPECT_EQ(d_lookup(dir, &q), nullptr);
  dput(kept);
  EXPECT_EQ(kept->d_lockref.count, -128) << "dead, freed after a grace period";
  EXPECT_EQ(lockref_get_not_dead(&kept->d_lockref), 0);
  EXPECT_EQ(d_count(dir), 1);
  EXPECT_EQ(list_lru_count(&fs.sb->s_dentry_lru), 0u);

  dentry* gone = add_entry(fs, dir, "gone", S_IFREG | 0644);
  d_set_d_op(gone, &delete_always);
  EXPECT_TRUE(gone->d_flags & DCACHE_OP_DELETE);
  struct inode* ino = gone->d_inode;
  ihold(ino);
  dput(gone);
  EXPECT_EQ(d_count(dir), 1);
  EXPECT_EQ(atomic_read(&ino->i_count), 1) << "the entry's inode reference dropped";
  iput(ino);
  dput(dir);
  rcu_barrier();
}

// d_delete: the only user keeps a negative entry; with other users it is unhashed and
// keeps its inode.
KERNEL_TEST_ON(FsBoard, Dcache, Delete) {
  TestFs& fs = fs_test::fs();
  dentry* only = add_entry(fs, fs.root(), "only", S_IFREG | 0644);
  d_delete(only);
  EXPECT_EQ(only->d_inode, nullptr);
  EXPECT_FALSE(d_unhashed(only));
  EXPECT_TRUE(d_is_negative(only));
  dput(only);
  dentry* shared = add_entry(fs, fs.root(), "shared", S_IFREG | 0644);
  dentry_get(shared);
  d_delete(shared);
  EXPECT_NE(shared->d_inode, nullptr);
  EXPECT_TRUE(d_unhashed(shared));
  EXPECT_TRUE(d_unlinked(shared));
  dput(shared);
  dput(shared);
  rcu_barrier();
}

// The kill path takes the inode's lock with a try-lock and loops while another
// processor holds it.
TEST(Dcache, KillWaitsForTheInodeLock) {
  FsBoard board;
  static dentry* d;
  static volatile int stage;
  stage = 0;
  board.env().run([] {
    d = add_entry(fs_test::fs(), fs_test::fs().root(), "contended", S_IFREG | 0644);
    d_drop(d);
  });
  // CPU 1 holds the lock until CPU 0 is about to drop the entry, and a while after (had
  // it let go after a fixed spin, CPU 0 could miss the held stage and wait for ever).
  board.env().run_both(
      [] {
        while (stage != 1) cpu_relax();
        stage = 2;
        dput(d);
        stage = 3;
      },
      [] {
        spin_lock(&d->d_inode->i_lock);
        stage = 1;
        // Held until the other processor is about to drop the entry, and a while longer.
        while (stage != 2) cpu_relax();
        for (int i = 0; i < 200000; i++) cpu_relax();
        spin_unlock(&d->d_inode->i_lock);
      });
  board.env().run([] {
    EXPECT_EQ(stage, 3);
    EXPECT_EQ(d->d_lockref.count, -128);
    rcu_barrier();
  });
}

// Two lookups of one name at once: the second waits for the first's result and gets
// its entry; when the first ends without adding anything, the second starts its own.
TEST(Dcache, ParallelLookup) {
  FsBoard board;
  static wait_queue_head* wq;
  static dentry* first[2];
  static dentry* second[2];
  static volatile int stage;
  static const char* const names[2] = {"found", "absent"};
  stage = 0;
  board.env().run([] {
    wq = static_cast<wait_queue_head*>(kzalloc(sizeof(wait_queue_head), GFP_KERNEL));
    init_waitqueue_head(wq);
  });
  board.env().run_both(
      [] {
        TestFs& fs = fs_test::fs();
        for (int round = 0; round < 2; round++) {
          hashed_name q = hashed(fs.root(), names[round]);
          first[round] = d_alloc_parallel(fs.root(), &q, wq);
          EXPECT_TRUE(d_in_lookup(first[round]));
          stage = 1 + 2 * round;
          while (!waitqueue_active(wq)) cpu_relax();
          if (round == 0) d_add(first[round], krevo_test::make_inode(fs, S_IFREG | 0644));
          d_lookup_done(first[round]);
          EXPECT_FALSE(d_in_lookup(first[round]));
          while (stage != 2 + 2 * round) cpu_relax();
        }
      },
      [] {
        TestFs& fs = fs_test::fs();
        for (int round = 0; round < 2; round++) {
          while (stage != 1 + 2 * round) cpu_relax();
          hashed_name q = hashed(fs.root(), names[round]);
          second[round] = d_alloc_parallel(fs.root(), &q, wq);
          stage = 2 + 2 * round;
        }
      });
  board.env().run([] {
    EXPECT_EQ(second[0], first[0]) << "the first lookup's result";
    EXPECT_NE(second[0]->d_inode, nullptr);
    EXPECT_EQ(d_count(first[0]), 2);
    EXPECT_NE(second[1], first[1]) << "nothing was added: a lookup of its own";
    EXPECT_TRUE(d_in_lookup(second[1]));
    d_lookup_done(second[1]);
    for (dentry* d : {first[0], first[1], second[0], second[1]}) dput(d);
    rcu_barrier();
  });
}

// Reclaim through the instance's shrinker: referenced entries get a second pass, ones in
// use leave the list, the rest are killed and their inodes go to the inode list.
KERNEL_TEST_ON(FsBoard, Dcache, ShrinkerSecondChance) {
  TestFs& fs = fs_test::fs();
  dentry* a = add_entry(fs, fs.root(), "a", S_IFREG | 0644);
  dentry* b = add_entry(fs, fs.root(), "b", S_IFREG | 0644);
  dput(a);
  dput(b);
  shrinker* s = &fs.sb->s_shrink;
  // A walk of n looks at n entries, rotated ones again when n is larger than the list.
  shrink_control sc{GFP_KERNEL, 2, 0, nullptr};
  EXPECT_EQ(s->count_objects(s, &sc), 2ul);
  EXPECT_EQ(prune_dcache_sb(fs.sb, &sc), 0) << "both referenced: rotated";
  hashed_name qb = hashed(fs.root(), "b");
  dentry* used = d_lookup(fs.root(), &qb);
  sc.nr_to_scan = 10;
  EXPECT_EQ(prune_dcache_sb(fs.sb, &sc), 2) << "a killed, b taken off the list";
  EXPECT_EQ(a->d_lockref.count, -128);
  EXPECT_EQ(list_lru_count(&fs.sb->s_dentry_lru), 0u);
  EXPECT_EQ(list_lru_count(&fs.sb->s_inode_lru), 1u) << "a's inode, unused";
  dput(used);
  EXPECT_EQ(list_lru_count(&fs.sb->s_dentry_lru), 1u);
  // Until nothing is left: b, then a's and b's inodes.
  unsigned long total = 0;
  for (int pass = 0; pass < 8 && s->count_objects(s, &sc); pass++) {
    sc.nr_to_scan = 1;
    total += s->scan_objects(s, &sc);
  }
  EXPECT_EQ(total, 3ul);
  EXPECT_EQ(s->count_objects(s, &sc), 0ul) << "everything unused is gone";
  rcu_barrier();
}

// An entry on a shrink list that another path kills is marked may-free and freed by the
// list's owner.
dentry* g_victim;
int g_releases;
bool g_victim_was_listed, g_killed_by_other;
const dentry_operations release_ops = {.d_release = [](dentry* d) {
  g_releases++;
  if (d == g_victim) {
    g_victim_was_listed = d->d_flags & DCACHE_SHRINK_LIST;
    return;
  }
  if (g_victim && !(g_victim->d_flags & DCACHE_DENTRY_KILLED)) {
    g_killed_by_other = true;
    dentry* v = dentry_get(g_victim);
    d_drop(v);
    dput(v);
  }
}};

KERNEL_TEST_ON(FsBoard, Dcache, ShrinkListMayFree) {
  TestFs& fs = fs_test::fs();
  dentry* x = add_entry(fs, fs.root(), "x", S_IFREG | 0644);
  dentry* y = add_entry(fs, fs.root(), "y", S_IFREG | 0644);
  d_set_d_op(x, &release_ops);
  d_set_d_op(y, &release_ops);
  g_releases = 0;
  g_victim_was_listed = g_killed_by_other = false;
  int root_refs = d_count(fs.root()) - 2;
  dput(x);
  dput(y);
  // Both on the list, not referenced any more: both move to the shrink list, and the
  // list is worked from its tail, x first, whose release kills y.
  x->d_flags &= ~DCACHE_REFERENCED;
  y->d_flags &= ~DCACHE_REFERENCED;
  g_victim = y;
  shrink_control sc{GFP_KERNEL, 10, 0, nullptr};
  EXPECT_EQ(prune_dcache_sb(fs.sb, &sc), 2);
  EXPECT_EQ(g_releases, 2);
  EXPECT_TRUE(g_killed_by_other);
  EXPECT_TRUE(g_victim_was_listed) << "killed while on the shrink list";
  EXPECT_TRUE(y->d_flags & DCACHE_MAY_FREE) << "left to the list's owner to free";
  EXPECT_EQ(y->d_lockref.count, -128);
  EXPECT_EQ(d_count(fs.root()), root_refs) << "both children's references dropped";
  g_victim = nullptr;
  rcu_barrier();
}

// shrink_dcache_parent kills the unused subtree and leaves what is in use.
KERNEL_TEST_ON(FsBoard, Dcache, ShrinkParent) {
  TestFs& fs = fs_test::fs();
  dentry* dir = add_entry(fs, fs.root(), "dir", S_IFDIR | 0755);
  dentry* sub = add_entry(fs, dir, "sub", S_IFDIR | 0755);
  dentry* leaf = add_entry(fs, sub, "leaf", S_IFREG | 0644);
  dentry* held = add_entry(fs, dir, "held", S_IFREG | 0644);
  dput(leaf);
  dput(sub);
  shrink_dcache_parent(dir);
  EXPECT_EQ(sub->d_lockref.count, -128);
  EXPECT_EQ(leaf->d_lockref.count, -128);
  EXPECT_EQ(d_count(held), 1);
  EXPECT_EQ(d_count(dir), 2) << "its own and held's";
  EXPECT_EQ(dir->d_subdirs.next, &held->d_child);
  dput(held);
  dput(dir);
  rcu_barrier();
}

// Invalidating a directory with a mount below it: the mount is detached, the unused
// subtree killed, the directory unhashed.
KERNEL_TEST_ON(FsBoard, Dcache, InvalidateOverAMount) {
  TestFs& fs = fs_test::fs();
  dentry* dir = add_entry(fs, fs.root(), "dir", S_IFDIR | 0755);
  dentry* mp = add_entry(fs, dir, "mnt", S_IFDIR | 0755);
  dentry* other = add_entry(fs, dir, "other", S_IFREG | 0644);
  TestFs over = krevo_test::make_test_fs(nullptr, 1, false);
  path where = fs.path_of(mp);
  path_get(&where);
  ASSERT_EQ(do_add_mount(over.mnt, &where, 0), 0);
  path_put(&where);
  EXPECT_TRUE(d_mountpoint(mp));
  dput(mp);
  dput(other);
  d_invalidate(dir);
  EXPECT_FALSE(over.mnt->mnt_ns) << "the mount on the entry was taken out";
  EXPECT_TRUE(d_unhashed(dir));
  EXPECT_EQ(other->d_lockref.count, -128);
  EXPECT_EQ(mp->d_lockref.count, -128) << "detached, then killed";
  EXPECT_EQ(d_count(dir), 1);
  d_invalidate(dir);  // unhashed already: nothing to do
  dput(dir);
  rcu_barrier();
}

// The unmount teardown: unused entries go; one still in use is reported.
KERNEL_TEST_ON(FsBoard, Dcache, UmountReportsEntriesInUse) {
  TestFs fs = krevo_test::make_test_fs();
  dentry* dir = add_entry(fs, fs.root(), "dir", S_IFDIR | 0755);
  dentry* busy = add_entry(fs, dir, "busy", S_IFREG | 0644);
  dput(dir);
  down_write(&fs.sb->s_umount);
  LogCapture log;
  shrink_dcache_for_umount(fs.sb);
  up_write(&fs.sb->s_umount);
  EXPECT_EQ(fs.sb->s_root, nullptr);
  std::string text = log.text();
  EXPECT_NE(text.find("BUG: Dentry "), std::string::npos) << text;
  EXPECT_NE(text.find("n=busy}  still in use (1) [unmount of testfs testfs]"), std::string::npos) << text;
  EXPECT_EQ(text.find("s_umount should've been locked"), std::string::npos) << text;
  EXPECT_EQ(d_count(busy), 1);
}

// d_genocide drops the tree's own reference of each positive hashed entry once, however
// often it runs.
KERNEL_TEST_ON(FsBoard, Dcache, GenocideOnce) {
  TestFs& fs = fs_test::fs();
  dentry* dir = add_entry(fs, fs.root(), "dir", S_IFDIR | 0755);
  dentry* f = add_entry(fs, dir, "f", S_IFREG | 0644);
  dentry* neg = add_entry(fs, dir, "neg", 0);
  dentry_get(f);
  d_genocide(dir);
  d_genocide(dir);
  EXPECT_EQ(d_count(f), 1);
  EXPECT_TRUE(f->d_flags & DCACHE_GENOCIDE);
  EXPECT_EQ(d_count(neg), 1) << "negative: skipped";
  EXPECT_EQ(d_count(dir), 3) << "its own and its two children's";
  dput(f);
  dput(neg);
}

// Renames on CPU 1 while CPU 0 walks the tree to shrink it: every walk ends, and the
// tree is whole after.
TEST(Dcache, ShrinkAgainstRename) {
  FsBoard board;
  static dentry* dirs[2];
  static dentry* mover;
  static volatile int stop;
  stop = 0;
  board.env().run([] {
    TestFs& fs = fs_test::fs();
    dirs[0] = add_entry(fs, fs.root(), "left", S_IFDIR | 0755);
    dirs[1] = add_entry(fs, fs.root(), "right", S_IFDIR | 0755);
    mover = add_entry(fs, dirs[0], "mover", S_IFREG | 0644);
  });
  board.env().run_both(
      [] {
        TestFs& fs = fs_test::fs();
        char name[16];
        for (int i = 0; i < 400; i++) {
          std::snprintf(name, sizeof name, "n%d", i);
          dput(add_entry(fs, dirs[i & 1], name, S_IFREG | 0644));
          shrink_dcache_parent(fs.root());
        }
        stop = 1;
      },
      [] {
        TestFs& fs = fs_test::fs();
        for (int i = 0; !stop; i++) {
          char name[16];
          std::snprintf(name, sizeof name, "m%d", i & 7);
          dentry* target = add_entry(fs, dirs[(i + 1) & 1], name, 0);
          d_move(mover, target);
          dput(target);
        }
      });
  board.env().run([] {
    TestFs& fs = fs_test::fs();
    shrink_dcache_parent(fs.root());
    int children = 0;
    for (dentry* dir : dirs) {
      list_head* p;
      list_for_each(p, &dir->d_subdirs) {
        dentry* d = list_entry(p, dentry, d_child);
        EXPECT_EQ(d->d_parent, dir);
        EXPECT_EQ(d, mover);
        children++;
      }
    }
    EXPECT_EQ(children, 1);
    dput(mover);
    dput(dirs[0]);
    dput(dirs[1]);
    rcu_barrier();
  });
}

}  // namespace
