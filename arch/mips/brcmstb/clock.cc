// Platform clocks (interim: the rate query; weak, so that the clock tree's definition
// takes over).
#include <krevo/clk.h>
#include <krevo/errno.h>

namespace krevo {

__attribute__((weak)) unsigned long clk_get_rate(clk* c) {
  if (IS_ERR_OR_NULL(c)) return 0;
  return c->rate;
}

}  // namespace krevo
