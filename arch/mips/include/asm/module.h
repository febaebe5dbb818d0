// The processor part of a module record: its bus-error fix-up table and its link in the
// list of modules that have one.
#pragma once
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include "asm/extable.h"

namespace krevo {

struct mod_arch_specific {
  list_head dbe_list;                       // in the global dbe_list
  const exception_table_entry* dbe_start;   // the table, sorted by instruction address
  const exception_table_entry* dbe_end;
};

// The modules with a bus-error table, newest first, under dbe_lock (interrupts off).
extern list_head dbe_list;
extern spinlock_t dbe_lock;

// The bus-error fix-up of an instruction address in a loaded module's table, or null.
const exception_table_entry* search_module_dbetables(unsigned long addr);

}  // namespace krevo
