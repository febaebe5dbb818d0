// The processor port's memory set-up: the RAM test over the boot memory map, the
// release of start-up pages and of the initial RAM disk, and the MAAR pairs.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/page_frag.h>
#include "asm/bootinfo.h"
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/maar.h"
#include "asm/page.h"

namespace {

using namespace krevo;

// page_is_ram: whole frames of RAM and start-up RAM entries only.
KERNEL_TEST(MemorySetup, PageIsRam) {
  boot_mem_map_t saved = boot_mem_map;
  boot_mem_map.nr_map = 0;
  add_memory_region(0x00000000, 0x100000, BOOT_MEM_RAM);
  add_memory_region(0x00200800, 0x1800, BOOT_MEM_INIT_RAM);
  add_memory_region(0x00400000, 0x100000, BOOT_MEM_RESERVED);
  const struct {
    unsigned long pfn;
    int ram;
  } cases[] = {{0, 1}, {0xFF, 1}, {0x100, 0}, {0x200, 0}, {0x201, 1}, {0x202, 0}, {0x400, 0}, {0x450, 0}};
  for (const auto& c : cases) EXPECT_EQ(page_is_ram(c.pfn), c.ram) << c.pfn;
  boot_mem_map = saved;
}

// Start-up pages go back to the page allocator poisoned; a range inside one frame
// frees nothing but is still reported.
KERNEL_TEST(MemorySetup, FreeInitPages) {
  page* pg = alloc_pages(GFP_KERNEL, 1);
  ASSERT_NE(pg, nullptr);
  split_page(pg, 1);
  for (int i = 0; i < 2; i++) {
    SetPageReserved(pg + i);
    adjust_managed_page_count(pg + i, -1);
  }
  unsigned long ram = totalram_pages;
  phys_addr_t start = page_to_phys(pg);
  LogCapture log;
  free_init_pages("tiny", start + 16, start + 1000);
  EXPECT_EQ(totalram_pages, ram);
  EXPECT_NE(log.text().find("Freeing tiny: 0k freed\n"), std::string::npos) << log.text();
  free_init_pages("start-up", start, start + 2 * PAGE_SIZE);
  EXPECT_EQ(totalram_pages, ram + 2);
  EXPECT_FALSE(PageReserved(pg));
  EXPECT_NE(log.text().find("Freeing start-up: 8k freed\n"), std::string::npos);
}

// The start-up sections are the host executable's, so free_initmem gives nothing back;
// the initial RAM disk's pages are board RAM and go back as given.
KERNEL_TEST(MemorySetup, FreeInitmemAndInitrd) {
  unsigned long ram = totalram_pages;
  free_initmem();
  EXPECT_EQ(totalram_pages, ram);
  page* pg = alloc_pages(GFP_KERNEL, 2);
  ASSERT_NE(pg, nullptr);
  split_page(pg, 2);
  for (int i = 0; i < 4; i++) {
    SetPageReserved(pg + i);
    adjust_managed_page_count(pg + i, -1);
  }
  ram = totalram_pages;
  auto start = reinterpret_cast<unsigned long>(page_address(pg));
  LogCapture log;
  free_initrd_mem(start, start + 4 * PAGE_SIZE);
  EXPECT_EQ(totalram_pages, ram + 4);
  EXPECT_EQ(static_cast<unsigned char*>(page_address(pg + 3))[PAGE_SIZE - 1], 0xcc);
  EXPECT_NE(log.text().find("Freeing initrd memory: 16K\n"), std::string::npos) << log.text();
}

// MAAR pairs: bounds from a RAM range in 64 KB steps, their register values, and the
// configuration lines as the registers read back.
KERNEL_TEST(MemorySetup, MaarPairs) {
  constexpr maar_range r = maar_for_range(0x10001, 0x20000);
  EXPECT_EQ(r.lower, 0x20000u);
  EXPECT_EQ(r.upper, 0x2FFFFu);
  EXPECT_EQ(maar_lower_reg(r.lower, MIPS_MAAR_S | MIPS_MAAR_VALID), 0x2003u);
  EXPECT_EQ(maar_upper_reg(r.upper, MIPS_MAAR_S | MIPS_MAAR_VALID), 0x2003u);
  constexpr maar_range all = maar_for_range(0, 0x10000000);
  EXPECT_EQ(maar_upper_reg(all.upper, 0), 0x00FFF000u);
  // As many pairs as both the configuration and the processor have.
  const maar_range two[] = {r, all};
  EXPECT_EQ(maar_config(two, 2, 4), 2u);
  EXPECT_EQ(maar_config(two, 2, 1), 1u);
  EXPECT_EQ(maar_config(two, 2, 0), 0u);
  LogCapture log;
  EXPECT_TRUE(maar_print_pair(0, 0x2003, 0x2003));
  EXPECT_FALSE(maar_print_pair(1, 0, 0));
  EXPECT_TRUE(maar_print_pair(2, 0x1001, 0x00FFF001));
  EXPECT_EQ(log.text(),
            "  [0]: 0x00020000-0x0002ffff speculate\n"
            "  [1]: disabled\n"
            "  [2]: 0x00010000-0x0fffffff\n");
  // This processor has no MAARs: nothing is configured or logged.
  ASSERT_FALSE(cpu_has_maar());
  log.clear();
  maar_init();
  EXPECT_EQ(log.text(), "");
}

}  // namespace
