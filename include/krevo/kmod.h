// Requests to load a module by name (interim: no modules exist, so every request is
// answered "not found"; a test may stand in for the loader with request_module_hook).
#pragma once
#include <krevo/compiler.h>

namespace krevo {

// 0 when the loader reports success, else an error. Waits when wait is set.
int __request_module(bool wait, const char* fmt, ...) __printf(2, 3);
#define request_module(...) ::krevo::__request_module(true, __VA_ARGS__)

// Called with the module name instead of the loader when set; its answer is the result.
extern int (*request_module_hook)(const char* name);

}  // namespace krevo
