// Atomic bit operations with local interrupts off (no load-linked/store-conditional).
#include "asm/bitops.h"
#include "asm/irqflags.h"

namespace krevo {

namespace {

template <typename Op>
int bit_op(unsigned long nr, volatile unsigned long* addr, Op op) {
  volatile unsigned long* a = addr + (nr >> 5);
  unsigned long mask = 1ul << (nr & 31);
  unsigned long flags;
  local_irq_save(flags);
  unsigned long old = *a;
  *a = op(old, mask);
  local_irq_restore(flags);
  return (old & mask) != 0;
}

}  // namespace

void __mips_set_bit(unsigned long nr, volatile unsigned long* addr) {
  bit_op(nr, addr, [](unsigned long v, unsigned long m) { return v | m; });
}
void __mips_clear_bit(unsigned long nr, volatile unsigned long* addr) {
  bit_op(nr, addr, [](unsigned long v, unsigned long m) { return v & ~m; });
}
void __mips_change_bit(unsigned long nr, volatile unsigned long* addr) {
  bit_op(nr, addr, [](unsigned long v, unsigned long m) { return v ^ m; });
}
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long* addr) {
  return bit_op(nr, addr, [](unsigned long v, unsigned long m) { return v | m; });
}
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr) {
  return __mips_test_and_set_bit(nr, addr);
}
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long* addr) {
  return bit_op(nr, addr, [](unsigned long v, unsigned long m) { return v & ~m; });
}
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long* addr) {
  return bit_op(nr, addr, [](unsigned long v, unsigned long m) { return v ^ m; });
}

}  // namespace krevo
