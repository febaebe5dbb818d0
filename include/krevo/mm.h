// Page frames and their records: frame numbers, zones, references, page blocks.
//
// All RAM is directly mapped (physical 0-0x0FFFFFFF at 0x80000000, 0x20000000-0x4FFFFFFF
// at 0xA0000000), so a page's kernel address is 0x80000000 + frame x 4096; there is no
// high memory. A frame's record is found through its memory section (krevo/mmzone.h).
#pragma once
#include <krevo/atomic.h>
#include <krevo/gfp.h>
#include <krevo/mm_types.h>
#include <krevo/mmzone.h>
#include <krevo/page-flags.h>
#include <krevo/types.h>
#include "asm/page.h"

namespace krevo {

struct task_struct;

// Where the zone number and the section number sit in `flags`.
constexpr unsigned ZONES_PGSHIFT = 24, SECTIONS_PGSHIFT = 25;
constexpr unsigned long ZONES_MASK = 1, SECTIONS_MASK = 0x7f;

inline unsigned long page_to_section(const page* p) { return (p->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK; }
inline int page_zonenum(const page* p) { return static_cast<int>((p->flags >> ZONES_PGSHIFT) & ZONES_MASK); }
inline void set_page_section(page* p, unsigned long section) {
  p->flags = (p->flags & ~(SECTIONS_MASK << SECTIONS_PGSHIFT)) | ((section & SECTIONS_MASK) << SECTIONS_PGSHIFT);
}
inline void set_page_zone(page* p, int zone) {
  p->flags = (p->flags & ~(ZONES_MASK << ZONES_PGSHIFT)) |
             ((static_cast<unsigned long>(zone) & ZONES_MASK) << ZONES_PGSHIFT);
}
inline void set_page_links(page* p, int zone, int /*nid*/, unsigned long pfn) {
  set_page_zone(p, zone);
  set_page_section(p, pfn_to_section_nr(pfn));
}
inline pglist_data* page_pgdat(const page*) { return &contig_page_data; }
inline zone* page_zone(const page* p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
inline int page_to_nid(const page*) { return 0; }
inline bool page_zone_id_equal(const page* a, const page* b) {
  return ((a->flags ^ b->flags) >> ZONES_PGSHIFT & ZONES_MASK) == 0;
}

// The page record of a frame, or null for a frame without one.
inline page* pfn_to_page(unsigned long pfn) {
  if (!pfn_valid(pfn)) return nullptr;
  return __section_mem_map_addr(__pfn_to_section(pfn)) + pfn;
}
inline unsigned long page_to_pfn(const page* p) {
  return static_cast<unsigned long>(p - __section_mem_map_addr(__nr_to_section(page_to_section(p))));
}

inline phys_addr_t page_to_phys(const page* p) { return static_cast<phys_addr_t>(page_to_pfn(p) << PAGE_SHIFT); }
inline void* lowmem_page_address(const page* p) { return __va(page_to_phys(p)); }
inline void* page_address(const page* p) { return lowmem_page_address(p); }
inline page* virt_to_page(const void* v) { return pfn_to_page(__pa(v) >> PAGE_SHIFT); }
inline bool virt_addr_valid(const void* v) {
  uintptr_t a = reinterpret_cast<uintptr_t>(v);
  return a >= PAGE_OFFSET && pfn_valid(__pa(v) >> PAGE_SHIFT);
}
// The page n frames after p.
inline page* nth_page(page* p, unsigned long n) { return pfn_to_page(page_to_pfn(p) + n); }

// References.
inline int page_ref_count(const page* p) { return atomic_read(&p->_refcount); }
inline int page_count(const page* p) { return atomic_read(&compound_head(const_cast<page*>(p))->_refcount); }
inline void set_page_count(page* p, int v) { atomic_set(&p->_refcount, v); }
inline void init_page_count(page* p) { set_page_count(p, 1); }
inline void page_ref_inc(page* p) { atomic_inc(&p->_refcount); }
inline bool put_page_testzero(page* p) { return atomic_dec_and_test(&p->_refcount); }
inline void get_page(page* p) { page_ref_inc(compound_head(p)); }
// Drops a reference; the last one frees the page (a compound page through its
// destructor).
void put_page(page* p);
inline void page_mapcount_reset(page* p) { atomic_set(&p->_mapcount, -1); }
inline int page_mapcount(const page* p) { return atomic_read(&p->_mapcount) + 1; }
inline unsigned long page_private(const page* p) { return p->private_; }
inline void set_page_private(page* p, unsigned long v) { p->private_ = v; }

// Compound pages.
using compound_page_dtor = void(page*);
enum compound_dtor_id : u16 { NULL_COMPOUND_DTOR, COMPOUND_PAGE_DTOR, NR_COMPOUND_DTORS };
extern compound_page_dtor* const compound_page_dtors[NR_COMPOUND_DTORS];
inline void set_compound_page_dtor(page* head, compound_dtor_id id) { compound_dtor_slot(head)[0] = id; }
inline compound_page_dtor* get_compound_page_dtor(page* head) {
  return compound_page_dtors[compound_dtor_slot(head)[0]];
}
void prep_compound_page(page* p, unsigned order);
void free_compound_page(page* p);

// Page-block bits (4 per block, from the most significant end of each word).
constexpr unsigned NR_PAGEBLOCK_BITS = 4;
constexpr unsigned PB_migrate_end = 2;
constexpr unsigned long MIGRATETYPE_MASK = 7;
unsigned long get_pfnblock_flags_mask(const page* p, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask);
void set_pfnblock_flags_mask(page* p, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
                             unsigned long mask);
inline int get_pfnblock_migratetype(const page* p, unsigned long pfn) {
  return static_cast<int>(get_pfnblock_flags_mask(p, pfn, PB_migrate_end, MIGRATETYPE_MASK));
}
inline int get_pageblock_migratetype(const page* p) { return get_pfnblock_migratetype(p, page_to_pfn(p)); }
void set_pageblock_migratetype(page* p, int migratetype);

page* __pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone* z);
void set_zone_contiguous(zone* z);
void clear_zone_contiguous(zone* z);

// Pins nr_pages pages of the current task from the page-aligned user address start
// (write access when write is set) into pages, each with a reference; returns the
// number pinned (possibly fewer) or a negative error.
[[nodiscard]] int get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages);

// Copies at most buflen bytes of the task's argument area into buffer; returns the
// count (0 for a task without an address space).
int get_cmdline(task_struct* task, char* buffer, int buflen);

// Memory totals.
extern unsigned long totalram_pages;
// Address-space layout randomisation: 0 off, 1 stack and mappings, 2 the break as well.
extern int randomize_va_space;
extern unsigned long totalreserve_pages;
extern unsigned long totalcma_pages;
extern unsigned long vm_total_pages;
extern unsigned long highest_memmap_pfn;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int movable_zone;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;

// The memory part of the system-information record (sizes in units of mem_unit).
struct sysinfo {
  long uptime;
  unsigned long loads[3];
  unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
  unsigned short procs, pad;
  unsigned long totalhigh, freehigh;
  unsigned int mem_unit;
  char _f[8];
};
static_assert(sizeof(sysinfo) == 64);
void si_meminfo(sysinfo* val);
long si_mem_available();
unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages();
unsigned long nr_free_pagecache_pages();

// Zone and node set-up at start-up.
void free_area_init_nodes(unsigned long* max_zone_pfn);
void free_area_init_node(int nid, unsigned long* zones_size, unsigned long node_start_pfn,
                         unsigned long* zholes_size);
void free_area_init(unsigned long* zones_size);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                      int context);
enum memmap_context { MEMMAP_EARLY, MEMMAP_HOTPLUG };
void init_currently_empty_zone(zone* z, unsigned long start_pfn, unsigned long size);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
void set_dma_reserve(unsigned long new_dma_reserve);
void mem_init_print_info(const char* str);
void build_all_zonelists(pglist_data* pgdat, zone* z);
void setup_per_cpu_pageset();
int init_per_zone_wmark_min();
void setup_per_zone_wmarks();
void setup_per_zone_lowmem_reserve();
void calculate_totalreserve_pages();
int zone_batchsize(unsigned long managed_pages);
void pageset_set_high_and_batch(zone* z, per_cpu_pageset* p);

// Exact-size allocations (whole pages).
void* alloc_pages_exact(size_t size, gfp_t gfp);
void free_pages_exact(void* virt, size_t size);

// Boot-time hash tables: flags and the sizing call.
constexpr int HASH_EARLY = 1, HASH_SMALL = 2;
void* alloc_large_system_hash(const char* tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned* hash_shift, unsigned* hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

// The processor port's memory start-up: zone set-up, then the release of boot memory
// (with the zero pages and the MAARs).
void paging_init();
void mem_init();
// The end of directly mapped memory (kernel address) and the frames it covers, set by
// mem_init.
extern void* high_memory;
extern unsigned long max_mapnr;
// 1 when a RAM or start-up RAM entry of the boot memory map holds the whole frame.
int page_is_ram(unsigned long pfn);
// Frees the start-up pages of [start, end) (physical), poisoned with 0xcc.
void free_init_pages(const char* what, unsigned long begin, unsigned long end);
// The end of start-up: the start-up sections are released.
void free_initmem();
// Releases the initial RAM disk's pages [start, end) (kernel addresses).
void free_initrd_mem(unsigned long start, unsigned long end);

// Hands a block of boot memory to the buddy allocator (the pages need not be set up
// as free: their references are dropped here).
void __free_pages_bootmem(page* p, unsigned long pfn, unsigned order);

// Address-space mappings (see mm/mmap.cc).
struct filp;
struct mm_struct;
struct vm_area_struct;
struct vm_special_mapping;
// The lowest address the free-range search hands out, and the end of user space.
constexpr unsigned long TASK_SIZE = 0x7FFF8000ul;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x2AAA8000ul;  // a third of TASK_SIZE, page-aligned
// A free user range of len bytes (the hint when it is free); the address, or a negative error.
unsigned long get_unmapped_area(filp* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
// An anonymous area at exactly addr; the address, or a negative error.
unsigned long mmap_region(filp* f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff);
// An area whose pages come from spec; the area, or an error pointer.
vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const vm_special_mapping* spec);
// Maps size bytes of frames from pfn at addr of vma; 0 or a negative error.
int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot);
// Drops every area of mm.
void exit_mmap(mm_struct* mm);

// Runs fn over the page-table entry of every page of [addr, addr + size) in mm, making
// missing page tables; 0, -EINVAL for an empty range, -ENOMEM, or fn's first non-zero
// result.
struct pte_t;
using pte_fn_t = int (*)(pte_t* pte, page* table, unsigned long addr, void* data);
[[nodiscard]] int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                                      void* data);
// Puts a kernel page into a user area at addr; 0 or a negative error.
[[nodiscard]] int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg);

}  // namespace krevo
