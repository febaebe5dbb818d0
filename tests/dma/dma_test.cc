// DMA mapping: the cache work of each direction around maps, unmaps and syncs, the
// read-ahead invalidation when the processor takes a buffer back, coherent buffers in
// the coherent window, and the address-mask test; checked against the cache operations
// the processor recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "../cache/cache_env.h"
#include "log_capture.h"
#include <krevo/device.h>
#include <krevo/dma-mapping.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/scatterlist.h>
#include <krevo/vmstat.h>
#include "asm/brcmstb_memory.h"
#include "asm/dma-mapping.h"
#include "asm/page.h"

namespace k = krevo;
using cachetest::count;
using cachetest::init_caches;
using cachetest::kReadAhead;
using cachetest::lines;
using cachetest::logged;
using cachetest::Ops;
using krevo_test::KernelEnv;

namespace {

using Counts = std::map<unsigned, unsigned>;

std::uint32_t addr_of(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// In kernel context: caches, the start-up table and a page to map.
struct DmaSetup {
  k::device dev{"dma0", nullptr, {}, nullptr};
  k::page* pg = nullptr;
  std::uint32_t kaddr = 0;
  DmaSetup() {
    init_caches();
    (void)k::brcm_setup_dma_ops();
    pg = k::alloc_pages(k::GFP_KERNEL, 3);
    kaddr = addr_of(k::page_address(pg));
  }
  ~DmaSetup() { k::__free_pages(pg, 3); }
};

TEST(DmaMap, PageDirectionsAndSkippedSync) {
  KernelEnv env;
  env.run([&] {
    DmaSetup s;
    struct Case {
      k::dma_data_direction dir;
      unsigned long attrs;
      unsigned op;  // per line, or none
    } cases[] = {
        {k::DMA_TO_DEVICE, 0, k::Hit_Writeback_Inv_D},
        {k::DMA_FROM_DEVICE, 0, k::Hit_Invalidate_D},
        {k::DMA_BIDIRECTIONAL, 0, k::Hit_Writeback_Inv_D},
        {k::DMA_FROM_DEVICE, k::DMA_ATTR_SKIP_CPU_SYNC, 0xFF},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.dir << " " << c.attrs);
      k::dma_addr_t d = 0;
      Ops ops = logged(env, [&] { d = k::dma_map_page_attrs(&s.dev, s.pg, 0x140, 0x100, c.dir, c.attrs); });
      EXPECT_EQ(d, k::page_to_phys(s.pg) + 0x140);
      EXPECT_EQ(ops, c.op == 0xFF ? Ops{} : lines(c.op, s.kaddr + 0x140, s.kaddr + 0x240));
      EXPECT_EQ(k::dma_mapping_error(&s.dev, d), 0);
    }
    // A mapping of the data cache's size or more writes the whole cache back.
    EXPECT_EQ(count(logged(env, [&] { (void)k::dma_map_page_attrs(&s.dev, s.pg, 0, 0x8000, k::DMA_FROM_DEVICE, 0); })),
              (Counts{{k::Index_Writeback_Inv_D, 512}}));
  });
}

// Taking a buffer back: nothing for one the device only read; else the read-ahead cache
// is invalidated, and no data-cache line is touched.
TEST(DmaMap, UnmapAndSyncForTheProcessor) {
  KernelEnv env;
  env.run([&] {
    DmaSetup s;
    k::dma_addr_t d = k::page_to_phys(s.pg) + 0x80;
    for (k::dma_data_direction dir : {k::DMA_TO_DEVICE, k::DMA_FROM_DEVICE, k::DMA_BIDIRECTIONAL}) {
      SCOPED_TRACE(dir);
      Counts want = dir == k::DMA_TO_DEVICE ? Counts{} : Counts{{kReadAhead, 1}};
      EXPECT_EQ(count(logged(env, [&] { k::dma_unmap_page_attrs(&s.dev, d, 0x100, dir, 0); })), want);
      EXPECT_EQ(count(logged(env, [&] { k::dma_sync_single_for_cpu(&s.dev, d, 0x100, dir); })), want);
    }
    EXPECT_EQ(logged(env, [&] { k::dma_sync_single_for_device(&s.dev, d, 0x40, k::DMA_FROM_DEVICE); }),
              lines(k::Hit_Invalidate_D, s.kaddr + 0x80, s.kaddr + 0xC0));
  });
}

TEST(DmaMap, ScatterLists) {
  KernelEnv env;
  env.run([&] {
    DmaSetup s;
    k::scatterlist sg[3];
    k::sg_init_table(sg, 3);
    const std::uint32_t off[3] = {0x10, 0x800, 0x0}, len[3] = {0x40, 0x100, 0x80};
    for (unsigned i = 0; i < 3; i++) k::sg_set_page(&sg[i], k::nth_page(s.pg, i), len[i], off[i]);
    int n = 0;
    Ops want;
    for (unsigned i = 0; i < 3; i++) {
      Ops l = lines(k::Hit_Writeback_Inv_D, s.kaddr + i * 4096 + off[i], s.kaddr + i * 4096 + off[i] + len[i]);
      want.insert(want.end(), l.begin(), l.end());
    }
    EXPECT_EQ(logged(env, [&] { n = k::dma_map_sg_attrs(&s.dev, sg, 3, k::DMA_TO_DEVICE, 0); }), want);
    EXPECT_EQ(n, 3);
    for (unsigned i = 0; i < 3; i++) EXPECT_EQ(k::sg_dma_address(&sg[i]), k::page_to_phys(s.pg) + i * 4096 + off[i]);
    // Direction 2: each entry's lines are discarded, then the read-ahead cache invalidated.
    want.clear();
    for (unsigned i = 0; i < 3; i++) {
      Ops l = lines(k::Hit_Invalidate_D, s.kaddr + i * 4096 + off[i], s.kaddr + i * 4096 + off[i] + len[i]);
      want.insert(want.end(), l.begin(), l.end());
      want.push_back({0, kReadAhead, 0});
    }
    EXPECT_EQ(logged(env, [&] { k::dma_unmap_sg_attrs(&s.dev, sg, 3, k::DMA_FROM_DEVICE, 0); }), want);
    // Direction 1 takes nothing back; syncs for the processor invalidate per entry.
    EXPECT_TRUE(logged(env, [&] { k::dma_unmap_sg_attrs(&s.dev, sg, 3, k::DMA_TO_DEVICE, 0); }).empty());
    EXPECT_EQ(count(logged(env, [&] { k::dma_sync_sg_for_cpu(&s.dev, sg, 3, k::DMA_BIDIRECTIONAL); })),
              (Counts{{kReadAhead, 3}}));
    EXPECT_EQ(count(logged(env, [&] { k::dma_sync_sg_for_device(&s.dev, sg, 3, k::DMA_FROM_DEVICE); })),
              (Counts{{k::Hit_Invalidate_D, 2 + 4 + 2}}));
  });
}

TEST(DmaMap, AddressMasks) {
  KernelEnv env;
  env.run([] {
    k::device dev{"dma0", nullptr, {}, nullptr};
    EXPECT_EQ(k::dma_supported(&dev, 0xfffffe), 0);
    EXPECT_EQ(k::dma_supported(&dev, 0xffffff), 1);
    EXPECT_EQ(k::dma_supported(&dev, 0xffffffffull), 1);
    EXPECT_EQ(k::dma_supported(&dev, 1ull << 32), 1);
  });
}

// A coherent buffer: zeroed, written back from the data cache, reached uncached through
// the coherent window at its physical address; freeing it invalidates the read-ahead
// cache and gives the pages back.
TEST(DmaCoherent, AllocateAndFree) {
  KernelEnv env;
  env.run([&] {
    DmaSetup s;
    ASSERT_EQ(k::consistent_init(), 0);
    k::drain_local_pages(nullptr);
    unsigned long free_before = k::global_page_state(k::NR_FREE_PAGES);
    k::dma_addr_t d = 0;
    void* p = nullptr;
    Counts c = count(logged(env, [&] { p = k::dma_alloc_coherent(&s.dev, 5000, &d, k::GFP_KERNEL); }));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c, (Counts{{k::Hit_Writeback_Inv_D, (5000 + 63) / 64}}));
    std::uint32_t va = addr_of(p);
    EXPECT_GE(va, k::CONSISTENT_BASE);
    EXPECT_LT(va, k::CONSISTENT_END);
    auto* linear = static_cast<unsigned char*>(k::__va(d));
    EXPECT_EQ(linear[0], 0);
    EXPECT_EQ(linear[4999], 0);
    static_cast<unsigned char*>(p)[4999] = 0x5A;  // one memory behind both views
    EXPECT_EQ(linear[4999], 0x5A);
    EXPECT_EQ(count(logged(env, [&] { k::dma_free_coherent(&s.dev, 5000, p, d); })), (Counts{{kReadAhead, 1}}));
    EXPECT_EQ(k::global_page_state(k::NR_FREE_PAGES), free_before);

    // Non-consistent: the cached linear address, no cache work.
    Ops ops = logged(env, [&] { p = k::dma_alloc_attrs(&s.dev, 100, &d, k::GFP_KERNEL, k::DMA_ATTR_NON_CONSISTENT); });
    EXPECT_TRUE(ops.empty());
    EXPECT_EQ(p, k::__va(d));
    k::dma_free_attrs(&s.dev, 100, p, d, k::DMA_ATTR_NON_CONSISTENT);
    // The single page went through this processor's page list, which may have taken a
    // batch from the free lists: give the list back before counting.
    k::drain_local_pages(nullptr);
    EXPECT_EQ(k::global_page_state(k::NR_FREE_PAGES), free_before);
  });
}

// Freeing an address the coherent window does not hold warns and frees no page.
TEST(DmaCoherent, FreeingWhatIsNoCoherentBufferFreesNothing) {
  KernelEnv env;
  env.run([&] {
    DmaSetup s;
    ASSERT_EQ(k::consistent_init(), 0);
    unsigned long free_before = k::global_page_state(k::NR_FREE_PAGES);
    LogCapture log;
    k::dma_free_coherent(&s.dev, 4096, reinterpret_cast<void*>(k::CONSISTENT_BASE + 0x10000), 0);
    EXPECT_NE(log.text().find("WARNING: CPU: "), std::string::npos) << log.text();
    EXPECT_EQ(k::global_page_state(k::NR_FREE_PAGES), free_before);
  });
}

// When the window has no room the pages go back and the allocation gives nothing.
TEST(DmaCoherent, NoRoomInTheWindowGivesThePagesBack) {
  KernelEnv env;
  env.run([&] {
    DmaSetup s;
    ASSERT_EQ(k::consistent_init(), 0);
    k::dma_addr_t big_dma = 0, d = 0;
    void* big = k::dma_alloc_coherent(&s.dev, k::CONSISTENT_END - k::CONSISTENT_BASE, &big_dma, k::GFP_KERNEL);
    ASSERT_NE(big, nullptr);
    unsigned long free_before = k::global_page_state(k::NR_FREE_PAGES);
    EXPECT_EQ(k::dma_alloc_coherent(&s.dev, 3 * 4096, &d, k::GFP_KERNEL), nullptr);
    EXPECT_EQ(k::global_page_state(k::NR_FREE_PAGES), free_before);
    k::dma_free_coherent(&s.dev, k::CONSISTENT_END - k::CONSISTENT_BASE, big, big_dma);
  });
}

krevo::console stderr_console{};
void to_stderr(krevo::console*, const char* s, unsigned n) { std::fwrite(s, 1, n, stderr); }

// Caller errors stop the kernel: a zero size given to a DMA hook, a direction outside
// 0 to 2 where a sync is needed, and DMA_NONE given to dma_cache_sync.
TEST(DmaMapDeathTest, CallerErrorsStopTheKernel) {
  krevo_test::set_death_test_style();
  static void (*misuse)(k::page* pg);
  void (*const cases[])(k::page*) = {
      [](k::page* pg) { k::_dma_cache_inv(reinterpret_cast<unsigned long>(k::page_address(pg)), 0); },
      [](k::page* pg) { (void)k::dma_map_page_attrs(nullptr, pg, 0, 64, k::DMA_NONE, 0); },
      [](k::page* pg) { k::dma_cache_sync(nullptr, k::page_address(pg), 64, k::DMA_NONE); },
  };
  for (auto c : cases) {
    misuse = c;
    EXPECT_EXIT(
        {
          KernelEnv env;
          env.exit_on_kernel_stop();
          env.run([] {
            std::snprintf(stderr_console.name, sizeof(stderr_console.name), "stderr");
            stderr_console.write = to_stderr;
            stderr_console.flags = k::CON_ENABLED;
            k::register_console(&stderr_console);
            DmaSetup s;
            misuse(s.pg);
          });
        },
        ::testing::ExitedWithCode(1), "Kernel bug detected at");
  }
}

}  // namespace
