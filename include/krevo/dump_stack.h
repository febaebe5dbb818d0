// Reporting trouble: stack dumps serialised across processors, the memory summary and
// the console switch used while an oops is printed.
#pragma once
#include <krevo/compiler.h>

namespace krevo {

struct task_struct;

// Prints the identification line and the current task's stack and call trace.
void dump_stack();
// The identification line before a stack dump, at log level log_lvl.
void dump_stack_print_info(const char* log_lvl);
// The current task's identification line before a register dump.
void show_regs_print_info(const char* log_lvl);
// Sets the hardware description printed by dump_stack_print_info.
void dump_stack_set_arch_desc(const char* fmt, ...) __printf(1, 2);
// Prints a task's stack and call trace (the current task's when task is null).
void show_stack(task_struct* task, unsigned long* sp);

// Prints the memory summary ("Mem-Info:", the free areas, the page totals).
void show_mem(unsigned int filter);

// The number of nested oops reports in progress.
extern int oops_in_progress;
// yes: an oops is being printed (console locks may be broken); no: it is over.
void bust_spinlocks(int yes);

// The taint flags as text ("Not tainted" or "Tainted: ...").
const char* print_tainted();
void console_unblank();
void unblank_screen();
void wake_up_klogd();

}  // namespace krevo
