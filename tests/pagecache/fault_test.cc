// Faults on a file area through the page cache: bus errors past the end, read-around and
// its limits, read errors, and mapping the ready neighbours of a fault.
#include <gtest/gtest.h>

#include <vector>

#include "host_errno_off.h"
#include "krevo_test.h"
#include "pagecache_support.h"
#include <krevo/pagemap.h>
#include <krevo/sched.h>

using namespace krevo;
using pagecache_test::Board;
using pagecache_test::store_byte;
using pagecache_test::store_file;
using pagecache_test::store_log;

namespace {

constexpr int kSigbus = 0x0002, kMajor = 0x0004, kLocked = 0x0200;
constexpr loff_t P = PAGE_SIZE;

struct Area {
  vm_area_struct vma{};
  explicit Area(filp* f, unsigned long flags = VM_READ | VM_MAYREAD) {
    vma.file = f;
    vma.flags = flags;
  }
  // A fault at the page offset: its result, the page unlocked and dropped.
  int fault(unsigned long pgoff, page** keep = nullptr) {
    page* pg = nullptr;
    int r = filemap_fault_page(&vma, pgoff, 0, GFP_KERNEL, &pg);
    if (r & kLocked) {
      EXPECT_TRUE(PageLocked(pg));
      EXPECT_EQ(pg->index, pgoff);
      unlock_page(pg);
      if (keep)
        *keep = pg;
      else
        put_page(pg);
    }
    return r;
  }
};

std::vector<unsigned long> range(unsigned long from, unsigned long to) {
  std::vector<unsigned long> v;
  for (unsigned long i = from; i < to; i++) v.push_back(i);
  return v;
}

KERNEL_TEST_ON(Board, FileFault, PagesAndBusErrors) {
  filp* f = store_file(2 * P + 10, FM_READ);
  Area a(f);
  EXPECT_EQ(a.fault(3), kSigbus);  // past the size rounded up to pages
  page* pg = nullptr;
  EXPECT_EQ(a.fault(2, &pg), kLocked | kMajor);
  EXPECT_EQ(static_cast<unsigned char*>(page_address(pg))[9], store_byte(2 * P + 9));
  put_page(pg);
  EXPECT_EQ(a.fault(0), kLocked);  // read around the first fault: cached now
  fput(f);
}

// What the first fault at an index reads, as a table.
KERNEL_TEST_ON(Board, FileFault, ReadAroundAsTable) {
  struct Case {
    const char* what;
    unsigned long flags;
    unsigned mmap_miss;
    unsigned long index;
    std::vector<unsigned long> reads;
  };
  const Case cases[] = {
      {"read around: half the window before", VM_READ, 0, 40, range(24, 56)},
      {"random advice: the page alone", VM_READ | VM_RAND_READ, 0, 40, {40}},
      {"too many misses: the page alone", VM_READ, 100, 40, {40}},
      // The whole window would be its own marker: the next one is merged in.
      {"sequential advice: two read-ahead windows", VM_READ | VM_SEQ_READ, 0, 0, range(0, 64)},
  };
  for (const Case& c : cases) {
    filp* f = store_file(64 * P, FM_READ);
    f->readahead.mmap_miss = c.mmap_miss;
    store_log().reads.clear();
    Area a(f, c.flags);
    EXPECT_EQ(a.fault(c.index), kLocked | kMajor) << c.what;
    EXPECT_EQ(store_log().reads, c.reads) << c.what;
    fput(f);
  }
}

// A page whose read fails twice: a bus error, and the read-ahead window cut to a quarter.
KERNEL_TEST_ON(Board, FileFault, ReadErrors) {
  filp* f = store_file(8 * P, FM_READ);
  store_log().fail_read = {3};
  Area a(f);
  EXPECT_EQ(a.fault(3), kSigbus);
  EXPECT_EQ(f->readahead.ra_pages, 8u);
  store_log().fail_read.clear();
  EXPECT_EQ(a.fault(3), kLocked);  // read again, now successfully
  fput(f);
}

// Mapping the ready neighbours: pages not up to date, carrying the marker, locked or
// past the size are left alone.
KERNEL_TEST_ON(Board, FileFault, MapReadyNeighbours) {
  filp* f = store_file(6 * P, FM_READ);
  for (unsigned long i = 0; i < 6; i++) {
    page* pg = read_cache_page_gfp(f->mapping, i, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(pg));
    put_page(pg);
  }
  page* stale = find_get_page(f->mapping, 1);
  ClearPageUptodate(stale);
  page* marker = find_get_page(f->mapping, 2);
  SetPageReadahead(marker);
  page* locked = find_get_page(f->mapping, 3);
  ASSERT_TRUE(trylock_page(locked));
  i_size_write(f->inode, 5 * P);  // page 5 lies past the size now
  f->readahead.mmap_miss = 3;
  struct Seen {
    std::vector<unsigned long> mapped;
    std::vector<page*> pages;
  } seen;
  Area a(f);
  filemap_map_pages_range(
      &a.vma, 0, 10,
      [](void* ctx, page* pg, unsigned long pgoff) {
        auto* s = static_cast<Seen*>(ctx);
        EXPECT_TRUE(PageLocked(pg));
        s->mapped.push_back(pgoff);
        s->pages.push_back(pg);
        return true;
      },
      &seen);
  EXPECT_EQ(seen.mapped, (std::vector<unsigned long>{0, 4}));
  EXPECT_EQ(f->readahead.mmap_miss, 1u);
  for (page* pg : seen.pages) put_page(pg);  // the mapping's references
  SetPageUptodate(stale);
  ClearPageReadahead(marker);
  unlock_page(locked);
  put_page(stale);
  put_page(marker);
  put_page(locked);
  fput(f);
}

}  // namespace
