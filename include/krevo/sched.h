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

inline u32* end_of_stack(task_struct* t) {
  return reinterpret_cast<u32*>(reinterpret_cast<thread_info*>(t->stack) + 1);
}
void set_task_stack_end_magic(task_struct* tsk);

}  // namespace krevo
