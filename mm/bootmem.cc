// The boot-time bitmap allocator and the hand-over of boot memory to the buddy
// allocator. Used by the boot processor during start-up; the bit operations are atomic
// read-modify-writes all the same.
#include <krevo/bootmem.h>
#include <krevo/bitops.h>
#include <krevo/kernel.h>
#include <krevo/memblock.h>
#include <krevo/mm.h>
#include <krevo/mmzone.h>
#include <krevo/page-flags.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/page.h"

namespace krevo {

bootmem_data bootmem_node_data[MAX_NUMNODES];
unsigned long min_low_pfn, max_low_pfn, max_pfn;
int bootmem_debug;

namespace {

LIST_HEAD(bdata_list);
bool managed_pages_reset;

constexpr unsigned long BITS = BITS_PER_LONG;

#define bdebug(fmt, ...) \
  do { if (unlikely(bootmem_debug)) pr_info("bootmem::%s " fmt, __func__, ##__VA_ARGS__); } while (0)


unsigned long* bitmap_of(bootmem_data* bdata) { return static_cast<unsigned long*>(bdata->node_bootmem_map); }
ptrdiff_t node_of(const bootmem_data* bdata) { return bdata - bootmem_node_data; }

unsigned long bootmap_bytes(unsigned long pages) { return ALIGN(DIV_ROUND_UP(pages, 8ul), static_cast<unsigned long>(sizeof(long))); }

void link_bootmem(bootmem_data* bdata) {
  list_head* iter;
  // A node set up again (a second start-up on the same records) is linked once.
  list_for_each(iter, &bdata_list) {
    if (iter == &bdata->list) {
      list_del(&bdata->list);
      break;
    }
  }
  list_for_each(iter, &bdata_list) {
    bootmem_data* ent = list_entry(iter, bootmem_data, list);
    if (bdata->node_min_pfn < ent->node_min_pfn) break;
  }
  list_add_tail(&bdata->list, iter);
}

unsigned long init_bootmem_core(bootmem_data* bdata, unsigned long mapstart, unsigned long start,
                                unsigned long end) {
  mminit_validate_memmodel_limits(&start, &end);
  bdata->node_bootmem_map = __va(PFN_PHYS(mapstart));
  bdata->node_min_pfn = start;
  bdata->node_low_pfn = end;
  bdata->last_end_off = 0;
  bdata->hint_idx = 0;
  link_bootmem(bdata);
  unsigned long mapsize = bootmap_bytes(end - start);
  memset(bdata->node_bootmem_map, 0xff, mapsize);
  bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", node_of(bdata), start, mapstart, end, mapsize);
  return mapsize;
}

void __free(bootmem_data* bdata, unsigned long sidx, unsigned long eidx) {
  if (WARN_ON(!bdata->node_bootmem_map)) return;
  bdebug("nid=%td start=%lx end=%lx\n", node_of(bdata), sidx + bdata->node_min_pfn, eidx + bdata->node_min_pfn);
  if (bdata->hint_idx > sidx) bdata->hint_idx = sidx;
  for (unsigned long idx = sidx; idx < eidx; idx++)
    if (!test_and_clear_bit(idx, bitmap_of(bdata))) BUG();
}

int __reserve(bootmem_data* bdata, unsigned long sidx, unsigned long eidx, int flags) {
  if (WARN_ON(!bdata->node_bootmem_map)) return 0;
  bool exclusive = flags & BOOTMEM_EXCLUSIVE;
  bdebug("nid=%td start=%lx end=%lx flags=%x\n", node_of(bdata), sidx + bdata->node_min_pfn,
         eidx + bdata->node_min_pfn, flags);
  for (unsigned long idx = sidx; idx < eidx; idx++) {
    if (test_and_set_bit(idx, bitmap_of(bdata))) {
      if (exclusive) {
        __free(bdata, sidx, idx);
        return -EBUSY;
      }
      bdebug("silent double reserve of PFN %lx\n", idx + bdata->node_min_pfn);
    }
  }
  return 0;
}

int mark_bootmem_node(bootmem_data* bdata, unsigned long start, unsigned long end, bool reserve, int flags) {
  bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", node_of(bdata), start, end, reserve, flags);
  BUG_ON(start < bdata->node_min_pfn);
  BUG_ON(end > bdata->node_low_pfn);
  unsigned long sidx = start - bdata->node_min_pfn, eidx = end - bdata->node_min_pfn;
  if (reserve) return __reserve(bdata, sidx, eidx, flags);
  __free(bdata, sidx, eidx);
  return 0;
}

int mark_bootmem(unsigned long start, unsigned long end, bool reserve, int flags) {
  unsigned long pos = start;
  list_head* iter;
  list_for_each(iter, &bdata_list) {
    bootmem_data* bdata = list_entry(iter, bootmem_data, list);
    if (pos < bdata->node_min_pfn || pos >= bdata->node_low_pfn) {
      BUG_ON(pos != start);
      continue;
    }
    unsigned long max = min(bdata->node_low_pfn, end);
    int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
    if (reserve && err) {
      (void)mark_bootmem(start, pos, false, 0);
      return err;
    }
    if (max == end) return 0;
    pos = bdata->node_low_pfn;
  }
  BUG();
}

// Indexes and offsets aligned relative to frame 0, not to the node's first frame.
unsigned long align_idx(const bootmem_data* bdata, unsigned long idx, unsigned long step) {
  unsigned long base = bdata->node_min_pfn;
  return ALIGN(base + idx, step) - base;
}
unsigned long align_off(const bootmem_data* bdata, unsigned long off, unsigned long align) {
  unsigned long base = PFN_PHYS(bdata->node_min_pfn);
  return ALIGN(base + off, align) - base;
}

void* alloc_bootmem_bdata(bootmem_data* bdata, unsigned long size, unsigned long align, unsigned long goal,
                          unsigned long limit) {
  bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", node_of(bdata), size,
         PAGE_ALIGN(size) >> PAGE_SHIFT, align, goal, limit);
  BUG_ON(!size);
  BUG_ON(align & (align - 1));
  BUG_ON(limit && goal + size > limit);
  if (!bdata->node_bootmem_map) return nullptr;

  unsigned long min = bdata->node_min_pfn, max = bdata->node_low_pfn;
  goal >>= PAGE_SHIFT;
  limit >>= PAGE_SHIFT;
  if (limit && max > limit) max = limit;
  if (max <= min) return nullptr;
  unsigned long step = krevo::max(align >> PAGE_SHIFT, 1ul);
  unsigned long start = goal && min < goal && goal < max ? ALIGN(goal, step) : ALIGN(min, step);
  unsigned long sidx = start - bdata->node_min_pfn, midx = max - bdata->node_min_pfn;
  unsigned long fallback = 0;
  if (bdata->hint_idx > sidx) {
    // Most likely a request beyond the last allocation: try there first, and from the
    // start again when nothing is found.
    fallback = sidx + 1;
    sidx = align_idx(bdata, bdata->hint_idx, step);
  }
  unsigned long* map = bitmap_of(bdata);
  for (;;) {
    bool found = false;
    for (;;) {
      sidx = align_idx(bdata, find_next_zero_bit(map, midx, sidx), step);
      unsigned long eidx = sidx + PFN_UP(size);
      if (sidx >= midx || eidx > midx) break;
      unsigned long i = sidx;
      while (i < eidx && !test_bit(i, map)) i++;
      if (i < eidx) {
        sidx = align_idx(bdata, i, step);
        if (sidx == i) sidx += step;
        continue;
      }
      found = true;
      break;
    }
    if (found) {
      unsigned long start_off;
      if ((bdata->last_end_off & (PAGE_SIZE - 1)) && PFN_DOWN(bdata->last_end_off) + 1 == sidx)
        start_off = align_off(bdata, bdata->last_end_off, align);
      else
        start_off = PFN_PHYS(sidx);
      unsigned long merge = PFN_DOWN(start_off) < sidx;
      unsigned long end_off = start_off + size;
      bdata->last_end_off = end_off;
      bdata->hint_idx = PFN_UP(end_off);
      if (__reserve(bdata, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE)) BUG();
      void* region = __va(PFN_PHYS(bdata->node_min_pfn) + start_off);
      memset(region, 0, size);
      return region;
    }
    if (!fallback) return nullptr;
    sidx = align_idx(bdata, fallback - 1, step);
    fallback = 0;
  }
}

void* alloc_bootmem_core(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit) {
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  list_head* iter;
  list_for_each(iter, &bdata_list) {
    bootmem_data* bdata = list_entry(iter, bootmem_data, list);
    if (goal && bdata->node_low_pfn <= PFN_DOWN(goal)) continue;
    if (limit && bdata->node_min_pfn >= PFN_DOWN(limit)) break;
    if (void* region = alloc_bootmem_bdata(bdata, size, align, goal, limit)) return region;
  }
  return nullptr;
}

void* ___alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit) {
  for (;;) {
    if (void* ptr = alloc_bootmem_core(size, align, goal, limit)) return ptr;
    if (!goal) return nullptr;
    goal = 0;
  }
}

[[noreturn]] void bootmem_out_of_memory(unsigned long size) {
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

void* ___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit) {
  if (void* mem = ___alloc_bootmem_nopanic(size, align, goal, limit)) return mem;
  bootmem_out_of_memory(size);
}

bootmem_data* bdata_of(pglist_data* pgdat) {
  if (!pgdat->bdata) pgdat->bdata = &bootmem_node_data[pgdat->node_id];
  return pgdat->bdata;
}

unsigned long free_all_bootmem_core(bootmem_data* bdata) {
  if (!bdata->node_bootmem_map) return 0;
  unsigned long* map = bitmap_of(bdata);
  unsigned long start = bdata->node_min_pfn, end = bdata->node_low_pfn, count = 0;
  bdebug("nid=%td start=%lx end=%lx\n", node_of(bdata), start, end);
  while (start < end) {
    unsigned long idx = start - bdata->node_min_pfn, shift = idx & (BITS - 1);
    // The free frames of the 32-frame window from start (two bitmap words when the
    // window is not word-aligned).
    unsigned long vec = ~map[idx / BITS];
    if (shift) {
      vec >>= shift;
      if (end - start >= BITS) vec |= ~map[idx / BITS + 1] << (BITS - shift);
    }
    if (start % BITS == 0 && vec == ~0ul) {
      __free_pages_bootmem(pfn_to_page(start), start, 5);
      count += BITS;
      start += BITS;
    } else {
      unsigned long cur = start;
      start = ALIGN(start + 1, BITS);
      while (vec && cur != start) {
        if (vec & 1) {
          __free_pages_bootmem(pfn_to_page(cur), cur, 0);
          count++;
        }
        vec >>= 1;
        ++cur;
      }
    }
  }
  // The bitmap's own pages.
  unsigned long pfn = __pa(bdata->node_bootmem_map) >> PAGE_SHIFT;
  unsigned long pages = bootmem_bootmap_pages(bdata->node_low_pfn - bdata->node_min_pfn);
  count += pages;
  for (unsigned long i = 0; i < pages; i++) __free_pages_bootmem(pfn_to_page(pfn + i), pfn + i, 0);
  bdata->node_bootmem_map = nullptr;
  bdebug("nid=%td released=%lx\n", node_of(bdata), count);
  return count;
}

}  // namespace
static_assert(BITS_PER_LONG == 32, "the hand-over releases 32-frame windows as order-5 blocks");

unsigned long bootmem_bootmap_pages(unsigned long pages) {
  return PAGE_ALIGN(bootmap_bytes(pages)) >> PAGE_SHIFT;
}

unsigned long init_bootmem_node(pglist_data* pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn) {
  return init_bootmem_core(bdata_of(pgdat), freepfn, startpfn, endpfn);
}

unsigned long init_bootmem(unsigned long start, unsigned long pages) {
  max_low_pfn = pages;
  min_low_pfn = start;
  return init_bootmem_core(bdata_of(NODE_DATA(0)), start, 0, pages);
}

void free_bootmem_node(pglist_data* pgdat, phys_addr_t physaddr, unsigned long size) {
  unsigned long start = PFN_UP(physaddr), end = PFN_DOWN(physaddr + size);
  if (start < end) (void)mark_bootmem_node(bdata_of(pgdat), start, end, false, 0);
}

void free_bootmem(phys_addr_t physaddr, unsigned long size) {
  unsigned long start = PFN_UP(physaddr), end = PFN_DOWN(physaddr + size);
  if (start < end) (void)mark_bootmem(start, end, false, 0);
}

int reserve_bootmem_node(pglist_data* pgdat, phys_addr_t physaddr, unsigned long size, int flags) {
  unsigned long start = PFN_DOWN(physaddr), end = PFN_UP(physaddr + size);
  return mark_bootmem_node(bdata_of(pgdat), start, end, true, flags);
}

int reserve_bootmem(phys_addr_t addr, unsigned long size, int flags) {
  unsigned long start = PFN_DOWN(addr), end = PFN_UP(addr + size);
  return mark_bootmem(start, end, true, flags);
}

void free_bootmem_late(phys_addr_t physaddr, unsigned long size) {
  unsigned long cursor = PFN_UP(physaddr), end = PFN_DOWN(physaddr + size);
  for (; cursor < end; cursor++) {
    __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
    totalram_pages++;
  }
}

void __memblock_free_late(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    pr_info("%s: [%#016llx-%#016llx] %pF\n", __func__, static_cast<unsigned long long>(base),
            static_cast<unsigned long long>(base + size - 1), __builtin_return_address(0));
  free_bootmem_late(base, size);
}

void free_bootmem_with_active_regions(int nid, unsigned long max_low) {
  for (int i = -1;;) {
    unsigned long start_pfn, end_pfn;
    int this_nid;
    __next_mem_pfn_range(&i, nid, &start_pfn, &end_pfn, &this_nid);
    if (i < 0) break;
    start_pfn = min(start_pfn, max_low);
    end_pfn = min(end_pfn, max_low);
    if (start_pfn < end_pfn)
      free_bootmem_node(NODE_DATA(this_nid), PFN_PHYS(start_pfn), (end_pfn - start_pfn) << PAGE_SHIFT);
  }
}

void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem_nopanic(size, align, goal, 0);
}
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem(size, align, goal, 0);
}
void* __alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem_nopanic(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}
void* __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void* ___alloc_bootmem_node_nopanic(pglist_data* pgdat, unsigned long size, unsigned long align,
                                    unsigned long goal, unsigned long limit) {
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  for (;;) {
    // A limit below the goal's end cannot be met: drop it.
    if (limit && goal + size > limit) limit = 0;
    if (void* ptr = alloc_bootmem_bdata(bdata_of(pgdat), size, align, goal, limit)) return ptr;
    if (void* ptr = alloc_bootmem_core(size, align, goal, limit)) return ptr;
    if (!goal) return nullptr;
    goal = 0;
  }
}
void* __alloc_bootmem_node_nopanic(pglist_data* pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal) {
  return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
}
void* ___alloc_bootmem_node(pglist_data* pgdat, unsigned long size, unsigned long align,
                            unsigned long goal, unsigned long limit) {
  if (void* ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit)) return ptr;
  bootmem_out_of_memory(size);
}
void* __alloc_bootmem_node(pglist_data* pgdat, unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}
void* __alloc_bootmem_node_high(pglist_data* pgdat, unsigned long size, unsigned long align,
                                unsigned long goal) {
  return __alloc_bootmem_node(pgdat, size, align, goal);
}
void* __alloc_bootmem_low_node(pglist_data* pgdat, unsigned long size, unsigned long align,
                               unsigned long goal) {
  return ___alloc_bootmem_node(pgdat, size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void reset_node_managed_pages(pglist_data* pgdat) {
  for (zone* z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++) z->managed_pages = 0;
}

void reset_all_zones_managed_pages() {
  if (managed_pages_reset) return;
  for (pglist_data* pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
    reset_node_managed_pages(pgdat);
  managed_pages_reset = true;
}

unsigned long free_all_bootmem() {
  reset_all_zones_managed_pages();
  unsigned long total_pages = 0;
  list_head* iter;
  list_for_each(iter, &bdata_list) total_pages += free_all_bootmem_core(list_entry(iter, bootmem_data, list));
  totalram_pages += total_pages;
  return total_pages;
}

void __free_pages_bootmem(page* p, unsigned long, unsigned int order) {
  unsigned long nr_pages = 1ul << order;
  for (unsigned long i = 0; i < nr_pages; i++) {
    __ClearPageReserved(p + i);
    set_page_count(p + i, 0);
  }
  page_zone(p)->managed_pages += nr_pages;
  set_page_count(p, 1);
  __free_pages(p, order);
}

int bootmem_debug_setup(char*) {
  bootmem_debug = 1;
  return 0;
}

void bootmem_reset() {
  INIT_LIST_HEAD(&bdata_list);
  for (bootmem_data& b : bootmem_node_data) b = {};
  managed_pages_reset = false;
  min_low_pfn = max_low_pfn = 0;
}

}  // namespace krevo
