// The interrupts-off fallbacks of the atomic bit operations, for processors without
// the load-linked/store-conditional pair: bit (nr & 31) of word addr[nr >> 5], with
// local interrupts saved and disabled around the read-modify-write. The test forms
// return 1 when the bit was set before, 0 otherwise.
#pragma once

namespace krevo {

void __mips_set_bit(unsigned long nr, volatile unsigned long* addr);
void __mips_clear_bit(unsigned long nr, volatile unsigned long* addr);
void __mips_change_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long* addr);

}  // namespace krevo
