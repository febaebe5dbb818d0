// /proc/sys on a mounted proc instance: reads and writes through the handlers, the
// permission rule without an override for root, attributes, listings that resume by
// position, change notification by poll, tables unregistered under open files, the base
// tables, and entries of per-namespace sets reached through links.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "kernel_memory.h"
#include "krevo_test.h"
#include "test_fs.h"
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/fs.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/pid.h>
#include <krevo/poll.h>
#include <krevo/rcupdate.h>
#include <krevo/stat.h>
#include <krevo/sysctl.h>
#include "asm/uaccess.h"

#include "../../fs/proc/internal.h"
#include "../../fs/proc/proc_sysctl.h"

using namespace krevo;

namespace {

vfsmount* proc_mnt;

// A board with /proc set up as start-up does it (which registers the base tables) and
// one internal mount of it.
struct ProcBoard {
  krevo_test::KernelEnv e;
  ProcBoard() {
    e.run([] {
      krevo_test::bring_up_tasks();
      krevo_test::bring_up_vfs();
      // The previous board's instances and links went with its memory.
      proc_fs_type.fs_supers.first = nullptr;
      proc_fs_type.next = nullptr;
      init_pid_ns.proc_mnt = nullptr;
      init_pid_ns.proc_self = init_pid_ns.proc_thread_self = nullptr;
      BUG_ON(proc_root_init() != 0);
      proc_mnt = kern_mount_data(&proc_fs_type, &init_pid_ns);
      BUG_ON(IS_ERR(proc_mnt));
    });
  }
  ~ProcBoard() {
    e.run([] {
      kern_unmount(proc_mnt);
      (void)unregister_filesystem(&proc_fs_type);
      krevo_test::tear_down_vfs();
    });
  }
  krevo_test::KernelEnv& env() { return e; }
};
#define PROC_TEST(suite, name) KERNEL_TEST_ON(ProcBoard, suite, name)

// Opens a path below the proc root: the file or an error pointer.
filp* open(const char* path, int flags) { return file_open_root(proc_mnt->mnt_root, proc_mnt, path, flags, 0); }

void close(filp* f) {
  fput(f);
  flush_delayed_fput();
}

// The whole text a read from the position gives, or the error as "error N".
std::string read_all(filp* f, loff_t pos = 0) {
  char* buf = static_cast<char*>(krevo_test::arena_alloc(256));
  mm_segment_t fs = get_fs();
  set_fs(KERNEL_DS);
  std::string out;
  for (;;) {
    krevo::ssize_t n = vfs_read(f, buf, 256, &pos);
    if (n < 0) {
      out = "error " + std::to_string(n);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  set_fs(fs);
  krevo_test::arena_free(buf);
  return out;
}

krevo::ssize_t write_text(filp* f, const char* text) {
  size_t n = std::strlen(text);
  char* buf = static_cast<char*>(krevo_test::arena_alloc(n + 1));
  std::memcpy(buf, text, n + 1);
  loff_t pos = 0;
  mm_segment_t fs = get_fs();
  set_fs(KERNEL_DS);
  krevo::ssize_t ret = vfs_write(f, buf, n, &pos);
  set_fs(fs);
  krevo_test::arena_free(buf);
  return ret;
}

// "path" opened, read whole and closed.
std::string read_path(const char* path) {
  filp* f = open(path, O_RDONLY);
  if (IS_ERR(f)) return "error " + std::to_string(PTR_ERR(f));
  std::string text = read_all(f);
  close(f);
  return text;
}

long open_error(const char* path, int flags) {
  filp* f = open(path, flags);
  if (IS_ERR(f)) return PTR_ERR(f);
  close(f);
  return 0;
}

// Listing: names in order, stopping after `limit` (the actor then refuses the next).
struct Listing {
  readdir_context ctx;
  std::vector<std::string> names;
  size_t limit;
};
int collect(readdir_context* ctx, const char* name, int len, loff_t, u64, unsigned) {
  auto* l = reinterpret_cast<Listing*>(ctx);
  if (l->names.size() >= l->limit) return -EINVAL;
  l->names.emplace_back(name, static_cast<size_t>(len));
  return 0;
}
std::vector<std::string> list(filp* dir, size_t limit = 1000) {
  Listing l{{collect, dir->position}, {}, limit};
  EXPECT_EQ(iterate_dir(dir, &l.ctx), 0);
  dir->position = l.ctx.pos;
  return l.names;
}

int value = 1;
ctl_table file(const char* name, int* data, unsigned short mode = 0644) {
  return ctl_table{name, data, sizeof(int), mode, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
}

// Runs with the effective ids given (and no supplementary groups), then restores.
template <typename F>
void as(kuid_t euid, kgid_t egid, F fn) {
  cred* n = prepare_creds();
  BUG_ON(!n);
  n->euid = n->fsuid = euid;
  n->egid = n->fsgid = egid;
  const cred* old = override_creds(n);
  fn();
  revert_creds(old);
  put_cred(n);
}

PROC_TEST(ProcSys, ReadsAndWritesGoThroughTheHandler) {
  int v = 7;
  ctl_table t[] = {file("v", &v), {}};
  ctl_table_header* h = register_sysctl("test", t);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_path("sys/test/v"), "7\n");
  filp* f = open("sys/test/v", O_WRONLY);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(write_text(f, "42\n"), 3);
  EXPECT_EQ(write_text(f, "x"), -EINVAL);
  close(f);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(read_path("sys/test/v"), "42\n");
  // An entry whose handler has gone cannot be read.
  ctl_table bare[] = {file("bare", &value), {}};
  ctl_table_header* h2 = register_sysctl("test", bare);
  ASSERT_NE(h2, nullptr);
  bare[0].proc_handler = nullptr;
  EXPECT_EQ(read_path("sys/test/bare"), "error -22");
  unregister_sysctl_table(h2);
  unregister_sysctl_table(h);
  EXPECT_EQ(read_path("sys/test/v"), "error -2");
}

PROC_TEST(ProcSys, PermissionHasNoOverrideForRoot) {
  ctl_table t[] = {file("ro", &value, 0444), file("rw", &value, 0640), {}};
  ctl_table_header* h = register_sysctl("perm", t);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(open_error("sys/perm/ro", O_WRONLY), -EACCES);
  EXPECT_EQ(open_error("sys/perm/ro", O_RDONLY), 0);
  filp* f = open("sys/perm/rw", O_RDONLY);
  ASSERT_FALSE(IS_ERR(f));
  inode* ino = file_inode(f);
  inode* dir = f->path.dentry->d_parent->d_inode;
  struct Case {
    kuid_t euid;
    kgid_t egid;
    int mask;
    int ret;
  };
  const Case cases[] = {
      {0, 0, ACC_READ | ACC_WRITE, 0},    // the owner's bits
      {0, 0, ACC_EXEC, -EACCES},          // files are never executed
      {1000, 0, ACC_READ, 0},             // group 0: the group's bits
      {1000, 0, ACC_WRITE, -EACCES},
      {1000, 1000, ACC_READ, -EACCES},    // the others' bits
  };
  for (const Case& c : cases)
    as(c.euid, c.egid, [&] { EXPECT_EQ(ino->i_op->permission(ino, c.mask), c.ret) << c.euid << " " << c.mask; });
  // On directories execution follows the mode (0555).
  EXPECT_EQ(dir->i_op->permission(dir, ACC_EXEC), 0);
  EXPECT_EQ(dir->i_op->permission(dir, ACC_WRITE), -EACCES);
  as(1000, 1000, [&] { EXPECT_EQ(dir->i_op->permission(dir, ACC_EXEC), 0); });
  close(f);
  unregister_sysctl_table(h);
}

int lowered(ctl_table_header*, ctl_table* table) { return table->mode & 0444; }

PROC_TEST(ProcSys, ReadAndWriteTestThePermissionAgain) {
  int v = 5;
  ctl_table t[] = {file("v", &v), {}};
  ctl_table_header* h = register_sysctl("again", t);
  ASSERT_NE(h, nullptr);
  filp* f = open("sys/again/v", O_RDWR);
  ASSERT_FALSE(IS_ERR(f));
  sysctl_table_root.permissions = lowered;
  EXPECT_EQ(write_text(f, "9"), -EPERM);
  EXPECT_EQ(read_all(f), "5\n");
  sysctl_table_root.permissions = nullptr;
  EXPECT_EQ(write_text(f, "9"), 1);
  EXPECT_EQ(v, 9);
  close(f);
  unregister_sysctl_table(h);
}

PROC_TEST(ProcSys, ModeAndOwnerCannotChangeTimesCan) {
  ctl_table t[] = {file("v", &value), {}};
  ctl_table_header* h = register_sysctl("attr", t);
  ASSERT_NE(h, nullptr);
  filp* f = open("sys/attr/v", O_RDONLY);
  ASSERT_FALSE(IS_ERR(f));
  dentry* d = f->path.dentry;
  inode* ino = d_inode(d);
  struct Case {
    unsigned valid;
    int ret;
  };
  const Case cases[] = {{CHG_MODE, -EPERM}, {CHG_UID, -EPERM}, {CHG_GID, -EPERM}, {CHG_ATIME | CHG_MTIME, 0}};
  for (const Case& c : cases) {
    attr_change attr{};
    attr.valid = c.valid;
    attr.new_mode = S_IFREG | 0777;
    attr.new_uid = 5;
    attr.new_gid = 5;
    inode_lock(ino);
    EXPECT_EQ(notify_change(d, &attr, nullptr), c.ret) << c.valid;
    inode_unlock(ino);
  }
  // The entry's mode is what stat shows.
  inode_stat st{};
  ino->i_mode = S_IFREG | 0600;
  EXPECT_EQ(vfs_getattr(&f->path, &st), 0);
  EXPECT_EQ(st.mode, S_IFREG | 0644);
  close(f);
  unregister_sysctl_table(h);
}

PROC_TEST(ProcSys, ListingsResumeByPosition) {
  ctl_table first[] = {file("a", &value), file("b", &value), {}};
  ctl_table second[] = {file("c", &value), file("d", &value), file("e", &value), {}};
  ctl_table_header* h1 = register_sysctl("list", first);
  ctl_table_header* h2 = register_sysctl("list", second);
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  filp* dir = open("sys/list", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(IS_ERR(dir));
  EXPECT_EQ(list(dir, 4), (std::vector<std::string>{".", "..", "a", "b"}));
  EXPECT_EQ(dir->position, 4);
  // The first table goes: c and d move to positions 2 and 3, below the resume point.
  unregister_sysctl_table(h1);
  EXPECT_EQ(list(dir), (std::vector<std::string>{"e"}));
  dir->position = 0;
  EXPECT_EQ(list(dir), (std::vector<std::string>{".", "..", "c", "d", "e"}));
  close(dir);
  unregister_sysctl_table(h2);
}

PROC_TEST(ProcSys, MissingNamesLeaveNoNegativeEntry) {
  ctl_table t[] = {file("v", &value), {}};
  ctl_table_header* h = register_sysctl("miss", t);
  ASSERT_NE(h, nullptr);
  filp* dir = open("sys/miss", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(IS_ERR(dir));
  EXPECT_EQ(open_error("sys/miss/nothing", O_RDONLY), -ENOENT);
  hashed_name q = QSTR_INIT("nothing", 7);
  EXPECT_EQ(d_hash_and_lookup(dir->path.dentry, &q), nullptr);
  close(dir);
  unregister_sysctl_table(h);
}

PROC_TEST(ProcSys, PollReportsAChangeOnce) {
  static ctl_table_poll poll;
  atomic_set(&poll.event, 0);
  ctl_table t[] = {file("p", &value), file("plain", &value), {}};
  t[0].poll = &poll;
  ctl_table_header* h = register_sysctl("poll", t);
  ASSERT_NE(h, nullptr);
  filp* f = open("sys/poll/p", O_RDONLY);
  filp* plain = open("sys/poll/plain", O_RDONLY);
  ASSERT_FALSE(IS_ERR(f));
  ASSERT_FALSE(IS_ERR(plain));
  EXPECT_EQ(f->fops->poll(f, nullptr), 0x45u);
  proc_sys_poll_notify(&poll);
  EXPECT_EQ(f->fops->poll(f, nullptr), 0x4Bu);
  EXPECT_EQ(f->fops->poll(f, nullptr), 0x45u);
  EXPECT_EQ(plain->fops->poll(plain, nullptr), 0x45u);
  proc_sys_poll_notify(nullptr);
  close(plain);
  // Unregistered under the open file: every operation fails.
  unregister_sysctl_table(h);
  EXPECT_EQ(f->fops->poll(f, nullptr), 0x18u);
  EXPECT_EQ(read_all(f), "error -2");
  inode_stat st{};
  EXPECT_EQ(vfs_getattr(&f->path, &st), -ENOENT);
  close(f);
}

PROC_TEST(ProcSys, BaseTablesAreRegistered) {
  filp* dir = open("sys", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(IS_ERR(dir));
  EXPECT_EQ(list(dir), (std::vector<std::string>{".", "..", "debug", "dev", "fs", "kernel", "vm"}));
  close(dir);
  EXPECT_EQ(read_path("sys/kernel/sysctl_writes_strict"), "1\n");
  EXPECT_EQ(read_path("sys/kernel/cap_last_cap"), "37\n");
  EXPECT_EQ(read_path("sys/vm/max_map_count"), "65530\n");
  EXPECT_EQ(read_path("sys/debug/exception-trace"), "1\n");
  EXPECT_EQ(read_path("sys/fs/mount-max"), "100000\n");
  EXPECT_EQ(read_path("sys/fs/suid_dumpable"), "0\n");
  // /proc/sys itself can be searched and read, not written.
  filp* sys = open("sys", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(IS_ERR(sys));
  inode* sys_ino = file_inode(sys);
  EXPECT_EQ(sys_ino->i_op->permission(sys_ino, ACC_WRITE), -EACCES);
  EXPECT_EQ(sys_ino->i_op->permission(sys_ino, ACC_READ | ACC_EXEC), 0);
  close(sys);
}

// Two sets of one root; the current one is chosen by `current_set`.
ctl_table_set set_a, set_b;
ctl_table_set* current_set = &set_a;
ctl_table_set* pick(ctl_table_root*) { return current_set; }
int seen(ctl_table_set* set) { return set == current_set; }
ctl_table_root ns_root = {.default_set = {}, .lookup = pick, .set_ownership = nullptr, .permissions = nullptr};

PROC_TEST(ProcSys, LinksLeadToTheCurrentSetsEntry) {
  setup_sysctl_set(&set_a, &ns_root, seen);
  setup_sysctl_set(&set_b, &ns_root, seen);
  int va = 11, vb = 22;
  ctl_table none[] = {{}};
  ctl_table ta[] = {file("v", &va), {}};
  ctl_table tb[] = {file("v", &vb), {}};
  ctl_table_header* base = register_sysctl("ns", none);
  ctl_table_header* ha = __register_sysctl_table(&set_a, "ns", ta);
  ctl_table_header* hb = __register_sysctl_table(&set_b, "ns", tb);
  ASSERT_NE(base, nullptr);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  current_set = &set_a;
  EXPECT_EQ(read_path("sys/ns/v"), "11\n");
  // The entry cached for set a is not matched for a process of set b.
  current_set = &set_b;
  EXPECT_EQ(read_path("sys/ns/v"), "22\n");
  filp* dir = open("sys/ns", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(IS_ERR(dir));
  EXPECT_EQ(list(dir), (std::vector<std::string>{".", "..", "v"}));
  close(dir);
  // Without the current set's table the link leads nowhere.
  unregister_sysctl_table(hb);
  EXPECT_EQ(read_path("sys/ns/v"), "error -2");
  dir = open("sys/ns", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(IS_ERR(dir));
  EXPECT_EQ(list(dir), (std::vector<std::string>{".", ".."}));
  close(dir);
  current_set = &set_a;
  EXPECT_EQ(read_path("sys/ns/v"), "11\n");
  unregister_sysctl_table(ha);
  unregister_sysctl_table(base);
  retire_sysctl_set(&set_a);
  retire_sysctl_set(&set_b);
  rcu_barrier();
}

}  // namespace
