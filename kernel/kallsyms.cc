// Symbol texts and look-ups (interim: the image carries no symbol table yet, so no symbol
// covers any address, no name is found and every text is the address itself; the look-ups
// are weak, so a test can put a table of its own behind them).
#include <krevo/kallsyms.h>
#include <krevo/printk.h>

namespace krevo {

int sprint_symbol(char* buffer, unsigned long address) {
  return sprintf(buffer, "0x%lx", address);
}

int sprint_symbol_no_offset(char* buffer, unsigned long address) {
  return sprintf(buffer, "0x%lx", address);
}

int sprint_backtrace(char* buffer, unsigned long address) {
  return sprintf(buffer, "0x%lx", address);
}

__attribute__((weak)) unsigned long kallsyms_lookup_name(const char*) { return 0; }

__attribute__((weak)) bool kallsyms_lookup_size_offset(unsigned long, unsigned long*,
                                                       unsigned long*) {
  return false;
}

}  // namespace krevo
