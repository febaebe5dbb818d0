// The per-thread area cache: four slots of recently found areas, valid while the
// thread's sequence number equals its address space's. Unlinking an area moves the
// space's number, which empties every thread's slots on its next lookup.
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/sched.h>

namespace krevo {

namespace {

constexpr unsigned VMACACHE_SIZE = 4;

unsigned vmacache_hash(unsigned long addr) { return (addr >> PAGE_SHIFT) & (VMACACHE_SIZE - 1); }

// The cache serves a thread's own address space only, never a kernel thread's. (The
// callers read `current` once: on the hosted board it is a call, not a register.)
bool vmacache_valid_mm(task_struct* t, mm_struct* mm) { return t->mm == mm && !(t->flags & PF_KTHREAD); }

}  // namespace

void vmacache_flush(task_struct* tsk) {
  for (vm_area_struct*& slot : tsk->vmacache) slot = nullptr;
}

void vmacache_flush_all(mm_struct* mm) {
  // A single user clears its own slots on its next lookup.
  if (atomic_read(&mm->mm_users) == 1) return;
  rcu_read_lock();
  task_struct *g, *p;
  for_each_process(g) {
    if (!g->signal) {
      if (g->mm == mm) vmacache_flush(g);
      continue;
    }
    for_each_thread(g, p) {
      if (p->mm == mm) vmacache_flush(p);
    }
  }
  rcu_read_unlock();
}

void vmacache_invalidate(mm_struct* mm) {
  mm->vmacache_seqnum++;
  if (unlikely(mm->vmacache_seqnum == 0)) vmacache_flush_all(mm);
}

void vmacache_update(unsigned long addr, vm_area_struct* vma) {
  task_struct* t = current;
  if (vmacache_valid_mm(t, vma->owner)) t->vmacache[vmacache_hash(addr)] = vma;
}

vm_area_struct* vmacache_find(mm_struct* mm, unsigned long addr) {
  task_struct* t = current;
  if (!vmacache_valid_mm(t, mm)) return nullptr;
  if (t->vmacache_seqnum != mm->vmacache_seqnum) {
    t->vmacache_seqnum = mm->vmacache_seqnum;
    vmacache_flush(t);
    return nullptr;
  }
  for (vm_area_struct* vma : t->vmacache) {
    if (!vma) continue;
    if (vma->owner != mm) {
      static bool warned;
      if (!warned) {
        warned = true;
        warn_slowpath_null("mm/vmacache.cc", 100);
      }
      return nullptr;
    }
    if (vma->start <= addr && vma->end > addr) return vma;
  }
  return nullptr;
}

}  // namespace krevo
