// Seccomp (interim: no task has filters yet, so every call runs).
#include <krevo/seccomp.h>

namespace krevo {

int __secure_computing(const seccomp_data*) { return 0; }

}  // namespace krevo
