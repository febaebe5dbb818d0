// Early memory regions: the "memory" and "reserved" arrays, kept sorted, without overlaps
// and with equal neighbours merged; searches go from the top down and never hand out
// page 0. Used by the boot processor during start-up only: no locking.
#include <krevo/memblock.h>
#include <krevo/dump_stack.h>
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/page.h"

namespace krevo {

namespace {

memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

bool memblock_can_resize;
bool memblock_memory_in_slab, memblock_reserved_in_slab;
bool system_has_some_mirror;

constexpr phys_addr_t PHYS_MAX = 0xffffffffu;

// The size cut so that base + size does not wrap.
phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t* size) {
  return *size = min(*size, PHYS_MAX - base);
}

phys_addr_t region_end(const memblock_region& r) { return r.base + r.size; }

void memblock_insert_region(memblock_type* type, unsigned long idx, phys_addr_t base,
                            phys_addr_t size, int nid, unsigned long flags) {
  BUG_ON(type->cnt >= type->max);
  memblock_region* rgn = &type->regions[idx];
  memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
  rgn->base = base;
  rgn->size = size;
  rgn->flags = flags;
  rgn->nid = nid;
  type->cnt++;
  type->total_size += size;
}

void memblock_remove_region(memblock_type* type, unsigned long r) {
  type->total_size -= type->regions[r].size;
  memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
  type->cnt--;
  if (type->cnt == 0) {
    WARN_ON(type->total_size != 0);
    type->cnt = 1;
    type->regions[0] = {0, 0, 0, MAX_NUMNODES};
  }
}

void memblock_merge_regions(memblock_type* type) {
  unsigned long i = 0;
  while (i < type->cnt - 1) {
    memblock_region* t = &type->regions[i];
    memblock_region* n = &type->regions[i + 1];
    if (region_end(*t) != n->base || t->nid != n->nid || t->flags != n->flags) {
      BUG_ON(region_end(*t) > n->base);
      i++;
      continue;
    }
    t->size += n->size;
    memmove(n, n + 1, (type->cnt - (i + 2)) * sizeof(*n));
    type->cnt--;
  }
}

// Doubles an array's capacity; the new range [new_base, new_base + new_size) is about to
// be added to it (so a new "reserved" array must not lie there). 0 or -1.
int memblock_double_array(memblock_type* type, phys_addr_t new_base, phys_addr_t new_size) {
  if (!memblock_can_resize) return -1;
  phys_addr_t old_size = type->max * sizeof(memblock_region);
  phys_addr_t new_bytes = old_size * 2;
  phys_addr_t old_alloc = PAGE_ALIGN(old_size), new_alloc = PAGE_ALIGN(new_bytes);
  bool* in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
  memblock_region* new_array;
  phys_addr_t addr = 0;
  bool use_slab = slab_is_available();
  if (use_slab) {
    new_array = static_cast<memblock_region*>(kmalloc(new_bytes, GFP_KERNEL));
    addr = new_array ? __pa(new_array) : 0;
  } else {
    phys_addr_t min_addr = type == &memblock.reserved ? new_base + new_size : 0;
    addr = memblock_find_in_range(min_addr, memblock.current_limit, new_alloc, PAGE_SIZE);
    if (!addr && new_size) addr = memblock_find_in_range(0, min(new_base, memblock.current_limit), new_alloc, PAGE_SIZE);
    new_array = addr ? static_cast<memblock_region*>(__va(addr)) : nullptr;
  }
  if (!addr) {
    pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
           static_cast<long>(type->max), static_cast<long>(type->max * 2));
    return -1;
  }
  if (memblock_debug)
    pr_info("memblock: %s is doubled to %ld at [%#010llx-%#010llx]\n", type->name,
            static_cast<long>(type->max * 2), static_cast<unsigned long long>(addr),
            static_cast<unsigned long long>(addr + new_bytes - 1));
  memcpy(new_array, type->regions, old_size);
  memset(new_array + type->max, 0, old_size);
  memblock_region* old_array = type->regions;
  type->regions = new_array;
  type->max <<= 1;
  if (*in_slab) {
    kfree(old_array);
  } else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions) {
    (void)memblock_free(__pa(old_array), old_alloc);
  }
  if (!use_slab) BUG_ON(memblock_reserve(addr, new_alloc));
  *in_slab = use_slab;
  return 0;
}

int memblock_add_range(memblock_type* type, phys_addr_t base, phys_addr_t size, int nid,
                       unsigned long flags) {
  phys_addr_t obase = base;
  phys_addr_t end = base + memblock_cap_size(base, &size);
  if (!size) return 0;
  if (type->regions[0].size == 0) {
    WARN_ON(type->cnt != 1 || type->total_size);
    type->regions[0] = {base, size, flags, nid};
    type->total_size = size;
    return 0;
  }
  for (bool insert = false;; insert = true) {
    base = obase;
    unsigned long nr_new = 0;
    unsigned long idx = 0;
    for (; idx < type->cnt; idx++) {
      memblock_region* rgn = &type->regions[idx];
      phys_addr_t rbase = rgn->base, rend = region_end(*rgn);
      if (rbase >= end) break;
      if (rend <= base) continue;
      if (rbase > base) {
        WARN_ON(nid != rgn->nid || flags != rgn->flags);
        nr_new++;
        if (insert) memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
      }
      base = min(rend, end);
    }
    if (base < end) {
      nr_new++;
      if (insert) memblock_insert_region(type, idx, base, end - base, nid, flags);
    }
    if (!nr_new) return 0;
    if (insert) break;
    while (type->cnt + nr_new > type->max)
      if (memblock_double_array(type, obase, size) < 0) return -ENOMEM;
  }
  memblock_merge_regions(type);
  return 0;
}

// Splits regions at the ends of [base, base + size) so the range is whole regions
// [*start_rgn, *end_rgn).
int memblock_isolate_range(memblock_type* type, phys_addr_t base, phys_addr_t size,
                           unsigned long* start_rgn, unsigned long* end_rgn) {
  phys_addr_t end = base + memblock_cap_size(base, &size);
  *start_rgn = *end_rgn = 0;
  if (!size) return 0;
  while (type->cnt + 2 > type->max)
    if (memblock_double_array(type, base, size) < 0) return -ENOMEM;
  for (unsigned long idx = 0; idx < type->cnt; idx++) {
    memblock_region* rgn = &type->regions[idx];
    phys_addr_t rbase = rgn->base, rend = region_end(*rgn);
    if (rbase >= end) break;
    if (rend <= base) continue;
    if (rbase < base) {
      rgn->base = base;
      rgn->size -= base - rbase;
      type->total_size -= base - rbase;
      memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
    } else if (rend > end) {
      rgn->base = end;
      rgn->size -= end - rbase;
      type->total_size -= end - rbase;
      memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
    } else {
      if (!*end_rgn) *start_rgn = idx;
      *end_rgn = idx + 1;
    }
  }
  return 0;
}

int memblock_remove_range(memblock_type* type, phys_addr_t base, phys_addr_t size) {
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (unsigned long i = end_rgn; i-- > start_rgn;) memblock_remove_region(type, i);
  return 0;
}

int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set, unsigned long flag) {
  memblock_type* type = &memblock.memory;
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (unsigned long i = start_rgn; i < end_rgn; i++) {
    if (set) type->regions[i].flags |= flag;
    else type->regions[i].flags &= ~flag;
  }
  memblock_merge_regions(type);
  return 0;
}

// The region of an array that holds addr, or -1 (binary search).
long memblock_search(const memblock_type* type, phys_addr_t addr) {
  unsigned long left = 0, right = type->cnt;
  while (left < right) {
    unsigned long mid = (left + right) / 2;
    const memblock_region& r = type->regions[mid];
    if (addr < r.base) right = mid;
    else if (addr >= region_end(r)) left = mid + 1;
    else return static_cast<long>(mid);
  }
  return -1;
}

unsigned long choose_memblock_flags() { return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE; }

// Whether a region passes the node and flag filters of an iteration.
bool region_skipped(const memblock_region& m, int nid, unsigned long flags) {
  if (nid != NUMA_NO_NODE && nid != m.nid) return true;
  if ((flags & MEMBLOCK_MIRROR) && !(m.flags & MEMBLOCK_MIRROR)) return true;
  if (!(flags & MEMBLOCK_NOMAP) && (m.flags & MEMBLOCK_NOMAP)) return true;
  return false;
}

// The outputs of an iteration step.
void set_range(phys_addr_t* out_start, phys_addr_t* out_end, int* out_nid, phys_addr_t start,
               phys_addr_t end, int nid) {
  if (out_start) *out_start = start;
  if (out_end) *out_end = end;
  if (out_nid) *out_nid = nid;
}

// Gap i of an array lies between its regions i - 1 and i; the last one runs to the top of
// the address space.
void gap_of(const memblock_type* type, unsigned long i, phys_addr_t* start, phys_addr_t* end) {
  *start = i ? region_end(type->regions[i - 1]) : 0;
  *end = i < type->cnt ? type->regions[i].base : PHYS_MAX;
}

int node_filter(int nid) {
  if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
    return NUMA_NO_NODE;
  return nid;
}

void* memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid) {
  nid = node_filter(nid);
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  if (!align) align = 64;
  if (max_addr > memblock.current_limit) max_addr = memblock.current_limit;
  unsigned long flags = choose_memblock_flags();
  for (;;) {
    phys_addr_t alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
    if (!alloc && nid != NUMA_NO_NODE)
      alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE, flags);
    if (!alloc && min_addr) {
      min_addr = 0;
      continue;
    }
    if (!alloc && (flags & MEMBLOCK_MIRROR)) {
      flags &= ~MEMBLOCK_MIRROR;
      pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
      continue;
    }
    if (!alloc) return nullptr;
    if (memblock_reserve(alloc, size)) return nullptr;
    void* ptr = __va(alloc);
    memset(ptr, 0, size);
    return ptr;
  }
}

}  // namespace

memblock_t memblock = {
    false,
    MEMBLOCK_ALLOC_ANYWHERE,
    {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"},
    {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"},
};
int memblock_debug;

void memblock_reset() {
  memblock = {false, MEMBLOCK_ALLOC_ANYWHERE,
              {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"},
              {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"}};
  memblock_memory_init_regions[0] = {0, 0, 0, MAX_NUMNODES};
  memblock_reserved_init_regions[0] = {0, 0, 0, MAX_NUMNODES};
  memblock_can_resize = memblock_memory_in_slab = memblock_reserved_in_slab = false;
  system_has_some_mirror = false;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) {
  return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

int memblock_add(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    pr_info("memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n", static_cast<unsigned long long>(base),
            static_cast<unsigned long long>(base + size - 1), 0ul, __builtin_return_address(0));
  return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    pr_info("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n", static_cast<unsigned long long>(base),
            static_cast<unsigned long long>(base + size - 1), 0ul, __builtin_return_address(0));
  return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

int memblock_remove(phys_addr_t base, phys_addr_t size) { return memblock_remove_range(&memblock.memory, base, size); }

int memblock_free(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    pr_info("   memblock_free: [%#016llx-%#016llx] %pF\n", static_cast<unsigned long long>(base),
            static_cast<unsigned long long>(base + size - 1), __builtin_return_address(0));
  return memblock_remove_range(&memblock.reserved, base, size);
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) { return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG); }
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size) { return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG); }
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size) {
  system_has_some_mirror = true;
  return memblock_setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) { return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP); }

int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type* type, int nid) {
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (unsigned long i = start_rgn; i < end_rgn; i++) type->regions[i].nid = nid;
  memblock_merge_regions(type);
  return 0;
}

void memblock_trim_memory(phys_addr_t align) {
  memblock_type* mem = &memblock.memory;
  for (unsigned long i = 0; i < mem->cnt; i++) {
    memblock_region* r = &mem->regions[i];
    phys_addr_t orig_start = r->base, orig_end = region_end(*r);
    phys_addr_t start = ALIGN(orig_start, align), end = orig_end & ~(align - 1);
    if (start == orig_start && end == orig_end) continue;
    if (start < end) {
      r->base = start;
      r->size = end - start;
      mem->total_size -= (orig_end - orig_start) - r->size;
    } else {
      memblock_remove_region(mem, i);
      i--;
    }
  }
}

void memblock_allow_resize() { memblock_can_resize = true; }
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit() { return memblock.current_limit; }

phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size() { return memblock.reserved.total_size; }
phys_addr_t memblock_start_of_DRAM() { return memblock.memory.regions[0].base; }
phys_addr_t memblock_end_of_DRAM() { return region_end(memblock.memory.regions[memblock.memory.cnt - 1]); }

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }
bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }
bool memblock_is_map_memory(phys_addr_t addr) {
  long i = memblock_search(&memblock.memory, addr);
  return i != -1 && !(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP);
}
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size) {
  long idx = memblock_search(&memblock.memory, base);
  phys_addr_t end = base + memblock_cap_size(base, &size);
  if (idx == -1) return false;
  const memblock_region& r = memblock.memory.regions[idx];
  return r.base <= base && region_end(r) >= end;
}
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) {
  memblock_cap_size(base, &size);
  const memblock_type* t = &memblock.reserved;
  for (unsigned long i = 0; i < t->cnt; i++) {
    const memblock_region& r = t->regions[i];
    if (r.size && base < region_end(r) && r.base < base + size) return true;
  }
  return false;
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long* start_pfn, unsigned long* end_pfn) {
  long mid = memblock_search(&memblock.memory, static_cast<phys_addr_t>(pfn) << PAGE_SHIFT);
  if (mid == -1) return -1;
  const memblock_region& r = memblock.memory.regions[mid];
  *start_pfn = r.base >> PAGE_SHIFT;
  *end_pfn = region_end(r) >> PAGE_SHIFT;
  return r.nid;
}

void __next_mem_pfn_range(int* idx, int nid, unsigned long* out_start_pfn, unsigned long* out_end_pfn,
                          int* out_nid) {
  memblock_type* type = &memblock.memory;
  for (*idx += 1; static_cast<unsigned long>(*idx) < type->cnt; *idx += 1) {
    const memblock_region& r = type->regions[*idx];
    if (PAGE_ALIGN(r.base) >= (region_end(r) & PAGE_MASK)) continue;
    if (nid == MAX_NUMNODES || nid == r.nid) break;
  }
  if (static_cast<unsigned long>(*idx) >= type->cnt) {
    *idx = -1;
    return;
  }
  const memblock_region& r = type->regions[*idx];
  if (out_start_pfn) *out_start_pfn = PAGE_ALIGN(r.base) >> PAGE_SHIFT;
  if (out_end_pfn) *out_end_pfn = (region_end(r) & PAGE_MASK) >> PAGE_SHIFT;
  if (out_nid) *out_nid = r.nid;
}

void __next_mem_range(u64* idx, int nid, unsigned long flags, memblock_type* type_a,
                      memblock_type* type_b, phys_addr_t* out_start, phys_addr_t* out_end, int* out_nid) {
  unsigned long idx_a = static_cast<u32>(*idx), idx_b = static_cast<u32>(*idx >> 32);
  nid = node_filter(nid);
  for (; idx_a < type_a->cnt; idx_a++) {
    const memblock_region& m = type_a->regions[idx_a];
    phys_addr_t m_start = m.base, m_end = region_end(m);
    if (region_skipped(m, nid, flags)) continue;
    if (!type_b) {
      set_range(out_start, out_end, out_nid, m_start, m_end, m.nid);
      *idx = idx_a + 1;
      return;
    }
    for (; idx_b < type_b->cnt + 1; idx_b++) {
      phys_addr_t r_start, r_end;
      gap_of(type_b, idx_b, &r_start, &r_end);
      if (r_start >= m_end) break;
      if (m_start < r_end) {
        set_range(out_start, out_end, out_nid, max(m_start, r_start), min(m_end, r_end), m.nid);
        if (m_end <= r_end) idx_a++;
        else idx_b++;
        *idx = static_cast<u64>(idx_a) | (static_cast<u64>(idx_b) << 32);
        return;
      }
    }
  }
  *idx = ~0ull;
}

void __next_mem_range_rev(u64* idx, int nid, unsigned long flags, memblock_type* type_a,
                          memblock_type* type_b, phys_addr_t* out_start, phys_addr_t* out_end, int* out_nid) {
  long idx_a = static_cast<s32>(static_cast<u32>(*idx)), idx_b = static_cast<s32>(static_cast<u32>(*idx >> 32));
  nid = node_filter(nid);
  if (*idx == ~0ull) {
    idx_a = static_cast<long>(type_a->cnt) - 1;
    idx_b = type_b ? static_cast<long>(type_b->cnt) : 0;
  }
  for (; idx_a >= 0; idx_a--) {
    const memblock_region& m = type_a->regions[idx_a];
    phys_addr_t m_start = m.base, m_end = region_end(m);
    if (region_skipped(m, nid, flags)) continue;
    if (!type_b) {
      set_range(out_start, out_end, out_nid, m_start, m_end, m.nid);
      *idx = static_cast<u32>(idx_a - 1);
      return;
    }
    for (; idx_b >= 0; idx_b--) {
      phys_addr_t r_start, r_end;
      gap_of(type_b, static_cast<unsigned long>(idx_b), &r_start, &r_end);
      if (r_end <= m_start) break;
      if (m_end > r_start) {
        set_range(out_start, out_end, out_nid, max(m_start, r_start), min(m_end, r_end), m.nid);
        if (m_start >= r_start) idx_a--;
        else idx_b--;
        *idx = static_cast<u64>(static_cast<u32>(idx_a)) | (static_cast<u64>(static_cast<u32>(idx_b)) << 32);
        return;
      }
    }
  }
  *idx = ~0ull;
}

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags) {
  if (end == MEMBLOCK_ALLOC_ACCESSIBLE) end = memblock.current_limit;
  start = max(start, static_cast<phys_addr_t>(PAGE_SIZE));
  end = max(start, end);
  phys_addr_t this_start, this_end;
  for (u64 i = ~0ull;;) {
    __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved, &this_start, &this_end, nullptr);
    if (i == ~0ull) break;
    this_start = clamp(this_start, start, end);
    this_end = clamp(this_end, start, end);
    if (this_end < size) continue;
    phys_addr_t cand = (this_end - size) & ~(align - 1);
    if (cand >= this_start) return cand;
  }
  return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align) {
  unsigned long flags = choose_memblock_flags();
  for (;;) {
    phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
    if (ret || !(flags & MEMBLOCK_MIRROR)) return ret;
    pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
    flags &= ~MEMBLOCK_MIRROR;
  }
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                     phys_addr_t end, int nid, unsigned long flags) {
  if (!align) align = 64;
  phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
  if (found && !memblock_reserve(found, size)) return found;
  return 0;
}

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                 unsigned long flags) {
  return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, flags);
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  return memblock_alloc_range_nid(size, align, 0, max_addr, NUMA_NO_NODE, MEMBLOCK_NONE);
}

phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
  if (alloc == 0)
    panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", static_cast<unsigned long long>(size),
          static_cast<unsigned long long>(max_addr));
  return alloc;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align) {
  return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid) {
  unsigned long flags = choose_memblock_flags();
  for (;;) {
    phys_addr_t ret = memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags);
    if (ret || !(flags & MEMBLOCK_MIRROR)) return ret;
    flags &= ~MEMBLOCK_MIRROR;
  }
}

phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid) {
  phys_addr_t res = memblock_alloc_nid(size, align, nid);
  return res ? res : memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

void* memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid) {
  if (memblock_debug)
    pr_info("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
            static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
            __builtin_return_address(0));
  return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void* memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid) {
  if (memblock_debug)
    pr_info("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
            static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
            __builtin_return_address(0));
  void* ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
  if (ptr) return ptr;
  panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
        static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr));
}

void __memblock_free_early(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    pr_info("%s: [%#016llx-%#016llx] %pF\n", __func__, static_cast<unsigned long long>(base),
            static_cast<unsigned long long>(base + size - 1), __builtin_return_address(0));
  (void)memblock_free(base, size);
}

int early_memblock(char* p) {
  if (p && strstr(p, "debug")) memblock_debug = 1;
  return 0;
}

void __memblock_dump_all() {
  pr_info("MEMBLOCK configuration:\n");
  pr_info(" memory size = %#llx reserved size = %#llx\n", static_cast<unsigned long long>(memblock.memory.total_size),
          static_cast<unsigned long long>(memblock.reserved.total_size));
  const memblock_type* const types[] = {&memblock.memory, &memblock.reserved};
  for (const memblock_type* type : types) {
    pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
    for (unsigned long i = 0; i < type->cnt; i++) {
      const memblock_region& r = type->regions[i];
      char nid_buf[32] = "";
      if (r.nid != MAX_NUMNODES) snprintf(nid_buf, sizeof(nid_buf), " on node %d", r.nid);
      pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", type->name, static_cast<unsigned>(i),
              static_cast<unsigned long long>(r.base), static_cast<unsigned long long>(region_end(r) - 1),
              static_cast<unsigned long long>(r.size), nid_buf, r.flags);
    }
  }
}

}  // namespace krevo
