// Hooks of SMP bring-up that board start-up installs (interim, weak: their owners'
// definitions replace them). The SMP table's set-up does
// nothing: the processor masks already hold both threads as possible and present.
#include <krevo/kernel.h>
#include <krevo/notifier.h>
#include "asm/smp-ops.h"
#include "asm/traps.h"

namespace krevo {

__attribute__((weak)) const plat_smp_ops* mp_ops;

__attribute__((weak)) void register_smp_ops(const plat_smp_ops* ops) {
  if (mp_ops) pr_warn("Overriding previously set SMP ops\n");
  mp_ops = ops;
}

namespace {
void bmips_smp_setup_interim() {}
}  // namespace

__attribute__((weak)) extern const plat_smp_ops bmips43xx_smp_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, bmips_smp_setup_interim,
    nullptr, nullptr, nullptr};

__attribute__((weak)) void bmips_ebase_setup() {}

}  // namespace krevo
