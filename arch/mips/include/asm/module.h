// The processor part of a module record: its bus-error fix-up table and its link in the
// list of modules that have one.
#pragma once
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include "asm/extable.h"

namespace krevo {

// A HI16 relocation waiting for the LO16 that completes its value.
struct mips_hi16 {
  mips_hi16* next;
  u32* addr;
  u32 value;
};

struct mod_arch_specific {
  mips_hi16* r_mips_hi16_list;              // pending HI16 relocations, newest first
  list_head dbe_list;                       // in the global dbe_list
  const exception_table_entry* dbe_start;   // the table, sorted by instruction address
  const exception_table_entry* dbe_end;
};

// The modules with a bus-error table, newest first, under dbe_lock (interrupts off).
extern list_head dbe_list;
extern spinlock_t dbe_lock;

// The bus-error fix-up of an instruction address in a loaded module's table, or null.
const exception_table_entry* search_module_dbetables(unsigned long addr);

struct module;
struct Elf32_Ehdr;
struct Elf32_Shdr;

// Applies the REL section relsec (its symbols in section symindex, their names in strtab)
// to the section it names, at the load addresses in the section headers' sh_addr: 0,
// -ENOENT (unresolved symbol), -EINVAL (unknown type), -ENOEXEC (bad value) or -ENOMEM.
int apply_relocate(Elf32_Shdr* sechdrs, const char* strtab, unsigned symindex, unsigned relsec,
                   module* me);
// Lists the module's "__dbe_table" (the last section of that name) with the others.
int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* me);
// Takes the module off the list of bus-error tables.
void module_arch_cleanup(module* me);

}  // namespace krevo
