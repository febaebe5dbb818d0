// Symbol texts of kernel addresses.
#pragma once

namespace krevo {

constexpr unsigned KSYM_NAME_LEN = 128;
// Room for "name+0xoffset/0xsize [module]".
constexpr unsigned KSYM_SYMBOL_LEN = sizeof("%s+%#lx/%#lx [%s]") + (KSYM_NAME_LEN - 1) + 2 * (32 * 3 / 10) + 56;

// Name, offset and size, module: "name+0x10/0x40 [mod]"; "0x%lx" when no symbol covers it.
int sprint_symbol(char* buffer, unsigned long address);
// The name (and module) only.
int sprint_symbol_no_offset(char* buffer, unsigned long address);
// As sprint_symbol for a return address: looks up address - 1, prints the offset + 1.
int sprint_backtrace(char* buffer, unsigned long address);

// The address of a symbol (0: none); the size of the symbol that covers an address and
// the address's offset in it (false: no symbol covers it).
unsigned long kallsyms_lookup_name(const char* name);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long* symbolsize,
                                 unsigned long* offset);

}  // namespace krevo

namespace krevo {

// Non-zero when the address lies in kernel or module text.
int __kernel_text_address(unsigned long addr);

}  // namespace krevo
