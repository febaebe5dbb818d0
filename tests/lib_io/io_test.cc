// Register accessors against a recording device on the board's bus, the mapping calls,
// managed mappings on a device's resource list, the delay loops and the TLB dump.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "host_errno_off.h"
#include <krevo/errno.h>
#include <krevo/device.h>
#include <krevo/io.h>
#include <krevo/slab.h>
#include <krevo/vmalloc.h>
#include "asm/cpu-info.h"
#include "asm/delay.h"
#include "asm/mipsregs.h"
#include "asm/tlbdebug.h"
#include "krevo_test.h"
#include "log_capture.h"

using namespace krevo;

namespace {

bool logged(const LogCapture& log, const char* text) { return log.text().find(text) != std::string::npos; }

constexpr u32 kDevPhys = 0x1E000000, kDevSize = 0x1000;
void __iomem* const kDev = reinterpret_cast<void __iomem*>(uintptr_t{kDevPhys + 0x80000000u});

// Records every access: direction, offset, width and value. Reads return what was last
// written to that offset (or a preset value).
class Recorder : public sim::Device {
 public:
  struct Access {
    bool write;
    u32 offset;
    unsigned width;
    u32 value;
    bool operator==(const Access&) const = default;
  };
  Recorder() : sim::Device("recorder") {}
  u32 read(u32 offset, unsigned width) override {
    u32 v = regs[offset];
    if (width == 1) v &= 0xFF;
    if (width == 2) v &= 0xFFFF;
    log.push_back({false, offset, width, v});
    return v;
  }
  void write(u32 offset, unsigned width, u32 value) override {
    regs[offset] = value;
    log.push_back({true, offset, width, value});
  }
  std::map<u32, u32> regs;
  std::vector<Access> log;
};

class Io : public ::testing::Test {
 protected:
  static sim::Settings virtual_clock() {
    sim::Settings s = krevo_test::KernelEnv::small_board();
    s.clock = sim::Clock::Mode::Virtual;
    return s;
  }
  Io() : env(virtual_clock()) {
    auto r = std::make_unique<Recorder>();
    dev = r.get();
    env.board().bus().map(kDevPhys, kDevSize, dev);
    env.board().own(std::move(r));
  }
  void __iomem* reg(u32 off) { return static_cast<char __iomem*>(kDev) + off; }

  krevo_test::KernelEnv env;
  Recorder* dev;
};

using A = Recorder::Access;

TEST_F(Io, OneAccessOfTheStatedWidth) {
  env.run([&] {
    writel(0x11223344, reg(0x10));
    writew(0xBEEF, reg(0x20));
    writeb(0x5A, reg(0x30));
    EXPECT_EQ(readl(reg(0x10)), 0x11223344u);
    EXPECT_EQ(readw(reg(0x20)), 0xBEEFu);
    EXPECT_EQ(readb(reg(0x30)), 0x5Au);
    iowrite32(0xCAFEF00D, reg(0x40));
    iowrite16(0x1234, reg(0x44));
    iowrite8(0x99, reg(0x46));
    EXPECT_EQ(ioread32(reg(0x40)), 0xCAFEF00Du);
    EXPECT_EQ(ioread16(reg(0x44)), 0x1234u);
    EXPECT_EQ(ioread8(reg(0x46)), 0x99u);
  });
  std::vector<A> want = {
      {true, 0x10, 4, 0x11223344}, {true, 0x20, 2, 0xBEEF},    {true, 0x30, 1, 0x5A},
      {false, 0x10, 4, 0x11223344}, {false, 0x20, 2, 0xBEEF},  {false, 0x30, 1, 0x5A},
      {true, 0x40, 4, 0xCAFEF00D}, {true, 0x44, 2, 0x1234},    {true, 0x46, 1, 0x99},
      {false, 0x40, 4, 0xCAFEF00D}, {false, 0x44, 2, 0x1234},  {false, 0x46, 1, 0x99},
  };
  EXPECT_EQ(dev->log, want);
}

TEST_F(Io, BigEndianFormsReverseTheBytes) {
  dev->regs[0x0] = 0x11223344;
  dev->regs[0x8] = 0xA1B2;
  env.run([&] {
    EXPECT_EQ(ioread32be(reg(0x0)), 0x44332211u);
    EXPECT_EQ(ioread16be(reg(0x8)), 0xB2A1u);
    iowrite32be(0x01020304, reg(0x4));
    iowrite16be(0x0506, reg(0xC));
  });
  EXPECT_EQ(dev->regs[0x4], 0x04030201u);
  EXPECT_EQ(dev->regs[0xC], 0x0605u);
  EXPECT_EQ(dev->log.size(), 4u);  // one access each
  EXPECT_EQ(dev->log[2].width, 4u);
  EXPECT_EQ(dev->log[3].width, 2u);
}

TEST_F(Io, RepeatedAndStringFormsHitOneAddress) {
  dev->regs[0x8] = 0x7788;
  env.run([&] {
    u16 buf[4] = {1, 1, 1, 1};
    ioread16_rep(reg(0x8), buf, 0);  // touches neither the register nor the buffer
    EXPECT_EQ(buf[0], 1);
    ioread16_rep(reg(0x8), buf, 3);
    EXPECT_EQ(buf[2], 0x7788);
    EXPECT_EQ(buf[3], 1);
    const u32 words[3] = {10, 20, 30};
    iowrite32_rep(reg(0x0), words, 3);
    const u8 bytes[2] = {7, 9};
    iowrite8_rep(reg(0x4), bytes, 2);
    u32 in[2] = {};
    readsl(reg(0x0), in, 2);
    EXPECT_EQ(in[1], 30u);
    writesl(reg(0xC), words, -1);  // a negative count does nothing
  });
  std::vector<A> want = {
      {false, 0x8, 2, 0x7788}, {false, 0x8, 2, 0x7788}, {false, 0x8, 2, 0x7788},
      {true, 0x0, 4, 10},      {true, 0x0, 4, 20},      {true, 0x0, 4, 30},
      {true, 0x4, 1, 7},       {true, 0x4, 1, 9},
      {false, 0x0, 4, 30},     {false, 0x0, 4, 30},
  };
  EXPECT_EQ(dev->log, want);
}

TEST_F(Io, BlockCopiesAscendOneWordAtATime) {
  env.run([&] {
    const u32 src[4] = {0xA, 0xB, 0xC, 0xD};
    __iowrite32_copy(reg(0x100), src, 3);
    __iowrite64_copy(reg(0x200), src, 2);  // 2 units: 4 word stores
    u32 dst[3] = {};
    __ioread32_copy(dst, reg(0x100), 3);
    EXPECT_EQ(dst[0], 0xAu);
    EXPECT_EQ(dst[2], 0xCu);
  });
  std::vector<A> want = {
      {true, 0x100, 4, 0xA},  {true, 0x104, 4, 0xB},  {true, 0x108, 4, 0xC},
      {true, 0x200, 4, 0xA},  {true, 0x204, 4, 0xB},  {true, 0x208, 4, 0xC},  {true, 0x20C, 4, 0xD},
      {false, 0x100, 4, 0xA}, {false, 0x104, 4, 0xB}, {false, 0x108, 4, 0xC},
  };
  EXPECT_EQ(dev->log, want);
}

TEST_F(Io, AccessorsOnMemoryReachMemory) {
  env.run([&] {
    auto* buf = static_cast<u32*>(kmalloc(16, GFP_KERNEL));
    writel(0x600DF00D, buf);
    iowrite16be(0x1122, buf + 1);
    EXPECT_EQ(buf[0], 0x600DF00Du);
    EXPECT_EQ(ioread32(buf), 0x600DF00Du);
    EXPECT_EQ(ioread16be(buf + 1), 0x1122u);
    kfree(buf);
  });
  EXPECT_TRUE(dev->log.empty());
}

TEST_F(Io, MappingsAndPorts) {
  env.run([&] {
    EXPECT_EQ(ioremap(kDevPhys, 0x100), kDev);
    EXPECT_EQ(ioremap_nocache(0x10400000, 0x100), reinterpret_cast<void*>(0x90400000u));
    EXPECT_EQ(ioremap_cache(0x10400000, 0x100), reinterpret_cast<void*>(0x90400000u));
    EXPECT_EQ(ioremap_cache(0x00100000, 0x1000), reinterpret_cast<void*>(0x80100000u));
    // Outside the fixed windows: ordinary RAM is never remapped; device space (no RAM
    // behind it) gets a page-table mapping in the vmalloc range.
    EXPECT_EQ(ioremap(0x04000000, 0x2000), nullptr);
    void __iomem* hole = ioremap(0x1FFFF000, 0x2000);
    void __iomem* upper = ioremap_cache(0x3FFFF000, 0x2000);
    EXPECT_TRUE(is_vmalloc_addr(hole));
    EXPECT_TRUE(is_vmalloc_addr(upper));
    iounmap(hole);
    iounmap(upper);
    iounmap(kDev);

    EXPECT_EQ(ioport_map(0x10000, 1), nullptr);
    EXPECT_EQ(ioport_map(0xFFFF, 1), reinterpret_cast<void*>(mips_io_port_base + 0xFFFF));
  });
}

TEST_F(Io, ManagedMappingsGoWithTheDevice) {
  env.run([&] {
    LogCapture log;
    device_driver drv{"recdrv"};
    device d{"rec0", &drv, {}, nullptr};

    void __iomem* m = devm_ioremap(&d, kDevPhys, 0x100);
    ASSERT_EQ(m, kDev);
    EXPECT_EQ(devm_ioremap(&d, 0x04000000, 0x1000), nullptr);  // ordinary RAM: no record left
    void __iomem* p = devm_ioport_map(&d, 0x20, 4);
    EXPECT_EQ(devm_ioport_map(&d, 0x10000, 1), nullptr);
    EXPECT_EQ(devres_release_all(&d), 2);

    m = devm_ioremap_wc(&d, kDevPhys, 0x100);
    devm_iounmap(&d, m);
    EXPECT_EQ(devres_release_all(&d), 0);
    EXPECT_FALSE(logged(log, "WARNING"));
    devm_iounmap(&d, m);  // no record: warned, still unmapped
    EXPECT_TRUE(logged(log, "WARNING"));
    log.clear();
    devm_ioport_unmap(&d, p);
    EXPECT_TRUE(logged(log, "WARNING"));
  });
}

TEST_F(Io, ManagedResourceMapping) {
  env.run([&] {
    LogCapture log;
    device_driver drv{"recdrv"};
    device a{"rec0", &drv, {}, nullptr}, b{"rec1", &drv, {}, nullptr};

    resource irq = {5, 5, "irq", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(devm_ioremap_resource(&a, &irq), ERR_PTR(-EINVAL));
    EXPECT_EQ(devm_ioremap_resource(&a, nullptr), ERR_PTR(-EINVAL));
    EXPECT_TRUE(logged(log, "recdrv rec0: invalid resource\n"));

    resource regs = {kDevPhys, kDevPhys + 0xFF, "rec-regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(devm_ioremap_resource(&a, &regs), kDev);
    EXPECT_EQ(devm_ioremap_resource(&b, &regs), ERR_PTR(-EBUSY));
    EXPECT_TRUE(logged(log, "recdrv rec1: can't request region for resource"));
    EXPECT_EQ(devres_release_all(&a), 2);  // the mapping and the claim
    EXPECT_EQ(devm_ioremap_resource(&b, &regs), kDev);  // free again
    EXPECT_EQ(devres_release_all(&b), 2);

    // A range that cannot be mapped (ordinary RAM) gives its claim back.
    resource ram = {0x04000000, 0x04000FFF, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(devm_ioremap_resource(&a, &ram), ERR_PTR(-ENOMEM));
    EXPECT_TRUE(logged(log, "recdrv rec0: ioremap failed for resource"));
    EXPECT_EQ(devm_ioremap_resource(&a, &ram), ERR_PTR(-ENOMEM));  // not -EBUSY
    EXPECT_EQ(devres_release_all(&a), 0);
  });
}

TEST_F(Io, DelayLoopPassesArePollPoints) {
  static_assert(udelay_loops(1, 1000000) == 1000);
  static_assert(udelay_loops(2000, 1000000) == 2000015);  // the factor is rounded up
  static_assert(ndelay_loops(1000, 1000000) == 1164);  // 1000 * 10^6 * 5000 >> 32
  env.run([&] {
    sim::Clock& clock = env.board().clock();
    current_cpu_data().udelay_val = 1000000;
    u64 t0 = clock.now_ns();
    __udelay(1);
    u64 t1 = clock.now_ns();
    EXPECT_EQ(t1 - t0, 1000 * sim::Clock::kPollCostNs);
    __ndelay(1000);
    EXPECT_EQ(clock.now_ns() - t1, 1164 * sim::Clock::kPollCostNs);
    current_cpu_data().udelay_val = 0;  // not calibrated: no delay
    t0 = clock.now_ns();
    udelay(100);
    EXPECT_EQ(clock.now_ns(), t0);
  });
}

// Parks every TLB entry in the unmapped window, as TLB set-up does.
void park_tlb() {
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  write_c0_pagemask(0);
  for (u32 i = 0; i < 32; i++) {
    write_c0_index(i);
    write_c0_entryhi(0x80000000u + i * 0x2000);
    tlb_write_indexed();
  }
}

void write_tlb(u32 i, u32 hi, u32 lo0, u32 lo1, u32 mask) {
  write_c0_index(i);
  write_c0_entryhi(hi);
  write_c0_entrylo0(lo0);
  write_c0_entrylo1(lo1);
  write_c0_pagemask(mask);
  tlb_write_indexed();
}

TEST_F(Io, TlbDumpShowsOwnAndGlobalEntries) {
  env.run([&] {
    current_cpu_data().tlbsize = 32;
    park_tlb();
    write_c0_entryhi(0x00000005);  // current address space 5
    write_c0_index(7);
    write_c0_pagemask(0);
    LogCapture log;
    dump_tlb_all();
    EXPECT_EQ(log.text(), "\n");  // only parked entries

    write_tlb(3, 0xC0000000, 0x0100001F, 0x00000001, 0x1FFFE000);  // global, 256 MB
    write_tlb(4, 0x00400005, 0x00001016, 0x00001056, 0);              // address space 5
    write_tlb(5, 0x00400009, 0x00002016, 0x00002056, 0);              // address space 9
    write_c0_entryhi(0x00000005);
    write_c0_index(7);
    write_c0_pagemask(0x6000);
    log.clear();
    dump_tlb_all();
    EXPECT_EQ(log.text(),
              "Index:  3 pgmask=256Mb va=c0000000 asid=00\n"
              "\t[ri=0 xi=0 pa=40000000 c=3 d=1 v=1 g=1] [ri=0 xi=0 pa=00000000 c=0 d=0 v=0 g=1]\n"
              "Index:  4 pgmask=4kb va=00400000 asid=05\n"
              "\t[ri=0 xi=0 pa=00040000 c=2 d=1 v=1 g=0] [ri=0 xi=0 pa=00041000 c=2 d=1 v=1 g=0]\n"
              "\n");
    // The registers it used are back as they were.
    EXPECT_EQ(read_c0_entryhi(), 0x00000005u);
    EXPECT_EQ(read_c0_index(), 7u);
    EXPECT_EQ(read_c0_pagemask(), 0x6000u);

    log.clear();
    write_c0_wired(1);
    write_c0_entrylo0(0x00002016);
    write_c0_entrylo1(0x00002056);
    dump_tlb_regs();
    EXPECT_EQ(log.text(),
              "Index    : 7\nPageMask : 6000\nEntryHi  : 00000005\nEntryLo0 : 00002016\n"
              "EntryLo1 : 00002056\nWired    : 1\nPageGrain: 0\n");
  });
}

}  // namespace
