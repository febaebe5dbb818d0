// Interrupt-state primitives on the Status register and the interrupts-off bit
// operations.
// Kernel headers first: the host headers define the errno names as macros. The
// kernel's start-up markers would clash with names in the host headers.
#include "asm/bitops.h"
#include "asm/irqflags.h"
#undef __init
#undef __initdata
#undef __exit

#include "krevo_test.h"
#include <gtest/gtest.h>

namespace {

constexpr int kE2BIG = 7, kEFAULT = 14, kEINVAL = 22, kERANGE = 34;

TEST(IrqFlags, SaveDisableRestoreOnStatusBits0To4) {
  krevo_test::KernelEnv env;
  env.run([] {
    using namespace krevo;
    const u32 base = ST0_CU0 | 0xFF00;  // interrupt masks and coprocessor bits stay alone
    write_c0_status(base | ST0_IE | ST0_ERL | 0x10);
    unsigned long flags = arch_local_irq_save();
    EXPECT_EQ(flags, base | ST0_IE | ST0_ERL | 0x10);  // the whole previous word
    EXPECT_EQ(read_c0_status(), base);
    EXPECT_TRUE(arch_irqs_disabled());
    // Only bit 0 comes back, whatever the other bits of the flags hold.
    write_c0_status(base | ST0_EXL);
    arch_local_irq_restore(0xFFFFFFFFu);
    EXPECT_EQ(read_c0_status(), base | ST0_IE);
    arch_local_irq_restore(0xFFFFFFFEu);
    EXPECT_EQ(read_c0_status(), base);
    write_c0_status(base | 0x1F);
    arch_local_irq_disable();
    EXPECT_EQ(read_c0_status(), base);
    arch_local_irq_enable();
    EXPECT_EQ(read_c0_status(), base | ST0_IE);
    EXPECT_FALSE(arch_irqs_disabled());
    arch_local_irq_disable();
  });
}

TEST(BitOps, InterruptsOffFallbacks) {
  krevo_test::KernelEnv env;
  env.run([] {
    using namespace krevo;
    volatile unsigned long w[3] = {0, 0, 0};
    __mips_set_bit(37, w);
    EXPECT_EQ(w[1], 1ul << 5);
    EXPECT_EQ(__mips_test_and_set_bit(37, w), 1);
    EXPECT_EQ(__mips_test_and_set_bit_lock(64, w), 0);
    EXPECT_EQ(w[2], 1ul);
    EXPECT_EQ(__mips_test_and_clear_bit(64, w), 1);
    EXPECT_EQ(__mips_test_and_clear_bit(64, w), 0);
    __mips_change_bit(31, w);
    EXPECT_EQ(w[0], 0x80000000ul);
    EXPECT_EQ(__mips_test_and_change_bit(31, w), 1);
    EXPECT_EQ(w[0], 0ul);
    __mips_clear_bit(37, w);
    EXPECT_EQ(w[1], 0ul);
    // Interrupts are back as they were.
    write_c0_status(ST0_CU0 | ST0_IE);
    __mips_set_bit(0, w);
    EXPECT_EQ(read_c0_status(), ST0_CU0 | ST0_IE);
    arch_local_irq_disable();
  });
}

}  // namespace
