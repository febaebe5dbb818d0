// Loadable modules (interim: what the exception-table code needs of a module record).
#pragma once
#include <krevo/types.h>
#include "asm/extable.h"

namespace krevo {

struct module_layout {
  u32 base;
  u32 size;
};

struct module {
  module_layout init_layout;  // the init area: [base, base + size)
  unsigned num_exentries;
  exception_table_entry* extable;
};

// References that keep a module loaded; null is the built-in kernel (interim: nothing
// unloads, so every reference is granted).
inline bool try_module_get(module*) { return true; }
inline void module_put(module*) {}
inline void __module_get(module*) {}

// Prints the list of loaded modules.
void print_modules();

}  // namespace krevo
