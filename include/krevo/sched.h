// The task record (interim: what start-up and the library need of it).
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/list.h>
#include <krevo/rwsem_types.h>
#include <krevo/signal_types.h>
#include <krevo/smp.h>
#include <krevo/types.h>
#include "asm/mmu.h"
#include "asm/processor.h"
#include "asm/thread_info.h"

namespace krevo {

constexpr unsigned TASK_COMM_LEN = 16;
constexpr u32 STACK_END_MAGIC = 0x57AC6E9D;

// Task flags.
constexpr unsigned PF_EXITING = 0x4, PF_WQ_WORKER = 0x20, PF_DUMPCORE = 0x200, PF_MEMALLOC = 0x800,
                   PF_USED_MATH = 0x2000, PF_MEMALLOC_NOIO = 0x80000, PF_KTHREAD = 0x00200000;

struct task_struct;
struct reclaim_state;

constexpr int KILL_SIGNAL = 9;

// Signals sent to one task (interim: the set only).
struct sigpending {
  sigset_t signal;
};

struct vm_area_struct;
struct pgd_t;

// An address space (interim: the user count, the mappings in address order, the lock
// over them and the MIPS context; the memory manager's record replaces it).
struct mm_struct {
  atomic_t mm_users;
  vm_area_struct* mmap = nullptr;
  pgd_t* pgd = nullptr;  // the page directory
  mm_context_t context{};
  rw_semaphore mmap_sem;
};
// The kernel's own address space.
extern mm_struct init_mm;

// A mapped area of an address space (interim: its bounds [vm_start, vm_end), the next
// mapping up, its space and flags).
struct page;
struct vm_special_mapping;
struct vm_area_struct {
  unsigned long vm_start, vm_end;
  vm_area_struct* vm_next;
  mm_struct* vm_mm;
  unsigned long vm_flags;
  unsigned long vm_pgoff = 0;                     // a frame-mapped area's first frame
  const vm_special_mapping* vm_special = nullptr;  // a special mapping's pages
};
constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4, VM_SHARED = 0x8,
                        VM_MAYREAD = 0x10, VM_MAYWRITE = 0x20, VM_MAYEXEC = 0x40, VM_IO = 0x4000,
                        VM_DONTEXPAND = 0x40000, VM_PFNMAP = 0x400, VM_DONTDUMP = 0x04000000;

// A mapping whose pages the kernel provides (the vDSO's, for one).
struct vm_special_mapping {
  const char* name;
  page** pages;
};

// The first mapping that ends above addr, or null.
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);

// What the threads of a thread group share (interim: the live count and the thread list).
struct signal_struct {
  atomic_t live;
  list_head thread_head;
};

struct task_struct {
  volatile long state;
  void* stack;
  int pid;
  unsigned flags;
  char comm[TASK_COMM_LEN];
  thread_struct thread{};
  mm_struct* mm = nullptr;  // null for kernel threads and exiting tasks
  signal_struct* signal = nullptr;
  task_struct* group_leader = nullptr;
  list_head tasks{};        // in the task list that starts at init_task
  list_head thread_node{};  // in signal->thread_head
  unsigned long nvcsw = 0, nivcsw = 0;  // voluntary and involuntary context switches
  int pagefault_disabled = 0;  // raised by atomic page mappings: faults then never sleep
  sigrecord signals{};  // the signals sent to the task
  int exit_code = 0;    // what do_exit was given
  reclaim_state* reclaim_state_ = nullptr;  // while the task reclaims memory
  sigpending pending{};         // signals sent to this task alone
  int __user* set_child_tid = nullptr;    // where a new thread's id is written
  int __user* clear_child_tid = nullptr;  // cleared (and woken) when the thread exits
  unsigned personality = 0;     // the execution domain and its flags
  // Signal state (interim: what the signal core keeps of it so far).
  sigset_t blocked{};        // signals held back from delivery
  sigset_t saved_sigmask{};  // the mask to restore when TIF_RESTORE_SIGMASK is set
  sighand_struct* sighand = nullptr;  // the actions (null: every signal has its default)
  u32 sas_ss_sp = 0, sas_ss_size = 0, sas_ss_flags = 0;  // the alternate signal stack
  ::krevo::restart_block restart_block{};  // how an interrupted call restarts
  unsigned ptrace = 0;       // PT_PTRACED while a tracer is attached
};

// Personality flags.
constexpr unsigned ADDR_NO_RANDOMIZE = 0x0040000;

// The task list, from the first task after init_task, and the threads of a process.
inline task_struct* next_task(task_struct* p) { return list_entry(READ_ONCE(p->tasks.next), task_struct, tasks); }
#define for_each_process(p) for ((p) = &::krevo::init_task; ((p) = ::krevo::next_task(p)) != &::krevo::init_task;)
#define __for_each_thread(sig, t) list_for_each_entry(t, &(sig)->thread_head, thread_node)
#define for_each_thread(p, t) __for_each_thread((p)->signal, t)

inline thread_info* task_thread_info(task_struct* t) { return static_cast<thread_info*>(t->stack); }

// Waits until the task is off its processor in the given state; its context-switch
// count (non-zero), or 0 when the state is no longer the one expected.
unsigned long wait_task_inactive(task_struct* p, long match_state);

// True when no other task shares the current task's address space.
bool current_is_single_threaded();

extern task_struct init_task;
extern thread_union init_thread_union;

inline task_struct* get_current() { return current_thread_info()->task; }
#define current (::krevo::get_current())

// Scheduling states.
constexpr long TASK_RUNNING = 0, TASK_INTERRUPTIBLE = 1, TASK_UNINTERRUPTIBLE = 2,
               TASK_TRACED = 8, TASK_WAKEKILL = 0x80;
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;

// The longest sleep: no time limit.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7FFFFFFF;

// The bounds of the scheduler text (functions marked __sched).
extern const char __sched_text_start[] __asm__("__start_krevo_sched_text");
extern const char __sched_text_end[] __asm__("__stop_krevo_sched_text");
// Whether the address lies in the scheduler's or the locks' text: where a sleeping task's
// stack shows no waiting channel of its own.
int in_sched_functions(unsigned long addr);

// Lets other tasks run.
void schedule();
// Finishes the switch to a new task; prev is the task that ran before it.
void schedule_tail(task_struct* prev);
// The same, in a sleeping lock's slow path (the kernel is not preemptible).
inline void schedule_preempt_disabled() { schedule(); }
// Sleeps until woken or until timeout jiffies have passed; the jiffies left (0 when the
// time ran out). MAX_SCHEDULE_TIMEOUT sleeps without limit and returns itself.
long schedule_timeout(long timeout);
// The same, with the sleep counted as waiting for I/O.
long io_schedule_timeout(long timeout);
// Wakes p if its state has a bit of state; 1 when it was woken.
int try_to_wake_up(task_struct* p, unsigned state, int wake_flags);
int wake_up_state(task_struct* p, unsigned state);
// A reschedule request another processor sent.
void scheduler_ipi();
// The idle loop of a processor that has reached hot-plug state `state`; never returns.
[[noreturn]] void cpu_startup_entry(int state);
// Drops what the idle task of a processor going offline borrowed.
void idle_task_exit();
// A new idle task for cpu: its record and kernel stack (null when out of memory).
task_struct* fork_idle(int cpu);
// Wakes the task if it is sleeping; true when it was woken.
int wake_up_process(task_struct* p);

inline void __set_current_state(long state) { get_current()->state = state; }
// Sets the state with a full barrier, so that a wake-up condition tested afterwards is
// seen after the state change.
inline void set_current_state(long state) {
  get_current()->state = state;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Signals (interim: the pending flag and the task's own set; nothing delivers them yet).
inline bool signal_pending(task_struct* p) {
  return READ_ONCE(task_thread_info(p)->flags) & (1u << TIF_SIGPENDING);
}
inline bool __fatal_signal_pending(task_struct* p) { return sigismember(&p->pending.signal, KILL_SIGNAL); }
inline bool fatal_signal_pending(task_struct* p) { return signal_pending(p) && __fatal_signal_pending(p); }
// Whether a signal breaks a sleep in state: an interruptible sleep on any pending signal,
// a killable one on a pending kill.
inline bool signal_pending_state(long state, task_struct* p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return false;
  if (!signal_pending(p)) return false;
  return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

inline u32* end_of_stack(task_struct* t) {
  return reinterpret_cast<u32*>(reinterpret_cast<thread_info*>(t->stack) + 1);
}
void set_task_stack_end_magic(task_struct* tsk);

}  // namespace krevo
