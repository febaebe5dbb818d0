// Boot memory (interim): see boot_interim.h.
#include "boot_interim.h"

#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/percpu.h>
#include <krevo/printk.h>
#include <krevo/string.h>

namespace krevo {


namespace {

struct range {
  phys_addr_t base, end;
};
constexpr int MAX_RANGES = 128;
range memory[8];
int nr_memory;
range reserved[MAX_RANGES];  // sorted, disjoint
int nr_reserved;
constexpr phys_addr_t LOW_LIMIT = 0x10000000;  // the first 256 MB

void insert(range* arr, int* nr, int cap, phys_addr_t base, phys_addr_t end) {
  if (base >= end) return;
  // Merge with every overlapping or touching range, then insert in order.
  int i = 0;
  while (i < *nr) {
    if (arr[i].end < base || arr[i].base > end) {
      i++;
      continue;
    }
    base = min(base, arr[i].base);
    end = max(end, arr[i].end);
    memmove(&arr[i], &arr[i + 1], (*nr - i - 1) * sizeof(range));
    (*nr)--;
  }
  if (*nr >= cap) panic("boot memory: too many ranges\n");
  i = 0;
  while (i < *nr && arr[i].base < base) i++;
  memmove(&arr[i + 1], &arr[i], (*nr - i) * sizeof(range));
  arr[i] = {base, end};
  (*nr)++;
}

void remove(range* arr, int* nr, phys_addr_t base, phys_addr_t end) {
  for (int i = 0; i < *nr; i++) {
    range r = arr[i];
    if (r.end <= base || r.base >= end) continue;
    memmove(&arr[i], &arr[i + 1], (*nr - i - 1) * sizeof(range));
    (*nr)--;
    i--;
    if (r.base < base) insert(arr, nr, MAX_RANGES, r.base, base);
    if (r.end > end) insert(arr, nr, MAX_RANGES, end, r.end);
  }
}

// The highest free place of size bytes at the alignment below limit.
phys_addr_t find_top_down(phys_addr_t size, phys_addr_t align, phys_addr_t limit) {
  for (int m = nr_memory - 1; m >= 0; m--) {
    phys_addr_t lo = max<phys_addr_t>(memory[m].base, PAGE_SIZE), hi = min(memory[m].end, limit);
    while (hi > lo && hi - lo >= size) {
      phys_addr_t cand = (hi - size) & ~(align - 1);
      if (cand < lo) break;
      bool clash = false;
      for (int r = nr_reserved - 1; r >= 0; r--) {
        if (reserved[r].base < cand + size && reserved[r].end > cand) {
          hi = reserved[r].base;
          clash = true;
          break;
        }
      }
      if (!clash) return cand;
    }
  }
  return 0;
}

}  // namespace

void interim_bootmem_reset() {
  nr_memory = 0;
  nr_reserved = 0;
  zone* z;
  for_each_zone(z) {
    if (z->pageset && z->pageset != &boot_pageset.on(0)) free_percpu(z->pageset);
  }
  if (contig_page_data.per_cpu_nodestats) free_percpu(contig_page_data.per_cpu_nodestats);
  memset(static_cast<void*>(&contig_page_data), 0, sizeof(contig_page_data));
  for (zone& zz : contig_page_data.node_zones) zz.pgdat = &contig_page_data;
  memset(mem_section_, 0, sizeof(mem_section_));
  memset(static_cast<void*>(&boot_pageset), 0, sizeof(boot_pageset));
  memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
  memset(vm_node_stat, 0, sizeof(vm_node_stat));
  memset(static_cast<void*>(&vm_event_states), 0, sizeof(vm_event_states));
  totalram_pages = totalreserve_pages = vm_total_pages = 0;
  highest_memmap_pfn = nr_kernel_pages = nr_all_pages = 0;
  min_free_kbytes = 1024;
  user_min_free_kbytes = -1;
  gfp_allowed_mask = GFP_BOOT_MASK;
  page_group_by_mobility_disabled = 0;
}

void memblock_add(phys_addr_t base, phys_addr_t size) { insert(memory, &nr_memory, 8, base, base + size); }
void memblock_reserve(phys_addr_t base, phys_addr_t size) {
  insert(reserved, &nr_reserved, MAX_RANGES, base, base + size);
}

void __next_mem_pfn_range(int* idx, int, unsigned long* out_start_pfn, unsigned long* out_end_pfn,
                          int* out_nid) {
  for (++*idx; *idx < nr_memory; ++*idx) {
    unsigned long s = PAGE_ALIGN(memory[*idx].base) >> PAGE_SHIFT, e = memory[*idx].end >> PAGE_SHIFT;
    if (s >= e) continue;
    if (out_start_pfn) *out_start_pfn = s;
    if (out_end_pfn) *out_end_pfn = e;
    if (out_nid) *out_nid = 0;
    return;
  }
  *idx = -1;
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long* start_pfn, unsigned long* end_pfn) {
  for (int i = 0; i < nr_memory; i++) {
    if (pfn >= (memory[i].base >> PAGE_SHIFT) && pfn < (memory[i].end >> PAGE_SHIFT)) {
      *start_pfn = memory[i].base >> PAGE_SHIFT;
      *end_pfn = memory[i].end >> PAGE_SHIFT;
      return 0;
    }
  }
  return -1;
}

void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long) {
  if (!align) align = 64;
  phys_addr_t at = find_top_down(static_cast<phys_addr_t>(size), static_cast<phys_addr_t>(align), LOW_LIMIT);
  if (!at) return nullptr;
  memblock_reserve(at, static_cast<phys_addr_t>(size));
  void* p = __va(at);
  memset(p, 0, size);
  return p;
}

void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  void* p = __alloc_bootmem_nopanic(size, align, goal);
  if (!p) panic("Out of memory: boot allocation of %lu bytes failed\n", size);
  return p;
}

void* __alloc_bootmem_node_nopanic(pglist_data*, unsigned long size, unsigned long align, unsigned long goal) {
  return __alloc_bootmem_nopanic(size, align, goal);
}
void* __alloc_bootmem_node_high(pglist_data*, unsigned long size, unsigned long align, unsigned long goal) {
  return __alloc_bootmem(size, align, goal);
}

void free_bootmem(unsigned long addr, unsigned long size) {
  remove(reserved, &nr_reserved, static_cast<phys_addr_t>(addr), static_cast<phys_addr_t>(addr + size));
}

void reset_all_zones_managed_pages() {
  for (zone& z : contig_page_data.node_zones) z.managed_pages = 0;
}

namespace {

unsigned long release_range(unsigned long start, unsigned long end) {
  unsigned long count = 0;
  while (start < end) {
    unsigned order = 0;
    while (order < MAX_ORDER - 1 && !(start & ((2ul << order) - 1)) && start + (2ul << order) <= end) order++;
    page* p = pfn_to_page(start);
    if (p) {
      __free_pages_bootmem(p, start, order);
      count += 1ul << order;
    }
    start += 1ul << order;
  }
  return count;
}

}  // namespace

unsigned long free_all_bootmem() {
  reset_all_zones_managed_pages();
  unsigned long count = 0;
  for (int r = 0; r < nr_reserved; r++) reserve_bootmem_region(reserved[r].base, reserved[r].end);
  for (int m = 0; m < nr_memory; m++) {
    unsigned long pos = PAGE_ALIGN(memory[m].base) >> PAGE_SHIFT, end = memory[m].end >> PAGE_SHIFT;
    for (int r = 0; r < nr_reserved && pos < end; r++) {
      unsigned long rs = reserved[r].base >> PAGE_SHIFT, re = PAGE_ALIGN(reserved[r].end) >> PAGE_SHIFT;
      if (re <= pos) continue;
      if (rs > pos) count += release_range(pos, min(rs, end));
      pos = max(pos, re);
    }
    if (pos < end) count += release_range(pos, end);
  }
  totalram_pages += count;
  return count;
}

void __free_pages_bootmem(page* p, unsigned long, unsigned order) {
  unsigned long n = 1ul << order;
  for (unsigned long k = 0; k < n; k++) {
    __ClearPageReserved(p + k);
    set_page_count(p + k, 0);
  }
  page_zone(p)->managed_pages += n;
  set_page_count(p, 1);
  __free_pages(p, order);
}

}  // namespace krevo

namespace krevo {

// Exact-size allocations (interim: the whole block of the size's order, not split).
void* alloc_pages_exact(size_t size, gfp_t gfp) {
  return reinterpret_cast<void*>(__get_free_pages(gfp, get_order(size)));
}
void free_pages_exact(void* virt, size_t size) { free_pages(reinterpret_cast<unsigned long>(virt), get_order(size)); }

}  // namespace krevo
