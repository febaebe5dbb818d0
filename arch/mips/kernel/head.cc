// The image's entry point. The boot firmware enters here with its four argument words
// and no stack the kernel may use; this makes the processor fit to run the kernel and
// moves to the initial task's stack.
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include "asm/bootinfo.h"
#include "asm/hosted_stack.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"

namespace krevo {

u32 fw_arg0, fw_arg1, fw_arg2, fw_arg3;
u32 cfe_handle, cfe_entry, cfe_seal;
unsigned long kernelsp[NR_CPUS];

void start_kernel();

namespace {
void enter_start_kernel(void*) {
  hosted_stack_switch_end(nullptr);
  start_kernel();
  panic("start_kernel returned");
}
}  // namespace

}  // namespace krevo

using namespace krevo;

extern "C" void kernel_entry(u32 a0, u32 a1, u32 a2, u32 a3) {
  cfe_handle = a0;
  cfe_entry = a2;
  cfe_seal = a3;
  bmips_enable_xks01();
  // Kernel mode, interrupts off, coprocessor 0 usable.
  write_c0_status((read_c0_status() | ST0_CU0) & ~0x1Fu);
  // The hosted image already runs at its linked address, and the loader handed it a
  // zeroed uninitialised-data area, so there is nothing to move or clear.
  fw_arg0 = a0;
  fw_arg1 = a1;
  fw_arg2 = a2;
  fw_arg3 = a3;
  write_c0_context(0);
  // gp at the initial task's thread information; the stack just below one register
  // frame and 32 spare bytes at the top of its stack.
  hw_set_gp(static_cast<u32>(reinterpret_cast<uintptr_t>(&init_thread_union)));
  uintptr_t sp = reinterpret_cast<uintptr_t>(&init_thread_union) + THREAD_SIZE - 32 - sizeof(pt_regs);
  // Context >> 23 is the byte offset of this processor's slot.
  kernelsp[(read_c0_context() >> 23) / sizeof(unsigned long)] = sp;
  sp -= 16;  // argument save area of the calling convention
  void* save = nullptr;
  hosted_stack_switch_begin(&save, &init_thread_union, THREAD_SIZE);
  krevo_call_on_stack(sp, enter_start_kernel, nullptr);
}
