// The kernel's exception table: (instruction, fix-up) pairs sorted by instruction.
//
// In the hosted build every kernel access that may fault on user memory is made through
// the processor's mapped-access call, which names the access by an "instruction
// address": a 4-byte slot in the kernel text block `__uaccess_sites`
// (arch/mips/lib/uaccess_sites.S). Each slot has a stable, distinct address inside the
// kernel image, so the processor reports it in EPC and the oops path can name it; the
// slot's code is a trap and is never executed. The table entry of a site gives the slot
// of its fix-up in the same block; the native code that made the access runs the fix-up
// when the processor reports that the fault was resumed there.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct exception_table_entry {
  u32 insn;
  u32 fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

// The kernel's own table, laid out by the linker from every object's __ex_table section.
extern "C" exception_table_entry __start___ex_table[];
extern "C" exception_table_entry __stop___ex_table[];

// The entry for an instruction address (kernel table, then loaded modules), or null.
const exception_table_entry* search_exception_tables(u32 addr);
// Resumes a kernel frame at the fix-up of its faulting instruction: 1, or 0 when the
// instruction has none.
struct pt_regs;
int fixup_exception(pt_regs* regs);
// Sorts the kernel's table once at start-up when its build did not.
void sort_main_extable();
extern bool main_extable_sort_needed;

}  // namespace krevo
