// The per-CPU allocator. A chunk holds one unit per possible processor, all of the same
// size and layout; an allocation is one area at the same offset in every unit, found in
// the chunk's area map. The first chunk is laid out at start-up in boot memory (the
// unmapped segment, no page tables) around a copy of the static per-CPU section; later
// chunks are congruent areas of the vmalloc range (pcpu_get_vm_areas) whose pages are
// populated on demand. Chunks sit in slots by free size. Atomic allocations use
// populated pages only; the balance work keeps 2 to 4 empty populated pages ready,
// extends area maps for atomic callers and destroys surplus empty chunks.
#include <krevo/bitmap.h>
#include <krevo/bitops.h>
#include <krevo/bootmem.h>
#include <krevo/cpumask.h>
#include <krevo/dump_stack.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mutex.h>
#include <krevo/percpu.h>
#include <krevo/printk.h>
#include <krevo/sections.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/vmalloc.h>
#include <krevo/workqueue.h>
#include "asm/cacheflush.h"
#include "asm/page.h"
#include "asm/smp.h"
#include "percpu-internal.h"

// The static per-CPU section starts on a page (the first chunk's checks refuse it
// otherwise): this input section adds no bytes, only its alignment.
asm(".pushsection krevo_percpu,\"aw\"\n.balign 4096\n.popsection");

namespace krevo {

unsigned long __per_cpu_offset[NR_CPUS];

int pcpu_unit_pages, pcpu_unit_size, pcpu_nr_units, pcpu_atom_size, pcpu_nr_slots;
size_t pcpu_chunk_struct_size;
unsigned pcpu_low_unit_cpu, pcpu_high_unit_cpu;
void* pcpu_base_addr;
const int* pcpu_unit_map;
const unsigned long* pcpu_unit_offsets;
int pcpu_nr_groups;
const unsigned long* pcpu_group_offsets;
const size_t* pcpu_group_sizes;
pcpu_chunk* pcpu_first_chunk;
pcpu_chunk* pcpu_reserved_chunk;
int pcpu_reserved_chunk_limit;
list_head* pcpu_slot;
int pcpu_nr_empty_pop_pages;
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
work_struct pcpu_balance_work;

namespace {

constexpr int PCPU_SLOT_BASE_SHIFT = 5;
constexpr int PCPU_DFL_MAP_ALLOC = 16;
constexpr int PCPU_ATOMIC_MAP_MARGIN_LOW = 32, PCPU_ATOMIC_MAP_MARGIN_HIGH = 64;
constexpr int PCPU_MIN_ALLOC = 4;  // smaller slack is never split off
constexpr unsigned NO_CPU = NR_CPUS;
constexpr unsigned UNIT_UNMAPPED = ~0u;

DEFINE_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);
LIST_HEAD(pcpu_map_extend_chunks);
// One page pointer per page of every unit, for population.
page** pcpu_pages_scratch;

constexpr bool is_power_of_2(size_t n) { return n && !(n & (n - 1)); }
constexpr int pfn_down(int off) { return off >> PAGE_SHIFT; }
constexpr int pfn_up(int off) { return static_cast<int>((off + PAGE_SIZE - 1) >> PAGE_SHIFT); }

int __pcpu_size_to_slot(int size) { return max(fls(static_cast<unsigned>(size)) - PCPU_SLOT_BASE_SHIFT + 2, 1); }

int pcpu_size_to_slot(int size) {
  if (size == pcpu_unit_size) return pcpu_nr_slots - 1;
  return __pcpu_size_to_slot(size);
}

inline uintptr_t pcpu_unit_page_offset(unsigned cpu, int page_idx) {
  return pcpu_unit_offsets[cpu] + (static_cast<uintptr_t>(page_idx) << PAGE_SHIFT);
}
inline unsigned long pcpu_chunk_addr(const pcpu_chunk* chunk, unsigned cpu, int page_idx) {
  return reinterpret_cast<unsigned long>(chunk->base_addr) + pcpu_unit_page_offset(cpu, page_idx);
}
inline int pcpu_page_idx(unsigned cpu, int page_idx) { return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx; }

// Per-CPU pointers and the processor-0 addresses of dynamic areas.
inline void* addr_to_pcpu_ptr(void* addr) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(pcpu_base_addr) +
                                 reinterpret_cast<uintptr_t>(__per_cpu_start));
}
inline void* pcpu_ptr_to_addr(void* ptr) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(ptr) + reinterpret_cast<uintptr_t>(pcpu_base_addr) -
                                 reinterpret_cast<uintptr_t>(__per_cpu_start));
}

void pcpu_schedule_balance_work() {
  if (pcpu_async_enabled) (void)schedule_work(&pcpu_balance_work);
}

// Unpopulated (or populated) page runs of [*rs, end): the next run from *rs.
void pcpu_next_unpop(const pcpu_chunk* chunk, int* rs, int* re, int end) {
  *rs = static_cast<int>(find_next_zero_bit(chunk->populated, static_cast<unsigned long>(end), static_cast<unsigned long>(*rs)));
  *re = static_cast<int>(find_next_bit(chunk->populated, static_cast<unsigned long>(end), static_cast<unsigned long>(*rs + 1)));
}
void pcpu_next_pop(const pcpu_chunk* chunk, int* rs, int* re, int end) {
  *rs = static_cast<int>(find_next_bit(chunk->populated, static_cast<unsigned long>(end), static_cast<unsigned long>(*rs)));
  *re = static_cast<int>(find_next_zero_bit(chunk->populated, static_cast<unsigned long>(end), static_cast<unsigned long>(*rs + 1)));
}
#define pcpu_for_each_unpop_region(chunk, rs, re, start, end)                       \
  for ((rs) = (start), pcpu_next_unpop((chunk), &(rs), &(re), (end)); (rs) < (re); \
       (rs) = (re) + 1, pcpu_next_unpop((chunk), &(rs), &(re), (end)))
#define pcpu_for_each_pop_region(chunk, rs, re, start, end)                       \
  for ((rs) = (start), pcpu_next_pop((chunk), &(rs), &(re), (end)); (rs) < (re); \
       (rs) = (re) + 1, pcpu_next_pop((chunk), &(rs), &(re), (end)))

// kmalloc up to a page, vmalloc above; nothing before the slab allocator works.
void* pcpu_mem_zalloc(size_t size) {
  if (WARN_ON_ONCE(!slab_is_available())) return nullptr;
  if (size <= PAGE_SIZE) return kzalloc(size, GFP_KERNEL);
  return vzalloc(size);
}
void pcpu_mem_free(void* ptr) { kvfree(ptr); }

}  // namespace

int pcpu_chunk_slot(const pcpu_chunk* chunk) {
  if (chunk->free_size < PCPU_MIN_ALLOC || chunk->contig_hint < PCPU_MIN_ALLOC) return 0;
  return pcpu_size_to_slot(chunk->free_size);
}

namespace {

// Higher slots take the chunk at the head, lower ones at the tail.
void pcpu_chunk_relocate(pcpu_chunk* chunk, int oslot) {
  int nslot = pcpu_chunk_slot(chunk);
  if (chunk != pcpu_reserved_chunk && oslot != nslot) {
    if (oslot < nslot) list_move(&chunk->list, &pcpu_slot[nslot]);
    else list_move_tail(&chunk->list, &pcpu_slot[nslot]);
  }
}

// The map capacity the chunk needs for one more allocation, or 0. An atomic caller
// that runs low asks the balance work to extend the map.
int pcpu_need_to_extend(pcpu_chunk* chunk, bool is_atomic) {
  int margin;
  if (is_atomic) {
    margin = 3;
    if (chunk->map_alloc < chunk->map_used + PCPU_ATOMIC_MAP_MARGIN_LOW && list_empty(&chunk->map_extend_list)) {
      list_add_tail(&chunk->map_extend_list, &pcpu_map_extend_chunks);
      pcpu_schedule_balance_work();
    }
  } else {
    margin = PCPU_ATOMIC_MAP_MARGIN_HIGH;
  }
  if (chunk->map_alloc >= chunk->map_used + margin) return 0;
  int new_alloc = PCPU_DFL_MAP_ALLOC;
  while (new_alloc < chunk->map_used + margin) new_alloc *= 2;
  return new_alloc;
}

int pcpu_extend_area_map(pcpu_chunk* chunk, int new_alloc) {
  int* nmap = static_cast<int*>(pcpu_mem_zalloc(static_cast<size_t>(new_alloc) * sizeof(int)));
  if (!nmap) return -ENOMEM;
  int* old = nullptr;
  {
    SpinLockIrqSave g(pcpu_lock);
    if (new_alloc > chunk->map_alloc) {
      memcpy(nmap, chunk->map, static_cast<size_t>(chunk->map_alloc) * sizeof(int));
      old = chunk->map;
      chunk->map_alloc = new_alloc;
      chunk->map = nmap;
      nmap = nullptr;
    }
  }
  pcpu_mem_free(old);
  pcpu_mem_free(nmap);
  return 0;
}

// The head an area at off of this_size bytes needs before an aligned size-byte piece,
// or -1 when it does not fit; with pop_only, only on populated pages.
int pcpu_fit_in_area(const pcpu_chunk* chunk, int off, int this_size, int size, int align, bool pop_only) {
  int cand_off = off;
  for (;;) {
    int head = ALIGN(cand_off, align) - off;
    if (this_size < head + size) return -1;
    if (!pop_only) return head;
    int page_start = pfn_down(head + off);
    int page_end = pfn_up(head + off + size);
    int rs = page_start, re;
    pcpu_next_unpop(chunk, &rs, &re, pfn_up(off + this_size));
    if (rs >= page_end) return head;
    cand_off = re * static_cast<int>(PAGE_SIZE);
  }
}

// Pages that lie wholly in area i widened by its free neighbours: those that turn from
// empty to used when it is allocated, or back when it is freed.
int pcpu_count_occupied_pages(const pcpu_chunk* chunk, int i) {
  int off = chunk->map[i] & ~1;
  int end = chunk->map[i + 1] & ~1;
  const int page = static_cast<int>(PAGE_SIZE);
  if ((off & (page - 1)) && i > 0) {
    int prev = chunk->map[i - 1];
    if (!(prev & 1) && prev <= (off & ~(page - 1))) off &= ~(page - 1);
  }
  if ((end & (page - 1)) && i + 1 < chunk->map_used) {
    int next = chunk->map[i + 1];
    int nend = chunk->map[i + 2] & ~1;
    if (!(next & 1) && nend >= ALIGN(end, page)) end = ALIGN(end, page);
  }
  return max(pfn_down(end) - pfn_up(off), 0);
}

// Places an area in the chunk: its offset or -1; *occ_pages gets the pages it occupies.
int pcpu_alloc_area(pcpu_chunk* chunk, int size, int align, bool pop_only, int* occ_pages_p) {
  int oslot = pcpu_chunk_slot(chunk);
  int max_contig = 0;
  bool seen_free = false;
  int i = chunk->first_free;
  for (int* p = chunk->map + i; i < chunk->map_used; i++, p++) {
    int off = *p;
    if (off & 1) continue;
    int this_size = (p[1] & ~1) - off;
    int head = pcpu_fit_in_area(chunk, off, this_size, size, align, pop_only);
    if (head < 0) {
      if (!seen_free) {
        chunk->first_free = i;
        seen_free = true;
      }
      max_contig = max(this_size, max_contig);
      continue;
    }
    // A small head, or one after a free area, goes to the area before.
    if (head && (head < PCPU_MIN_ALLOC || !(p[-1] & 1))) {
      *p = off += head;
      if (p[-1] & 1) chunk->free_size -= head;
      else max_contig = max(*p - p[-1], max_contig);
      this_size -= head;
      head = 0;
    }
    // A small tail stays with the allocation.
    int tail = this_size - head - size;
    if (tail < PCPU_MIN_ALLOC) {
      tail = 0;
      size = this_size - head;
    }
    if (head || tail) {
      int nr_extra = !!head + !!tail;
      memmove(p + nr_extra + 1, p + 1, sizeof(chunk->map[0]) * static_cast<size_t>(chunk->map_used - i));
      chunk->map_used += nr_extra;
      if (head) {
        if (!seen_free) {
          chunk->first_free = i;
          seen_free = true;
        }
        *++p = off += head;
        ++i;
        max_contig = max(head, max_contig);
      }
      if (tail) {
        p[1] = off + size;
        max_contig = max(tail, max_contig);
      }
    }
    if (!seen_free) chunk->first_free = i + 1;
    if (i + 1 == chunk->map_used) chunk->contig_hint = max_contig;  // the whole map was scanned
    else chunk->contig_hint = max(chunk->contig_hint, max_contig);
    chunk->free_size -= size;
    *p |= 1;
    *occ_pages_p = pcpu_count_occupied_pages(chunk, i);
    pcpu_chunk_relocate(chunk, oslot);
    return off;
  }
  chunk->contig_hint = max_contig;  // the whole map was scanned
  pcpu_chunk_relocate(chunk, oslot);
  return -1;
}

void pcpu_free_area(pcpu_chunk* chunk, int freeme, int* occ_pages_p) {
  int oslot = pcpu_chunk_slot(chunk);
  freeme |= 1;
  int off = 0;
  unsigned i = 0, j = static_cast<unsigned>(chunk->map_used);
  while (i != j) {
    unsigned k = (i + j) / 2;
    off = chunk->map[k];
    if (off < freeme) i = k + 1;
    else if (off > freeme) j = k;
    else i = j = k;
  }
  BUG_ON(off != freeme);
  if (static_cast<int>(i) < chunk->first_free) chunk->first_free = static_cast<int>(i);
  int* p = chunk->map + i;
  *p = off &= ~1;
  chunk->free_size += (p[1] & ~1) - off;
  *occ_pages_p = pcpu_count_occupied_pages(chunk, static_cast<int>(i));
  int to_free = 0;
  if (!(p[1] & 1)) to_free++;  // merge with the next area
  if (i > 0 && !(p[-1] & 1)) {  // and with the previous one
    to_free++;
    i--;
    p--;
  }
  if (to_free) {
    chunk->map_used -= to_free;
    memmove(p + 1, p + 1 + to_free, static_cast<size_t>(chunk->map_used - static_cast<int>(i)) * sizeof(chunk->map[0]));
  }
  chunk->contig_hint = max(chunk->map[i + 1] - chunk->map[i] - 1, chunk->contig_hint);
  pcpu_chunk_relocate(chunk, oslot);
}

pcpu_chunk* pcpu_alloc_chunk() {
  auto* chunk = static_cast<pcpu_chunk*>(pcpu_mem_zalloc(pcpu_chunk_struct_size));
  if (!chunk) return nullptr;
  chunk->map = static_cast<int*>(pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(chunk->map[0])));
  if (!chunk->map) {
    pcpu_mem_free(chunk);
    return nullptr;
  }
  chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
  chunk->map[0] = 0;
  chunk->map[1] = pcpu_unit_size | 1;
  chunk->map_used = 1;
  INIT_LIST_HEAD(&chunk->list);
  INIT_LIST_HEAD(&chunk->map_extend_list);
  chunk->free_size = pcpu_unit_size;
  chunk->contig_hint = pcpu_unit_size;
  return chunk;
}

void pcpu_free_chunk(pcpu_chunk* chunk) {
  if (!chunk) return;
  pcpu_mem_free(chunk->map);
  pcpu_mem_free(chunk);
}

void pcpu_chunk_populated(pcpu_chunk* chunk, int page_start, int page_end) {
  int nr = page_end - page_start;
  bitmap_set(chunk->populated, static_cast<unsigned>(page_start), nr);
  chunk->nr_populated += nr;
  pcpu_nr_empty_pop_pages += nr;
}

void pcpu_chunk_depopulated(pcpu_chunk* chunk, int page_start, int page_end) {
  int nr = page_end - page_start;
  bitmap_clear(chunk->populated, static_cast<unsigned>(page_start), nr);
  chunk->nr_populated -= nr;
  pcpu_nr_empty_pop_pages -= nr;
}

// --- chunks in the vmalloc range --------------------------------------------------------

page** pcpu_get_pages() {
  if (!pcpu_pages_scratch) {
    size_t size = static_cast<size_t>(pcpu_nr_units) * static_cast<size_t>(pcpu_unit_pages) * sizeof(page*);
    pcpu_pages_scratch = static_cast<page**>(pcpu_mem_zalloc(size));
  }
  return pcpu_pages_scratch;
}

void pcpu_free_pages(page** pages, int page_start, int page_end) {
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    for (int i = page_start; i < page_end; i++) {
      page* pg = pages[pcpu_page_idx(cpu, i)];
      if (pg) __free_page(pg);
    }
  }
}

int pcpu_alloc_pages(page** pages, int page_start, int page_end, gfp_t gfp) {
  unsigned cpu, tcpu;
  for_each_possible_cpu(cpu) {
    for (int i = page_start; i < page_end; i++) {
      page** pagep = &pages[pcpu_page_idx(cpu, i)];
      *pagep = alloc_pages(gfp, 0);
      if (!*pagep) {
        while (--i >= page_start) __free_page(pages[pcpu_page_idx(cpu, i)]);
        for_each_possible_cpu(tcpu) {
          if (tcpu == cpu) break;
          for (i = page_start; i < page_end; i++) __free_page(pages[pcpu_page_idx(tcpu, i)]);
        }
        return -ENOMEM;
      }
    }
  }
  return 0;
}

inline unsigned long span_start(const pcpu_chunk* chunk, int page_start) {
  return pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start);
}
inline unsigned long span_end(const pcpu_chunk* chunk, int page_end) {
  return pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end);
}

void pcpu_unmap_pages(const pcpu_chunk* chunk, page** pages, int page_start, int page_end) {
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    for (int i = page_start; i < page_end; i++) {
      page* pg = vmalloc_to_page(reinterpret_cast<void*>(pcpu_chunk_addr(chunk, cpu, i)));
      WARN_ON(!pg);
      pages[pcpu_page_idx(cpu, i)] = pg;
    }
    unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
                               static_cast<unsigned long>(page_end - page_start) << PAGE_SHIFT);
  }
}

int pcpu_map_pages(pcpu_chunk* chunk, page** pages, int page_start, int page_end) {
  unsigned cpu, tcpu;
  for_each_possible_cpu(cpu) {
    int err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
                                       static_cast<unsigned long>(page_end - page_start) << PAGE_SHIFT,
                                       vmalloc_kernel_prot(), &pages[pcpu_page_idx(cpu, page_start)]);
    if (err < 0) {
      for_each_possible_cpu(tcpu) {
        if (tcpu == cpu) break;
        unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, tcpu, page_start),
                                   static_cast<unsigned long>(page_end - page_start) << PAGE_SHIFT);
      }
      flush_tlb_kernel_range(span_start(chunk, page_start), span_end(chunk, page_end));
      return err;
    }
    // Each page names its chunk, so a dynamic address leads back to it.
    for (int i = page_start; i < page_end; i++) pages[pcpu_page_idx(cpu, i)]->index = reinterpret_cast<unsigned long>(chunk);
  }
  return 0;
}

int pcpu_populate_chunk(pcpu_chunk* chunk, int page_start, int page_end) {
  page** pages = pcpu_get_pages();
  if (!pages) return -ENOMEM;
  if (pcpu_alloc_pages(pages, page_start, page_end, GFP_KERNEL | __GFP_HIGHMEM | __GFP_COLD)) return -ENOMEM;
  if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
    pcpu_free_pages(pages, page_start, page_end);
    return -ENOMEM;
  }
  __flush_cache_vmap();
  return 0;
}

void pcpu_depopulate_chunk(pcpu_chunk* chunk, int page_start, int page_end) {
  page** pages = pcpu_get_pages();
  BUG_ON(!pages);
  WARN_ON(chunk->immutable);
  __flush_cache_vunmap();
  pcpu_unmap_pages(chunk, pages, page_start, page_end);
  // No TLB flush: the areas are reused only after the vmalloc purge has flushed them.
  pcpu_free_pages(pages, page_start, page_end);
}

pcpu_chunk* pcpu_create_chunk() {
  pcpu_chunk* chunk = pcpu_alloc_chunk();
  if (!chunk) return nullptr;
  vm_struct** vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
                                      static_cast<size_t>(pcpu_atom_size));
  if (!vms) {
    pcpu_free_chunk(chunk);
    return nullptr;
  }
  chunk->data = vms;
  chunk->base_addr = static_cast<char*>(vms[0]->addr) - pcpu_group_offsets[0];
  return chunk;
}

void pcpu_destroy_chunk(pcpu_chunk* chunk) {
  if (chunk && chunk->data) pcpu_free_vm_areas(chunk->data, pcpu_nr_groups);
  pcpu_free_chunk(chunk);
}

}  // namespace

pcpu_chunk* pcpu_chunk_addr_search(void* addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  uintptr_t first = reinterpret_cast<uintptr_t>(pcpu_first_chunk->base_addr);
  if (a >= first && a < first + static_cast<uintptr_t>(pcpu_reserved_chunk_limit) && pcpu_reserved_chunk)
    return pcpu_reserved_chunk;
  if (a >= first && a < first + static_cast<uintptr_t>(pcpu_unit_size)) return pcpu_first_chunk;
  // A dynamic chunk's units are mapped: the page at this processor's unit names it.
  a += pcpu_unit_offsets[raw_smp_processor_id()];
  page* pg = vmalloc_to_page(reinterpret_cast<void*>(a));
  BUG_ON(!pg);
  return reinterpret_cast<pcpu_chunk*>(pg->index);
}

// --- allocation -------------------------------------------------------------------------

namespace {

void* pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp) {
  static int warn_limit = 10;
  // Without all of GFP_KERNEL's bits the call may not sleep: no map extension, no new
  // chunk, no population.
  const bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
  const char* err = nullptr;
  pcpu_chunk* chunk;
  int off = -1, occ_pages = 0;
  unsigned long flags;

  if (unlikely(align < 2)) align = 2;
  size = ALIGN(size, size_t{2});
  if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align))) {
    WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
    return nullptr;
  }
  const int isize = static_cast<int>(size), ialign = static_cast<int>(align);
  if (!is_atomic) mutex_lock(&pcpu_alloc_mutex);
  spin_lock_irqsave(&pcpu_lock, flags);

  if (reserved && pcpu_reserved_chunk) {
    chunk = pcpu_reserved_chunk;
    if (isize > chunk->contig_hint) {
      err = "alloc from reserved chunk failed";
      goto fail_unlock;
    }
    while (int new_alloc = pcpu_need_to_extend(chunk, is_atomic)) {
      spin_unlock_irqrestore(&pcpu_lock, flags);
      if (is_atomic || pcpu_extend_area_map(chunk, new_alloc) < 0) {
        err = "failed to extend area map of reserved chunk";
        goto fail;
      }
      spin_lock_irqsave(&pcpu_lock, flags);
    }
    off = pcpu_alloc_area(chunk, isize, ialign, is_atomic, &occ_pages);
    if (off >= 0) goto area_found;
    err = "alloc from reserved chunk failed";
    goto fail_unlock;
  }

restart:
  for (int slot = pcpu_size_to_slot(isize); slot < pcpu_nr_slots; slot++) {
    list_for_each_entry(chunk, &pcpu_slot[slot], list) {
      if (isize > chunk->contig_hint) continue;
      if (int new_alloc = pcpu_need_to_extend(chunk, is_atomic)) {
        if (is_atomic) continue;
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
          err = "failed to extend area map";
          goto fail;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        goto restart;
      }
      off = pcpu_alloc_area(chunk, isize, ialign, is_atomic, &occ_pages);
      if (off >= 0) goto area_found;
    }
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
  if (is_atomic) goto fail;
  if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
    chunk = pcpu_create_chunk();
    if (!chunk) {
      err = "failed to allocate new chunk";
      goto fail;
    }
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk_relocate(chunk, -1);
  } else {
    spin_lock_irqsave(&pcpu_lock, flags);
  }
  goto restart;

area_found:
  spin_unlock_irqrestore(&pcpu_lock, flags);
  if (!is_atomic) {
    int rs, re;
    pcpu_for_each_unpop_region(chunk, rs, re, pfn_down(off), pfn_up(off + isize)) {
      WARN_ON(chunk->immutable);
      int ret = pcpu_populate_chunk(chunk, rs, re);
      spin_lock_irqsave(&pcpu_lock, flags);
      if (ret) {
        pcpu_free_area(chunk, off, &occ_pages);
        err = "failed to populate";
        goto fail_unlock;
      }
      pcpu_chunk_populated(chunk, rs, re);
      spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    mutex_unlock(&pcpu_alloc_mutex);
  }
  if (chunk != pcpu_reserved_chunk) {
    SpinLockIrqSave g(pcpu_lock);
    pcpu_nr_empty_pop_pages -= occ_pages;
  }
  if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW) pcpu_schedule_balance_work();
  {
    unsigned cpu;
    for_each_possible_cpu(cpu) memset(reinterpret_cast<void*>(pcpu_chunk_addr(chunk, cpu, 0) + off), 0, size);
  }
  return addr_to_pcpu_ptr(static_cast<char*>(chunk->base_addr) + off);

fail_unlock:
  spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
  if (!is_atomic && warn_limit) {
    pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
    dump_stack();
    if (!--warn_limit) pr_info("percpu: limit reached, disable warning\n");
  }
  if (is_atomic) {
    // The balance work gets empty populated pages ready.
    pcpu_atomic_alloc_failed = true;
    pcpu_schedule_balance_work();
  } else {
    mutex_unlock(&pcpu_alloc_mutex);
  }
  return nullptr;
}

}  // namespace

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void* __alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
void* __alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

void free_percpu(void* ptr) {
  if (!ptr) return;
  void* addr = pcpu_ptr_to_addr(ptr);
  SpinLockIrqSave g(pcpu_lock);
  pcpu_chunk* chunk = pcpu_chunk_addr_search(addr);
  int off = static_cast<int>(static_cast<char*>(addr) - static_cast<char*>(chunk->base_addr));
  int occ_pages;
  pcpu_free_area(chunk, off, &occ_pages);
  if (chunk != pcpu_reserved_chunk) pcpu_nr_empty_pop_pages += occ_pages;
  // A second entirely free chunk is surplus.
  if (chunk->free_size == pcpu_unit_size) {
    pcpu_chunk* pos;
    list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
      if (pos != chunk) {
        pcpu_schedule_balance_work();
        break;
      }
    }
  }
}

// --- the balance work -------------------------------------------------------------------

void pcpu_balance_workfn(work_struct*) {
  LIST_HEAD(to_free);
  list_head* free_head = &pcpu_slot[pcpu_nr_slots - 1];
  pcpu_chunk* chunk;
  pcpu_chunk* next;
  MutexGuard m(pcpu_alloc_mutex);

  // Entirely free chunks but the first of the slot go.
  {
    SpinLockIrq g(pcpu_lock);
    list_for_each_entry_safe(chunk, next, free_head, list) {
      WARN_ON(chunk->immutable);
      if (chunk == list_first_entry(free_head, pcpu_chunk, list)) continue;
      list_del_init(&chunk->map_extend_list);
      list_move(&chunk->list, &to_free);
    }
  }
  list_for_each_entry_safe(chunk, next, &to_free, list) {
    int rs, re;
    pcpu_for_each_pop_region(chunk, rs, re, 0, pcpu_unit_pages) {
      pcpu_depopulate_chunk(chunk, rs, re);
      SpinLockIrq g(pcpu_lock);
      pcpu_chunk_depopulated(chunk, rs, re);
    }
    pcpu_destroy_chunk(chunk);
  }

  // Map extensions atomic callers asked for.
  do {
    int new_alloc = 0;
    {
      SpinLockIrq g(pcpu_lock);
      chunk = list_empty(&pcpu_map_extend_chunks)
                  ? nullptr
                  : list_first_entry(&pcpu_map_extend_chunks, pcpu_chunk, map_extend_list);
      if (chunk) {
        list_del_init(&chunk->map_extend_list);
        new_alloc = pcpu_need_to_extend(chunk, false);
      }
    }
    if (new_alloc) (void)pcpu_extend_area_map(chunk, new_alloc);
  } while (chunk);

  // Empty populated pages for atomic allocations.
  for (;;) {
    int nr_to_pop;
    if (pcpu_atomic_alloc_failed) {
      nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
      pcpu_atomic_alloc_failed = false;
    } else {
      nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
    }
    for (int slot = pcpu_size_to_slot(static_cast<int>(PAGE_SIZE)); slot < pcpu_nr_slots && nr_to_pop; slot++) {
      int nr_unpop = 0;
      {
        SpinLockIrq g(pcpu_lock);
        list_for_each_entry(chunk, &pcpu_slot[slot], list) {
          nr_unpop = pcpu_unit_pages - chunk->nr_populated;
          if (nr_unpop) break;
        }
      }
      if (!nr_unpop) continue;
      // The chunk cannot go away while the mutex is held.
      int rs, re;
      pcpu_for_each_unpop_region(chunk, rs, re, 0, pcpu_unit_pages) {
        int nr = min(re - rs, nr_to_pop);
        if (!pcpu_populate_chunk(chunk, rs, rs + nr)) {
          nr_to_pop -= nr;
          SpinLockIrq g(pcpu_lock);
          pcpu_chunk_populated(chunk, rs, rs + nr);
        } else {
          nr_to_pop = 0;
        }
        if (!nr_to_pop) break;
      }
    }
    if (!nr_to_pop) break;
    // No chunk to populate: a new one, and again.
    chunk = pcpu_create_chunk();
    if (!chunk) break;
    SpinLockIrq g(pcpu_lock);
    pcpu_chunk_relocate(chunk, -1);
  }
}

// --- the first chunk --------------------------------------------------------------------

pcpu_layout pcpu_first_chunk_layout(size_t static_size, size_t reserved_size, ssize_t dyn_size, size_t atom_size,
                                    unsigned nr_cpus) {
  pcpu_layout l{};
  dyn_size = max(dyn_size, static_cast<ssize_t>(PERCPU_DYNAMIC_EARLY_SIZE));
  size_t size_sum = PAGE_ALIGN(static_size + reserved_size + static_cast<size_t>(dyn_size));
  l.static_size = static_size;
  l.reserved_size = reserved_size;
  l.dyn_size = size_sum - static_size - reserved_size;
  // Units per allocation: as many as fit an atom-rounded allocation in whole pages.
  size_t min_unit_size = max(size_sum, PCPU_MIN_UNIT_SIZE);
  size_t alloc_size = ALIGN(min_unit_size, atom_size);
  int upa = static_cast<int>(alloc_size / min_unit_size);
  while (alloc_size % static_cast<size_t>(upa) || ((alloc_size / static_cast<size_t>(upa)) & ~PAGE_MASK)) upa--;
  int max_upa = upa;
  // With no distance function every processor is in group 0: the best upa wastes at
  // most a third of the processors' worth of units and needs no more allocations.
  int last_allocs = 0x7fffffff, best_upa = 0;
  for (upa = max_upa; upa; upa--) {
    if (alloc_size % static_cast<size_t>(upa) || ((alloc_size / static_cast<size_t>(upa)) & ~PAGE_MASK)) continue;
    int this_allocs = static_cast<int>((nr_cpus + static_cast<unsigned>(upa) - 1) / static_cast<unsigned>(upa));
    int wasted = this_allocs * upa - static_cast<int>(nr_cpus);
    if (wasted > static_cast<int>(nr_cpus / 3)) continue;
    if (this_allocs > last_allocs) break;
    last_allocs = this_allocs;
    best_upa = upa;
  }
  l.units_per_alloc = best_upa;
  l.alloc_size = alloc_size;
  l.unit_size = alloc_size / static_cast<size_t>(best_upa);
  return l;
}

void pcpu_dump_alloc_info(const char* lvl, const pcpu_alloc_info* ai) {
  int group_width = 1, cpu_width = 1;
  for (int v = ai->nr_groups; v /= 10;) group_width++;
  for (int v = static_cast<int>(num_possible_cpus()); v /= 10;) cpu_width++;
  char empty_str[] = "--------";
  empty_str[min(cpu_width, static_cast<int>(sizeof(empty_str)) - 1)] = '\0';
  int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
  int width = upa * (cpu_width + 1) + group_width + 3;
  int apl = static_cast<int>(1u << __fls(static_cast<unsigned long>(max(60 / width, 1))));
  printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size, ai->dyn_size,
         ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
  int alloc = 0;
  for (int group = 0; group < ai->nr_groups; group++) {
    const pcpu_group_info* gi = &ai->groups[group];
    int unit = 0;
    BUG_ON(gi->nr_units % upa);
    for (int alloc_end = alloc + gi->nr_units / upa; alloc < alloc_end; alloc++) {
      if (!(alloc % apl)) {
        pr_cont("\n");
        printk("%spcpu-alloc: ", lvl);
      }
      pr_cont("[%0*d] ", group_width, group);
      for (int unit_end = unit + upa; unit < unit_end; unit++) {
        if (gi->cpu_map[unit] != NO_CPU) pr_cont("%0*d ", cpu_width, static_cast<int>(gi->cpu_map[unit]));
        else pr_cont("%s ", empty_str);
      }
    }
  }
  pr_cont("\n");
}

namespace {

// The start-up area maps; percpu_init_late moves them into slab memory.
int smap[128], dmap[128];

pcpu_alloc_info* pcpu_alloc_alloc_info(int nr_groups, int nr_units) {
  size_t base_size = ALIGN(sizeof(pcpu_alloc_info) + static_cast<size_t>(nr_groups) * sizeof(pcpu_group_info),
                           alignof(unsigned));
  size_t ai_size = base_size + static_cast<size_t>(nr_units) * sizeof(unsigned);
  void* ptr = __alloc_bootmem_nopanic(PAGE_ALIGN(ai_size), 64, 16u << 20);
  if (!ptr) return nullptr;
  auto* ai = static_cast<pcpu_alloc_info*>(ptr);
  memset(ai, 0, ai_size);
  auto* cpu_map = reinterpret_cast<unsigned*>(static_cast<char*>(ptr) + base_size);
  ai->groups[0].cpu_map = cpu_map;
  for (int unit = 0; unit < nr_units; unit++) cpu_map[unit] = NO_CPU;
  ai->nr_groups = nr_groups;
  ai->__ai_size = PAGE_ALIGN(ai_size);
  return ai;
}

void pcpu_free_alloc_info(pcpu_alloc_info* ai) { free_bootmem(__pa(ai), ai->__ai_size); }

// The layout with every possible processor in group 0 (no distance function).
pcpu_alloc_info* pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size) {
  const size_t static_size = static_cast<size_t>(__per_cpu_end - __per_cpu_start);
  unsigned nr = num_possible_cpus();
  pcpu_layout l = pcpu_first_chunk_layout(static_size, reserved_size, static_cast<ssize_t>(dyn_size), atom_size, nr);
  int upa = l.units_per_alloc;
  int units = static_cast<int>(ALIGN(nr, static_cast<unsigned>(upa)));
  pcpu_alloc_info* ai = pcpu_alloc_alloc_info(1, units);
  if (!ai) return nullptr;
  ai->static_size = l.static_size;
  ai->reserved_size = l.reserved_size;
  ai->dyn_size = l.dyn_size;
  ai->unit_size = l.unit_size;
  ai->atom_size = atom_size;
  ai->alloc_size = l.alloc_size;
  pcpu_group_info* gi = &ai->groups[0];
  gi->base_offset = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) gi->cpu_map[gi->nr_units++] = cpu;
  gi->nr_units = units;
  BUG_ON(units != static_cast<int>(ALIGN(nr, static_cast<unsigned>(upa))));
  return ai;
}

[[noreturn]] void pcpu_setup_first_chunk_fail(const pcpu_alloc_info* ai, const char* what) {
  pr_emerg("percpu: failed to initialize, %s\n", what);
  pr_emerg("percpu: cpu_possible_mask=%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(const_cast<cpumask*>(cpu_possible_mask)));
  pcpu_dump_alloc_info(KERN_EMERG, ai);
  BUG();
  __builtin_unreachable();
}

#define PCPU_SETUP_BUG_ON(cond)                                       \
  do {                                                               \
    if (unlikely(cond)) pcpu_setup_first_chunk_fail(ai, #cond);      \
  } while (0)

int pcpu_setup_first_chunk(const pcpu_alloc_info* ai, void* base_addr) {
  size_t dyn_size = ai->dyn_size;
  size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;
  PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
  PCPU_SETUP_BUG_ON(!ai->static_size);
  PCPU_SETUP_BUG_ON(offset_in_page(__per_cpu_start));
  PCPU_SETUP_BUG_ON(!base_addr);
  PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
  PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
  PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
  PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
  PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

  auto* group_offsets = static_cast<unsigned long*>(
      __alloc_bootmem(static_cast<unsigned long>(ai->nr_groups) * sizeof(unsigned long), 64, 16u << 20));
  auto* group_sizes = static_cast<size_t*>(__alloc_bootmem(static_cast<unsigned long>(ai->nr_groups) * sizeof(size_t), 64, 16u << 20));
  auto* unit_map = static_cast<int*>(__alloc_bootmem(nr_cpu_ids * sizeof(int), 64, 16u << 20));
  auto* unit_off = static_cast<unsigned long*>(__alloc_bootmem(nr_cpu_ids * sizeof(unsigned long), 64, 16u << 20));
  for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) unit_map[cpu] = static_cast<int>(UNIT_UNMAPPED);
  pcpu_low_unit_cpu = NR_CPUS;
  pcpu_high_unit_cpu = NR_CPUS;

  int unit = 0;
  for (int group = 0; group < ai->nr_groups; group++) {
    const pcpu_group_info* gi = &ai->groups[group];
    group_offsets[group] = gi->base_offset;
    group_sizes[group] = static_cast<size_t>(gi->nr_units) * ai->unit_size;
    for (int i = 0; i < gi->nr_units; i++) {
      unsigned cpu = gi->cpu_map[i];
      if (cpu == NO_CPU) continue;
      PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
      PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
      PCPU_SETUP_BUG_ON(unit_map[cpu] != static_cast<int>(UNIT_UNMAPPED));
      unit_map[cpu] = unit + i;
      unit_off[cpu] = gi->base_offset + static_cast<unsigned long>(i) * ai->unit_size;
      if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu]) pcpu_low_unit_cpu = cpu;
      if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu]) pcpu_high_unit_cpu = cpu;
    }
    unit += gi->nr_units;
  }
  pcpu_nr_units = unit;
  unsigned cpu;
  for_each_possible_cpu(cpu) PCPU_SETUP_BUG_ON(unit_map[cpu] == static_cast<int>(UNIT_UNMAPPED));

  pcpu_dump_alloc_info(KERN_DEBUG, ai);
  pcpu_nr_groups = ai->nr_groups;
  pcpu_group_offsets = group_offsets;
  pcpu_group_sizes = group_sizes;
  pcpu_unit_map = unit_map;
  pcpu_unit_offsets = unit_off;
  pcpu_unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
  pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
  pcpu_atom_size = static_cast<int>(ai->atom_size);
  pcpu_chunk_struct_size = sizeof(pcpu_chunk) + BITS_TO_LONGS(static_cast<unsigned>(pcpu_unit_pages)) * sizeof(unsigned long);

  pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
  pcpu_slot = static_cast<list_head*>(__alloc_bootmem(static_cast<unsigned long>(pcpu_nr_slots) * sizeof(list_head), 64, 16u << 20));
  for (int i = 0; i < pcpu_nr_slots; i++) INIT_LIST_HEAD(&pcpu_slot[i]);
  INIT_LIST_HEAD(&pcpu_map_extend_chunks);
  pcpu_reserved_chunk = nullptr;
  pcpu_reserved_chunk_limit = 0;
  pcpu_nr_empty_pop_pages = 0;
  pcpu_atomic_alloc_failed = false;
  pcpu_async_enabled = false;
  pcpu_pages_scratch = nullptr;
  INIT_WORK(&pcpu_balance_work, pcpu_balance_workfn);

  // The static chunk: the static area in use, then the reserve (or the dynamic area).
  auto* schunk = static_cast<pcpu_chunk*>(__alloc_bootmem(pcpu_chunk_struct_size, 64, 16u << 20));
  INIT_LIST_HEAD(&schunk->list);
  INIT_LIST_HEAD(&schunk->map_extend_list);
  schunk->base_addr = base_addr;
  schunk->map = smap;
  schunk->map_alloc = ARRAY_SIZE(smap);
  schunk->immutable = true;
  bitmap_fill(schunk->populated, static_cast<unsigned>(pcpu_unit_pages));
  schunk->nr_populated = pcpu_unit_pages;
  if (ai->reserved_size) {
    schunk->free_size = static_cast<int>(ai->reserved_size);
    pcpu_reserved_chunk = schunk;
    pcpu_reserved_chunk_limit = static_cast<int>(ai->static_size + ai->reserved_size);
  } else {
    schunk->free_size = static_cast<int>(dyn_size);
    dyn_size = 0;
  }
  schunk->contig_hint = schunk->free_size;
  schunk->map[0] = 1;
  schunk->map[1] = static_cast<int>(ai->static_size);
  schunk->map_used = 1;
  if (schunk->free_size) schunk->map[++schunk->map_used] = static_cast<int>(ai->static_size) + schunk->free_size;
  schunk->map[schunk->map_used] |= 1;

  pcpu_chunk* dchunk = nullptr;
  if (dyn_size) {
    dchunk = static_cast<pcpu_chunk*>(__alloc_bootmem(pcpu_chunk_struct_size, 64, 16u << 20));
    INIT_LIST_HEAD(&dchunk->list);
    INIT_LIST_HEAD(&dchunk->map_extend_list);
    dchunk->base_addr = base_addr;
    dchunk->map = dmap;
    dchunk->map_alloc = ARRAY_SIZE(dmap);
    dchunk->immutable = true;
    bitmap_fill(dchunk->populated, static_cast<unsigned>(pcpu_unit_pages));
    dchunk->nr_populated = pcpu_unit_pages;
    dchunk->contig_hint = dchunk->free_size = static_cast<int>(dyn_size);
    dchunk->map[0] = 1;
    dchunk->map[1] = pcpu_reserved_chunk_limit;
    dchunk->map[2] = (pcpu_reserved_chunk_limit + static_cast<int>(dyn_size)) | 1;
    dchunk->map_used = 2;
  }

  pcpu_first_chunk = dchunk ? dchunk : schunk;
  pcpu_nr_empty_pop_pages += pcpu_count_occupied_pages(pcpu_first_chunk, 1);
  pcpu_chunk_relocate(pcpu_first_chunk, -1);
  pcpu_base_addr = base_addr;
  return 0;
}

#undef PCPU_SETUP_BUG_ON

void* pcpu_dfl_fc_alloc(unsigned, size_t size, size_t align) {
  return __alloc_bootmem_nopanic(size, align, 16u << 20);
}

void pcpu_dfl_fc_free(void* ptr, size_t size) { free_bootmem(__pa(ptr), size); }

using pcpu_fc_alloc_fn_t = void* (*)(unsigned cpu, size_t size, size_t align);
using pcpu_fc_free_fn_t = void (*)(void* ptr, size_t size);

// The first chunk embedded in boot memory: the unmapped segment holds every unit.
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size, pcpu_fc_alloc_fn_t alloc_fn,
                           pcpu_fc_free_fn_t free_fn) {
  pcpu_alloc_info* ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size);
  if (!ai) return -ENOMEM;
  int rc = 0;
  size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
  size_t areas_size = PAGE_ALIGN(static_cast<size_t>(ai->nr_groups) * sizeof(void*));
  void* base = reinterpret_cast<void*>(~0ul);
  unsigned long max_distance;
  int highest_group = 0;
  auto** areas = static_cast<void**>(__alloc_bootmem_nopanic(areas_size, SMP_CACHE_BYTES, 0));
  if (!areas) {
    rc = -ENOMEM;
    goto out_free;
  }
  memset(areas, 0, areas_size);
  for (int group = 0; group < ai->nr_groups; group++) {
    pcpu_group_info* gi = &ai->groups[group];
    unsigned cpu = NR_CPUS;
    for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++) cpu = gi->cpu_map[i];
    BUG_ON(cpu == NR_CPUS);
    void* ptr = alloc_fn(cpu, static_cast<size_t>(gi->nr_units) * ai->unit_size, atom_size);
    if (!ptr) {
      rc = -ENOMEM;
      goto out_free_areas;
    }
    areas[group] = ptr;
    base = min(ptr, base);
    if (ptr > areas[highest_group]) highest_group = group;
  }
  max_distance = reinterpret_cast<unsigned long>(areas[highest_group]) - reinterpret_cast<unsigned long>(base) +
                 ai->unit_size * static_cast<unsigned long>(ai->groups[highest_group].nr_units);
  if (max_distance > VMALLOC_TOTAL * 3 / 4)
    pr_warn("percpu: max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance, VMALLOC_TOTAL);
  // Each used unit starts as a copy of the static section; the rest of it past sum, and
  // a unit without a processor, go back.
  for (int group = 0; group < ai->nr_groups; group++) {
    pcpu_group_info* gi = &ai->groups[group];
    char* ptr = static_cast<char*>(areas[group]);
    for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
      if (gi->cpu_map[i] == NO_CPU) {
        free_fn(ptr, ai->unit_size);
        continue;
      }
      memcpy(ptr, __per_cpu_start, ai->static_size);
      free_fn(ptr + size_sum, ai->unit_size - size_sum);
    }
  }
  for (int group = 0; group < ai->nr_groups; group++)
    ai->groups[group].base_offset = static_cast<unsigned long>(static_cast<char*>(areas[group]) - static_cast<char*>(base));
  pr_info("percpu: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", static_cast<size_t>(PFN_DOWN(size_sum)), base, ai->static_size,
          ai->reserved_size, ai->dyn_size, ai->unit_size);
  rc = pcpu_setup_first_chunk(ai, base);
  goto out_free;

out_free_areas:
  for (int group = 0; group < ai->nr_groups; group++) {
    if (areas[group]) free_fn(areas[group], static_cast<size_t>(ai->groups[group].nr_units) * ai->unit_size);
  }
out_free:
  pcpu_free_alloc_info(ai);
  if (areas) free_bootmem(__pa(areas), areas_size);
  return rc;
}

}  // namespace

// Only the embedding exists here: the option names nothing else.
int percpu_alloc_setup(char* str) {
  if (!str) return -EINVAL;
  pr_warn("percpu: unknown allocator %s specified\n", str);
  return 0;
}

void setup_per_cpu_areas() {
  int rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, pcpu_dfl_fc_alloc,
                                  pcpu_dfl_fc_free);
  if (rc < 0) panic("Failed to initialize percpu areas.");
  uintptr_t delta = reinterpret_cast<uintptr_t>(pcpu_base_addr) - reinterpret_cast<uintptr_t>(__per_cpu_start);
  unsigned cpu;
  for_each_possible_cpu(cpu) __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

void percpu_init_late() {
  pcpu_chunk* target_chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk, nullptr};
  for (int i = 0; pcpu_chunk* chunk = target_chunks[i]; i++) {
    const size_t size = ARRAY_SIZE(smap) * sizeof(smap[0]);
    static_assert(sizeof(smap) <= PAGE_SIZE);
    int* map = static_cast<int*>(pcpu_mem_zalloc(size));
    BUG_ON(!map);
    SpinLockIrqSave g(pcpu_lock);
    memcpy(map, chunk->map, size);
    chunk->map = map;
  }
}

int percpu_enable_async() {
  pcpu_async_enabled = true;
  return 0;
}
subsys_initcall(percpu_enable_async);

}  // namespace krevo
