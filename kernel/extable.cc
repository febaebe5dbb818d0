// The kernel's exception table.
#include <krevo/extable.h>
#include <krevo/printk.h>

namespace krevo {

// The hosted link lays the table out from each object's pieces in link order; start-up
// sorts it unless it already is sorted.
bool main_extable_sort_needed = true;

namespace {
// The table's bounds as plain pointers (the linker's symbols are arrays of no known size).
exception_table_entry* table_start() {
  exception_table_entry* p = __start___ex_table;
  asm("" : "+r"(p));
  return p;
}
exception_table_entry* table_end() {
  exception_table_entry* p = __stop___ex_table;
  asm("" : "+r"(p));
  return p;
}

bool main_extable_sorted() {
  for (const exception_table_entry* e = table_start(); e + 1 < table_end(); e++)
    if (e[0].insn > e[1].insn) return false;
  return true;
}
}  // namespace

void sort_main_extable() {
  if (main_extable_sort_needed && !main_extable_sorted()) {
    pr_notice("Sorting __ex_table...\n");
    sort_extable(table_start(), table_end());
  }
  main_extable_sort_needed = false;
}

const exception_table_entry* search_exception_tables(u32 addr) {
  // Loaded modules' tables join this search when modules can be loaded.
  exception_table_entry *start = table_start(), *end = table_end();
  if (end == start) return nullptr;
  return search_extable(start, end - 1, addr);
}

}  // namespace krevo

// Kernel text: the image's code (interim: no module text yet).
extern "C" const char __executable_start[], etext[];

namespace krevo {

int __kernel_text_address(unsigned long addr) {
  return addr >= reinterpret_cast<uintptr_t>(__executable_start) &&
         addr < reinterpret_cast<uintptr_t>(etext);
}

}  // namespace krevo
