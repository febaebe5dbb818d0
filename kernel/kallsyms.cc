// Symbol texts (interim: the image carries no symbol table yet, so no symbol covers any
// address and every text is the address itself).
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

}  // namespace krevo
