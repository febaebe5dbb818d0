// Process tracing: the generic requests, and queries on traced and stopped tasks
// (interim: a tracer attaches to a task that is stopped already and resumes it when it
// detaches; the generic requests are the word accesses to the child's memory).
#pragma once
#include <krevo/capability.h>

namespace krevo {

struct task_struct;

// The generic requests.
enum : long {
  PTRACE_PEEKTEXT = 1, PTRACE_PEEKDATA = 2, PTRACE_PEEKUSR = 3, PTRACE_POKETEXT = 4, PTRACE_POKEDATA = 5,
  PTRACE_POKEUSR = 6,
};
// The task's tracing state (task_struct::ptrace): traced, and system-call stops marked
// with 0x80 in their code.
constexpr unsigned PT_PTRACED = 0x1, PT_TRACESYSGOOD = 0x8;

// The generic requests on the child: 0 or a negative error (-EIO for one that is not
// known).
int ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data);
// One word of the child's memory at addr: read into the caller's word at data, or set
// to data; 0, -EIO or -EFAULT.
int generic_ptrace_peekdata(task_struct* child, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(task_struct* child, unsigned long addr, unsigned long data);

// Attaching to a task that is stopped: it stays stopped and traced (0); detaching ends
// the tracing and lets it run again.
int ptrace_attach_stopped(task_struct* child);
void ptrace_detach_resume(task_struct* child);
// What a tracer does while its child is stopped at a report (the child, the stop's
// code, the tracer's data): it may use the requests on the child; it resumes the child
// with the signal it returns (0 for none), which the child finds in its exit code.
using ptrace_stop_fn = int (*)(task_struct* child, int code, void* data);
// Attaches a tracer that takes the child's reports as they come: the child is traced,
// with the given options (PT_TRACESYSGOOD), and runs on; 0, or -EBUSY when no more
// tracers can be kept.
int ptrace_attach_tracer(task_struct* child, unsigned options, ptrace_stop_fn fn, void* data);
// The current task stops and reports code to its tracer; returns when it is resumed.
void ptrace_notify(int exit_code);
// A request on a traced child: -ESRCH unless it is traced and stopped, else the
// request's result (arch_ptrace).
long ptrace_stopped_request(task_struct* child, long request, unsigned long addr, unsigned long data);

// Access modes of ptrace_may_access: read or attach, judged with the caller's file-system
// (PTRACE_MODE_FSCREDS) or real ids (one of the two is required), optionally without
// audit.
constexpr unsigned PTRACE_MODE_READ = 0x01, PTRACE_MODE_ATTACH = 0x02, PTRACE_MODE_NOAUDIT = 0x04,
                   PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS,
                   PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS,
                   PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS,
                   PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;
// Whether the current task may inspect task in the mode: a thread of its own group; or
// one whose real, effective and saved ids all equal the caller's (file-system or real)
// user and group ids, or a caller with CAP_SYS_PTRACE; and in both cases a target whose
// address space may be dumped by its user (or a privileged caller), whose permitted
// capabilities the caller's cover. Any context that may take the task's lock.
bool ptrace_may_access(task_struct* task, unsigned mode);

// The system call the target is in: 0 with the call number (-1 for none), the first
// maxargs arguments, the user stack pointer and program counter; -EINVAL for more than
// 6 arguments, -EAGAIN when the target runs or does not stay stopped.
int task_current_syscall(task_struct* target, long* callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long* sp, unsigned long* pc);

}  // namespace krevo
