// Sending signals to tasks (interim: each signal is recorded in the task's signal record;
// nothing delivers it yet).
#pragma once
#include <krevo/signal_types.h>

namespace krevo {

struct task_struct;

// Sends sig to the task so that it cannot be lost (unblocked, not ignored); 0.
int force_sig(int sig, task_struct* p);
// As force_sig, with the given information; 0.
int force_sig_info(int sig, siginfo* info, task_struct* p);
// Queues sig for the task; 0.
int send_sig(int sig, task_struct* p, int priv);
// True when sig is in the task's pending set.
bool sigismember_pending(const task_struct* p, int sig);

// Ends the current task with the exit code; never returns.
[[noreturn]] void do_exit(long code);

}  // namespace krevo
