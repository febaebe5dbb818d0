// The task record (interim: what start-up and the library need of it).
#pragma once
#include <krevo/types.h>
#include "asm/processor.h"
#include "asm/thread_info.h"

namespace krevo {

constexpr unsigned TASK_COMM_LEN = 16;
constexpr u32 STACK_END_MAGIC = 0x57AC6E9D;

struct task_struct {
  volatile long state;
  void* stack;
  int pid;
  unsigned flags;
  char comm[TASK_COMM_LEN];
  thread_struct thread{};
};

extern task_struct init_task;
extern thread_union init_thread_union;

inline task_struct* get_current() { return current_thread_info()->task; }
#define current (::krevo::get_current())

// Scheduling states.
constexpr long TASK_RUNNING = 0, TASK_INTERRUPTIBLE = 1, TASK_UNINTERRUPTIBLE = 2;

// Lets other tasks run.
void schedule();
// Wakes the task if it is sleeping; true when it was woken.
int wake_up_process(task_struct* p);

inline void __set_current_state(long state) { get_current()->state = state; }
// Sets the state with a full barrier, so that a wake-up condition tested afterwards is
// seen after the state change.
inline void set_current_state(long state) {
  get_current()->state = state;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline u32* end_of_stack(task_struct* t) {
  return reinterpret_cast<u32*>(reinterpret_cast<thread_info*>(t->stack) + 1);
}
void set_task_stack_end_magic(task_struct* tsk);

}  // namespace krevo
