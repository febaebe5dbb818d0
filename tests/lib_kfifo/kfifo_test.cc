// FIFO ring buffers: set-up, element and record FIFOs, wrap-around of the buffer and of
// the counters, and the scatter lists that describe a FIFO for DMA.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "host_errno_off.h"
#include <krevo/kfifo.h>
#include <krevo/mm.h>
#include <krevo/scatterlist.h>
#include <krevo/slab.h>
#include <krevo/uaccess.h>
#include "krevo_test.h"
#include "user_pages.h"
#include "asm/extable.h"

using namespace krevo;
using krevo_test::kbytes;
using krevo_test::kcopy;
using krevo_test::kvector;

namespace {

class Kfifo : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env;
};

char __user* user_ptr(u32 va) { return reinterpret_cast<char __user*>(static_cast<uintptr_t>(va)); }

// Bytes counting up from `first`: host values to compare with; kernel code gets kcopy().
std::vector<u8> seq(unsigned n, u8 first = 1) {
  std::vector<u8> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST_F(Kfifo, AllocRoundsUpAndRefusesTinySizes) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 5, 1, GFP_KERNEL), 0);
    EXPECT_EQ(f.mask, 7u);
    EXPECT_EQ(f.esize, 1u);
    EXPECT_NE(f.data, nullptr);
    __kfifo_free(&f);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.mask, 0u);
    EXPECT_EQ(f.esize, 0u);

    for (unsigned size : {0u, 1u}) {
      EXPECT_EQ(__kfifo_alloc(&f, size, 4, GFP_KERNEL), -EINVAL) << size;
      EXPECT_EQ(f.data, nullptr);
      EXPECT_EQ(f.mask, 0u);
    }
    // A buffer larger than the address space is memory that cannot be had.
    EXPECT_EQ(__kfifo_alloc(&f, 0x40000000u, 8, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(f.mask, 0u);
  });
}

TEST_F(Kfifo, InitRoundsDown) {
  env.run([] {
    alignas(4) u8 buf[100];
    kfifo f;
    EXPECT_EQ(__kfifo_init(&f, buf, sizeof buf, 4), 0);
    EXPECT_EQ(f.mask, 15u);  // 25 elements rounded down to 16
    EXPECT_EQ(f.data, buf);
    EXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -EINVAL);
    EXPECT_EQ(f.mask, 0u);
    EXPECT_EQ(__kfifo_init(&f, buf, 8, 4), 0);
    EXPECT_EQ(f.mask, 1u);
  });
}

TEST_F(Kfifo, ElementsWrapAroundBufferAndCounters) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 8, 1, GFP_KERNEL), 0);
    auto data = kcopy(seq(10));
    EXPECT_EQ(__kfifo_in(&f, data.data(), 10), 8u);  // only the free room
    EXPECT_EQ(kfifo_len(&f), 8u);
    EXPECT_EQ(__kfifo_in(&f, data.data(), 1), 0u);
    u8 out[10] = {};
    EXPECT_EQ(__kfifo_out_peek(&f, out, 3), 3u);
    EXPECT_EQ(kfifo_len(&f), 8u);
    EXPECT_EQ(__kfifo_out(&f, out, 5), 5u);
    EXPECT_EQ(std::vector<u8>(out, out + 5), seq(5));

    // Counters just below 2^32: the fill level stays right as they wrap.
    f.in = f.out = 0xFFFFFFFCu;
    EXPECT_EQ(__kfifo_in(&f, data.data(), 6), 6u);
    EXPECT_EQ(f.in, 2u);
    EXPECT_EQ(kfifo_len(&f), 6u);
    EXPECT_EQ(kfifo_unused(&f), 2u);
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(__kfifo_out(&f, out, 10), 6u);
    EXPECT_EQ(std::vector<u8>(out, out + 6), seq(6));
    EXPECT_TRUE(kfifo_is_empty(&f));
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, MultiByteElementsSplitAtTheEnd) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 4, sizeof(u32), GFP_KERNEL), 0);
    u32 a[3] = {0x11111111, 0x22222222, 0x33333333};
    EXPECT_EQ(__kfifo_in(&f, a, 3), 3u);
    u32 b[4] = {};
    EXPECT_EQ(__kfifo_out(&f, b, 2), 2u);
    u32 c[3] = {0x44444444, 0x55555555, 0x66666666};
    EXPECT_EQ(__kfifo_in(&f, c, 3), 3u);  // element 3 at the end, 4 and 5 at the start
    EXPECT_EQ(static_cast<u32*>(f.data)[0], 0x55555555u);
    EXPECT_EQ(__kfifo_out(&f, b, 4), 4u);
    EXPECT_EQ(b[0], 0x33333333u);
    EXPECT_EQ(b[1], 0x44444444u);
    EXPECT_EQ(b[3], 0x66666666u);
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, RecordsFitWholeOrNotAtAll) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), 0);
    auto data = kcopy(seq(300));
    EXPECT_EQ(__kfifo_in_r(&f, data.data(), 16, 1), 0u);  // 16 + header does not fit
    EXPECT_EQ(f.in, 0u);
    EXPECT_EQ(__kfifo_in_r(&f, data.data(), 15, 1), 15u);  // fits exactly
    EXPECT_EQ(kfifo_unused(&f), 0u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 15u);
    u8 out[300] = {};
    EXPECT_EQ(__kfifo_out_r(&f, out, sizeof out, 1), 15u);
    EXPECT_TRUE(kfifo_is_empty(&f));
    EXPECT_EQ(__kfifo_out_r(&f, out, sizeof out, 1), 0u);
    EXPECT_EQ(__kfifo_out_peek_r(&f, out, sizeof out, 1), 0u);
    __kfifo_free(&f);

    // The longest record behind a 1-byte header is 255 bytes.
    ASSERT_EQ(__kfifo_alloc(&f, 512, 1, GFP_KERNEL), 0);
    EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
    EXPECT_EQ(__kfifo_max_r(300, 2), 300u);
    EXPECT_EQ(__kfifo_in_r(&f, data.data(), 300, 1), 255u);
    EXPECT_EQ(kfifo_len(&f), 256u);
    EXPECT_EQ(__kfifo_out_r(&f, out, sizeof out, 1), 255u);
    EXPECT_EQ(std::vector<u8>(out, out + 255), seq(255));
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, ShortReadDropsTheRecordTail) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
    auto a = kcopy(seq(10, 1)), b = kcopy(seq(4, 100));
    ASSERT_EQ(__kfifo_in_r(&f, a.data(), 10, 2), 10u);
    ASSERT_EQ(__kfifo_in_r(&f, b.data(), 4, 2), 4u);
    u8 out[16] = {};
    EXPECT_EQ(__kfifo_out_peek_r(&f, out, 3, 2), 3u);  // left in place
    EXPECT_EQ(__kfifo_len_r(&f, 2), 10u);
    EXPECT_EQ(__kfifo_out_r(&f, out, 3, 2), 3u);
    EXPECT_EQ(std::vector<u8>(out, out + 3), seq(3, 1));
    EXPECT_EQ(__kfifo_out_r(&f, out, sizeof out, 2), 4u);  // the following record
    EXPECT_EQ(kbytes(out, 4), b);
    ASSERT_EQ(__kfifo_in_r(&f, a.data(), 5, 2), 5u);
    __kfifo_skip_r(&f, 2);
    EXPECT_TRUE(kfifo_is_empty(&f));
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, HeaderWrapsAtTheBufferEnd) {
  env.run([] {
    kfifo f;
    kvector<u8> rec(0x102, 0);
    ASSERT_EQ(__kfifo_alloc(&f, 512, 1, GFP_KERNEL), 0);
    f.in = f.out = 511;  // the header's first byte goes to the last byte of the buffer
    for (unsigned i = 0; i < rec.size(); i++) rec[i] = static_cast<u8>(i * 7);
    ASSERT_EQ(__kfifo_in_r(&f, rec.data(), 0x102, 2), 0x102u);
    auto* d = static_cast<u8*>(f.data);
    EXPECT_EQ(d[511], 0x02);  // length 0x102, low byte first
    EXPECT_EQ(d[0], 0x01);
    EXPECT_EQ(d[1], rec[0]);
    EXPECT_EQ(__kfifo_len_r(&f, 2), 0x102u);
    kvector<u8> out(0x102);
    EXPECT_EQ(__kfifo_out_r(&f, out.data(), 0x200, 2), 0x102u);
    EXPECT_EQ(out, rec);
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, DmaDescribesFreeRoomAndDataInTwoPieces) {
  env.run([] {
    kfifo f;
    // 8 KB of 4-byte elements: two physically consecutive pages.
    ASSERT_EQ(__kfifo_alloc(&f, 2048, 4, GFP_KERNEL), 0);
    char* base = static_cast<char*>(f.data);
    f.in = f.out = 2000;  // byte 8000: 192 bytes before the end of the buffer
    scatterlist sg[4];
    sg_init_table(sg, 4);
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 100), 2u);
    EXPECT_EQ(sg_virt(&sg[0]), base + 8000);
    EXPECT_EQ(sg[0].length, 192u);
    EXPECT_EQ(sg_virt(&sg[1]), base);
    EXPECT_EQ(sg[1].length, 208u);
    EXPECT_TRUE(sg_is_last(&sg[3]));  // the list's end mark is kept

    // One entry only: just the piece up to the end of the buffer.
    sg_init_table(sg, 1);
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 1, 100), 1u);
    EXPECT_EQ(sg[0].length, 192u);

    f.in += 100;
    sg_init_table(sg, 4);
    EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 1000), 2u);  // limited to the fill level
    EXPECT_EQ(sg[0].length + sg[1].length, 400u);
    EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 0, 1000), 0u);
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, DmaPieceOverConsecutivePagesIsOneEntry) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 16384, 1, GFP_KERNEL), 0);
    scatterlist sg[2];
    sg_init_table(sg, 2);
    f.in = f.out = 100;
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 2, 10000), 1u);
    EXPECT_EQ(sg[0].length, 10000u);
    EXPECT_EQ(sg_virt(&sg[0]), static_cast<char*>(f.data) + 100);
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, DmaRecords) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
    scatterlist sg[2];
    sg_init_table(sg, 2);
    EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 2, 64, 1), 0u);  // 64 + header does not fit
    ASSERT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 2, 20, 1), 1u);
    EXPECT_EQ(sg_virt(&sg[0]), static_cast<char*>(f.data) + 1);  // after the header
    EXPECT_EQ(sg[0].length, 20u);
    std::memset(sg_virt(&sg[0]), 0xAB, 20);
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 2, 20, 1), 0u);  // nothing there yet
    __kfifo_dma_in_finish_r(&f, 20, 1);
    EXPECT_EQ(kfifo_len(&f), 21u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 20u);
    ASSERT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 2, 20, 1), 1u);
    EXPECT_EQ(static_cast<u8*>(sg_virt(&sg[0]))[19], 0xAB);
    __kfifo_dma_out_finish_r(&f, 1);
    EXPECT_TRUE(kfifo_is_empty(&f));
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, UnsetFifoTakesNothing) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 1, 4, GFP_KERNEL), -EINVAL);
    u32 v[2] = {1, 2};
    unsigned int copied = 99;
    EXPECT_EQ(__kfifo_in(&f, v, 2), 0u);
    EXPECT_EQ(__kfifo_in_r(&f, v, 1, 1), 0u);
    EXPECT_EQ(__kfifo_from_user(&f, v, sizeof v, &copied), 0);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(__kfifo_out(&f, v, 2), 0u);
  });
}

TEST_F(Kfifo, UserCopiesAdvanceByWholeElements) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 8, 4, GFP_KERNEL), 0);
    u32 src[10];
    for (u32 i = 0; i < 10; i++) src[i] = 0x100 + i;
    unsigned int copied = 0;
    // With the address limit lifted, kernel buffers pass as user memory.
    set_fs(KERNEL_DS);
    f.in = f.out = 6;  // the copy wraps after two elements
    EXPECT_EQ(__kfifo_from_user(&f, src, 10 * 4 + 3, &copied), 0);  // 8 elements of room
    EXPECT_EQ(copied, 32u);
    EXPECT_EQ(kfifo_len(&f), 8u);
    u32 dst[10] = {};
    EXPECT_EQ(__kfifo_to_user(&f, dst, 3 * 4 + 2, &copied), 0);  // a partial element stays
    EXPECT_EQ(copied, 12u);
    EXPECT_EQ(dst[2], 0x102u);
    EXPECT_EQ(kfifo_len(&f), 5u);

    // Under the user limit a kernel address is outside the user segment: nothing moves.
    set_fs(USER_DS);
    EXPECT_EQ(__kfifo_to_user(&f, dst, sizeof dst, &copied), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(kfifo_len(&f), 5u);
    EXPECT_EQ(__kfifo_from_user(&f, src, sizeof src, &copied), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(kfifo_len(&f), 5u);
    set_fs(KERNEL_DS);
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, UserRecordsAreAllOrNothing) {
  env.run([] {
    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 32, 1, GFP_KERNEL), 0);
    auto rec = kcopy(seq(20));
    unsigned int copied = 99;
    set_fs(KERNEL_DS);
    EXPECT_EQ(__kfifo_from_user_r(&f, rec.data(), 40, &copied, 1), 0);  // does not fit
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(__kfifo_from_user_r(&f, rec.data(), 20, &copied, 1), 0);
    EXPECT_EQ(copied, 20u);
    EXPECT_EQ(kfifo_len(&f), 21u);

    u8 out[32] = {};
    set_fs(USER_DS);
    EXPECT_EQ(__kfifo_from_user_r(&f, rec.data(), 5, &copied, 1), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(kfifo_len(&f), 21u);  // in counter unchanged
    EXPECT_EQ(__kfifo_to_user_r(&f, out, sizeof out, &copied, 1), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(kfifo_len(&f), 21u);  // record kept
    set_fs(KERNEL_DS);
    EXPECT_EQ(__kfifo_to_user_r(&f, out, 8, &copied, 1), 0);
    EXPECT_EQ(copied, 8u);
    EXPECT_TRUE(kfifo_is_empty(&f));  // the whole record is gone
    EXPECT_EQ(std::vector<u8>(out, out + 8), seq(8));
    EXPECT_EQ(__kfifo_to_user_r(&f, out, 8, &copied, 1), 0);
    EXPECT_EQ(copied, 0u);
    __kfifo_free(&f);
  });
}

TEST_F(Kfifo, UserFaultsCountWholeElements) {
  krevo_test::UserPages pages(env, {krevo_test::Page::Mapped, krevo_test::Page::Hole});
  u8* mem = pages.host(0);
  env.run([&] {
    constexpr u32 kUser = krevo_test::UserPages::kBase;  // one mapped page, a hole after it
    sort_main_extable();
    pages.install();
    set_fs(USER_DS);

    kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 8, 4, GFP_KERNEL), 0);
    unsigned int copied = 0;
    // 10 readable bytes, then the hole: two whole elements arrive.
    std::memset(mem + 4086, 0x5A, 10);
    EXPECT_EQ(__kfifo_from_user(&f, user_ptr(kUser + 4086), 16, &copied), -EFAULT);
    EXPECT_EQ(copied, 8u);
    EXPECT_EQ(kfifo_len(&f), 2u);
    u32 more[2] = {0x11111111, 0x22222222};
    EXPECT_EQ(__kfifo_in(&f, more, 2), 2u);
    // Out to 6 writable bytes: one whole element leaves.
    EXPECT_EQ(__kfifo_to_user(&f, user_ptr(kUser + 4090), 16, &copied), -EFAULT);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(kfifo_len(&f), 3u);
    __kfifo_free(&f);

    // Records: a fault changes nothing.
    ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
    EXPECT_EQ(__kfifo_from_user_r(&f, user_ptr(kUser + 4090), 10, &copied, 1), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_TRUE(kfifo_is_empty(&f));
    EXPECT_EQ(__kfifo_from_user_r(&f, user_ptr(kUser + 4090), 6, &copied, 1), 0);
    EXPECT_EQ(copied, 6u);
    EXPECT_EQ(__kfifo_to_user_r(&f, user_ptr(kUser + 4093), 6, &copied, 1), -EFAULT);
    EXPECT_EQ(kfifo_len(&f), 7u);  // the record stays
    EXPECT_EQ(__kfifo_to_user_r(&f, user_ptr(kUser), 6, &copied, 1), 0);
    EXPECT_EQ(copied, 6u);
    EXPECT_EQ(std::memcmp(mem, mem + 4090, 6), 0);
    __kfifo_free(&f);

    set_fs(KERNEL_DS);
  });
}

}  // namespace
