// Execution domains: the one this kernel has, shown by /proc/execdomains.
#pragma once

namespace krevo {

// Creates /proc/execdomains.
int proc_execdomains_init();

}  // namespace krevo
