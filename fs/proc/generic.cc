// /proc entries (interim: a fixed table of the entries created, looked up by name and
// parent; nothing serves them to readers yet).
#include <krevo/idr.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/proc_fs.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/stat.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr unsigned MAX_PROC_ENTRIES = 64;
proc_dir_entry entries[MAX_PROC_ENTRIES];
DEFINE_SPINLOCK(proc_table_lock);

proc_dir_entry* find(const char* name, proc_dir_entry* parent) {
  for (proc_dir_entry& e : entries)
    if (e.name && e.parent == parent && strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace

proc_dir_entry* proc_create_data(const char* name, unsigned mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data) {
  SpinLockGuard g(proc_table_lock);
  if (find(name, parent)) {
    pr_warn("proc_dir_entry '%s/%s' already registered\n", parent ? parent->name : "", name);
    return nullptr;
  }
  for (proc_dir_entry& e : entries) {
    if (e.name) continue;
    e = proc_dir_entry{name, mode, parent, fops, data};
    return &e;
  }
  return nullptr;
}

proc_dir_entry* proc_mkdir_mode(const char* name, unsigned mode, proc_dir_entry* parent) {
  return proc_create_data(name, S_IFDIR | (mode ? mode : 0555), parent, nullptr, nullptr);
}

proc_dir_entry* proc_lookup_entry(const char* name, proc_dir_entry* parent) {
  SpinLockGuard g(proc_table_lock);
  return find(name, parent);
}

void remove_proc_entry(const char* name, proc_dir_entry* parent) {
  SpinLockGuard g(proc_table_lock);
  if (proc_dir_entry* e = find(name, parent)) *e = proc_dir_entry{};
}

// No per-process directories yet: the owner of such an inode names its process in
// i_private.
__attribute__((weak)) task_struct* get_proc_task(const inode* ino) {
  auto* task = static_cast<task_struct*>(ino->i_private);
  if (task) get_task_struct(task);
  return task;
}

// --- Inode numbers of entries and name spaces ----------------------------------------------

namespace {

DEFINE_IDA(proc_inum_ida);
constexpr unsigned PROC_DYNAMIC_FIRST = 0xF0000000u;
constexpr unsigned PROC_DYNAMIC_MAX = 0x0FFFFFFFu;

}  // namespace

int proc_alloc_inum(unsigned* inum) {
  int i = ida_simple_get(&proc_inum_ida, 0, PROC_DYNAMIC_MAX + 1, GFP_KERNEL);
  if (i < 0) return i;
  *inum = PROC_DYNAMIC_FIRST + static_cast<unsigned>(i);
  return 0;
}

void proc_free_inum(unsigned inum) { ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

}  // namespace krevo
