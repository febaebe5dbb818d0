// The clock interface (interim: the platform clock record's leading fields and the rate
// query; the platform clock tree fills in the rest).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct clk {
  char name[16];
  s32 count;  // use count
  u32 rate;
};

// The clock's rate; 0 for none or an error pointer.
unsigned long clk_get_rate(clk* c);

}  // namespace krevo
