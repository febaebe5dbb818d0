// The register-level context switch and the first return of a new task.
//
// On the hosted board a task's switch context is its native stack: krevo_switch_stack
// keeps the callee-saved registers there and the stack pointer in the thread record's
// sp word. A new task's stack is made to start at ret_from_fork or
// ret_from_kernel_thread; a kernel thread's function and argument are kept in its saved
// s0 and s1 words.
#include <krevo/kernel.h>
#include <krevo/sched.h>

#include "asm/bootinfo.h"
#include "asm/hosted_stack.h"
#include "asm/mipsregs.h"
#include "asm/stackframe.h"

namespace krevo {

namespace {

// The task each processor ran before its latest switch: what resume returns.
task_struct* last_task[NR_CPUS];

// Status bits a switch keeps from the running processor: the interrupt mask and IE.
constexpr u32 kLiveSwitchBits = 0xFF01;

// The callee-saved registers of the interpreted state, s0-s7 and fp, and their words in
// the switch context. Native code never touches them, so when a task switches out they
// still hold what its user code left there (a system call saves them in its frame only
// when it needs them); the next task's code would overwrite them.
constexpr unsigned kSavedGpr[] = {16, 17, 18, 19, 20, 21, 22, 23, 30};
constexpr u32 thread_struct::*kSavedWord[] = {&thread_struct::reg16, &thread_struct::reg17, &thread_struct::reg18,
                                               &thread_struct::reg19, &thread_struct::reg20, &thread_struct::reg21,
                                               &thread_struct::reg22, &thread_struct::reg23, &thread_struct::reg30};
static_assert(sizeof(kSavedGpr) / sizeof(kSavedGpr[0]) == sizeof(kSavedWord) / sizeof(kSavedWord[0]));

void switch_saved_registers(thread_struct& prev, const thread_struct& next) {
  hw_regs* r = hw_get_regs();
  for (unsigned i = 0; i < sizeof(kSavedGpr) / sizeof(kSavedGpr[0]); i++) {
    prev.*kSavedWord[i] = r->gpr[kSavedGpr[i]];
    r->gpr[kSavedGpr[i]] = next.*kSavedWord[i];
  }
}

// A new task's way out to where its frame says, once the switch that started it is done.
[[noreturn]] void enter_frame() {
  syscall_exit(current_user_frame());
  hw_run();  // what eret continues with: the task runs until its run of code ends
  BUG();
}

}  // namespace

task_struct* resume(task_struct* prev, task_struct* next, thread_info* next_ti) {
  unsigned slot = entry_cpu_slot();
  prev->thread.cp0_status = read_c0_status();
  switch_saved_registers(prev->thread, next->thread);
  hw_set_gp(static_cast<u32>(reinterpret_cast<uintptr_t>(next_ti)));
  kernelsp[slot] = reinterpret_cast<uintptr_t>(next_ti) + THREAD_SIZE - PT_STACK_SPARE;
  write_c0_status((next->thread.cp0_status & ~kLiveSwitchBits) | (read_c0_status() & kLiveSwitchBits));
  last_task[slot] = prev;
  void* save = nullptr;
  hosted_stack_switch_begin(&save, next_ti, THREAD_SIZE);
  krevo_switch_stack(&prev->thread.reg29, next->thread.reg29);
  hosted_stack_switch_end(save);
  return last_task[entry_cpu_slot()];
}

void ret_from_fork(void*) {
  hosted_stack_switch_end(nullptr);
  schedule_tail(last_task[entry_cpu_slot()]);
  enter_frame();
}

void ret_from_kernel_thread(void*) {
  hosted_stack_switch_end(nullptr);
  schedule_tail(last_task[entry_cpu_slot()]);
  thread_struct& t = current->thread;
  auto fn = reinterpret_cast<int (*)(void*)>(static_cast<uintptr_t>(t.reg16));
  fn(reinterpret_cast<void*>(static_cast<uintptr_t>(t.reg17)));
  enter_frame();
}

}  // namespace krevo
