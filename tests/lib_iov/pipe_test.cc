// The pipe kind: filling a pipe's ring with fresh pages and linked page-cache pages,
// advancing and reverting with the ring trimmed to the position, pinning, and the
// consistency check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_errno_off.h"
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/slab.h>
#include <krevo/uio.h>
#include <krevo/vmalloc.h>
#include "krevo_test.h"
#include "log_capture.h"

using namespace krevo;
using krevo_test::kstr;

namespace {

struct Ring {
  pipe_buffer bufs[16] = {};
  pipe_inode_info pipe{0, 0, 16, bufs};
};

class PipeIov : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env;
};

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>('a' + k % 23);
  return s;
}

const char* slot_data(const Ring& r, int idx) {
  return static_cast<const char*>(page_address(r.bufs[idx].page)) + r.bufs[idx].offset;
}

bool logged(const LogCapture& log, const char* text) { return log.text().find(text) != std::string::npos; }

TEST_F(PipeIov, CopiesFillFreshPagesAndContinueThem) {
  env.run([] {
    Ring r;
    iov_iter it;
    iov_iter_pipe(&it, IOV_KIND_PIPE | READ, &r.pipe, 100000);
    EXPECT_EQ(it.idx, 0);
    const std::string want = pattern(7000);
    const krevo_test::kstring src = kstr(want);
    EXPECT_EQ(copy_to_iter(src.data(), 6000, &it), 6000u);
    EXPECT_EQ(r.pipe.nrbufs, 2u);
    EXPECT_EQ(r.bufs[0].len, 4096u);
    EXPECT_EQ(r.bufs[1].len, 1904u);
    EXPECT_EQ(r.bufs[1].ops, &default_pipe_buf_ops);
    EXPECT_EQ(it.idx, 1);
    EXPECT_EQ(it.offset, 1904u);
    EXPECT_EQ(it.count, 94000u);
    EXPECT_EQ(std::string(slot_data(r, 0), 4096), want.substr(0, 4096));
    EXPECT_EQ(std::string(slot_data(r, 1), 1904), want.substr(4096, 1904));

    // The next copy continues in the partly filled page of the iterator's own.
    EXPECT_EQ(copy_to_iter(src.data() + 6000, 100, &it), 100u);
    EXPECT_EQ(r.pipe.nrbufs, 2u);
    EXPECT_EQ(r.bufs[1].len, 2004u);
    EXPECT_EQ(it.offset, 2004u);
    EXPECT_EQ(iov_iter_alignment(&it), (94000u - 100) | 2004);
    EXPECT_EQ(iov_iter_npages(&it, 100), 15);  // this page and the 14 free slots
    EXPECT_EQ(iov_iter_npages(&it, 3), 3);
    EXPECT_EQ(iov_iter_single_seg_count(&it), it.count);

    EXPECT_EQ(iov_iter_zero(3000, &it), 3000u);  // 2092 here, 908 in a new page
    EXPECT_EQ(r.pipe.nrbufs, 3u);
    EXPECT_EQ(r.bufs[2].len, 908u);
    EXPECT_EQ(slot_data(r, 1)[4095], 0);

    // Reverting all of it releases every slot from the start.
    page* first = r.bufs[0].page;
    iov_iter_revert(&it, 9100);
    EXPECT_EQ(it.idx, 0);
    EXPECT_EQ(it.offset, 0u);
    EXPECT_EQ(it.count, 100000u);
    EXPECT_EQ(r.pipe.nrbufs, 0u);
    EXPECT_EQ(r.bufs[0].ops, nullptr);
    EXPECT_EQ(page_count(first), 0);  // back with the allocator
  });
}

TEST_F(PipeIov, LinkedPagesMergeWhenContiguous) {
  env.run([] {
    Ring r;
    iov_iter it;
    iov_iter_pipe(&it, IOV_KIND_PIPE | READ, &r.pipe, 10000);
    page* cache = alloc_page(GFP_KERNEL);
    EXPECT_EQ(copy_page_to_iter(cache, 100, 50, &it), 50u);
    EXPECT_EQ(copy_page_to_iter(cache, 150, 30, &it), 30u);  // continues slot 0 exactly
    EXPECT_EQ(r.pipe.nrbufs, 1u);
    EXPECT_EQ(r.bufs[0].ops, &page_cache_pipe_buf_ops);
    EXPECT_EQ(r.bufs[0].offset, 100u);
    EXPECT_EQ(r.bufs[0].len, 80u);
    EXPECT_EQ(it.offset, 180u);
    EXPECT_EQ(page_count(cache), 2);  // one reference for the slot
    EXPECT_EQ(iov_iter_alignment(&it), it.count);  // not a page of the iterator's own

    EXPECT_EQ(copy_page_to_iter(cache, 0, 10, &it), 10u);  // not contiguous: a new slot
    EXPECT_EQ(r.pipe.nrbufs, 2u);
    EXPECT_EQ(page_count(cache), 3);
    const krevo_test::kstring src = kstr(pattern(20));
    EXPECT_EQ(copy_to_iter(src.data(), 20, &it), 20u);  // a linked page is never filled
    EXPECT_EQ(r.pipe.nrbufs, 3u);
    EXPECT_EQ(r.bufs[2].ops, &default_pipe_buf_ops);
    EXPECT_EQ(it.idx, 2);

    // A partial revert within a slot shortens it; reverting into the previous slot keeps
    // it and releases what follows.
    iov_iter_revert(&it, 5);
    EXPECT_EQ(r.bufs[2].len, 15u);
    EXPECT_EQ(it.offset, 15u);
    iov_iter_revert(&it, 20);  // 15 of slot 2, 5 of slot 1
    EXPECT_EQ(it.idx, 1);
    EXPECT_EQ(it.offset, 5u);
    EXPECT_EQ(r.bufs[1].len, 5u);
    EXPECT_EQ(r.pipe.nrbufs, 2u);
    iov_iter_revert(&it, 1000);  // more than was delivered: back to the start, no further
    EXPECT_EQ(it.idx, 0);
    EXPECT_EQ(it.offset, 0u);
    EXPECT_EQ(r.pipe.nrbufs, 0u);
    EXPECT_EQ(page_count(cache), 1);
    __free_page(cache);
  });
}

TEST_F(PipeIov, FullRingWarnsAndTakesNothing) {
  env.run([] {
    LogCapture log;
    Ring r;
    page* pg = alloc_page(GFP_KERNEL);
    for (auto& b : r.bufs) b = {pg, 0, 4096, &page_cache_pipe_buf_ops};
    r.pipe.nrbufs = 16;
    r.pipe.curbuf = 3;
    iov_iter it;
    iov_iter_pipe(&it, IOV_KIND_PIPE | READ, &r.pipe, 1000);
    EXPECT_TRUE(logged(log, "WARNING"));
    EXPECT_EQ(it.idx, 3);
    char c = 'x';
    EXPECT_EQ(copy_to_iter(&c, 1, &it), 0u);
    EXPECT_EQ(copy_page_to_iter(pg, 0, 1, &it), 0u);
    EXPECT_EQ(r.pipe.nrbufs, 16u);
    __free_page(pg);
  });
}

TEST_F(PipeIov, RingStartingMidwayWraps) {
  env.run([] {
    Ring r;
    page* old = alloc_page(GFP_KERNEL);
    get_page(old);
    r.bufs[14] = {old, 0, 100, &page_cache_pipe_buf_ops};
    r.bufs[15] = {old, 100, 100, &page_cache_pipe_buf_ops};
    r.pipe.curbuf = 14;
    r.pipe.nrbufs = 2;
    iov_iter it;
    iov_iter_pipe(&it, IOV_KIND_PIPE | READ, &r.pipe, 20000);
    EXPECT_EQ(it.idx, 0);
    EXPECT_EQ(it.start_idx, 0);
    const krevo_test::kstring src = kstr(pattern(9000));
    EXPECT_EQ(copy_to_iter(src.data(), 9000, &it), 9000u);
    EXPECT_EQ(r.pipe.nrbufs, 5u);
    EXPECT_EQ(it.idx, 2);
    EXPECT_EQ(iov_iter_npages(&it, 100), 12);  // up to the slot before curbuf
    // Reverting everything stops at the start: the older data stays.
    iov_iter_revert(&it, 20000);
    EXPECT_EQ(it.idx, 0);
    EXPECT_EQ(r.pipe.nrbufs, 2u);
    EXPECT_EQ(r.bufs[15].ops, &page_cache_pipe_buf_ops);
    EXPECT_EQ(page_count(old), 2);
    put_page(old);
    __free_page(old);
  });
}

TEST_F(PipeIov, PinningPushesRoomAndAdvanceTrims) {
  env.run([] {
    Ring r;
    iov_iter it;
    iov_iter_pipe(&it, IOV_KIND_PIPE | READ, &r.pipe, 20000);
    page* pages[8] = {};
    size_t start = 99;
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 10000, 2, &start), 8192);  // two pages at most
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(r.pipe.nrbufs, 2u);
    EXPECT_EQ(pages[1], r.bufs[1].page);
    EXPECT_EQ(page_count(pages[0]), 2);
    EXPECT_EQ(it.count, 20000u);  // not advanced
    for (page* p : {pages[0], pages[1]}) put_page(p);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 10000, 0, &start), 0);

    // The caller filled 5000 bytes of the pinned room: advancing keeps just those.
    iov_iter_advance(&it, 5000);
    EXPECT_EQ(it.idx, 1);
    EXPECT_EQ(it.offset, 904u);
    EXPECT_EQ(r.bufs[1].len, 904u);
    EXPECT_EQ(r.pipe.nrbufs, 2u);
    EXPECT_EQ(it.count, 15000u);

    page** arr = nullptr;
    EXPECT_EQ(iov_iter_get_pages_alloc(&it, &arr, 5000, &start), 5000);
    EXPECT_EQ(start, 904u);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], r.bufs[1].page);  // continues the partly filled page
    EXPECT_EQ(arr[1], r.bufs[2].page);
    EXPECT_EQ(r.bufs[2].len, 5000u - (4096 - 904));
    put_page(arr[0]);
    put_page(arr[1]);
    kvfree(arr);
    // Advancing by less than was pushed releases the rest.
    iov_iter_advance(&it, 100);
    EXPECT_EQ(r.pipe.nrbufs, 2u);
    EXPECT_EQ(r.bufs[1].len, 1004u);
    EXPECT_EQ(r.bufs[2].ops, nullptr);

    // An advance past all the data stays at its end.
    iov_iter_advance(&it, 8000);
    EXPECT_EQ(it.idx, 1);
    EXPECT_EQ(it.offset, 1004u);
    EXPECT_EQ(it.count, 14900u - 8000);
    iov_iter_revert(&it, 100000);
    EXPECT_EQ(r.pipe.nrbufs, 0u);
  });
}

TEST_F(PipeIov, BrokenRingIsReportedAndLeftAlone) {
  env.run([] {
    LogCapture log;
    Ring r;
    iov_iter it;
    iov_iter_pipe(&it, IOV_KIND_PIPE | READ, &r.pipe, 1000);
    it.idx = 5;  // not the first free slot
    char c = 'x';
    EXPECT_EQ(copy_to_iter(&c, 1, &it), 0u);
    EXPECT_TRUE(logged(log, "idx = 5, offset = 0\n"));
    EXPECT_TRUE(logged(log, "curbuf = 0, nrbufs = 0, buffers = 16\n"));
    EXPECT_TRUE(logged(log, "WARNING"));
    page* pages[2];
    size_t start;
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 100, 2, &start), -EFAULT);
    EXPECT_EQ(iov_iter_npages(&it, 4), 0);
    EXPECT_EQ(r.pipe.nrbufs, 0u);

    // Operations that cannot apply to a pipe.
    iov_iter_pipe(&it, IOV_KIND_PIPE | READ, &r.pipe, 1000);
    log.clear();
    EXPECT_EQ(copy_from_iter(&c, 1, &it), 0u);
    EXPECT_FALSE(copy_from_iter_full(&c, 1, &it));
    iov_iter dup;
    EXPECT_EQ(dup_iter(&dup, &it, GFP_KERNEL), nullptr);
    EXPECT_EQ(iov_iter_gap_alignment(&it), ~0ul);
    __wsum sum = 0;
    EXPECT_EQ(csum_and_copy_to_iter(&c, 1, &sum, &it), 0u);
    EXPECT_TRUE(logged(log, "WARNING"));
  });
}

}  // namespace
