// Creating and ending tasks: the clone flags, process creation, the thread limit, the
// task and signal record caches, exit and release.
#pragma once
#include <krevo/smp.h>
#include <krevo/types.h>

// Host code (tests) may have the host C library's clone macros: the kernel's own take
// their place from here on.
#undef CSIGNAL
#undef CLONE_VM
#undef CLONE_FS
#undef CLONE_FILES
#undef CLONE_SIGHAND
#undef CLONE_PTRACE
#undef CLONE_VFORK
#undef CLONE_PARENT
#undef CLONE_THREAD
#undef CLONE_NEWNS
#undef CLONE_SYSVSEM
#undef CLONE_SETTLS
#undef CLONE_PARENT_SETTID
#undef CLONE_CHILD_CLEARTID
#undef CLONE_UNTRACED
#undef CLONE_CHILD_SETTID
#undef CLONE_NEWCGROUP
#undef CLONE_NEWUTS
#undef CLONE_NEWIPC
#undef CLONE_NEWUSER
#undef CLONE_NEWPID
#undef CLONE_NEWNET
#undef CLONE_IO
#undef CLONE_DETACHED
#undef CLONE_PIDFD
#undef CLONE_CLEAR_SIGHAND
#undef CLONE_INTO_CGROUP
#undef CLONE_NEWTIME

namespace krevo {

struct task_struct;
struct pid;
struct mm_struct;
struct filp;
struct completion;
struct ctl_table;
struct sighand_struct;

// Clone flags; the low byte is the signal the child sends its parent at death.
constexpr unsigned long CSIGNAL = 0xFF, CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400,
                        CLONE_SIGHAND = 0x800, CLONE_PTRACE = 0x2000, CLONE_VFORK = 0x4000,
                        CLONE_PARENT = 0x8000, CLONE_THREAD = 0x10000, CLONE_NEWNS = 0x20000,
                        CLONE_SYSVSEM = 0x40000, CLONE_SETTLS = 0x80000, CLONE_PARENT_SETTID = 0x100000,
                        CLONE_CHILD_CLEARTID = 0x200000, CLONE_UNTRACED = 0x800000,
                        CLONE_CHILD_SETTID = 0x1000000, CLONE_NEWCGROUP = 0x2000000,
                        CLONE_NEWUTS = 0x4000000, CLONE_NEWIPC = 0x8000000, CLONE_NEWUSER = 0x10000000,
                        CLONE_NEWPID = 0x20000000, CLONE_NEWNET = 0x40000000, CLONE_IO = 0x80000000;

// Trace events of creation, and the shift of their option bits in the trace word.
constexpr int PTRACE_EVENT_FORK = 1, PTRACE_EVENT_VFORK = 2, PTRACE_EVENT_CLONE = 3;
constexpr unsigned PT_EVENT_FLAG_SHIFT = 3;

// The thread limit's bounds.
constexpr int MIN_THREADS = 20, MAX_THREADS = 0x3FFFFFFF;

// The core-dump filter of address spaces made without a parent one (internal bits 2-10).
constexpr unsigned long MMF_DUMP_FILTER_SHIFT = 2, MMF_DUMP_FILTER_MASK = 0x7FC,
                        MMF_DUMP_FILTER_DEFAULT = 0x8C;
extern unsigned long default_dump_filter;
// Set once an address space's last user has torn it down (the out-of-memory reaper
// skips it).
constexpr unsigned MMF_OOM_SKIP = 21;

// Start-up: the task cache and the thread limit, then the other record caches.
void fork_init();
void proc_caches_init();
// The thread limit from the memory size and a suggestion.
void set_max_threads(unsigned max_threads_suggested);
// The "threads-max" sysctl: writes between 20 and 0x3FFFFFFF.
int sysctl_max_threads(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);
// "coredump_filter=".
int coredump_filter_setup(char* s);

// Processor hooks of the task record and stack (nothing to do here).
void arch_task_cache_init();
void arch_release_task_struct(task_struct* tsk);
void arch_release_thread_stack(unsigned long* stack);
[[nodiscard]] int arch_dup_task_struct(task_struct* dst, task_struct* src);

// A new task copied from the current one, linked but not runnable, or an error pointer.
task_struct* copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          int __user* child_tidptr, pid* preset_pid, int trace, unsigned long tls, int node);
// Creation with the vfork wait and the parent's thread-id write: the child's pid or an
// error.
long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int __user* parent_tidptr, int __user* child_tidptr, unsigned long tls);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int __user* parent_tidptr, int __user* child_tidptr);
// A kernel thread running fn(arg): its pid or an error.
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
// The vfork parent's killable wait for its child to release the address space.
void wait_for_vfork_done(task_struct* child, completion* vfork);
// A copy of the current task's address space for a new task, or null.
mm_struct* dup_mm(task_struct* tsk);

// The thread-group leaders made on each processor less those released there.
DECLARE_PER_CPU(long, process_counts);
// Drops a reference on a signal-action table.
void __cleanup_sighand(sighand_struct* sighand);
// A signal-handler table from its cache, its count and actions not yet set; null when
// memory is short.
sighand_struct* alloc_sighand();
// A new, empty address space owned by the caller (one user, one record reference);
// null when memory is short.
mm_struct* mm_alloc();
// Drops a user of an address space; the last user tears down its mappings and drops
// the record reference the users share.
void mmput(mm_struct* mm);
// The task's address space with a user reference, or null (kernel threads, exiting tasks).
mm_struct* get_task_mm(task_struct* task);
// Takes and drops a reference to the address-space record (a lazy user such as a
// kernel thread running on it, or an exiting task until it switches away); the last
// drop frees the directory, the processor context and the record.
void mmgrab(mm_struct* mm);
// Makes file the program of an address space (a reference taken), dropping the old one.
void set_mm_exe_file(mm_struct* mm, filp* new_exe_file);
void mmdrop(mm_struct* mm);
// A task lets go of its address space (exit, exec): its vfork parent is woken.
void mm_release(task_struct* tsk, mm_struct* mm);
// Wakes the parent's wait for children, with the child as the key.
void __wake_up_parent(task_struct* p, task_struct* parent);

// Unhashes a dead task and drops its task-list reference one grace period later.
void release_task(task_struct* p);
// Completes the completion (if any), then exits with the code.
[[noreturn]] void complete_and_exit(completion* comp, long code);

// The life-cycle system calls: ending the thread or its group, waiting for children
// (status word or siginfo, resource usage), and the clear-child-tid address.
struct siginfo;
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long sys_wait4(int upid, int __user* stat_addr, int options, void __user* ru);
long sys_waitpid(int pid, int __user* stat_addr, int options);
long sys_waitid(int which, int upid, siginfo __user* infop, int options, void __user* ru);
long sys_set_tid_address(int __user* tidptr);

}  // namespace krevo
