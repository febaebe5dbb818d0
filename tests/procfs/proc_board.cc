#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "proc_board.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs_struct.h>
#include <krevo/namei.h>
#include <krevo/pid.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/page.h"
#include <krevo/spinlock.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/uaccess.h>

namespace proc_test {

using namespace krevo;

namespace {

krevo_test::TestFs g_fs;
Owner* g_owner;

krevo::ssize_t owner_read(filp* f, char __user* buf, size_t count, loff_t* pos) {
  Owner& o = owner();
  o.reads++;
  o.in_read++;
  while (o.hold_read.load()) cpu_relax();
  o.in_read--;
  static const char text[] = "data\n";
  if (*pos >= 5) return 0;
  size_t n = std::min(count, static_cast<size_t>(5 - *pos));
  if (copy_to_user(buf, text + *pos, n)) return -EFAULT;
  *pos += static_cast<loff_t>(n);
  return static_cast<krevo::ssize_t>(n);
}

krevo::ssize_t owner_write(filp*, const char __user*, size_t count, loff_t*) {
  owner().writes++;
  return static_cast<krevo::ssize_t>(count);
}

unsigned owner_poll(filp*, poll_table_struct*) {
  owner().polls++;
  return 1;
}

long owner_ioctl(filp*, unsigned, unsigned long) {
  owner().ioctls++;
  return 7;
}

int owner_open(inode*, filp*) {
  owner().opens++;
  return 0;
}

DEFINE_SPINLOCK(released_lock);

int owner_release(inode* ino, filp*) {
  Owner& o = owner();
  spin_lock(&released_lock);
  o.released.push_back(PDE(ino)->name);
  spin_unlock(&released_lock);
  o.releases++;
  return 0;
}

}  // namespace

const file_operations owner_fops = {.llseek = generic_file_llseek,
                                    .read = owner_read,
                                    .write = owner_write,
                                    .poll = owner_poll,
                                    .unlocked_ioctl = owner_ioctl,
                                    .open = owner_open,
                                    .release = owner_release};
const file_operations owner_fops_no_release = {.read = owner_read, .open = owner_open};
const file_operations owner_fops_read_only = {.read = owner_read};

Owner& owner() { return *g_owner; }

krevo_test::TestFs& test_fs() { return g_fs; }

ProcBoard::ProcBoard(const char* mount_options, bool mount) {
  delete g_owner;
  g_owner = new Owner;
  env_.run([mount_options, mount] {
    krevo_test::bring_up_tasks();
    krevo_test::bring_up_vfs();
    g_fs = krevo_test::make_test_fs();
    krevo_test::give_task_files(g_fs, 1024);
    set_fs(KERNEL_DS);
    // The previous board's instances and links went with its memory.
    proc_fs_type.fs_supers.first = nullptr;
    proc_fs_type.next = nullptr;
    init_pid_ns.proc_mnt = nullptr;
    init_pid_ns.proc_self = init_pid_ns.proc_thread_self = nullptr;
    init_pid_ns.hide_pid = 0;
    init_pid_ns.pid_gid = 0;
    if (proc_root_init() != 0) std::abort();
    if (!mount) return;
    (void)krevo_test::add_entry(g_fs, g_fs.root(), "proc", S_IFDIR | 0755);  // pinned
    if (mount_proc("/proc", mount_options) != 0) std::abort();
  });
  env_.run_on(1, [] {
    krevo_test::give_task_files(g_fs, 1024);
    set_fs(KERNEL_DS);
  });
}

ProcBoard::~ProcBoard() {
  env_.run_on(1, [] { set_fs(USER_DS); });
  env_.run([] {
    (void)unregister_filesystem(&proc_fs_type);
    krevo_test::tear_down_vfs();
    set_fs(USER_DS);
  });
}

namespace {

struct Collect {
  readdir_context ctx;
  std::vector<Listed>* out;
};

int collect(readdir_context* ctx, const char* name, int len, loff_t, u64 ino, unsigned type) {
  auto* c = reinterpret_cast<Collect*>(ctx);
  c->out->push_back({std::string(name, static_cast<size_t>(len)), ino, type});
  return 0;
}

std::string error_text(long err) { return "error " + std::to_string(err); }

}  // namespace

long mount_proc(const char* dir, const char* options) {
  if (!options) return sys_mount("proc", dir, "proc", 0, nullptr);
  // The mount call copies up to a page of data.
  auto* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  strscpy(page, options, PAGE_SIZE);
  long err = sys_mount("proc", dir, "proc", 0, page);
  kfree(page);
  return err;
}

filp* open_file(const char* path, int flags) {
  filp* f = filp_open(path, flags, 0);
  return IS_ERR(f) ? nullptr : f;
}

void close_file(filp* f) {
  fput(f);
  flush_delayed_fput();
}

std::vector<Listed> list_dir(const char* path, loff_t pos) {
  std::vector<Listed> out;
  filp* f = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!f) return out;
  f->position = pos;
  Collect c{{collect, 0}, &out};
  (void)iterate_dir(f, &c.ctx);
  close_file(f);
  return out;
}

std::vector<std::string> names_of(const std::vector<Listed>& l) {
  std::vector<std::string> n;
  for (const Listed& e : l) n.push_back(e.name);
  return n;
}

std::string read_file(const char* path) {
  filp* f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return error_text(PTR_ERR(f));
  char buf[256];
  loff_t pos = 0;
  krevo::ssize_t n = vfs_read(f, buf, sizeof buf, &pos);
  close_file(f);
  if (n < 0) return error_text(n);
  return std::string(buf, static_cast<size_t>(n));
}

std::string read_link(const char* path) {
  char buf[64];
  long n = sys_readlink(path, buf, sizeof buf);
  if (n < 0) return error_text(n);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace proc_test
