// Loadable modules (interim: what the exception-table code needs of a module record).
#pragma once
#include <krevo/types.h>
#include "asm/extable.h"
#include "asm/module.h"

namespace krevo {

struct module_layout {
  u32 base;
  u32 size;
};

constexpr unsigned MODULE_NAME_LEN = 56;

// The module record (interim: the fields the exception tables and the processor's
// relocation code use; the loader fills the rest when modules can be loaded).
struct module {
  module_layout init_layout;  // the init area: [base, base + size)
  unsigned num_exentries;
  exception_table_entry* extable;
  char name[MODULE_NAME_LEN];
  mod_arch_specific arch;
};

// References that keep a module loaded; null is the built-in kernel (interim: nothing
// unloads, so every reference is granted).
inline bool try_module_get(module*) { return true; }
inline void module_put(module*) {}
inline void __module_get(module*) {}

// Prints the list of loaded modules.
void print_modules();

}  // namespace krevo
