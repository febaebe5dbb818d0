// Module requests (interim: there is no module loader; a request is answered "not
// found" unless a hook stands in for the loader).
#include <krevo/errno.h>
#include <krevo/kmod.h>
#include <krevo/printk.h>

#include <cstdarg>

namespace krevo {

int (*request_module_hook)(const char* name);

int __request_module(bool, const char* fmt, ...) {
  char name[64];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(name, sizeof(name), fmt, args);
  va_end(args);
  if (n >= static_cast<int>(sizeof(name))) return -ENAMETOOLONG;
  if (request_module_hook) return request_module_hook(name);
  return -ENOENT;
}

}  // namespace krevo
