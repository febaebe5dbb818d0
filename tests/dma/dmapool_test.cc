// DMA pools: creation's size, alignment and boundary rules, the free chain of a pool page,
// allocation and free by DMA address, the "pools" file of a device, and device-managed
// pools.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "../cache/cache_env.h"
#include "log_capture.h"
#include <krevo/device.h>
#include <krevo/dma-mapping.h>
#include <krevo/dmapool.h>
#include <krevo/slab.h>
#include "asm/brcmstb_memory.h"
#include "asm/dma-mapping.h"

namespace k = krevo;
using krevo_test::KernelEnv;

namespace {

// In kernel context: caches, the DMA table and the coherent window.
void dma_up() {
  cachetest::init_caches();
  (void)k::brcm_setup_dma_ops();
  ASSERT_EQ(k::consistent_init(), 0);
}

std::string pools_file(k::device* dev) {
  const k::device_attribute* a = k::device_find_file(dev, "pools");
  if (!a) return "<none>";
  char* buf = static_cast<char*>(k::kmalloc(4096, k::GFP_KERNEL));
  long n = a->show(dev, const_cast<k::device_attribute*>(a), buf);
  std::string s(buf, n);
  k::kfree(buf);
  return s;
}

TEST(DmaPool, CreationRules) {
  KernelEnv env;
  env.run([] {
    dma_up();
    k::device dev{"pool0", nullptr, {}, nullptr};
    struct Case {
      size_t size, align, boundary;
      bool made;
      unsigned block;
    } cases[] = {
        {3, 0, 0, true, 4},   {100, 64, 0, true, 128}, {100, 48, 0, false, 0}, {128, 0, 64, false, 0},
        {0, 0, 0, false, 0},  {64, 0, 96, false, 0},   {5000, 8, 0, true, 5000},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.size << " " << c.align << " " << c.boundary);
      k::dma_pool* p = k::dma_pool_create("rules", &dev, c.size, c.align, c.boundary);
      EXPECT_EQ(p != nullptr, c.made);
      if (!p) continue;
      EXPECT_EQ(p->size, c.block);
      EXPECT_EQ(p->allocation, c.block > 4096 ? c.block : 4096u);
      k::dma_pool_destroy(p);
    }
    EXPECT_EQ(k::dma_pool_create("nodev", nullptr, 64, 0, 0), nullptr);
    k::dma_pool* p = k::dma_pool_create("a-name-of-more-than-thirty-one-characters", &dev, 8, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->name), "a-name-of-more-than-thirty-one-");
    k::dma_pool_destroy(p);
    k::dma_pool_destroy(nullptr);
  });
}

// 64-byte blocks with the default boundary: 63 blocks per page (the last is left out),
// while the file counts 64 per page.
TEST(DmaPool, BlocksPerPageAndThePoolsFile) {
  KernelEnv env;
  env.run([] {
    dma_up();
    k::device dev{"pool0", nullptr, {}, nullptr};
    EXPECT_EQ(pools_file(&dev), "<none>");
    k::dma_pool* p = k::dma_pool_create("buffers", &dev, 64, 0, 0);
    ASSERT_NE(p, nullptr);
    std::set<std::uint32_t> pages;
    k::dma_addr_t d[64];
    void* v[64];
    for (unsigned i = 0; i < 64; i++) {
      v[i] = k::dma_pool_alloc(p, k::GFP_KERNEL, &d[i]);
      ASSERT_NE(v[i], nullptr);
      pages.insert(d[i] & ~4095u);
      EXPECT_EQ(d[i] & 4095u, (i % 63) * 64u) << i;
      if (i < 63) {
        EXPECT_EQ(pages.size(), 1u) << i;
      }
    }
    EXPECT_EQ(pages.size(), 2u);
    EXPECT_EQ(pools_file(&dev), "poolinfo - 0.1\nbuffers            64  128   64  2\n");
    // A freed block is the next one its page hands out (the newest page is used first),
    // zeroed on request.
    std::memset(v[63], 0xAB, 64);
    k::dma_pool_free(p, v[63], d[63]);
    k::dma_addr_t again = 0;
    void* z = k::dma_pool_zalloc(p, k::GFP_KERNEL, &again);
    EXPECT_EQ(z, v[63]);
    EXPECT_EQ(again, d[63]);
    EXPECT_EQ(static_cast<unsigned char*>(z)[63], 0);
    v[63] = z;
    d[63] = again;
    // A second pool is listed first.
    k::dma_pool* q = k::dma_pool_create("small", &dev, 16, 0, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(pools_file(&dev), "poolinfo - 0.1\nsmall               0    0   16  0\nbuffers            64  128   64  2\n");
    k::dma_pool_destroy(q);
    EXPECT_NE(pools_file(&dev), "<none>");
    for (unsigned i = 0; i < 64; i++) k::dma_pool_free(p, v[i], d[i]);
    k::dma_pool_destroy(p);
    EXPECT_EQ(pools_file(&dev), "<none>");
  });
}

TEST(DmaPool, BoundaryIsNeverCrossed) {
  KernelEnv env;
  env.run([] {
    dma_up();
    k::device dev{"pool0", nullptr, {}, nullptr};
    k::dma_pool* p = k::dma_pool_create("bounded", &dev, 1024, 0, 2048);
    ASSERT_NE(p, nullptr);
    k::dma_addr_t d[3];
    void* v[3];
    for (unsigned i = 0; i < 3; i++) v[i] = k::dma_pool_alloc(p, k::GFP_KERNEL, &d[i]);
    EXPECT_EQ(d[0] & 4095u, 0u);
    EXPECT_EQ(d[1], d[0] + 2048);
    EXPECT_NE(d[2] & ~4095u, d[0] & ~4095u);  // a page holds only these two
    EXPECT_EQ(d[2] & 4095u, 0u);
    for (unsigned i = 0; i < 3; i++) k::dma_pool_free(p, v[i], d[i]);
    k::dma_pool_destroy(p);
  });
}

// A DMA address outside every page is reported and changes nothing; destroying a pool
// with blocks still in use reports the busy page.
TEST(DmaPool, BadFreeAndBusyDestroy) {
  KernelEnv env;
  env.run([] {
    dma_up();
    k::device dev{"pool0", nullptr, {}, nullptr};
    k::dma_pool* p = k::dma_pool_create("checked", &dev, 32, 0, 0);
    ASSERT_NE(p, nullptr);
    k::dma_addr_t d0 = 0, d1 = 0;
    void* v0 = k::dma_pool_alloc(p, k::GFP_KERNEL, &d0);
    LogCapture log;
    k::dma_pool_free(p, v0, d0 + 0x100000);
    EXPECT_NE(log.text().find("dma_pool_free checked, "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" (bad dma)\n"), std::string::npos) << log.text();
    EXPECT_EQ(pools_file(&dev), "poolinfo - 0.1\nchecked             1  128   32  1\n");
    void* v1 = k::dma_pool_alloc(p, k::GFP_KERNEL, &d1);
    EXPECT_EQ(d1, d0 + 32);  // the chain was left as it was
    k::dma_pool_free(p, v1, d1);
    log.clear();
    k::dma_pool_destroy(p);
    EXPECT_NE(log.text().find("dma_pool_destroy checked, "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" busy\n"), std::string::npos) << log.text();
    // The busy page's memory stayed allocated: it is the block owner's to give back.
    std::uint32_t page_off = d0 & 4095u;
    k::dma_free_coherent(&dev, 4096, static_cast<char*>(v0) - page_off, d0 - page_off);
  });
}

TEST(DmaPool, ManagedPoolsGoWithTheDevicesResources) {
  KernelEnv env;
  env.run([] {
    dma_up();
    k::device dev{"pool0", nullptr, {}, nullptr};
    k::dma_pool* a = k::dmam_pool_create("managed-a", &dev, 64, 0, 0);
    k::dma_pool* b = k::dmam_pool_create("managed-b", &dev, 64, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    k::dmam_pool_destroy(a);
    EXPECT_EQ(pools_file(&dev), "poolinfo - 0.1\nmanaged-b           0    0   64  0\n");
    EXPECT_EQ(k::devres_release_all(&dev), 1);
    EXPECT_EQ(pools_file(&dev), "<none>");
  });
}

}  // namespace
