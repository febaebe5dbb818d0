// Loading modules on demand by name.
#pragma once

namespace krevo {

// Asks for the module of that name (a printf format and its arguments): 0 when it was
// loaded, else a negative error.
int request_module(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace krevo
