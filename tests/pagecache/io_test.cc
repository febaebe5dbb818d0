// Buffered reads and writes through the page cache on a store file: read-ahead windows,
// random advice, partial progress and -EFAULT, read errors, the write size limits,
// writeback errors reported once, and truncation and invalidation of cached pages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "pagecache_support.h"
#include "user_pages.h"
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/pagemap.h>
#include <krevo/signal.h>
#include <krevo/swap.h>
#include <krevo/uio.h>
#include <krevo/uaccess.h>

using namespace krevo;
using pagecache_test::Board;
using pagecache_test::store_byte;
using pagecache_test::store_file;
using pagecache_test::store_log;

namespace {

constexpr loff_t P = PAGE_SIZE;

// Reads or writes count bytes at pos from or into buf (kernel memory) through the
// generic buffered read or write.
krevo::ssize_t kio(int dir, filp* f, const void* buf, size_t count, loff_t pos) {
  kvec v{const_cast<void*>(buf), count};
  iov_iter it;
  iov_iter_kvec(&it, dir | IOV_KIND_KVEC, &v, 1, count);
  kiocb k;
  sync_kiocb_init(&k, f);
  k.pos = pos;
  return dir == READ ? generic_file_read_iter(&k, &it) : generic_file_write_iter(&k, &it);
}
krevo::ssize_t kread(filp* f, void* buf, size_t count, loff_t pos) { return kio(READ, f, buf, count, pos); }
krevo::ssize_t kwrite(filp* f, const void* buf, size_t count, loff_t pos) { return kio(WRITE, f, buf, count, pos); }

struct Window {
  unsigned long start;
  unsigned size, async_size;
  bool operator==(const Window&) const = default;
};

// Reading a file one page at a time from its start with a 32-page maximum: a window of 4
// with the marker on its second page, then each marker starts the next window of 8, 16
// and 32 pages, its marker on its first page.
KERNEL_TEST_ON(Board, ReadAhead, SequentialWindows) {
  filp* f = store_file(128 * P, FM_READ);
  std::vector<Window> windows;
  char buf[64];
  for (unsigned long i = 0; i < 60; i++) {
    ASSERT_EQ(kread(f, buf, sizeof(buf), static_cast<loff_t>(i) * P), static_cast<krevo::ssize_t>(sizeof(buf)));
    Window w{f->readahead.start, f->readahead.size, f->readahead.async_size};
    if (windows.empty() || !(windows.back() == w)) windows.push_back(w);
    // Every byte comes from the store.
    ASSERT_EQ(static_cast<unsigned char>(buf[5]), store_byte(static_cast<std::uint64_t>(i) * P + 5));
  }
  EXPECT_EQ(windows, (std::vector<Window>{{0, 4, 3}, {4, 8, 8}, {12, 16, 16}, {28, 32, 32}, {60, 32, 32}}));
  EXPECT_EQ(store_log().markers, (std::vector<unsigned long>{1, 4, 12, 28, 60}));
  // Nothing is read twice, and nothing past the last window.
  std::vector<unsigned long> expect;
  for (unsigned long i = 0; i < 92; i++) expect.push_back(i);
  EXPECT_EQ(store_log().reads, expect);
  fput(f);
}

// What one read at an index asks of the store, as a table: random advice reads exactly
// the request; a window is cut at the end of the file; cached pages are not read again.
KERNEL_TEST_ON(Board, ReadAhead, RequestsAsTable) {
  struct Case {
    const char* what;
    loff_t size;
    bool random;
    unsigned long index, pages;
    std::vector<unsigned long> reads;
  };
  const Case cases[] = {
      {"random advice", 64 * P, true, 10, 2, {10, 11}},
      {"past the end", 2 * P + 10, false, 0, 1, {0, 1, 2}},
      {"sequential start", 64 * P, false, 0, 2, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    store_log().reads.clear();
    filp* f = store_file(c.size, FM_READ | (c.random ? FM_RANDOM : 0));
    std::vector<char> buf(static_cast<size_t>(c.pages * P));
    EXPECT_GT(kread(f, buf.data(), buf.size(), static_cast<loff_t>(c.index) * P), 0) << c.what;
    EXPECT_EQ(store_log().reads, c.reads) << c.what;
    store_log().reads.clear();
    // Again: all cached, nothing read.
    EXPECT_GT(kread(f, buf.data(), buf.size(), static_cast<loff_t>(c.index) * P), 0) << c.what;
    EXPECT_TRUE(store_log().reads.empty()) << c.what;
    fput(f);
  }
}

// Forced read-ahead reads at most the file's maximum, in chunks of 512 pages.
KERNEL_TEST_ON(Board, ReadAhead, ForcedInChunks) {
  store_log().use_readpages = true;
  filp* f = store_file(2048 * P, FM_READ);
  f->readahead.ra_pages = 1200;
  EXPECT_EQ(force_page_cache_readahead(f->mapping, f, 0, 5000), 0);
  EXPECT_EQ(store_log().readpages_counts, (std::vector<unsigned>{512, 512, 176}));
  EXPECT_EQ(f->mapping->nrpages, 1200u);
  fput(f);
  store_log().use_readpages = false;
}

// The readahead call: only for descriptors open for reading, only on files with read
// operations; the pages of [offset, offset + count) are read, at most the maximum.
KERNEL_TEST_ON(Board, ReadAhead, SystemCall) {
  int rd = pagecache_test::install(store_file(64 * P, FM_READ));
  int wr = pagecache_test::install(store_file(64 * P, FM_WRITE));
  ASSERT_GE(rd, 0);
  ASSERT_GE(wr, 0);
  EXPECT_EQ(sys_readahead(wr, 0, 4096), -EBADF);
  EXPECT_EQ(sys_readahead(99, 0, 4096), -EBADF);
  store_log().reads.clear();
  EXPECT_EQ(sys_readahead(rd, P + 1, 2 * P), 0);
  EXPECT_EQ(store_log().reads, (std::vector<unsigned long>{1, 2, 3}));
  store_log().reads.clear();
  EXPECT_EQ(sys_readahead(rd, 0, 64 * P), 0);  // cut at the 32-page maximum
  EXPECT_EQ(store_log().reads.size(), 29u);    // 1, 2 and 3 were cached
  filp* f = fget(static_cast<unsigned>(rd));
  const address_operations* ops = f->mapping->a_ops;
  f->mapping->a_ops = nullptr;
  EXPECT_EQ(sys_readahead(rd, 0, 4096), -EINVAL);
  f->mapping->a_ops = ops;
  fput(f);
}

// A marker page under writeback starts no asynchronous window.
KERNEL_TEST_ON(Board, ReadAhead, NoMarkerUnderWriteback) {
  filp* f = store_file(64 * P, FM_READ);
  char buf[16];
  ASSERT_EQ(kread(f, buf, sizeof(buf), 0), 16);
  page* marker = find_get_page(f->mapping, 1);
  ASSERT_NE(marker, nullptr);
  ASSERT_TRUE(PageReadahead(marker));
  SetPageWriteback(marker);
  store_log().reads.clear();
  ASSERT_EQ(kread(f, buf, sizeof(buf), P), 16);
  EXPECT_TRUE(store_log().reads.empty());
  EXPECT_TRUE(PageReclaim(marker));  // under writeback the bit means reclaim: kept
  ClearPageWriteback(marker);
  ClearPageReclaim(marker);
  put_page(marker);
  fput(f);
}

KERNEL_TEST_ON(Board, BufferedRead, EndOfFileAndSizeLimit) {
  filp* f = store_file(3 * P + 100, FM_READ);
  char buf[256];
  EXPECT_EQ(kread(f, buf, sizeof(buf), 3 * P + 50), 50);  // stops at the size
  EXPECT_EQ(kread(f, buf, sizeof(buf), 3 * P + 100), 0);
  EXPECT_EQ(kread(f, buf, sizeof(buf), 10 * P), 0);
  f->inode->i_sb->s_maxbytes = 2 * P;
  EXPECT_EQ(kread(f, buf, sizeof(buf), 2 * P), 0);  // at the maximum file size
  EXPECT_EQ(kread(f, buf, sizeof(buf), 2 * P - 10), 10);  // cut at it
  f->inode->i_sb->s_maxbytes = 0x7fffffffffffffffll;
  fput(f);
}

// A read error: the bytes before it win; with none read, -EIO, and the window shrinks to
// a quarter.
KERNEL_TEST_ON(Board, BufferedRead, ReadErrors) {
  filp* f = store_file(8 * P, FM_READ);
  f->readahead.ra_pages = 0;  // every page read on demand
  store_log().fail_read = {1};
  std::vector<char> buf(static_cast<size_t>(2 * P));
  EXPECT_EQ(kread(f, buf.data(), buf.size(), 0), P);
  f->readahead.ra_pages = 32;
  f->mode |= FM_RANDOM;
  EXPECT_EQ(kread(f, buf.data(), buf.size(), P), -EIO);
  EXPECT_EQ(f->readahead.ra_pages, 8u);
  store_log().fail_read.clear();
  fput(f);
}

// Copies into a user buffer whose second page is not mapped: the bytes copied so far,
// and -EFAULT when none were.
KERNEL_TEST_ON(Board, BufferedRead, PartialCopyAndFault) {
  krevo_test::UserPages up(env, {krevo_test::Page::Mapped, krevo_test::Page::Hole});
  sort_main_extable();
  up.install();
  set_fs(USER_DS);
  filp* f = store_file(4 * P, FM_READ);
  auto uread = [&](std::uint32_t off, size_t count, loff_t pos) {
    iovec v{up.user(off), count};
    iov_iter it;
    iov_iter_init(&it, READ, &v, 1, count);
    kiocb k;
    sync_kiocb_init(&k, f);
    k.pos = pos;
    krevo::ssize_t r = generic_file_read_iter(&k, &it);
    return std::make_pair(r, k.pos);
  };
  auto [r1, pos1] = uread(4096 - 100, 300, 0);
  EXPECT_EQ(r1, 100);
  EXPECT_EQ(pos1, 100);
  EXPECT_EQ(*up.host(4096 - 1), store_byte(99));
  auto [r2, pos2] = uread(4096, 300, 0);
  EXPECT_EQ(r2, -EFAULT);
  EXPECT_EQ(pos2, 0);
  set_fs(KERNEL_DS);
  fput(f);
}

KERNEL_TEST_ON(Board, BufferedWrite, WritesAndReadsBack) {
  filp* f = store_file(P + 10, FM_READ | FM_WRITE);
  std::vector<char> data(static_cast<size_t>(2 * P + 300));
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13);
  EXPECT_EQ(kwrite(f, data.data(), data.size(), 100), static_cast<krevo::ssize_t>(data.size()));
  EXPECT_EQ(i_size_read(f->inode), 100 + static_cast<loff_t>(data.size()));
  std::vector<char> back(data.size() + 100);
  EXPECT_EQ(kread(f, back.data(), back.size(), 0), static_cast<krevo::ssize_t>(back.size()));
  EXPECT_EQ(static_cast<unsigned char>(back[99]), store_byte(99));  // kept from the store
  EXPECT_EQ(0, std::memcmp(back.data() + 100, data.data(), data.size()));
  page* pg = find_get_page(f->mapping, 1);
  ASSERT_NE(pg, nullptr);
  EXPECT_TRUE(PageDirty(pg));
  ClearPageDirty(pg);
  put_page(pg);
  fput(f);
}

// A direct write goes to the store past the cache; over a cached page that cannot be
// invalidated (dirty, no launder operation) it falls back to the buffered write.
KERNEL_TEST_ON(Board, DirectWrite, FallsBackOverABusyPage) {
  filp* f = store_file(4 * P, FM_READ | FM_WRITE);
  char data[100];
  std::memset(data, 0x77, sizeof(data));
  auto dwrite = [&](loff_t pos) {
    kvec v{data, sizeof(data)};
    iov_iter it;
    iov_iter_kvec(&it, WRITE | IOV_KIND_KVEC, &v, 1, sizeof(data));
    kiocb k;
    sync_kiocb_init(&k, f);
    k.pos = pos;
    k.flags |= KIOCB_DIRECT;
    return generic_file_write_iter(&k, &it);
  };
  EXPECT_EQ(dwrite(10), 100);
  EXPECT_EQ(store_log().direct_writes, 1);
  EXPECT_EQ(pagecache_test::store_bytes()[10], 0x77);
  char buf[8];
  ASSERT_EQ(kread(f, buf, sizeof(buf), 2 * P), 8);  // a random read: caches page 2
  page* pg = find_get_page(f->mapping, 2);
  SetPageDirty(pg);
  EXPECT_EQ(dwrite(2 * P + 10), 100);
  EXPECT_EQ(store_log().direct_writes, 1);  // not direct: through the cache
  EXPECT_EQ(static_cast<unsigned char*>(page_address(pg))[10], 0x77);
  ClearPageDirty(pg);
  put_page(pg);
  fput(f);
}

// The size rules of a write, as a table.
KERNEL_TEST_ON(Board, BufferedWrite, SizeLimits) {
  struct Case {
    const char* what;
    loff_t pos;
    size_t count;
    unsigned long fsize_limit;
    bool large_file;
    krevo::ssize_t expect;
    bool sigxfsz;
  };
  constexpr unsigned long kInf = 0x7FFFFFFF;
  const Case cases[] = {
      {"within the limit", 1000, 100, 2000, true, 100, false},
      {"crosses the limit: cut", 1950, 100, 2000, true, 50, false},
      {"starts at the limit", 2000, 100, 2000, true, -EFBIG, true},
      {"no large-file flag: at 2 GB - 1", 0x7FFFFFFF, 10, kInf, false, -EFBIG, false},
      {"no large-file flag: cut there", 0x7FFFFFFF - 4, 10, kInf, false, 4, false},
      {"large-file flag: past 2 GB", 0x7FFFFFFF, 10, kInf, true, 10, false},
      {"nothing asked", 5, 0, 2000, true, 0, false},
  };
  filp* f = store_file(0, FM_READ | FM_WRITE);
  char buf[128] = {};
  for (const Case& c : cases) {
    current->signal->rlim[RLIMIT_FSIZE].rlim_cur = c.fsize_limit;
    sigdelset(&current->pending.signal, SIGXFSZ);
    f->open_flags = c.large_file ? O_LARGEFILE : 0;
    kvec v{buf, c.count};
    iov_iter it;
    iov_iter_kvec(&it, WRITE | IOV_KIND_KVEC, &v, 1, c.count);
    kiocb k;
    sync_kiocb_init(&k, f);
    k.pos = c.pos;
    EXPECT_EQ(generic_write_checks(&k, &it), c.expect) << c.what;
    if (c.expect >= 0) EXPECT_EQ(iov_iter_count(&it), static_cast<size_t>(c.expect)) << c.what;
    EXPECT_EQ(sigismember(&current->pending.signal, SIGXFSZ), c.sigxfsz) << c.what;
  }
  current->signal->rlim[RLIMIT_FSIZE].rlim_cur = kInf;
  sigdelset(&current->pending.signal, SIGXFSZ);
  flush_signals(current);
  fput(f);
}

// Recorded writeback errors come back once; an I/O error wins over running out of space.
KERNEL_TEST_ON(Board, Writeback, ErrorsReportedOnce) {
  filp* f = store_file(2 * P, FM_READ);
  address_space* m = f->mapping;
  mapping_set_error(m, -ENOSPC);
  EXPECT_EQ(filemap_write_and_wait(m), -ENOSPC);  // no pages: only the check
  EXPECT_EQ(filemap_write_and_wait(m), 0);
  char buf[8];
  ASSERT_EQ(kread(f, buf, sizeof(buf), 0), 8);
  mapping_set_error(m, -ENOSPC);
  mapping_set_error(m, -EIO);
  int calls = store_log().writepages_calls;
  EXPECT_EQ(filemap_write_and_wait(m), -EIO);
  EXPECT_EQ(store_log().writepages_calls, calls + 1);
  EXPECT_EQ(filemap_write_and_wait(m), 0);
  // A page that ended writeback with its error flag is reported by the wait.
  page* pg = find_get_page(m, 0);
  ASSERT_NE(pg, nullptr);
  SetPageWriteback(pg);
  {
    SpinLockIrq g(m->tree_lock);
    radix_tree_tag_set(&m->page_tree, 0, PAGECACHE_TAG_WRITEBACK);
  }
  page_endio(pg, true, -EIO);
  EXPECT_FALSE(PageWriteback(pg));
  EXPECT_EQ(filemap_fdatawait(m), -EIO);  // the mapping's bit, set by the completion
  put_page(pg);
  fput(f);
}

// Pages of [0, n) cached and up to date.
void cache_pages(filp* f, unsigned long n) {
  for (unsigned long i = 0; i < n; i++) {
    page* pg = read_cache_page_gfp(f->mapping, i, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(pg));
    put_page(pg);
  }
}

std::vector<unsigned long> cached(address_space* m) {
  std::vector<unsigned long> out;
  page* pages[16];
  unsigned long start = 0;
  unsigned n;
  while ((n = find_get_pages(m, start, 16, pages)) != 0) {
    for (unsigned i = 0; i < n; i++) {
      out.push_back(pages[i]->index);
      start = pages[i]->index + 1;
      put_page(pages[i]);
    }
  }
  return out;
}

unsigned char byte_at(address_space* m, unsigned long index, unsigned off) {
  page* pg = find_get_page(m, index);
  if (!pg) return 0xEE;
  unsigned char b = static_cast<unsigned char*>(page_address(pg))[off];
  put_page(pg);
  return b;
}

KERNEL_TEST_ON(Board, Truncate, InsideAPageAndAtABoundary) {
  filp* f = store_file(4 * P, FM_READ | FM_WRITE);
  address_space* m = f->mapping;
  cache_pages(f, 4);
  truncate_inode_pages(m, P + 100);
  EXPECT_EQ(cached(m), (std::vector<unsigned long>{0, 1}));
  EXPECT_EQ(byte_at(m, 1, 99), store_byte(P + 99));
  EXPECT_EQ(byte_at(m, 1, 100), 0);
  EXPECT_EQ(byte_at(m, 1, 4095), 0);
  truncate_inode_pages(m, P);
  EXPECT_EQ(cached(m), (std::vector<unsigned long>{0}));
  truncate_inode_pages_final(m);
  EXPECT_TRUE(cached(m).empty());
  EXPECT_EQ(m->nrpages, 0u);
  fput(f);
}

KERNEL_TEST_ON(Board, Truncate, HoleInsideOnePage) {
  filp* f = store_file(2 * P, FM_READ | FM_WRITE);
  address_space* m = f->mapping;
  cache_pages(f, 2);
  truncate_inode_pages_range(m, P + 10, P + 19);
  EXPECT_EQ(cached(m), (std::vector<unsigned long>{0, 1}));
  EXPECT_EQ(byte_at(m, 1, 9), store_byte(P + 9));
  EXPECT_EQ(byte_at(m, 1, 10), 0);
  EXPECT_EQ(byte_at(m, 1, 19), 0);
  EXPECT_EQ(byte_at(m, 1, 20), store_byte(P + 20));
  truncate_inode_pages_final(m);
  fput(f);
}

KERNEL_TEST_ON(Board, Invalidate, CleanPagesOnly) {
  filp* f = store_file(4 * P, FM_READ | FM_WRITE);
  address_space* m = f->mapping;
  cache_pages(f, 4);
  lru_add_drain();  // the add vector holds references of its own
  page* dirty = find_get_page(m, 2);
  SetPageDirty(dirty);
  EXPECT_EQ(invalidate_mapping_pages(m, 0, ~0ul), 3u);
  EXPECT_EQ(cached(m), (std::vector<unsigned long>{2}));
  // The one that stayed is a hint for reclaim: written back, it goes first.
  lru_add_drain();
  EXPECT_TRUE(PageReclaim(dirty));
  EXPECT_FALSE(PageActive(dirty));
  // Without a launder operation a dirty page cannot be invalidated.
  EXPECT_EQ(invalidate_inode_pages2_range(m, 0, 3), -EBUSY);
  EXPECT_EQ(cached(m), (std::vector<unsigned long>{2}));
  ClearPageDirty(dirty);
  ClearPageReclaim(dirty);
  EXPECT_EQ(invalidate_inode_pages2(m), 0);
  EXPECT_TRUE(cached(m).empty());
  put_page(dirty);
  fput(f);
}

}  // namespace
