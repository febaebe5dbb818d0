// Process identifiers: numbers from the name space's one bitmap page (after a wrap from
// 300 up), records found through a hash keyed by number and name space, and the task
// lists of each record (its pid, its process group, its session).
#include <krevo/bitops.h>
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include "asm/page.h"

namespace krevo {

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;
unsigned pidhash_shift = 4;

pid_namespace init_pid_ns = {
    {2}, {{{BITS_PER_PAGE}, nullptr}}, 0, PIDNS_HASH_ADDING, &init_task, nullptr, 0, nullptr,
    PROC_PID_INIT_INO,
};

pid init_struct_pid = {{1}, 0, {}, {}, {{0, &init_pid_ns, {}}}};

namespace {

hlist_head* pid_hash;
DEFINE_SPINLOCK(pidmap_lock);

constexpr int mk_pid(const pidmap* map, const pidmap* base, unsigned off) {
  return static_cast<int>(static_cast<unsigned>(map - base) * BITS_PER_PAGE + off);
}

// The next clear bit at or above off in a page, or BITS_PER_PAGE.
unsigned find_next_offset(const pidmap* map, unsigned off) {
  return static_cast<unsigned>(
      find_next_zero_bit(static_cast<const unsigned long*>(map->page), BITS_PER_PAGE, off));
}

// Publishes nr as the last number handed out, unless a concurrent allocation has moved
// it past nr already (counting forward from the value this allocation started from).
void set_last_pid(pid_namespace* ns, int base, int nr) {
  int prev;
  int last_write = base;
  do {
    prev = last_write;
    last_write = __sync_val_compare_and_swap(&ns->last_pid, prev, nr);
  } while (prev != last_write &&
           static_cast<unsigned>(last_write - base) < static_cast<unsigned>(nr - base));
}

int alloc_pidmap(pid_namespace* ns) {
  int last = READ_ONCE(ns->last_pid);
  int pid = last + 1;
  if (pid >= pid_max) pid = RESERVED_PIDS;
  unsigned offset = static_cast<unsigned>(pid) & BITS_PER_PAGE_MASK;
  pidmap* map = &ns->pidmap_[static_cast<unsigned>(pid) / BITS_PER_PAGE];
  // The page the scan starts in is scanned twice unless the scan starts at its bit 0.
  int max_scan = DIV_ROUND_UP(pid_max, static_cast<int>(BITS_PER_PAGE)) - !offset;
  for (int i = 0; i <= max_scan; ++i) {
    if (unlikely(!READ_ONCE(map->page))) {
      void* page = kzalloc(PAGE_SIZE, GFP_KERNEL);
      {
        SpinLockIrq g(pidmap_lock);
        if (!map->page) {
          WRITE_ONCE(map->page, page);
          page = nullptr;
        }
      }
      kfree(page);
      if (unlikely(!map->page)) return -ENOMEM;
    }
    if (likely(atomic_read(&map->nr_free))) {
      for (;;) {
        if (!test_and_set_bit(offset, static_cast<unsigned long*>(map->page))) {
          atomic_dec(&map->nr_free);
          set_last_pid(ns, last, pid);
          return pid;
        }
        offset = find_next_offset(map, offset);
        if (offset >= BITS_PER_PAGE) break;
        pid = mk_pid(map, ns->pidmap_, offset);
        if (pid >= pid_max) break;
      }
    }
    if (map < &ns->pidmap_[(pid_max - 1) / static_cast<int>(BITS_PER_PAGE)]) {
      ++map;
      offset = 0;
    } else {
      map = &ns->pidmap_[0];
      offset = RESERVED_PIDS;
      if (unlikely(last == static_cast<int>(offset))) break;
    }
    pid = mk_pid(map, ns->pidmap_, offset);
  }
  return -EAGAIN;
}

void free_pidmap(const upid* u) {
  unsigned nr = static_cast<unsigned>(u->nr);
  pidmap* map = u->ns->pidmap_ + nr / BITS_PER_PAGE;
  clear_bit(nr & BITS_PER_PAGE_MASK, static_cast<unsigned long*>(map->page));
  atomic_inc(&map->nr_free);
}

void delayed_put_pid(rcu_head* rhp) { put_pid(container_of(rhp, pid, rcu)); }

void hlist_add_head_rcu(hlist_node* n, hlist_head* h) {
  hlist_node* first = h->first;
  n->next = first;
  n->pprev = &h->first;
  if (first) first->pprev = &n->next;
  __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
}

void hlist_del_rcu(hlist_node* n) {
  __hlist_del(n);
  n->pprev = poison_ptr<hlist_node*>(LIST_POISON2);
}

hlist_node* rcu_first(const hlist_head* h) { return __atomic_load_n(&h->first, __ATOMIC_CONSUME); }
hlist_node* rcu_next(const hlist_node* n) { return __atomic_load_n(&n->next, __ATOMIC_CONSUME); }

// The record a task's link of a type names; process group and session are the leader's.
pid* task_pid_of(task_struct* task, pid_type type) {
  if (type != PIDTYPE_PID) task = task->group_leader;
  return task->pids[type].pid;
}

// The running task's name space; a task that never had a pid record (a test's own)
// works in the initial one.
pid_namespace* current_pid_ns() {
  pid_namespace* ns = task_active_pid_ns(current);
  return ns ? ns : &init_pid_ns;
}

}  // namespace

void put_pid(pid* p) {
  if (!p) return;
  pid_namespace* ns = p->numbers[p->level].ns;
  if (atomic_read(&p->count) == 1 || atomic_dec_and_test(&p->count)) {
    kmem_cache_free(ns->pid_cachep, p);
  }
}

void free_pid(pid* p) {
  {
    SpinLockIrqSave g(pidmap_lock);
    for (unsigned i = 0; i <= p->level; i++) {
      upid* u = p->numbers + i;
      hlist_del_rcu(&u->pid_chain);
      u->ns->nr_hashed--;
    }
  }
  for (unsigned i = 0; i <= p->level; i++) free_pidmap(p->numbers + i);
  call_rcu(&p->rcu, delayed_put_pid);
}

pid* alloc_pid(pid_namespace* ns) {
  auto* p = static_cast<pid*>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
  if (!p) return ERR_PTR<pid>(-ENOMEM);
  p->level = ns->level;
  int nr = alloc_pidmap(ns);
  if (nr < 0) {
    kmem_cache_free(ns->pid_cachep, p);
    return ERR_PTR<pid>(nr);
  }
  p->numbers[0].nr = nr;
  p->numbers[0].ns = ns;
  // Number 1 would prepare the name space's /proc instance: there is none to prepare.
  atomic_set(&p->count, 1);
  for (hlist_head& h : p->tasks) INIT_HLIST_HEAD(&h);
  {
    SpinLockIrq g(pidmap_lock);
    if (ns->nr_hashed & PIDNS_HASH_ADDING) {
      hlist_add_head_rcu(&p->numbers[0].pid_chain, &pid_hash[pid_hashfn(nr, ns)]);
      ns->nr_hashed++;
      return p;
    }
  }
  free_pidmap(p->numbers);
  kmem_cache_free(ns->pid_cachep, p);
  return ERR_PTR<pid>(-ENOMEM);
}

pid* find_pid_ns(int nr, pid_namespace* ns) {
  if (!pid_hash) return nullptr;
  for (hlist_node* n = rcu_first(&pid_hash[pid_hashfn(nr, ns)]); n; n = rcu_next(n)) {
    upid* u = container_of(n, upid, pid_chain);
    if (u->nr == nr && u->ns == ns) return container_of(u, pid, numbers[0]);
  }
  return nullptr;
}

pid* find_vpid(int nr) { return find_pid_ns(nr, current_pid_ns()); }

void attach_pid(task_struct* task, pid_type type) {
  pid_link* link = &task->pids[type];
  hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

namespace {

void __change_pid(task_struct* task, pid_type type, pid* n) {
  pid_link* link = &task->pids[type];
  pid* p = link->pid;
  hlist_del_rcu(&link->node);
  link->pid = n;
  for (const hlist_head& h : p->tasks)
    if (!hlist_empty(&h)) return;
  free_pid(p);
}

}  // namespace

void detach_pid(task_struct* task, pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct* task, pid_type type, pid* p) {
  __change_pid(task, type, p);
  attach_pid(task, type);
}

void transfer_pid(task_struct* old, task_struct* n, pid_type type) {
  n->pids[type].pid = old->pids[type].pid;
  // The new task takes the old one's place in the list.
  hlist_node* o = &old->pids[type].node;
  hlist_node* nn = &n->pids[type].node;
  nn->next = o->next;
  nn->pprev = o->pprev;
  if (nn->next) nn->next->pprev = &nn->next;
  __atomic_store_n(nn->pprev, nn, __ATOMIC_RELEASE);
  o->pprev = poison_ptr<hlist_node*>(LIST_POISON2);
}

task_struct* pid_task(pid* p, pid_type type) {
  if (!p) return nullptr;
  hlist_node* first = rcu_first(&p->tasks[type]);
  if (!first) return nullptr;
  pid_link* link = container_of(first, pid_link, node) - type;  // the task's pids[0]
  return reinterpret_cast<task_struct*>(reinterpret_cast<char*>(link) - offsetof(task_struct, pids));
}

task_struct* find_task_by_pid_ns(int nr, pid_namespace* ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

task_struct* find_task_by_vpid(int nr) { return find_task_by_pid_ns(nr, current_pid_ns()); }

pid* get_task_pid(task_struct* task, pid_type type) {
  rcu_read_lock();
  pid* p = get_pid(task_pid_of(task, type));
  rcu_read_unlock();
  return p;
}

task_struct* get_pid_task(pid* p, pid_type type) {
  rcu_read_lock();
  task_struct* t = pid_task(p, type);
  if (t) get_task_struct(t);
  rcu_read_unlock();
  return t;
}

pid* find_get_pid(int nr) {
  rcu_read_lock();
  pid* p = get_pid(find_vpid(nr));
  rcu_read_unlock();
  return p;
}

int pid_nr_ns(pid* p, pid_namespace* ns) {
  if (p && ns->level <= p->level) {
    const upid* u = &p->numbers[ns->level];
    if (u->ns == ns) return u->nr;
  }
  return 0;
}

int pid_vnr(pid* p) { return pid_nr_ns(p, current_pid_ns()); }

int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns) {
  rcu_read_lock();
  if (!ns) ns = current_pid_ns();
  int nr = 0;
  if (likely(pid_alive(task))) nr = pid_nr_ns(task_pid_of(task, type), ns);
  rcu_read_unlock();
  return nr;
}

int task_tgid_nr_ns(task_struct* task, pid_namespace* ns) {
  // No name space given: the caller's, as for the other numbers.
  if (!ns) ns = current_pid_ns();
  return pid_nr_ns(task->group_leader->pids[PIDTYPE_PID].pid, ns);
}

pid_namespace* task_active_pid_ns(task_struct* task) {
  pid* p = task->pids[PIDTYPE_PID].pid;
  return p ? p->numbers[p->level].ns : nullptr;
}

int next_pidmap(pid_namespace* ns, unsigned last) {
  if (last >= PID_MAX_LIMIT) return -1;
  unsigned offset = (last + 1) & BITS_PER_PAGE_MASK;
  pidmap* map = &ns->pidmap_[(last + 1) / BITS_PER_PAGE];
  pidmap* end = &ns->pidmap_[PIDMAP_ENTRIES];
  for (; map < end; map++, offset = 0) {
    if (unlikely(!map->page)) continue;
    offset = static_cast<unsigned>(
        find_next_bit(static_cast<const unsigned long*>(map->page), BITS_PER_PAGE, offset));
    if (offset < BITS_PER_PAGE) return mk_pid(map, ns->pidmap_, offset);
  }
  return -1;
}

pid* find_ge_pid(int nr, pid_namespace* ns) {
  pid* p;
  do {
    p = find_pid_ns(nr, ns);
    if (p) break;
    nr = next_pidmap(ns, static_cast<unsigned>(nr));
  } while (nr > 0);
  return p;
}

void pidhash_init() {
  int flags = HASH_SMALL | (slab_is_available() ? 0 : HASH_EARLY);
  pid_hash = static_cast<hlist_head*>(alloc_large_system_hash(
      "PID", sizeof(hlist_head), 0, 18, flags, &pidhash_shift, nullptr, 0, 4096));
  unsigned size = 1u << pidhash_shift;
  for (unsigned i = 0; i < size; i++) INIT_HLIST_HEAD(&pid_hash[i]);
}

void pidmap_init() {
  int cpus = static_cast<int>(num_possible_cpus());
  pid_max = min(pid_max_max, max(pid_max, 1024 * cpus));
  pid_max_min = max(pid_max_min, 8 * cpus);
  pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
  init_pid_ns.last_pid = 0;
  init_pid_ns.nr_hashed = PIDNS_HASH_ADDING;
  init_pid_ns.child_reaper = &init_task;
  init_pid_ns.pidmap_[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
  // Number 0 is the idle tasks', never handed out.
  set_bit(0, static_cast<unsigned long*>(init_pid_ns.pidmap_[0].page));
  atomic_set(&init_pid_ns.pidmap_[0].nr_free, BITS_PER_PAGE - 1);
  init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

}  // namespace krevo
