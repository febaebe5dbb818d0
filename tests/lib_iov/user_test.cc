// The iterator over user ranges: pieces on TLB-mapped user pages, a hole after them,
// and the fault rules — a piece that faults part-way counts what was copied before the
// fault, the _full forms are all or nothing, the checksum copies drop the whole piece.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_errno_off.h"
#include <krevo/checksum.h>
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/slab.h>
#include <krevo/uio.h>
#include "krevo_test.h"
#include "user_pages.h"
#include "asm/extable.h"

using namespace krevo;
using krevo_test::Page;
using krevo_test::UserPages;

namespace {

constexpr u32 kUser = UserPages::kBase;  // one mapped page; the page after it is a hole

template <typename T = char>
T __user* user_ptr(u32 va) {
  return reinterpret_cast<T __user*>(static_cast<uintptr_t>(va));
}

// Partial sums compare by their folded 16-bit value.
u16 fold(u32 s) {
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<u16>((s & 0xFFFF) + (s >> 16));
}

class UserIov : public ::testing::Test {
 protected:
  // Runs fn with the user page mapped, its contents a pattern, and the user limit on.
  template <typename F>
  void with_user_page(F fn) {
    mem = pages.host(0);
    for (u32 k = 0; k < 4096; k++) mem[k] = static_cast<u8>(k * 13 + 1);
    pages.run_with_user_limit(fn);
  }
  // Two pieces: 50 bytes at the start of the page, and 300 bytes whose first 100 are the
  // last of the page (the rest falls in the hole). The vector is kernel memory: the
  // iterator reads it in place (the fixture itself is on the host heap).
  void two_pieces(iov_iter* it, int dir) {
    iov[0] = {user_ptr(kUser), 50};
    iov[1] = {user_ptr(kUser + 4096 - 100), 300};
    iov_iter_init(it, dir, iov.data(), 2, 350);
  }
  krevo_test::KernelEnv env;
  UserPages pages{env, {Page::Mapped, Page::Hole}};
  u8* mem = nullptr;
  krevo_test::kvector<iovec> iov = krevo_test::kvector<iovec>(2);
};

TEST_F(UserIov, CopyToStopsInsideTheFaultingPiece) {
  with_user_page([&] {
    iov_iter it;
    two_pieces(&it, READ);
    krevo_test::kstring src(350, 'x');
    for (size_t k = 0; k < src.size(); k++) src[k] = static_cast<char>('A' + k % 50);
    EXPECT_EQ(copy_to_iter(src.data(), 350, &it), 150u);
    EXPECT_EQ(it.iov, &iov[1]);
    EXPECT_EQ(it.offset, 100u);
    EXPECT_EQ(it.nr_segs, 1u);
    EXPECT_EQ(it.count, 200u);
    EXPECT_EQ(std::memcmp(mem, src.data(), 50), 0);
    EXPECT_EQ(std::memcmp(mem + 3996, src.data() + 50, 100), 0);
    EXPECT_EQ(copy_to_iter(src.data(), 10, &it), 0u);  // at the hole: nothing more
    EXPECT_EQ(it.count, 200u);

    two_pieces(&it, READ);
    EXPECT_EQ(iov_iter_zero(350, &it), 150u);
    EXPECT_EQ(mem[49], 0);
    EXPECT_EQ(mem[4095], 0);
    EXPECT_EQ(mem[50], static_cast<u8>(50 * 13 + 1));
  });
}

TEST_F(UserIov, CopyFromZeroFillsAfterTheFault) {
  with_user_page([&] {
    iov_iter it;
    two_pieces(&it, WRITE);
    char dst[350];
    std::memset(dst, 'Q', sizeof dst);
    EXPECT_FALSE(copy_from_iter_full(dst, 350, &it));  // the iterator stays where it was
    EXPECT_EQ(it.count, 350u);
    EXPECT_EQ(it.iov, &iov[0]);
    EXPECT_EQ(it.offset, 0u);

    std::memset(dst, 'Q', sizeof dst);
    EXPECT_EQ(copy_from_iter(dst, 350, &it), 150u);
    EXPECT_EQ(std::memcmp(dst, mem, 50), 0);
    EXPECT_EQ(std::memcmp(dst + 50, mem + 3996, 100), 0);
    EXPECT_EQ(dst[150], 0);  // the rest of the faulting piece's part is cleared
    EXPECT_EQ(dst[349], 0);
    EXPECT_EQ(it.offset, 100u);

    // The in-atomic copy leaves the rest alone and does not advance.
    page* pg = alloc_page(GFP_KERNEL);
    auto* p = static_cast<char*>(page_address(pg));
    std::memset(p, 'Q', 4096);
    two_pieces(&it, WRITE);
    EXPECT_EQ(iov_iter_copy_from_user_atomic(pg, &it, 8, 350), 150u);
    EXPECT_EQ(std::memcmp(p + 8 + 50, mem + 3996, 100), 0);
    EXPECT_EQ(p[8 + 150], 'Q');
    EXPECT_EQ(it.count, 350u);
    EXPECT_EQ(current->pagefault_disabled, 0);
    __free_page(pg);

    // copy_from_iter_full succeeds on what is readable.
    two_pieces(&it, WRITE);
    EXPECT_TRUE(copy_from_iter_full(dst, 150, &it));
    EXPECT_EQ(it.count, 200u);
  });
}

TEST_F(UserIov, ChecksumCopiesDropTheFaultingPiece) {
  with_user_page([&] {
    iov_iter it;
    two_pieces(&it, WRITE);
    char dst[350];
    __wsum sum = 0;
    EXPECT_EQ(csum_and_copy_from_iter(dst, 350, &sum, &it), 50u);  // only the piece before
    EXPECT_EQ(fold(sum), fold(csum_partial(mem, 50, 0)));
    EXPECT_EQ(it.iov, &iov[1]);
    EXPECT_EQ(it.offset, 0u);

    two_pieces(&it, WRITE);
    sum = 5;
    EXPECT_FALSE(csum_and_copy_from_iter_full(dst, 350, &sum, &it));
    EXPECT_EQ(sum, 5u);
    EXPECT_EQ(it.count, 350u);

    // To user memory: the same rule, and a piece outside the user segment fails its check.
    char src[350];
    for (int k = 0; k < 350; k++) src[k] = static_cast<char>(k);
    two_pieces(&it, READ);
    sum = 0;
    EXPECT_EQ(csum_and_copy_to_iter(src, 350, &sum, &it), 50u);
    EXPECT_EQ(fold(sum), fold(csum_partial(src, 50, 0)));
    EXPECT_EQ(std::memcmp(mem, src, 50), 0);
    iovec kernel_piece = {reinterpret_cast<void __user*>(src), 10};
    iov_iter_init(&it, READ, &kernel_piece, 1, 10);
    EXPECT_EQ(csum_and_copy_to_iter(src, 10, &sum, &it), 0u);
  });
}

TEST_F(UserIov, FaultInProbesEveryPage) {
  with_user_page([&] {
    iov_iter it;
    two_pieces(&it, WRITE);
    EXPECT_EQ(iov_iter_fault_in_readable(&it, 50), 0);
    EXPECT_EQ(iov_iter_fault_in_readable(&it, 150), 0);  // up to the page's last byte
    EXPECT_EQ(iov_iter_fault_in_readable(&it, 151), -EFAULT);
    iovec wrap = {user_ptr(0xFFFFFFF0u), 0x20};
    iov_iter_init(&it, WRITE, &wrap, 1, 0x20);
    EXPECT_EQ(iov_iter_fault_in_readable(&it, 0x20), -EFAULT);
  });
}

TEST_F(UserIov, ImportReadsTheVectorFromUserMemory) {
  with_user_page([&] {
    auto* uv = reinterpret_cast<iovec*>(mem + 0x800);
    for (int k = 0; k < 4; k++) uv[k] = {user_ptr(kUser + 16 * k), 16};
    iovec fast[UIO_FASTIOV];
    iovec* iov_out = fast;
    iov_iter it;
    ASSERT_EQ(import_iovec(WRITE, user_ptr<iovec>(kUser + 0x800), 4, UIO_FASTIOV, &iov_out, &it), 0);
    EXPECT_EQ(iov_out, nullptr);
    EXPECT_EQ(it.count, 64u);
    EXPECT_TRUE(iter_is_iovec(&it));
    char dst[64];
    EXPECT_EQ(copy_from_iter(dst, 64, &it), 64u);
    EXPECT_EQ(std::memcmp(dst, mem, 64), 0);

    // A vector in the hole, and a piece reaching kernel space.
    iov_out = fast;
    EXPECT_EQ(import_iovec(WRITE, user_ptr<iovec>(kUser + 4096), 2, UIO_FASTIOV, &iov_out, &it), -EFAULT);
    EXPECT_EQ(iov_out, nullptr);
    uv[2] = {user_ptr(0x7FFFFF00u), 0x200};
    iov_out = fast;
    EXPECT_EQ(import_iovec(WRITE, user_ptr<iovec>(kUser + 0x800), 4, UIO_FASTIOV, &iov_out, &it), -EFAULT);
  });
}

}  // namespace
