// The kernel's own address space (interim: the record that processor bring-up and the
// TLB shoot-downs use).
#include <krevo/sched.h>
#include "asm/pgtable.h"

namespace krevo {

mm_struct init_mm = {ATOMIC_INIT(2), nullptr, swapper_pg_dir, {}, {}};

}  // namespace krevo
