// Process identifiers: numbers from the name space's bitmap, and the reference-counted
// records that stand for them, each with the tasks that use it as pid, process group or
// session.
#pragma once
#include <krevo/atomic.h>
#include <krevo/hash.h>
#include <krevo/list.h>
#include <krevo/rcupdate.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/uidgid.h>

namespace krevo {

struct task_struct;
struct kmem_cache;

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

// The numbers: at most pid_max_max (one bitmap page), handed out from 300 up after a wrap.
constexpr int PID_MAX_DEFAULT = 0x8000, PID_MAX_LIMIT = 0x8000, RESERVED_PIDS = 300;
constexpr unsigned BITS_PER_PAGE = 4096 * 8, BITS_PER_PAGE_MASK = BITS_PER_PAGE - 1;
constexpr unsigned PIDMAP_ENTRIES = (PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE;
static_assert(PIDMAP_ENTRIES == 1);
extern int pid_max, pid_max_min, pid_max_max;

// One page of the bitmap and its count of free numbers.
struct pidmap {
  atomic_t nr_free;
  void* page;
};

struct pid_namespace {
  atomic_t count;
  pidmap pidmap_[PIDMAP_ENTRIES];
  int last_pid;
  unsigned nr_hashed;  // hashed records; bit 31 while adding is allowed
  task_struct* child_reaper;
  kmem_cache* pid_cachep;
  unsigned level;
  pid_namespace* parent;
  unsigned proc_inum;
  // The name space's proc instance: its internal mount, the dentries of "self" and
  // "thread-self", and the mount options (process hiding level 0-2, exempt group).
  struct vfsmount* proc_mnt = nullptr;
  struct dentry* proc_self = nullptr;
  struct dentry* proc_thread_self = nullptr;
  kgid_t pid_gid = 0;
  int hide_pid = 0;
};
constexpr unsigned PIDNS_HASH_ADDING = 1u << 31;
constexpr unsigned PROC_PID_INIT_INO = 0xEFFFFFFCu;
extern pid_namespace init_pid_ns;

// A number in one name space, linked in its hash chain.
struct upid {
  int nr;
  pid_namespace* ns;
  hlist_node pid_chain;
};

struct pid {
  atomic_t count;
  unsigned level;
  hlist_head tasks[PIDTYPE_MAX];
  rcu_head rcu;
  upid numbers[1];
};
extern pid init_struct_pid;

// A task's link in one of its records' task lists.
struct pid_link {
  hlist_node node;
  ::krevo::pid* pid;
};

extern unsigned pidhash_shift;

// Start-up: the hash table, then the bitmap page and the record cache.
void pidhash_init();
void pidmap_init();

// A new record with one reference, hashed; or ERR_PTR(-ENOMEM) / ERR_PTR(-EAGAIN).
::krevo::pid* alloc_pid(pid_namespace* ns);
// Unhashes the record and frees its numbers; the record goes one grace period later.
void free_pid(::krevo::pid* p);
inline ::krevo::pid* get_pid(::krevo::pid* p) {
  if (p) atomic_inc(&p->count);
  return p;
}
void put_pid(::krevo::pid* p);

// Task links, under the write side of tasklist_lock.
void attach_pid(task_struct* task, pid_type type);
void detach_pid(task_struct* task, pid_type type);
void change_pid(task_struct* task, pid_type type, ::krevo::pid* p);
void transfer_pid(task_struct* old, task_struct* n, pid_type type);

// Look-ups, under rcu_read_lock or tasklist_lock.
::krevo::pid* find_pid_ns(int nr, pid_namespace* ns);
::krevo::pid* find_vpid(int nr);
::krevo::pid* find_get_pid(int nr);
task_struct* pid_task(::krevo::pid* p, pid_type type);
task_struct* get_pid_task(::krevo::pid* p, pid_type type);
::krevo::pid* get_task_pid(task_struct* task, pid_type type);
task_struct* find_task_by_pid_ns(int nr, pid_namespace* ns);
// The task with this id in the caller's pid name space, or null.
task_struct* find_task_by_vpid(int nr);
int pid_nr_ns(::krevo::pid* p, pid_namespace* ns);
int pid_vnr(::krevo::pid* p);
inline int pid_nr(::krevo::pid* p) { return p ? p->numbers[0].nr : 0; }
int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns);
int task_tgid_nr_ns(task_struct* task, pid_namespace* ns);
pid_namespace* task_active_pid_ns(task_struct* task);
int next_pidmap(pid_namespace* ns, unsigned last);
::krevo::pid* find_ge_pid(int nr, pid_namespace* ns);

// The bucket of a number in a name space.
inline unsigned pid_hashfn(int nr, const pid_namespace* ns) {
  u32 v = static_cast<u32>(nr) + static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
  return hash_32(v, pidhash_shift);
}

}  // namespace krevo
