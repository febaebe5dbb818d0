// The list of loaded modules (interim: no module can be loaded yet).
#include <krevo/module.h>
#include <krevo/printk.h>

namespace krevo {

void print_modules() { printk(KERN_DEFAULT "Modules linked in:\n"); }

}  // namespace krevo
