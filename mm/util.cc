// Allocating copies of strings and buffers, from kernel memory or from user space.
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/sections.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>
#include <krevo/capability.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/percpu_counter.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/swap.h>
#include <krevo/sysctl.h>
#include <krevo/task.h>
#include <krevo/vmstat.h>
#include "asm/mmu_context.h"
#include "asm/ptrace.h"

namespace krevo {

char* kstrdup(const char* s, gfp_t gfp) {
  if (!s) return nullptr;
  return static_cast<char*>(kmemdup(s, strlen(s) + 1, gfp));
}

char* kstrndup(const char* s, size_t max, gfp_t gfp) {
  if (!s) return nullptr;
  return kmemdup_nul(s, strnlen(s, max), gfp);
}

const char* kstrdup_const(const char* s, gfp_t gfp) {
  if (!s || is_kernel_rodata(s)) return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void* p) {
  if (!is_kernel_rodata(p)) kfree(p);
}

void* kmemdup(const void* src, size_t len, gfp_t gfp) {
  void* p = __kmalloc(len, gfp);
  if (p) memcpy(p, src, len);
  return p;
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp) {
  if (!s) return nullptr;
  auto* buf = static_cast<char*>(__kmalloc(len + 1, gfp));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

namespace {

// The user copy into a new block of len + extra bytes.
void* dup_user(const void __user* src, size_t len, size_t extra) {
  if (len > static_cast<size_t>(-1) - extra) return ERR_PTR<void>(-ENOMEM);
  void* p = __kmalloc(len + extra, GFP_KERNEL);
  if (!p) return ERR_PTR<void>(-ENOMEM);
  if (!access_ok(VERIFY_READ, src, len)) {
    memset(p, 0, len + extra);
    kfree(p);
    return ERR_PTR<void>(-EFAULT);
  }
  if (__copy_from_user(p, src, len)) {
    kfree(p);
    return ERR_PTR<void>(-EFAULT);
  }
  return p;
}

}  // namespace

void* memdup_user(const void __user* src, size_t len) { return dup_user(src, len, 0); }

void* memdup_user_nul(const void __user* src, size_t len) {
  void* p = dup_user(src, len, 1);
  if (!IS_ERR(p)) static_cast<char*>(p)[len] = '\0';
  return p;
}

char* strndup_user(const char __user* s, long n) {
  long length = strnlen_user(s, n);
  if (!length) return ERR_PTR<char>(-EFAULT);
  if (length > n) return ERR_PTR<char>(-EINVAL);
  auto* p = static_cast<char*>(memdup_user(s, static_cast<size_t>(length)));
  if (IS_ERR(p)) return p;
  // The string may have changed between the two reads.
  p[length - 1] = '\0';
  return p;
}

}  // namespace krevo

// --- Overcommit accounting ------------------------------------------------------------------

namespace krevo {

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes = 0;
s32 vm_committed_as_batch = 32;
percpu_counter vm_committed_as;

void mmap_init() {
  if (percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL)) BUG();
}

unsigned long vm_commit_limit() {
  unsigned long allowed;
  if (sysctl_overcommit_kbytes)
    allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
  else
    allowed = totalram_pages * static_cast<unsigned long>(sysctl_overcommit_ratio) / 100;
  return allowed + static_cast<unsigned long>(total_swap_pages);
}

unsigned long vm_memory_committed() {
  s64 v = percpu_counter_read(&vm_committed_as);
  return v < 0 ? 0 : static_cast<unsigned long>(v);
}

void vm_unacct_memory(long pages) { __percpu_counter_add(&vm_committed_as, -pages, vm_committed_as_batch); }

int __vm_enough_memory(mm_struct* mm, long pages, int cap_sys_admin) {
  __percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);
  if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS) return 0;
  if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
    auto positive = [](long v) { return v < 0 ? 0l : v; };
    long free = positive(static_cast<long>(global_page_state(NR_FREE_PAGES)));
    free += positive(static_cast<long>(global_node_page_state(NR_FILE_PAGES)));
    free -= positive(static_cast<long>(global_node_page_state(NR_SHMEM)));
    free += positive(__atomic_load_n(&nr_swap_pages, __ATOMIC_RELAXED));
    free += positive(static_cast<long>(global_page_state(NR_SLAB_RECLAIMABLE)));
    if (free > static_cast<long>(totalreserve_pages)) {
      free -= static_cast<long>(totalreserve_pages);
      if (!cap_sys_admin) free -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
      if (free > pages) return 0;
    }
  } else {
    long allowed = static_cast<long>(vm_commit_limit());
    if (!cap_sys_admin) allowed -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
    if (mm) {
      long reserve = static_cast<long>(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
      allowed -= min(static_cast<long>(mm->total_vm / 32), reserve);
    }
    if (static_cast<long>(vm_memory_committed()) < allowed) return 0;
  }
  vm_unacct_memory(pages);
  return -ENOMEM;
}

int security_vm_enough_memory_mm(mm_struct* mm, long pages) {
  return __vm_enough_memory(mm, pages, cap_vm_enough_memory(mm, pages));
}

namespace {

// The ratio and the kilobytes exclude each other: a successful write of one clears the
// other.
int overcommit_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos,
                       proc_handler_t* handler, void (*clear_other)()) {
  int ret = handler(table, write, buffer, lenp, ppos);
  if (ret == 0 && write) clear_other();
  return ret;
}

}  // namespace

ctl_table overcommit_ratio_table = {"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, nullptr,
                                    overcommit_ratio_handler, nullptr, nullptr, nullptr};
ctl_table overcommit_kbytes_table = {"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long),
                                     0644, nullptr, overcommit_kbytes_handler, nullptr, nullptr, nullptr};

int overcommit_ratio_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  return overcommit_handler(table, write, buffer, lenp, ppos, proc_dointvec, [] { sysctl_overcommit_kbytes = 0; });
}

int overcommit_kbytes_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  return overcommit_handler(table, write, buffer, lenp, ppos, proc_doulongvec_minmax,
                            [] { sysctl_overcommit_ratio = 0; });
}

// --- Mapping for kernel callers --------------------------------------------------------------

unsigned long vm_mmap_pgoff(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff) {
  mm_struct* mm = current->mm;
  unsigned long populate;
  if (down_write_killable(&mm->mmap_sem)) return static_cast<unsigned long>(-EINTR);
  unsigned long ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate);
  up_write(&mm->mmap_sem);
  if (populate) (void)__mm_populate(ret, populate, 1);
  return ret;
}

unsigned long vm_mmap(filp* file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
                      unsigned long offset) {
  if (offset + PAGE_ALIGN(len) < offset) return static_cast<unsigned long>(-EINVAL);
  if (offset & ~PAGE_MASK) return static_cast<unsigned long>(-EINVAL);
  return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

// --- Address-space utilities ----------------------------------------------------------------

void* page_rmapping(page* pg) {
  return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(compound_head(pg)->mapping) &
                                 ~PAGE_MAPPING_FLAGS);
}

anon_vma* page_anon_vma(page* pg) {
  unsigned long m = reinterpret_cast<unsigned long>(compound_head(pg)->mapping);
  if ((m & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON) return nullptr;
  return static_cast<anon_vma*>(page_rmapping(pg));
}

namespace {
int compound_mapcount(page* head) { return atomic_read(compound_mapcount_ptr(head)) + 1; }
}  // namespace

bool page_mapped(page* pg) {
  if (!PageCompound(pg)) return atomic_read(&pg->_mapcount) >= 0;
  page* head = compound_head(pg);
  if (compound_mapcount(head) > 0) return true;
  return atomic_read(&pg->_mapcount) >= 0;
}

int __page_mapcount(page* pg) {
  int ret = atomic_read(&pg->_mapcount) + 1;
  if (PageAnon(pg)) ret += compound_mapcount(compound_head(pg));
  return ret;
}

bool vma_is_stack_for_current(vm_area_struct* vma) {
  unsigned long sp = stack_pt_regs(current->stack)->regs[29];
  return vma->start <= sp && sp <= vma->end;
}

void use_mm(mm_struct* mm) {
  task_struct* tsk = current;
  task_lock(tsk);
  mm_struct* active = tsk->active_mm;
  if (active != mm) {
    atomic_inc(&mm->mm_count);
    tsk->active_mm = mm;
  }
  tsk->mm = mm;
  {
    unsigned long flags;
    local_irq_save(flags);
    switch_mm(active, mm, tsk);
    local_irq_restore(flags);
  }
  task_unlock(tsk);
  if (active != mm) mmdrop(active);
}

void unuse_mm(mm_struct*) {
  task_struct* tsk = current;
  task_lock(tsk);
  tsk->mm = nullptr;
  task_unlock(tsk);
}

// --- Command lines --------------------------------------------------------------------------

int get_cmdline(task_struct* task, char* buffer, int buflen) {
  int res = 0;
  mm_struct* mm = get_task_mm(task);
  if (!mm) return 0;
  if (!mm->arg_end) {
    mmput(mm);
    return 0;
  }
  unsigned long arg_start, arg_end, env_start, env_end;
  {
    ReadSemGuard g(mm->mmap_sem);
    arg_start = mm->arg_start;
    arg_end = mm->arg_end;
    env_start = mm->env_start;
    env_end = mm->env_end;
  }
  unsigned len = static_cast<unsigned>(arg_end - arg_start);
  if (len > static_cast<unsigned>(buflen)) len = static_cast<unsigned>(buflen);
  res = access_process_vm(task, arg_start, buffer, static_cast<int>(len), FOLL_FORCE);
  // A process that wrote over the NUL after its arguments lengthened its title into the
  // environment.
  if (res > 0 && buffer[res - 1] != '\0' && len < static_cast<unsigned>(buflen)) {
    int n = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
    if (n < res) {
      res = n;
    } else {
      unsigned more = static_cast<unsigned>(env_end - env_start);
      if (more > static_cast<unsigned>(buflen - res)) more = static_cast<unsigned>(buflen - res);
      res += access_process_vm(task, env_start, buffer + res, static_cast<int>(more), FOLL_FORCE);
      res = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
    }
  }
  mmput(mm);
  return res;
}

}  // namespace krevo
