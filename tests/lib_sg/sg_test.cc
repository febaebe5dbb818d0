// Scatter lists: walking and chaining, tables from the allocator and the reserve pools,
// page runs, the mapping iterator and copies; the no-op DMA operations over them.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "host_errno_off.h"
#include <krevo/dma-mapping.h>
#include <krevo/errno.h>
#include <krevo/highmem.h>
#include <krevo/mm.h>
#include <krevo/scatterlist.h>
#include <krevo/slab.h>
#include "krevo_test.h"
#include "log_capture.h"

using namespace krevo;

namespace {

bool logged(const LogCapture& log, const char* text) { return log.text().find(text) != std::string::npos; }

class Sg : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env;
};

TEST_F(Sg, WalkingOneEntryAndChainedArrays) {
  env.run([] {
    auto* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    scatterlist one;
    sg_init_one(&one, buf, 64);
    EXPECT_EQ(sg_nents(&one), 1);
    EXPECT_EQ(sg_next(&one), nullptr);
    EXPECT_EQ(sg_virt(&one), buf);
    EXPECT_EQ(sg_nents(nullptr), 0);

    // Three entries, the last a link to a second array of two.
    scatterlist a[3], b[2];
    sg_init_table(a, 3);
    sg_init_table(b, 2);
    for (auto* sg : {&a[0], &a[1], &b[0], &b[1]}) sg_set_buf(sg, buf, 10);
    sg_chain(a, 3, b);
    EXPECT_EQ(sg_next(&a[1]), &b[0]);
    EXPECT_EQ(sg_nents(a), 4);
    EXPECT_EQ(sg_last(a, 4), &b[1]);
    EXPECT_EQ(sg_last(a, 2), &a[1]);
    EXPECT_EQ(sg_nents_for_len(a, 0), 0);
    EXPECT_EQ(sg_nents_for_len(a, 40), 4);
    EXPECT_EQ(sg_nents_for_len(a, 41), -EINVAL);
    EXPECT_EQ(sg_nents_for_len(a, 11), 2);
    kfree(buf);
  });
}

TEST_F(Sg, TablesOfOnePageAndTheOneTimeWarning) {
  env.run([] {
    LogCapture log;
    sg_table t;
    ASSERT_EQ(sg_alloc_table(&t, 256, GFP_KERNEL), 0);
    EXPECT_EQ(t.nents, 256u);
    EXPECT_EQ(t.alloc_nents, 256u);
    EXPECT_EQ(offset_in_page(t.sgl), 0u);  // one whole page
    page* pg = virt_to_page(t.sgl);
    EXPECT_EQ(page_count(pg), 1);
    EXPECT_TRUE(sg_is_last(&t.sgl[255]));
    sg_free_table(&t);
    EXPECT_EQ(t.sgl, nullptr);
    EXPECT_EQ(page_count(pg), 0);  // back with the page allocator

    ASSERT_EQ(sg_alloc_table(&t, 3, GFP_KERNEL), 0);
    sg_free_table(&t);

    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
    EXPECT_FALSE(logged(log, "WARNING"));
    EXPECT_EQ(sg_alloc_table(&t, 257, GFP_KERNEL), -EINVAL);
    EXPECT_TRUE(logged(log, "WARNING"));
    EXPECT_EQ(t.sgl, nullptr);
    log.clear();
    EXPECT_EQ(sg_alloc_table(&t, 257, GFP_KERNEL), -EINVAL);
    EXPECT_FALSE(logged(log, "WARNING"));  // once in the system's life
  });
}

TEST_F(Sg, ChainedTablesFromTheReservePools) {
  env.run([] {
    ASSERT_EQ(sg_pool_init(), 0);
    scatterlist first[128];
    sg_table t;
    t.sgl = first;
    ASSERT_EQ(sg_alloc_table_chained(&t, 100, first), 0);  // fits the caller's array
    EXPECT_EQ(t.sgl, first);
    EXPECT_EQ(t.alloc_nents, 100u);
    EXPECT_TRUE(sg_is_last(&first[99]));
    sg_free_table_chained(&t, true);  // nothing to release
    EXPECT_EQ(t.sgl, first);

    ASSERT_EQ(sg_alloc_table_chained(&t, 100, nullptr), 0);
    EXPECT_NE(t.sgl, first);
    EXPECT_EQ(sg_nents(t.sgl), 100);
    sg_free_table_chained(&t, false);
    EXPECT_EQ(t.sgl, nullptr);

    t.sgl = first;
    EXPECT_EQ(sg_alloc_table_chained(&t, 129, first), -EINVAL);  // one array only

    // The pools hand out arrays of their size; a freed array goes to the reserve first.
    scatterlist* s9 = sg_pool_alloc(9, GFP_KERNEL);
    ASSERT_NE(s9, nullptr);
    sg_init_table(s9, 16);  // room for the 16-entry pool's size
    sg_pool_free(s9, 9);
    scatterlist* s8 = sg_pool_alloc(8, GFP_KERNEL);
    ASSERT_NE(s8, nullptr);
    sg_pool_free(s8, 8);
    sg_pool_exit();
  });
}

TEST_F(Sg, TableFromPagesJoinsPhysicalRuns) {
  env.run([] {
    page* pages[3] = {pfn_to_page(10), pfn_to_page(11), pfn_to_page(13)};
    sg_table t;
    ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 3, 100, 10000, GFP_KERNEL), 0);
    ASSERT_EQ(t.nents, 2u);
    EXPECT_EQ(sg_page(&t.sgl[0]), pages[0]);
    EXPECT_EQ(t.sgl[0].offset, 100u);
    EXPECT_EQ(t.sgl[0].length, 8092u);
    EXPECT_EQ(sg_page(&t.sgl[1]), pages[2]);
    EXPECT_EQ(t.sgl[1].offset, 0u);
    EXPECT_EQ(t.sgl[1].length, 1908u);
    sg_free_table(&t);
    EXPECT_EQ(sg_alloc_table_from_pages(&t, pages, 0, 0, 0, GFP_KERNEL), -EINVAL);
  });
}

TEST_F(Sg, MappingIteratorNeverCrossesAPage) {
  env.run([] {
    page* two = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
    ASSERT_NE(two, nullptr);
    auto* base = static_cast<u8*>(page_address(two));
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], two, 20, 4090);  // runs on into the second page
    sg_set_page(&sg[1], two, 8, 100);

    sg_miter m;
    sg_miter_start(&m, sg, 2, SG_MAP_ATOMIC | SG_MAP_FROM_SG);
    std::vector<std::pair<u8*, size_t>> chunks;
    while (sg_miter_next(&m)) {
      EXPECT_EQ(current->pagefault_disabled, 1);  // mapped atomically
      chunks.emplace_back(static_cast<u8*>(m.addr), m.length);
    }
    sg_miter_stop(&m);
    EXPECT_EQ(current->pagefault_disabled, 0);
    std::vector<std::pair<u8*, size_t>> want = {{base + 4090, 6}, {base + 4096, 14}, {base + 100, 8}};
    EXPECT_EQ(chunks, want);

    // Taking less than a chunk continues in the same page.
    sg_miter_start(&m, sg, 2, SG_MAP_TO_SG);
    ASSERT_TRUE(sg_miter_next(&m));
    m.consumed = 2;
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.addr, base + 4092);
    EXPECT_EQ(m.length, 4u);
    // The skip starts after the chunk just handed out (taken whole).
    ASSERT_TRUE(sg_miter_skip(&m, 10));
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.addr, base + 4096 + 10);
    EXPECT_EQ(m.length, 4u);
    EXPECT_FALSE(sg_miter_skip(&m, 1000));
    sg_miter_stop(&m);

    // Copies: 10 bytes into the list fill the 6-byte chunk and 4 of the 14-byte one.
    u8 src[10];
    std::iota(src, src + 10, 1);
    EXPECT_EQ(sg_copy_from_buffer(sg, 2, src, 10), 10u);
    EXPECT_EQ(base[4090], 1);
    EXPECT_EQ(base[4095], 6);
    EXPECT_EQ(base[4096], 7);
    EXPECT_EQ(base[4099], 10);
    EXPECT_EQ(base[4100], 0);
    u8 out[40] = {};
    EXPECT_EQ(sg_copy_to_buffer(sg, 2, out, sizeof out), 28u);  // the whole list
    EXPECT_EQ(out[9], 10);
    EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, out, 3, 8), 3u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, out, 3, 29), 0u);  // skip beyond the end
    EXPECT_EQ(sg_pcopy_from_buffer(sg, 2, src, 3, 26), 2u);
    EXPECT_EQ(base[106], 1);
    EXPECT_EQ(base[107], 2);
    __free_pages(two, 1);
  });
}

TEST_F(Sg, MisusedIteratorOnlyWarns) {
  env.run([] {
    LogCapture log;
    auto* buf = static_cast<u8*>(kmalloc(32, GFP_KERNEL));
    scatterlist sg;
    sg_init_one(&sg, buf, 32);
    sg_miter m;
    sg_miter_start(&m, &sg, 1, 0);  // no direction
    EXPECT_TRUE(logged(log, "WARNING"));
    log.clear();
    ASSERT_TRUE(sg_miter_next(&m));
    m.consumed = 100;  // more than the chunk held
    EXPECT_FALSE(sg_miter_next(&m));
    EXPECT_TRUE(logged(log, "WARNING"));
    sg_miter_stop(&m);
    kfree(buf);
  });
}

TEST_F(Sg, NoopDmaIsThePhysicalAddress) {
  env.run([] {
    const dma_map_ops& ops = dma_noop_ops;
    EXPECT_EQ(ops.map_page(nullptr, pfn_to_page(0x100), 0x10, 64, DMA_TO_DEVICE, 0), 0x00100010u);
    EXPECT_EQ(ops.mapping_error(nullptr, 0), 0);
    EXPECT_EQ(ops.dma_supported(nullptr, 0xFFFF), 1);
    EXPECT_EQ(ops.unmap_page, nullptr);
    EXPECT_EQ(ops.sync_single_for_cpu, nullptr);

    for (size_t size : {size_t{1}, size_t{4096}, size_t{4097}}) {
      dma_addr_t handle = 0;
      auto* v = static_cast<u8*>(ops.alloc(nullptr, size, &handle, GFP_KERNEL, 0));
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(handle, __pa(v));
      EXPECT_EQ(offset_in_page(v), 0u);
      unsigned order = size > 4096 ? 1 : 0;
      // The block holds 2^order whole pages: another page is never inside it.
      page* other = alloc_page(GFP_KERNEL);
      u8* o = static_cast<u8*>(page_address(other));
      EXPECT_TRUE(o < v || o >= v + (4096u << order)) << size;
      std::memset(v, 0xEE, 4096u << order);
      __free_page(other);
      ops.free(nullptr, size, v, handle, 0);
    }

    auto* buf = static_cast<u8*>(kmalloc(300, GFP_KERNEL));
    scatterlist sg[3];
    sg_init_table(sg, 3);
    for (int i = 0; i < 3; i++) sg_set_buf(&sg[i], buf + 100 * i, 100);
    EXPECT_EQ(ops.map_sg(nullptr, sg, 2, DMA_FROM_DEVICE, 0), 2);
    EXPECT_EQ(sg[0].dma_address, __pa(buf));
    EXPECT_EQ(sg[1].dma_address, __pa(buf + 100));
    EXPECT_EQ(sg[2].dma_address, 0u);  // only the first count entries
    kfree(buf);
  });
}

}  // namespace
