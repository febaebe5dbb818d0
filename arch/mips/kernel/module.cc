// Modules' bus-error fix-up tables (interim: the list and its search; the module loader
// lists each module's "__dbe_table" when modules can be loaded).
#include <krevo/extable.h>
#include "asm/irqflags.h"
#include "asm/module.h"

namespace krevo {

list_head dbe_list = LIST_HEAD_INIT(dbe_list);
DEFINE_SPINLOCK(dbe_lock);

const exception_table_entry* search_module_dbetables(unsigned long addr) {
  const exception_table_entry* e = nullptr;
  SpinLockIrqSave g(dbe_lock);
  mod_arch_specific* dbe;
  list_for_each_entry(dbe, &dbe_list, dbe_list) {
    if (dbe->dbe_end == dbe->dbe_start) continue;
    e = search_extable(dbe->dbe_start, dbe->dbe_end - 1, static_cast<u32>(addr));
    if (e) break;
  }
  return e;
}

}  // namespace krevo

