// Task records, their caches and kernel stacks, the thread limit, and process creation
// (copy_process with its exact undo, _do_fork, kernel_thread, fork_idle).
//
// A new task's record is copied whole from its creator's, then each resource is shared
// or copied by the clone flags. The kernel-thread path is complete; what a user fork
// adds (descriptor tables, file-system contexts, address-space copies, tracing) has its
// step in copy_process where that code goes.
#include <new>

#include <krevo/capability.h>
#include <krevo/completion.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs_struct.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/kthread.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mmu_gather.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
#include <krevo/nsproxy.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/rculist.h>
#include <krevo/sched.h>
#include <krevo/sched_clock.h>
#include <krevo/signal.h>
#include <krevo/signalfd.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/swapops.h>
#include <krevo/syscalls.h>
#include <krevo/task.h>
#include <krevo/tty.h>
#include <krevo/user_namespace.h>
#include <krevo/sysctl.h>
#include <krevo/timekeeping.h>
#include <krevo/vmstat.h>
#include <krevo/wait.h>
#include "asm/cacheflush.h"
#include "asm/hosted_stack.h"
#include "asm/mmu_context.h"
#include "asm/pgtable.h"
#include "asm/smp.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/uaccess.h"

namespace krevo {

DEFINE_RWLOCK(tasklist_lock);
int nr_threads;
int max_threads;
unsigned long total_forks;
unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;
DEFINE_PER_CPU(long, process_counts);

namespace {

kmem_cache* task_struct_cachep;
kmem_cache* sighand_cachep;
kmem_cache* signal_cachep;

constexpr unsigned kStackOrder = THREAD_SHIFT - PAGE_SHIFT;

// The creation allocations of the current task, counted so that a test can make the
// n-th one fail (current->fail_nth, as fault injection would).
bool should_fail_alloc() {
  task_struct* me = current;
  if (likely(!me->fail_nth)) return false;
  return --me->fail_nth == 0;
}

task_struct* alloc_task_struct_node(int) {
  if (should_fail_alloc()) return nullptr;
  return static_cast<task_struct*>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
}

void free_task_struct(task_struct* tsk) { kmem_cache_free(task_struct_cachep, tsk); }

void* alloc_thread_stack_node(int) {
  if (should_fail_alloc()) return nullptr;
  return reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL_ACCOUNT, kStackOrder));
}

void account_kernel_stack(void* stack, int account) {
  zone* z = page_zone(virt_to_page(stack));
  mod_zone_page_state(z, NR_KERNEL_STACK_KB, static_cast<long>(THREAD_SIZE / 1024) * account);
}

void release_task_stack(task_struct* tsk) {
  account_kernel_stack(tsk->stack, -1);
  arch_release_thread_stack(static_cast<unsigned long*>(tsk->stack));
  // The frames the task left on its stack are forgotten before the pages are reused.
  hosted_stack_release(tsk->stack, THREAD_SIZE);
  free_pages(reinterpret_cast<unsigned long>(tsk->stack), kStackOrder);
  tsk->stack = nullptr;
}

void sighand_ctor(void* data) {
  auto* sighand = static_cast<sighand_struct*>(data);
  spin_lock_init(&sighand->siglock);
  init_waitqueue_head(&sighand->signalfd_wqh);
}

void free_signal_struct(signal_struct* sig) { kmem_cache_free(signal_cachep, sig); }

void put_signal_struct(signal_struct* sig) {
  if (sig && atomic_dec_and_test(&sig->sigcnt)) free_signal_struct(sig);
}

task_struct* dup_task_struct(task_struct* orig, int node) {
  task_struct* tsk = alloc_task_struct_node(node);
  if (!tsk) return nullptr;
  void* stack = alloc_thread_stack_node(node);
  if (!stack) {
    free_task_struct(tsk);
    return nullptr;
  }
  int err = arch_dup_task_struct(tsk, orig);
  tsk->stack = stack;
  if (err) {
    free_pages(reinterpret_cast<unsigned long>(stack), kStackOrder);
    free_task_struct(tsk);
    return nullptr;
  }
  // The running task's thread information is the one it runs on.
  auto* ti = static_cast<thread_info*>(stack);
  *ti = orig == current ? *current_thread_info() : *task_thread_info(orig);
  ti->task = tsk;
  clear_ti_thread_flag(ti, TIF_NEED_RESCHED);
  set_task_stack_end_magic(tsk);
  // What names the creator's own kthread record and completion is not the child's.
  tsk->set_child_tid = tsk->clear_child_tid = nullptr;
  tsk->vfork_done = nullptr;
  tsk->splice_pipe = nullptr;
  atomic_set(&tsk->usage, 2);
  tsk->wake_q.next = nullptr;
  tsk->fail_nth = 0;
  account_kernel_stack(stack, 1);
  return tsk;
}

int copy_sighand(unsigned long clone_flags, task_struct* tsk) {
  sighand_struct* cur = current->sighand;
  if (clone_flags & CLONE_SIGHAND) {
    if (cur) atomic_inc(&cur->count);
    return 0;
  }
  if (should_fail_alloc()) return -ENOMEM;
  auto* sig = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
  tsk->sighand = sig;
  if (!sig) return -ENOMEM;
  atomic_set(&sig->count, 1);
  if (cur)
    memcpy(sig->action, cur->action, sizeof sig->action);
  else
    memset(sig->action, 0, sizeof sig->action);
  return 0;
}

int copy_signal(unsigned long clone_flags, task_struct* tsk) {
  if (clone_flags & CLONE_THREAD) return 0;
  if (should_fail_alloc()) return -ENOMEM;
  auto* sig = static_cast<signal_struct*>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
  tsk->signal = sig;
  if (!sig) return -ENOMEM;
  new (sig) signal_struct{};
  init_sigpending(&sig->shared_pending);
  sig->curr_target = tsk;
  sig->nr_threads = 1;
  atomic_set(&sig->live, 1);
  atomic_set(&sig->sigcnt, 1);
  INIT_LIST_HEAD(&sig->thread_head);
  list_add_tail(&tsk->thread_node, &sig->thread_head);
  task_struct* leader = current->group_leader;
  if (current->signal) {
    task_lock(leader);
    memcpy(sig->rlim, current->signal->rlim, sizeof sig->rlim);
    task_unlock(leader);
    sig->has_child_subreaper = current->signal->has_child_subreaper || current->signal->is_child_subreaper;
  }
  return 0;
}

// The address space: none for a child of a kernel thread, the creator's under CLONE_VM,
// else a copy.
int copy_mm(unsigned long clone_flags, task_struct* tsk) {
  tsk->nvcsw = tsk->nivcsw = 0;
  tsk->mm = nullptr;
  tsk->active_mm = nullptr;
  mm_struct* oldmm = current->mm;
  if (!oldmm) return 0;
  vmacache_flush(tsk);  // the copied slots name the parent's areas
  mm_struct* mm;
  if (clone_flags & CLONE_VM) {
    atomic_inc(&oldmm->mm_users);
    mm = oldmm;
  } else {
    mm = dup_mm(tsk);
    if (!mm) return -ENOMEM;
  }
  tsk->mm = mm;
  tsk->active_mm = mm;
  return 0;
}

// The flags a child starts with: no super-user use, no workqueue or idle role, and not
// yet executed a program.
void copy_flags(unsigned long, task_struct* p) {
  unsigned new_flags = p->flags;
  new_flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
  new_flags |= PF_FORKNOEXEC;
  p->flags = new_flags;
}

void init_idle_pids(pid_link* links) {
  for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type) {
    INIT_HLIST_NODE(&links[type].node);
    links[type].pid = &init_struct_pid;
  }
}

void init_task_pid(task_struct* task, pid_type type, pid* p) { task->pids[type].pid = p; }

void delayed_free_task(task_struct* p) {
  p->state = TASK_DEAD;
  free_task(p);
}

}  // namespace

// The box's kernel stack, which the thread limit is reckoned with.
constexpr u64 kLimitStackSize = 8192;
static_assert(kLimitStackSize * 8 == 65536);

void set_max_threads(unsigned max_threads_suggested) {
  u64 threads = static_cast<u64>(totalram_pages) * PAGE_SIZE / (8 * kLimitStackSize);
  if (threads > max_threads_suggested) threads = max_threads_suggested;
  if (threads < MIN_THREADS) threads = MIN_THREADS;
  if (threads > MAX_THREADS) threads = MAX_THREADS;
  max_threads = static_cast<int>(threads);
}

int sysctl_max_threads(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  int threads = max_threads;
  ctl_table t = *table;
  t.data = &threads;
  t.maxlen = sizeof(int);
  int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
  if (ret || !write) return ret;
  if (threads < MIN_THREADS || threads > MAX_THREADS) return -EINVAL;
  set_max_threads(static_cast<unsigned>(threads));
  return 0;
}

int nr_processes() {
  long total = 0;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu_possible(cpu)) total += process_counts.on(cpu);
  return static_cast<int>(total);
}

int coredump_filter_setup(char* s) {
  default_dump_filter = (simple_strtoul(s, nullptr, 0) << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
  return 1;
}

void fork_init() {
  task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 8,
                                         SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  arch_task_cache_init();
  set_max_threads(MAX_THREADS);
  signal_struct* sig = init_task.signal;
  sig->rlim[RLIMIT_NPROC].rlim_cur = sig->rlim[RLIMIT_NPROC].rlim_max = static_cast<unsigned long>(max_threads / 2);
  sig->rlim[RLIMIT_SIGPENDING] = sig->rlim[RLIMIT_NPROC];
  // The initial user name space may hold as many name spaces of each kind.
  for (int& limit : init_user_ns.ucount_max) limit = max_threads / 2;
  nr_threads = 0;
  total_forks = 0;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) process_counts.on(cpu) = 0;
}

namespace {
kmem_cache* mm_cachep;  // the "mm_struct" cache
}  // namespace

void proc_caches_init() {
  // The lock of a table stays valid across reuse: lock-free lookups may still take it.
  sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU | SLAB_ACCOUNT,
                                     sighand_ctor);
  signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_struct), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
  nsproxy_cache_init();
  mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                nullptr);
}

__attribute__((weak)) void arch_task_cache_init() {}
__attribute__((weak)) void arch_release_task_struct(task_struct*) {}
__attribute__((weak)) void arch_release_thread_stack(unsigned long*) {}
__attribute__((weak)) int arch_dup_task_struct(task_struct* dst, task_struct* src) {
  memcpy(static_cast<void*>(dst), src, sizeof *dst);
  return 0;
}

void free_task(task_struct* tsk) {
  if (WARN_ON(tsk->state != TASK_DEAD)) {
    // The task may still run on its stack: only the stack is left behind.
  } else {
    release_task_stack(tsk);
  }
  arch_release_task_struct(tsk);
  if (tsk->flags & PF_KTHREAD) free_kthread_struct(tsk);
  free_task_struct(tsk);
}

void __put_task_struct(task_struct* tsk) {
  WARN_ON(!tsk->exit_state);
  WARN_ON(atomic_read(&tsk->usage));
  WARN_ON(tsk == current);
  exit_creds(tsk);
  put_signal_struct(tsk->signal);
  free_task(tsk);
}

sighand_struct* alloc_sighand() { return static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL)); }

void __cleanup_sighand(sighand_struct* sighand) {
  if (sighand && atomic_dec_and_test(&sighand->count)) {
    signalfd_cleanup(sighand);
    kmem_cache_free(sighand_cachep, sighand);
  }
}

namespace {

// A page directory: the user half empty, the kernel half the kernel's.
pgd_t* mm_alloc_pgd() {
  unsigned long dir = __get_free_pages(GFP_KERNEL, 0);
  if (!dir) return nullptr;
  pgd_init(dir);
  auto* pgd = reinterpret_cast<pgd_t*>(dir);
  for (unsigned i = USER_PTRS_PER_PGD; i < PTRS_PER_PGD; i++) pgd[i] = init_mm.pgd[i];
  return pgd;
}

// Fresh counters, lists, locks, directory and processor context for a record; the
// caller's flags where it has an address space. Null (the record freed) on failure.
mm_struct* mm_init(mm_struct* mm, task_struct* p) {
  mm->mmap = nullptr;
  mm->mm_rb = RB_ROOT;
  mm->vmacache_seqnum = 0;
  atomic_set(&mm->mm_users, 1);
  atomic_set(&mm->mm_count, 1);
  init_rwsem(&mm->mmap_sem);
  INIT_LIST_HEAD(&mm->mmlist);
  mm->map_count = 0;
  mm->locked_vm = 0;
  atomic_set(&mm->nr_ptes, 0);
  for (atomic_t& c : mm->rss_stat) atomic_set(&c, 0);
  spin_lock_init(&mm->page_table_lock);
  mm->owner = p;
  if (current->mm) {
    mm->flags = current->mm->flags & 0x7FF;
    mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
  } else {
    mm->flags = default_dump_filter;
    mm->def_flags = 0;
  }
  mm->pgd = mm_alloc_pgd();
  if (!mm->pgd) {
    kmem_cache_free(mm_cachep, mm);
    return nullptr;
  }
  (void)init_new_context(p, mm);
  return mm;
}

// Copies the caller's areas and their entries; the caller's TLB is flushed, since its
// private writable entries lost write.
int dup_mmap(mm_struct* mm, mm_struct* oldmm) {
  if (down_write_killable(&oldmm->mmap_sem)) return -EINTR;
  flush_cache_mm(oldmm);
  down_write(&mm->mmap_sem);
  int retval = 0;
  for (vm_area_struct* mpnt = oldmm->mmap; mpnt; mpnt = mpnt->next) {
    long len = static_cast<long>((mpnt->end - mpnt->start) >> PAGE_SHIFT);
    if (mpnt->flags & VM_DONTCOPY) {
      vm_stat_account(mm, mpnt->flags, -len);
      continue;
    }
    long charge = 0;
    if (mpnt->flags & VM_ACCOUNT) {
      if (security_vm_enough_memory_mm(oldmm, len)) {
        retval = -ENOMEM;
        break;
      }
      charge = len;
    }
    auto* tmp = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!tmp) {
      if (charge) vm_unacct_memory(charge);
      retval = -ENOMEM;
      break;
    }
    memcpy(static_cast<void*>(tmp), mpnt, sizeof *tmp);
    INIT_LIST_HEAD(&tmp->anon_chains);
    tmp->owner = mm;
    tmp->anon_root = nullptr;
    if (anon_vma_fork(tmp, mpnt)) {
      kmem_cache_free(vm_area_cachep, tmp);
      if (charge) vm_unacct_memory(charge);
      retval = -ENOMEM;
      break;
    }
    tmp->flags &= ~(VM_LOCKED | VM_LOCKONFAULT | VM_UFFD_MISSING | VM_UFFD_WP);
    tmp->next = tmp->prev = nullptr;
    if (tmp->file) get_file(tmp->file);
    vm_area_struct* prev;
    rb_node **rb_link, *rb_parent;
    BUG_ON(find_vma_links(mm, tmp->start, tmp->end, &prev, &rb_link, &rb_parent));
    vma_link(mm, tmp, prev, rb_link, rb_parent);
    retval = copy_page_range(mm, oldmm, mpnt);
    if (tmp->ops && tmp->ops->open) tmp->ops->open(tmp);
    if (retval) break;
  }
  up_write(&mm->mmap_sem);
  flush_tlb_mm(oldmm);
  up_write(&oldmm->mmap_sem);
  return retval;
}

}  // namespace

mm_struct* dup_mm(task_struct* tsk) {
  mm_struct* oldmm = current->mm;
  auto* mm = static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
  if (!mm) return nullptr;
  memcpy(static_cast<void*>(mm), oldmm, sizeof *mm);
  mm->exe_file = nullptr;  // the copy takes its own reference below
  if (!mm_init(mm, tsk)) return nullptr;
  set_mm_exe_file(mm, oldmm->exe_file);
  if (dup_mmap(mm, oldmm)) {
    // What was copied goes with the record.
    mmput(mm);
    return nullptr;
  }
  update_hiwater_rss(mm);
  mm->hiwater_vm = mm->total_vm;
  return mm;
}

mm_struct* mm_alloc() {
  auto* mm = static_cast<mm_struct*>(kmem_cache_zalloc(mm_cachep, GFP_KERNEL));
  if (!mm) return nullptr;
  new (mm) mm_struct{};
  return mm_init(mm, current);
}

namespace {

// A record about to be freed reports the counters its teardown left behind.
void check_mm(mm_struct* mm) {
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (long x = atomic_read(&mm->rss_stat[i]); unlikely(x))
      printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", static_cast<void*>(mm), i, x);
  if (long n = atomic_read(&mm->nr_ptes); n)
    printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", n);
}

void __mmdrop(mm_struct* mm) {
  BUG_ON(mm == &init_mm);
  free_page(reinterpret_cast<unsigned long>(mm->pgd));
  destroy_context(mm);
  check_mm(mm);
  kmem_cache_free(mm_cachep, mm);
}

void __mmput(mm_struct* mm) {
  exit_mmap(mm);
  set_mm_exe_file(mm, nullptr);
  if (!list_empty(&mm->mmlist)) {
    SpinLockGuard g(mmlist_lock);
    list_del(&mm->mmlist);
  }
  set_bit(MMF_OOM_SKIP, &mm->flags);
  mmdrop(mm);
}

}  // namespace

void mmput(mm_struct* mm) {
  if (atomic_dec_and_test(&mm->mm_users)) __mmput(mm);
}

void set_mm_exe_file(mm_struct* mm, filp* new_exe_file) {
  if (new_exe_file) get_file(new_exe_file);
  filp* old = mm->exe_file;
  mm->exe_file = new_exe_file;
  if (old) fput(old);
}

mm_struct* get_task_mm(task_struct* task) {
  task_lock(task);
  mm_struct* mm = task->mm;
  if (mm) {
    if (task->flags & PF_KTHREAD)
      mm = nullptr;
    else
      atomic_inc(&mm->mm_users);
  }
  task_unlock(task);
  return mm;
}

void mmgrab(mm_struct* mm) { atomic_inc(&mm->mm_count); }

void mmdrop(mm_struct* mm) {
  if (unlikely(atomic_dec_and_test(&mm->mm_count))) __mmdrop(mm);
}

task_struct* copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          int __user* child_tidptr, pid* preset_pid, int trace, unsigned long tls, int node) {
  int retval;
  task_struct* p;

  if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS)) return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS)) return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND)) return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM)) return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_PARENT) && current->signal && (current->signal->flags & SIGNAL_UNKILLABLE))
    return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_THREAD) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)))
    return ERR_PTR<task_struct>(-EINVAL);

  if (node == NUMA_NO_NODE) node = tsk_fork_get_node(current);
  retval = -ENOMEM;
  p = dup_task_struct(current, node);
  if (!p) return ERR_PTR<task_struct>(retval);
  spin_lock_init(&p->pi_lock);

  // The real user's process limit (the root user and the privileged are exempt).
  retval = -EAGAIN;
  if (static_cast<unsigned long>(atomic_read(&__task_cred(p)->user->processes)) >= task_rlimit(p, RLIMIT_NPROC)) {
    if (__task_cred(p)->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
      goto bad_fork_free;
  }
  current->flags &= ~PF_NPROC_EXCEEDED;

  retval = copy_creds(p, clone_flags);
  if (retval < 0) goto bad_fork_free;

  retval = -EAGAIN;
  if (nr_threads >= max_threads) goto bad_fork_cleanup_count;

  copy_flags(clone_flags, p);
  INIT_LIST_HEAD(&p->children);
  INIT_LIST_HEAD(&p->sibling);
  p->vfork_done = nullptr;
  spin_lock_init(&p->alloc_lock);
  init_sigpending(&p->pending);
  sigemptyset(&p->real_blocked);
  p->utime = p->stime = p->gtime = 0;
  p->prev_cputime.utime = p->prev_cputime.stime = 0;
  spin_lock_init(&p->prev_cputime.lock);
  p->start_time = ktime_get_mono_fast_ns();
  p->real_start_time = ktime_get_boot_fast_ns();

  retval = sched_fork(clone_flags, p);
  if (retval) goto bad_fork_cleanup_policy;

  // Semaphore undo lists are shared or copied here once they exist.
  retval = copy_files(clone_flags, p);
  if (retval) goto bad_fork_cleanup_policy;
  retval = copy_fs(clone_flags, p);
  if (retval) goto bad_fork_cleanup_files;
  retval = copy_sighand(clone_flags, p);
  if (retval) goto bad_fork_cleanup_fs;
  retval = copy_signal(clone_flags, p);
  if (retval) goto bad_fork_cleanup_sighand;
  retval = copy_mm(clone_flags, p);
  if (retval) goto bad_fork_cleanup_signal;
  retval = copy_namespaces(clone_flags, p);
  if (retval) goto bad_fork_cleanup_mm;
  retval = copy_thread(clone_flags, stack_start, stack_size, p, tls);
  if (retval) goto bad_fork_cleanup_namespaces;

  if (preset_pid != &init_struct_pid) {
    pid* np = should_fail_alloc() ? ERR_PTR<pid>(-ENOMEM) : alloc_pid(&init_pid_ns);
    if (IS_ERR(np)) {
      retval = static_cast<int>(PTR_ERR(np));
      goto bad_fork_cleanup_thread;
    }
    preset_pid = np;
  }
  p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
  p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
  if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
    p->sas_ss_sp = p->sas_ss_size = 0;
    p->sas_ss_flags = SS_DISABLE;
  }
  clear_ti_thread_flag(task_thread_info(p), TIF_SYSCALL_TRACE);

  p->pid = pid_nr(preset_pid);
  if (clone_flags & CLONE_THREAD) {
    p->exit_signal = -1;
    p->group_leader = current->group_leader;
    p->tgid = current->tgid;
  } else {
    p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
                                                 : static_cast<int>(clone_flags & CSIGNAL);
    p->group_leader = p;
    p->tgid = p->pid;
  }
  p->pdeath_signal = 0;
  INIT_LIST_HEAD(&p->thread_group);
  p->task_works = nullptr;

  {
    unsigned long flags;
    write_lock_irqsave(&tasklist_lock, flags);
    if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
      p->real_parent = current->real_parent;
      p->parent_exec_id = current->parent_exec_id;
    } else {
      p->real_parent = current;
      p->parent_exec_id = current->self_exec_id;
    }
    p->atomic_flags = current->atomic_flags & 1;

    // A signal sent before the child is linked makes the creation start over after it;
    // one sent to the group after this reaches the child too.
    spin_lock(&current->sighand->siglock);
    recalc_sigpending();
    if (signal_pending(current)) {
      spin_unlock(&current->sighand->siglock);
      write_unlock_irqrestore(&tasklist_lock, flags);
      retval = -ERESTARTNOINTR;
      goto bad_fork_free_pid;
    }

    if (likely(p->pid)) {
      p->jobctl = 0;
      p->ptrace = 0;
      p->parent = p->real_parent;
      init_task_pid(p, PIDTYPE_PID, preset_pid);
      if (thread_group_leader(p)) {
        init_task_pid(p, PIDTYPE_PGID, task_pgrp(current));
        init_task_pid(p, PIDTYPE_SID, task_session(current));
        if (pid_nr(preset_pid) == 1) {
          init_pid_ns.child_reaper = p;
          p->signal->flags |= SIGNAL_UNKILLABLE;
        }
        p->signal->tty = current->signal ? tty_kref_get(current->signal->tty) : nullptr;
        list_add_tail(&p->sibling, &p->real_parent->children);
        list_add_tail_rcu(&p->tasks, &init_task.tasks);
        attach_pid(p, PIDTYPE_PGID);
        attach_pid(p, PIDTYPE_SID);
        process_counts.mine()++;
      } else {
        current->signal->nr_threads++;
        atomic_inc(&current->signal->live);
        atomic_inc(&current->signal->sigcnt);
        list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
        list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
      }
      attach_pid(p, PIDTYPE_PID);
      nr_threads++;
    }
    total_forks++;
    spin_unlock(&current->sighand->siglock);
    write_unlock_irqrestore(&tasklist_lock, flags);
  }
  return p;

bad_fork_free_pid:
  if (preset_pid != &init_struct_pid) free_pid(preset_pid);
bad_fork_cleanup_thread:
  exit_thread(p);
bad_fork_cleanup_namespaces:
  exit_task_namespaces(p);
bad_fork_cleanup_mm:
  if (p->mm) mmput(p->mm);
bad_fork_cleanup_signal:
  if (!(clone_flags & CLONE_THREAD)) free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
  __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
  exit_fs(p);
bad_fork_cleanup_files:
  exit_files(p);
bad_fork_cleanup_policy:
bad_fork_cleanup_count:
  atomic_dec(&__task_cred(p)->user->processes);
  exit_creds(p);
bad_fork_free:
  delayed_free_task(p);
  return ERR_PTR<task_struct>(retval);
}

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int __user* parent_tidptr, int __user* child_tidptr, unsigned long tls) {
  int trace = 0;
  if (!(clone_flags & CLONE_UNTRACED)) {
    if (clone_flags & CLONE_VFORK)
      trace = PTRACE_EVENT_VFORK;
    else if ((clone_flags & CSIGNAL) != SIGCHLD)
      trace = PTRACE_EVENT_CLONE;
    else
      trace = PTRACE_EVENT_FORK;
    if (likely(!(current->ptrace & (1u << (PT_EVENT_FLAG_SHIFT + trace))))) trace = 0;
  }

  task_struct* p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace, tls,
                                NUMA_NO_NODE);
  if (IS_ERR(p)) return PTR_ERR(p);

  pid* child_pid = get_task_pid(p, PIDTYPE_PID);
  long nr = pid_vnr(child_pid);
  if ((clone_flags & CLONE_PARENT_SETTID) && access_ok(VERIFY_WRITE, parent_tidptr, sizeof(int)))
    (void)__put_user(static_cast<int>(nr), parent_tidptr);

  completion vfork;
  if (clone_flags & CLONE_VFORK) {
    p->vfork_done = &vfork;
    init_completion(&vfork);
    get_task_struct(p);
  }
  wake_up_new_task(p);
  // Trace events are reported once tracing exists.
  if (clone_flags & CLONE_VFORK) {
    wait_for_vfork_done(p, &vfork);
    put_task_struct(p);
  }
  put_pid(child_pid);
  return nr;
}

void wait_for_vfork_done(task_struct* child, completion* vfork) {
  current->flags |= PF_FREEZER_SKIP;
  int killed = wait_for_completion_killable(vfork);
  current->flags &= ~PF_FREEZER_SKIP;
  if (killed) {
    task_lock(child);
    child->vfork_done = nullptr;
    task_unlock(child);
  }
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int __user* parent_tidptr, int __user* child_tidptr) {
  return _do_fork(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr, 0);
}

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags) {
  return static_cast<int>(_do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
                                   reinterpret_cast<unsigned long>(arg), nullptr, nullptr, 0));
}

task_struct* fork_idle(int cpu) {
  task_struct* task = copy_process(CLONE_VM, 0, 0, nullptr, &init_struct_pid, 0, 0, NUMA_NO_NODE);
  if (!IS_ERR(task)) {
    init_idle_pids(task->pids);
    init_idle(task, cpu);
  }
  return task;
}

long sys_fork() { return _do_fork(SIGCHLD, 0, 0, nullptr, nullptr, 0); }

long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user* parent_tidptr, unsigned long tls,
               int __user* child_tidptr) {
  return _do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

long sys_set_tid_address(int __user* tidptr) {
  current->clear_child_tid = tidptr;
  return task_pid_vnr(current);
}

}  // namespace krevo
