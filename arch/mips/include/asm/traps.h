// Counters the trap handlers keep.
#pragma once

namespace krevo {

// Virtual-coherency exceptions taken on data and instruction accesses.
extern unsigned long vced_count, vcei_count;

}  // namespace krevo
