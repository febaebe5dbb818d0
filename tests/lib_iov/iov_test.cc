// The I/O vector iterator over kernel ranges and page fragments: the walk, its final
// position, revert, the checksum copies, the queries and page pinning; and the set-up of
// iterators over user ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include <krevo/checksum.h>
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/rwsem.h>
#include <krevo/slab.h>
#include <krevo/uio.h>
#include <krevo/sched.h>
#include <krevo/vmalloc.h>
#include "asm/mipsregs.h"
#include "asm/pgtable.h"
#include "krevo_test.h"
#include "log_capture.h"

using namespace krevo;
using krevo_test::kstr;

namespace {

class Iov : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env;
};

// Kernel pieces over one allocated buffer, at the given lengths (back to back). The
// piece array is kernel memory too: the iterator reads it in place.
struct KPieces {
  krevo_test::kvector<kvec> v;
  char* buf;
  size_t total = 0;
  explicit KPieces(std::initializer_list<size_t> lens) {
    for (size_t l : lens) total += l;
    buf = static_cast<char*>(kzalloc(total + 1, GFP_KERNEL));
    size_t at = 0;
    for (size_t l : lens) {
      v.push_back({buf + at, l});
      at += l;
    }
  }
  ~KPieces() { kfree(buf); }
  void init(iov_iter* i, int dir) const { iov_iter_kvec(i, dir | IOV_KIND_KVEC, v.data(), v.size(), total); }
};

std::string pattern(size_t n, char first = 'a') {
  std::string s(n, 0);
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>(first + k % 26);
  return s;
}

TEST_F(Iov, CopyClipsToCountAndSkipsEmptyPieces) {
  env.run([] {
    KPieces p({3, 0, 0, 4, 0, 5});
    iov_iter it;
    p.init(&it, READ);
    const std::string want = pattern(20);
    const krevo_test::kstring src = kstr(want);
    EXPECT_EQ(copy_to_iter(src.data(), 0, &it), 0u);  // nothing, nothing moves
    EXPECT_EQ(it.count, 12u);
    EXPECT_EQ(it.nr_segs, 6u);
    EXPECT_EQ(copy_to_iter(src.data(), 5, &it), 5u);
    EXPECT_EQ(it.count, 7u);
    EXPECT_EQ(it.nr_segs, 3u);  // past the two empty pieces, 2 bytes into the 4-byte one
    EXPECT_EQ(it.offset, 2u);
    EXPECT_EQ(it.kvec, &p.v[3]);
    EXPECT_EQ(copy_to_iter(src.data() + 5, 20, &it), 7u);  // only what is left
    EXPECT_EQ(it.count, 0u);
    EXPECT_EQ(std::string(p.buf, 12), want.substr(0, 12));
    EXPECT_EQ(copy_to_iter(src.data(), 1, &it), 0u);
  });
}

TEST_F(Iov, AdvanceAndRevertKeepThePosition) {
  env.run([] {
    KPieces p({4, 0, 6, 5});
    iov_iter it;
    p.init(&it, WRITE);
    iov_iter_advance(&it, 4);  // exactly the end of a piece: on to the next, offset 0
    EXPECT_EQ(it.kvec, &p.v[1]);
    EXPECT_EQ(it.offset, 0u);
    EXPECT_EQ(it.nr_segs, 3u);
    iov_iter_advance(&it, 8);  // over the empty piece, 2 into the last
    EXPECT_EQ(it.kvec, &p.v[3]);
    EXPECT_EQ(it.offset, 2u);
    EXPECT_EQ(it.count, 3u);
    iov_iter_revert(&it, 1);  // within the piece
    EXPECT_EQ(it.offset, 1u);
    EXPECT_EQ(it.count, 4u);
    iov_iter_revert(&it, 0);
    EXPECT_EQ(it.count, 4u);
    iov_iter_revert(&it, 5);  // the 1 byte here, then 4 of the 6-byte piece
    EXPECT_EQ(it.kvec, &p.v[2]);
    EXPECT_EQ(it.offset, 2u);
    EXPECT_EQ(it.nr_segs, 2u);
    EXPECT_EQ(it.count, 9u);
    iov_iter_revert(&it, 6);  // back over the empty piece to the start
    EXPECT_EQ(it.kvec, &p.v[0]);
    EXPECT_EQ(it.offset, 0u);
    EXPECT_EQ(it.count, 15u);
    iov_iter_advance(&it, 100);  // clipped to the count
    EXPECT_EQ(it.count, 0u);
  });
}

TEST_F(Iov, CopyFromAndTheAllOrNothingForm) {
  env.run([] {
    KPieces p({5, 7});
    std::memcpy(p.buf, "helloworld!!", 12);
    iov_iter it;
    p.init(&it, WRITE);
    char out[16] = {};
    EXPECT_FALSE(copy_from_iter_full(out, 13, &it));  // more than the count
    EXPECT_EQ(it.count, 12u);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(copy_from_iter_full(out, 7, &it));
    EXPECT_EQ(std::string(out, 7), "hellowo");
    EXPECT_EQ(it.offset, 2u);
    EXPECT_EQ(copy_from_iter_nocache(out, 16, &it), 5u);
    EXPECT_EQ(std::string(out, 5), "rld!!");
    EXPECT_FALSE(copy_from_iter_full_nocache(out, 1, &it));
  });
}

TEST_F(Iov, PageFragments) {
  env.run([] {
    page* pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
    auto* base = static_cast<char*>(page_address(pg));
    bio_vec bv[3] = {{pg, 10, 4090}, {nth_page(pg, 1), 0, 0}, {nth_page(pg, 1), 20, 100}};
    iov_iter it;
    iov_iter_bvec(&it, READ | IOV_KIND_BVEC, bv, 3, 30);
    const std::string want = pattern(30);
    const krevo_test::kstring src = kstr(want);
    EXPECT_EQ(copy_to_iter(src.data(), 15, &it), 15u);
    EXPECT_EQ(std::string(base + 4090, 10), want.substr(0, 10));
    EXPECT_EQ(std::string(base + 4196, 5), want.substr(10, 5));
    EXPECT_EQ(it.bvec, &bv[2]);
    EXPECT_EQ(it.offset, 5u);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 15u);
    EXPECT_EQ(iov_iter_zero(100, &it), 15u);  // clipped
    EXPECT_EQ(base[4201], 0);

    iov_iter_revert(&it, 30);
    EXPECT_EQ(it.bvec, &bv[0]);
    EXPECT_EQ(it.offset, 0u);
    it.type = WRITE | IOV_KIND_BVEC;
    char out[30];
    EXPECT_EQ(copy_from_iter(out, 30, &it), 30u);
    EXPECT_EQ(std::string(out, 15), want.substr(0, 15));
    EXPECT_EQ(std::string(out + 15, 15), std::string(15, '\0'));

    // copy_page_to_iter and copy_page_from_iter map the page and copy at the offset.
    std::memcpy(base + 200, "fragment", 8);
    iov_iter_bvec(&it, READ | IOV_KIND_BVEC, bv, 3, 30);
    EXPECT_EQ(copy_page_to_iter(pg, 200, 8, &it), 8u);
    EXPECT_EQ(std::string(base + 4090, 8), "fragment");
    EXPECT_EQ(it.offset, 8u);
    KPieces k({4});
    std::memcpy(k.buf, "WXYZ", 4);
    k.init(&it, WRITE);
    EXPECT_EQ(copy_page_from_iter(nth_page(pg, 1), 50, 10, &it), 4u);
    EXPECT_EQ(std::string(base + 4096 + 50, 4), "WXYZ");
    __free_pages(pg, 1);
  });
}

TEST_F(Iov, AtomicCopyDoesNotAdvance) {
  env.run([] {
    page* pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KPieces p({3, 3});
    std::memcpy(p.buf, "abcdef", 6);
    iov_iter it;
    p.init(&it, WRITE);
    EXPECT_EQ(iov_iter_copy_from_user_atomic(pg, &it, 100, 5), 5u);
    EXPECT_EQ(std::string(static_cast<char*>(page_address(pg)) + 100, 5), "abcde");
    EXPECT_EQ(it.count, 6u);
    EXPECT_EQ(it.offset, 0u);
    EXPECT_EQ(current->pagefault_disabled, 0);
    EXPECT_EQ(iov_iter_fault_in_readable(&it, 6), 0);  // not user memory: nothing to do
    __free_page(pg);
  });
}

// The folded 16-bit sum.
u16 fold(u32 s) {
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<u16>(s);
}

TEST_F(Iov, ChecksumOfOddPiecesEqualsTheWholeBlock) {
  env.run([] {
    KPieces p({3, 5, 1, 0, 8, 7});
    for (size_t k = 0; k < p.total; k++) p.buf[k] = static_cast<char>(0x31 * k + 7);
    u32 whole = csum_partial(p.buf, static_cast<int>(p.total), 0);
    iov_iter it;
    p.init(&it, WRITE);
    char out[32] = {};
    __wsum sum = 0;
    EXPECT_EQ(csum_and_copy_from_iter(out, p.total, &sum, &it), p.total);
    EXPECT_EQ(fold(sum), fold(whole));
    EXPECT_EQ(std::memcmp(out, p.buf, p.total), 0);

    // Continuing a running sum, and the other direction.
    KPieces d({1, 6, 9, 8});
    d.init(&it, READ);
    sum = 0x1234;
    EXPECT_EQ(csum_and_copy_to_iter(p.buf, p.total, &sum, &it), p.total);
    EXPECT_EQ(fold(sum), fold(csum_partial(p.buf, static_cast<int>(p.total), 0x1234)));
    EXPECT_EQ(std::memcmp(d.buf, p.buf, p.total), 0);

    p.init(&it, WRITE);
    sum = 7;
    EXPECT_FALSE(csum_and_copy_from_iter_full(out, p.total + 1, &sum, &it));
    EXPECT_EQ(sum, 7u);
    EXPECT_TRUE(csum_and_copy_from_iter_full(out, 9, &sum, &it));
    EXPECT_EQ(fold(sum), fold(csum_partial(p.buf, 9, 7)));
    EXPECT_EQ(it.count, p.total - 9);
  });
}

TEST_F(Iov, Queries) {
  env.run([] {
    auto* buf = static_cast<char*>(kmalloc(0x3000, GFP_KERNEL));
    char* b = buf + (0x1000 - (reinterpret_cast<uintptr_t>(buf) & 0xFFF));  // page aligned
    kvec v[3] = {{b + 0x10, 0x20}, {b + 0x100, 0}, {b + 0x200, 0xE00}};
    iov_iter it;
    iov_iter_kvec(&it, READ | IOV_KIND_KVEC, v, 3, 0x20 + 0xE00);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 0x20u);
    EXPECT_EQ(iov_iter_alignment(&it), (reinterpret_cast<uintptr_t>(b) | 0x10 | 0x20 | 0x200 | 0xE00));
    EXPECT_EQ(iov_iter_npages(&it, 10), 2);
    EXPECT_EQ(iov_iter_npages(&it, 1), 1);
    // The gap terms: the first piece adds only its size term (0xE20 != 0x20); the
    // next adds its address and nothing for its size (0xE00 is what remains).
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0xE20u | reinterpret_cast<uintptr_t>(b + 0x200));
    iov_iter_advance(&it, 0x18);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 8u);
    EXPECT_EQ(iov_iter_alignment(&it) & 0xFFF, (0x28u | 8 | 0x200 | 0xE00) & 0xFFF);

    page* pg = alloc_page(GFP_KERNEL);
    bio_vec bv[2] = {{pg, 100, 8}, {pg, 50, 300}};
    iov_iter_bvec(&it, READ | IOV_KIND_BVEC, bv, 2, 150);
    EXPECT_EQ(iov_iter_alignment(&it), (8u | 100 | 300 | 50));
    EXPECT_EQ(iov_iter_npages(&it, 10), 2);
    EXPECT_EQ(iov_iter_gap_alignment(&it), 150u | 300);
    it.count = 0;
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0u);
    EXPECT_EQ(iov_iter_npages(&it, 10), 0);
    __free_page(pg);
    kfree(buf);
  });
}

TEST_F(Iov, DupAndPinning) {
  env.run([] {
    KPieces p({4, 4});
    iov_iter it, copy;
    p.init(&it, READ);
    iov_iter_advance(&it, 5);
    const void* segs = dup_iter(&copy, &it, GFP_KERNEL);
    ASSERT_NE(segs, nullptr);
    EXPECT_NE(copy.kvec, it.kvec);
    EXPECT_EQ(copy.kvec[0].iov_base, p.v[1].iov_base);
    EXPECT_EQ(copy.offset, 1u);
    EXPECT_EQ(copy.count, 3u);
    kfree(segs);

    page* pages[4];
    size_t start = 0;
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 100, 4, &start), -EFAULT);  // kernel ranges

    page* pg = alloc_page(GFP_KERNEL);
    bio_vec bv[2] = {{pg, 0, 8}, {pg, 300, 16}};
    iov_iter_bvec(&it, READ | IOV_KIND_BVEC, bv, 2, 300);
    iov_iter_advance(&it, 20);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 1000, 4, &start), 280);  // the rest of one fragment
    EXPECT_EQ(start, 36u);
    put_page(pg);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 100, 4, &start), 100);
    EXPECT_EQ(pages[0], pg);
    EXPECT_EQ(page_count(pg), 2);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 100, 0, &start), 0);  // no room for a page
    EXPECT_EQ(it.count, 280u);  // pinning does not advance
    page** arr = nullptr;
    EXPECT_EQ(iov_iter_get_pages_alloc(&it, &arr, 1000, &start), 280);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], pg);
    EXPECT_EQ(page_count(pg), 3);
    kvfree(arr);
    put_page(pg);
    put_page(pg);
    __free_page(pg);
  });
}

TEST_F(Iov, SetUpOverUserRanges) {
  env.run([] {
    iovec iov[2] = {{reinterpret_cast<void __user*>(0x1000), 10}, {reinterpret_cast<void __user*>(0x3000), 20}};
    iov_iter it;
    set_fs(USER_DS);
    iov_iter_init(&it, WRITE, iov, 2, 30);
    EXPECT_EQ(it.type, WRITE);
    EXPECT_TRUE(iter_is_iovec(&it));
    set_fs(KERNEL_DS);
    iov_iter_init(&it, READ, iov, 2, 30);  // the address limit lifted: kernel ranges
    EXPECT_EQ(it.type, READ | IOV_KIND_KVEC);

    set_fs(USER_DS);
    iovec one;
    ASSERT_EQ(import_single_range(READ, nullptr, 3u << 30, &one, &it), 0);
    EXPECT_EQ(it.count, 2147479552u);
    EXPECT_EQ(one.iov_len, 2147479552u);
    iov_iter before = it;
    EXPECT_EQ(import_single_range(READ, reinterpret_cast<void __user*>(0x7FFFF000), 0x2000, &one, &it), -EFAULT);
    EXPECT_EQ(std::memcmp(&before, &it, sizeof it), 0);  // untouched
    set_fs(KERNEL_DS);
  });
}

TEST_F(Iov, ImportIovecUsesTheFastArrayWhenItCan) {
  env.run([] {
    // The vector itself lies in kernel memory, so the address limit is lifted.
    set_fs(KERNEL_DS);
    auto* data = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    auto* uv = static_cast<iovec*>(kmalloc(1025 * sizeof(iovec), GFP_KERNEL));
    for (int k = 0; k < 1025; k++) uv[k] = {data + k % 8, 3};
    iovec fast[UIO_FASTIOV];
    iov_iter it;

    iovec* iov = fast;
    ASSERT_EQ(import_iovec(READ, uv, 8, UIO_FASTIOV, &iov, &it), 0);
    EXPECT_EQ(iov, nullptr);
    EXPECT_EQ(it.count, 24u);
    EXPECT_EQ(it.kvec, reinterpret_cast<kvec*>(fast));

    iov = fast;
    ASSERT_EQ(import_iovec(READ, uv, 9, UIO_FASTIOV, &iov, &it), 0);
    ASSERT_NE(iov, nullptr);
    EXPECT_NE(iov, fast);
    EXPECT_EQ(it.count, 27u);
    kfree(iov);

    iov = fast;
    EXPECT_EQ(import_iovec(READ, uv, 1025, UIO_FASTIOV, &iov, &it), -EINVAL);
    EXPECT_EQ(iov, nullptr);

    uv[3].iov_len = static_cast<size_t>(-5);  // a negative length
    iov = fast;
    EXPECT_EQ(import_iovec(READ, uv, 12, UIO_FASTIOV, &iov, &it), -EINVAL);
    EXPECT_EQ(iov, nullptr);

    // The total stops at the largest transfer: the crossing piece is cut, later ones emptied.
    uv[0].iov_len = 0x7FFFE000;
    uv[1].iov_len = 0x2000;
    uv[2].iov_len = 5;
    iov = fast;
    ASSERT_EQ(import_iovec(WRITE, uv, 3, UIO_FASTIOV, &iov, &it), 0);
    EXPECT_EQ(it.count, MAX_RW_COUNT);
    EXPECT_EQ(fast[1].iov_len, 0x1000u);
    EXPECT_EQ(fast[2].iov_len, 0u);

    EXPECT_EQ(import_iovec(READ, uv, 0, UIO_FASTIOV, &iov, &it), 0);
    EXPECT_EQ(it.count, 0u);
    kfree(uv);
    kfree(data);
  });
}

// The current task's address space while it lives: the private areas added, whose
// entries map the pages given (writable or not).
struct UserArea {
  mm_struct* mm;
  mm_struct* saved;
  UserArea() {
    mm = new (kzalloc(sizeof(mm_struct), GFP_KERNEL)) mm_struct{};
    init_rwsem(&mm->mmap_sem);
    unsigned long dir = __get_free_pages(GFP_KERNEL, 0);
    pgd_init(dir);
    mm->pgd = reinterpret_cast<pgd_t*>(dir);
    saved = current->mm;
    current->mm = mm;
  }
  void add(unsigned long va, unsigned long len, unsigned long flags) {
    auto* vma = static_cast<vm_area_struct*>(kzalloc(sizeof(vm_area_struct), GFP_KERNEL));
    vma->owner = mm;
    vma->start = va;
    vma->end = va + len;
    vma->flags = flags;
    INIT_LIST_HEAD(&vma->anon_chains);
    EXPECT_EQ(insert_vm_struct(mm, vma), 0);
  }
  void map(unsigned long va, page* pg, bool writable) {
    pgd_t* pgd = pgd_offset(mm, va);
    if (pgd_none(pgd)) ASSERT_EQ(__pte_alloc(mm, pgd, va), 0);
    u32 bits = _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID | (writable ? _PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY : 0);
    pte_offset_map(pgd, va)->pte = pfn_pte(page_to_pfn(pg), bits).pte;
  }
  ~UserArea() { current->mm = saved; }
};

TEST_F(Iov, PinningUserPagesFromTheFirstPiece) {
  env.run([] {
    page* pg = alloc_pages(GFP_KERNEL, 2);
    // Two writable pages, then two of an area that may only be read.
    UserArea ua;
    ua.add(0x00400000, 2 * 4096, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    ua.add(0x00402000, 2 * 4096, VM_READ | VM_MAYREAD);
    for (unsigned i = 0; i < 4; i++) ua.map(0x00400000 + i * 4096, nth_page(pg, i), i < 2);
    set_fs(USER_DS);
    iovec iov[2] = {{reinterpret_cast<void __user*>(0x00400064), 10000}, {nullptr, 0}};
    iov_iter it;
    iov_iter_init(&it, READ, iov, 2, 10000);
    page* pages[4] = {};
    size_t start = 0;
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 20000, 1, &start), 3996);
    EXPECT_EQ(start, 100u);
    EXPECT_EQ(pages[0], pg);
    EXPECT_EQ(page_count(pg), 2);
    put_page(pg);
    // A destination needs pages it may write: the third is in the read-only area.
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 20000, 4, &start), 2 * 4096 - 100);
    put_page(pages[0]);
    put_page(pages[1]);
    // A source may use it.
    iov_iter_init(&it, WRITE, iov, 2, 10000);
    page** arr = nullptr;
    EXPECT_EQ(iov_iter_get_pages_alloc(&it, &arr, 20000, &start), 10000);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[2], nth_page(pg, 2));
    for (int k = 0; k < 3; k++) put_page(arr[k]);
    kvfree(arr);
    // Nothing mapped: an error, not a count.
    iov[0].iov_base = reinterpret_cast<void __user*>(0x00500000);
    iov_iter_init(&it, READ, iov, 2, 100);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 100, 1, &start), -EFAULT);
    set_fs(KERNEL_DS);
    __free_pages(pg, 2);
  });
}

}  // namespace
