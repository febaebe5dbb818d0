// I/O remapping: page-table mappings of device registers and reserved memory in the
// vmalloc range, reached through the I/O accessors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/vmalloc.h>
#include "asm/io.h"
#include "asm/kmap_coherent.h"
#include "asm/page.h"

namespace {

using namespace krevo;

constexpr phys_addr_t kUart0 = 0x10406800;  // the early console UART's registers

uintptr_t addr(const volatile void* p) { return reinterpret_cast<uintptr_t>(p); }

// Registers mapped through the page tables reach the device model: a byte written to
// UART 0's transmit register through the mapping goes out on the line, and its line
// status reads as through the unmapped window.
KERNEL_TEST(Ioremap, RegistersReachTheDevice) {
  void __iomem* regs = __ioremap(kUart0 & PAGE_MASK, PAGE_SIZE, _CACHE_UNCACHED);
  ASSERT_NE(regs, nullptr);
  EXPECT_TRUE(is_vmalloc_addr(regs));
  auto* uart = static_cast<char __iomem*>(regs) + (kUart0 & ~PAGE_MASK);
  writeb('Q', uart);
  writel('!', uart);
  EXPECT_EQ(readl(uart + 0x14), readl(reinterpret_cast<void*>(kUart0 + KSEG0 + 0x14)));
  EXPECT_EQ(env.uart0_output(), "Q!");
  vm_struct* area = find_vm_area(regs);
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(area->flags & AREA_IOREMAP);
  iounmap(regs);
  EXPECT_EQ(find_vm_area(regs), nullptr);
}

// The request's offset within its first page is kept: 8 bytes from 4 below a page
// boundary map two pages.
KERNEL_TEST(Ioremap, OffsetAndPages) {
  void __iomem* p = __ioremap(0x10406FFC, 8, _CACHE_UNCACHED);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) & ~PAGE_MASK, 0xFFCu);
  vm_struct* area = find_vm_area(p);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(addr(area->addr), addr(p) - 0xFFC);
  EXPECT_EQ(get_vm_area_size(area), 2 * PAGE_SIZE);
  __iounmap(p);
  EXPECT_EQ(__ioremap(0x10400000, 0, _CACHE_UNCACHED), nullptr);
  EXPECT_EQ(__ioremap(0xFFFFF000, 0x2000, _CACHE_UNCACHED), nullptr);  // wraps
}

// Ordinary RAM is never remapped; a reserved page is.
KERNEL_TEST(Ioremap, OnlyReservedRam) {
  page* pg = alloc_page(GFP_KERNEL);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(__ioremap(page_to_phys(pg), 16, _CACHE_CACHABLE_NONCOHERENT), nullptr);
  phys_addr_t zero = __pa(reinterpret_cast<void*>(empty_zero_page));
  ASSERT_TRUE(PageReserved(virt_to_page(reinterpret_cast<void*>(empty_zero_page))));
  auto* z = static_cast<volatile unsigned char*>(__ioremap(zero, PAGE_SIZE, _CACHE_CACHABLE_NONCOHERENT));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[100], 0);  // RAM: reached by a plain load
  iounmap(const_cast<unsigned char*>(z));
  __free_page(pg);
}

struct GigabyteBoard {
  krevo_test::KernelEnv e{krevo_test::KernelEnv::board_with_ram(1024)};
  krevo_test::KernelEnv& env() { return e; }
};

// Below the end of directly mapped memory, the frames of the register hole have no page
// record: they are device space and pass the RAM check, which only frames with a record
// must pass as reserved. 0x1FFFF000 + 0x2000 reaches upper RAM's first, ordinary page.
KERNEL_TEST_ON(GigabyteBoard, Ioremap, RegisterHoleBelowHighMemory) {
  ASSERT_GT(addr(high_memory) - KSEG0, 0x20000000u);
  EXPECT_EQ(plat_ioremap(0x1FFFF000, 0x2000, _CACHE_UNCACHED), 0u);
  EXPECT_EQ(__ioremap(0x1FFFF000, 0x2000, _CACHE_UNCACHED), nullptr);
  void __iomem* hole = __ioremap(0x1FFFE000, 0x2000, _CACHE_UNCACHED);
  ASSERT_NE(hole, nullptr);
  EXPECT_EQ(get_vm_area_size(find_vm_area(hole)), 2 * PAGE_SIZE);
  __iounmap(hole);
}

// Unmapping: the platform's direct addresses are left alone; an address past a region's
// first page is not a region's.
KERNEL_TEST(Ioremap, Iounmap) {
  LogCapture log;
  __iounmap(reinterpret_cast<void*>(0x90406800));
  __iounmap(reinterpret_cast<void*>(0x80001000));
  EXPECT_EQ(log.text(), "");
  void __iomem* p = __ioremap(0x10406000, 2 * PAGE_SIZE, _CACHE_UNCACHED);
  ASSERT_NE(p, nullptr);
  void* inside = static_cast<char*>(p) + PAGE_SIZE;
  __iounmap(inside);
  char want[64];
  std::snprintf(want, sizeof(want), "iounmap: bad address %08lx\n", reinterpret_cast<unsigned long>(inside));
  EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
  EXPECT_NE(find_vm_area(p), nullptr);
  __iounmap(p);
  EXPECT_EQ(find_vm_area(p), nullptr);
}

}  // namespace
