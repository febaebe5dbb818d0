#include <cstdlib>
#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "kernfs_board.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/poll.h>
#include <krevo/readdir.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/uaccess.h>

namespace kernfs_test {

using namespace krevo;

namespace {

krevo_test::TestFs g_fs;
HookLog g_hooks;
kernfs_root* g_next_root;
const void* g_next_ns;

dentry* test_mount(fs_type* type, int flags, const char*, void*) {
  return kernfs_mount_ns(type, flags, g_next_root, 0x6b65726e, nullptr, g_next_ns);
}

fs_type kernfs_test_type = {.name = "kernfstest", .fs_flags = 0, .mount = test_mount, .kill_sb = kernfs_kill_sb};

int hook_mkdir(kernfs_node* parent, const char* name, umode_t mode) {
  g_hooks.mkdirs++;
  g_hooks.last_name = name;
  kernfs_node* kn = kernfs_create_dir(parent, name, mode, nullptr);
  return IS_ERR(kn) ? static_cast<int>(PTR_ERR(kn)) : 0;
}

int hook_rmdir(kernfs_node* kn) {
  g_hooks.rmdirs++;
  g_hooks.last_name = kn->name;
  // The call holds an active reference on kn: removal must not wait for it.
  kernfs_break_active_protection(kn);
  kernfs_remove(kn);
  kernfs_unbreak_active_protection(kn);
  return 0;
}

int hook_rename(kernfs_node* kn, kernfs_node* new_parent, const char* new_name) {
  g_hooks.renames++;
  g_hooks.last_name = new_name;
  return kernfs_rename(kn, new_parent, new_name);
}

}  // namespace

const kernfs_syscall_ops test_syscall_ops = {
    .mkdir = hook_mkdir,
    .rmdir = hook_rmdir,
    .rename = hook_rename,
};

HookLog& hook_log() { return g_hooks; }

KernfsBoard::KernfsBoard() {
  env_.run([] {
    krevo_test::bring_up_tasks();
    krevo_test::bring_up_vfs();
    g_fs = krevo_test::make_test_fs();
    g_hooks = {};
    krevo_test::give_task_files(g_fs, 1024);
    kernfs_test_type.fs_supers.first = nullptr;  // the last board's instances went with its memory
    kernfs_test_type.next = nullptr;
    if (register_filesystem(&kernfs_test_type)) std::abort();
    set_fs(KERNEL_DS);
  });
  env_.run_on(1, [] {
    krevo_test::give_task_files(g_fs, 1024);
    set_fs(KERNEL_DS);
  });
}

KernfsBoard::~KernfsBoard() {
  env_.run([] {
    (void)unregister_filesystem(&kernfs_test_type);
    krevo_test::tear_down_vfs();
    krevo_test::take_task_files();
    set_fs(USER_DS);
  });
  env_.run_on(1, [] {
    krevo_test::take_task_files();
    set_fs(USER_DS);
  });
}

long mount_root(const char* dir, kernfs_root* root, const void* ns) {
  // Pinned, as a memory file system pins its entries.
  (void)krevo_test::add_entry(g_fs, g_fs.root(), dir + 1, S_IFDIR | 0755);
  g_next_root = root;
  g_next_ns = ns;
  return sys_mount("none", dir, "kernfstest", 0, nullptr);
}

kernfs_root* mount_hierarchy(const char* dir, unsigned flags, const kernfs_syscall_ops* scops, const void* ns) {
  kernfs_root* root = kernfs_create_root(scops, flags, nullptr);
  if (IS_ERR(root)) std::abort();
  if (mount_root(dir, root, ns)) std::abort();
  return root;
}

super_block* sb_of(const char* dir) {
  path p;
  if (kern_path(dir, LKF_FOLLOW, &p)) return nullptr;
  super_block* sb = p.mnt->mnt_sb;
  path_put(&p);
  return sb;
}

int open_path(const char* path, unsigned flags) { return static_cast<int>(sys_open(path, static_cast<int>(flags), 0)); }

void close_fd(int fd) {
  if (sys_close(static_cast<unsigned>(fd))) std::abort();
}

std::string read_once(int fd, std::size_t size, long* err) {
  auto* buf = static_cast<char*>(kmalloc(size ? size : 1, GFP_KERNEL));
  long n = sys_read(static_cast<unsigned>(fd), buf, size);
  std::string text;
  if (n >= 0) text.assign(buf, static_cast<std::size_t>(n));
  if (err) *err = n < 0 ? n : 0;
  kfree(buf);
  return text;
}

long write_text(int fd, const char* text, std::size_t len) {
  auto* buf = static_cast<char*>(kmalloc(len ? len : 1, GFP_KERNEL));
  std::memcpy(buf, text, len);
  long n = sys_write(static_cast<unsigned>(fd), buf, len);
  kfree(buf);
  return n;
}

long write_text(int fd, const char* text) { return write_text(fd, text, std::strlen(text)); }

unsigned poll_now(int fd, unsigned events) {
  auto* p = static_cast<pollfd*>(kzalloc(sizeof(pollfd), GFP_KERNEL));
  p->fd = fd;
  p->events = static_cast<s16>(events);
  long n = sys_poll(p, 1, 0);
  unsigned revents = n < 0 ? 0xdead : static_cast<u16>(p->revents);
  kfree(p);
  return revents;
}

std::vector<std::string> list_dir(int fd, unsigned buf_size, int calls) {
  std::vector<std::string> names;
  auto* buf = static_cast<char*>(kmalloc(buf_size, GFP_KERNEL));
  for (int i = 0; i < calls; i++) {
    long n = sys_getdents64(static_cast<unsigned>(fd), reinterpret_cast<user_dirent64*>(buf), buf_size);
    if (n <= 0) {
      if (n < 0) names.push_back("error " + std::to_string(n));
      break;
    }
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<user_dirent64*>(buf + off);
      names.emplace_back(e->d_name);
      off += e->d_reclen;
    }
  }
  kfree(buf);
  return names;
}

StatResult stat_path(const char* path) {
  auto* st = static_cast<user_stat64*>(kzalloc(sizeof(user_stat64), GFP_KERNEL));
  StatResult r{};
  r.err = sys_stat64(path, st);
  r.mode = st->st_mode;
  r.nlink = st->st_nlink;
  r.uid = st->st_uid;
  r.ino = st->st_ino;
  kfree(st);
  return r;
}

std::string read_link(const char* path) {
  auto* buf = static_cast<char*>(kzalloc(PATH_MAX, GFP_KERNEL));
  long n = sys_readlink(path, buf, PATH_MAX);
  std::string text = n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<std::size_t>(n));
  kfree(buf);
  return text;
}

}  // namespace kernfs_test
