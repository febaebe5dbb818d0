// An initial RAM disk the boot loader placed in memory ("rd_start", "rd_size").
#pragma once

namespace krevo {

// Kernel addresses of the RAM disk, both 0 when there is none.
extern unsigned long initrd_start, initrd_end;
// Set when the RAM disk lies below the memory the page allocator manages on purpose (it
// is reserved), so start-up does not take it for overwritten.
extern int initrd_below_start_ok;

}  // namespace krevo
