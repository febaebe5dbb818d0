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

// Address-space mappings (mm/mmap.cc, mm/vmacache.cc, mm/interval_tree.cc).
struct filp;
struct mm_struct;
struct vm_area_struct;
struct vm_special_mapping;
struct address_space;
struct anon_vma_chain;
// The end of user space, and the legacy layout's mapping base (a third of it, page-aligned up).
constexpr unsigned long TASK_SIZE = 0x80000000ul;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x2AAAB000ul;

// Mapping request flags and protections (the MIPS values).
constexpr unsigned long PROT_NONE = 0, PROT_READ = 0x1, PROT_WRITE = 0x2, PROT_EXEC = 0x4;
constexpr unsigned long MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_TYPE = 0xf, MAP_FIXED = 0x10,
                        MAP_NORESERVE = 0x400, MAP_ANONYMOUS = 0x800, MAP_GROWSDOWN = 0x1000,
                        MAP_DENYWRITE = 0x2000, MAP_EXECUTABLE = 0x4000, MAP_LOCKED = 0x8000,
                        MAP_POPULATE = 0x10000, MAP_NONBLOCK = 0x20000, MAP_HUGETLB = 0x80000;

// Tunables.
extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr, dac_mmap_min_addr;
extern int sysctl_overcommit_memory, sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes, sysctl_user_reserve_kbytes, sysctl_admin_reserve_kbytes;
extern bool ignore_rlimit_data;
constexpr int OVERCOMMIT_GUESS = 0, OVERCOMMIT_ALWAYS = 1, OVERCOMMIT_NEVER = 2;

// Lookup and the per-thread area cache.
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev);
vm_area_struct* vmacache_find(mm_struct* mm, unsigned long addr);
void vmacache_update(unsigned long addr, vm_area_struct* vma);
void vmacache_flush_all(mm_struct* mm);
void vmacache_flush(task_struct* tsk);
// Moves mm's sequence number after an unlink (a wrap clears every sharer's slots).
void vmacache_invalidate(mm_struct* mm);

// The "vm_area_struct" cache (start-up: proc_caches_init's part).
extern struct kmem_cache* vm_area_cachep;
void vm_area_cache_init();

// Linking (the mapping lock held for writing).
struct rb_node;
[[nodiscard]] int find_vma_links(mm_struct* mm, unsigned long addr, unsigned long end, vm_area_struct** pprev,
                                 rb_node*** rb_link, rb_node** rb_parent);
void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link, rb_node* rb_parent);
void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent);
void __vma_link_file(vm_area_struct* vma);
void __vma_link_list(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node* rb_parent);
[[nodiscard]] int insert_vm_struct(mm_struct* mm, vm_area_struct* vma);
void vma_gap_update(vm_area_struct* vma);
void unlink_file_vma(vm_area_struct* vma);
vm_area_struct* remove_vma(vm_area_struct* vma);
[[nodiscard]] int mm_take_all_locks(mm_struct* mm);
void mm_drop_all_locks(mm_struct* mm);

// Merging and splitting.
[[nodiscard]] int __vma_adjust(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long pgoff,
                               vm_area_struct* insert, vm_area_struct* expand);
[[nodiscard]] inline int vma_adjust(vm_area_struct* vma, unsigned long start, unsigned long end,
                                    unsigned long pgoff, vm_area_struct* insert) {
  return __vma_adjust(vma, start, end, pgoff, insert, nullptr);
}
vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, struct anon_vma* anon, filp* file, unsigned long pgoff);
[[nodiscard]] int __split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below);
[[nodiscard]] int split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below);
struct anon_vma* find_mergeable_anon_vma(vm_area_struct* vma);
vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool* need_rmap_locks);

// File and anonymous interval trees (keys: the areas' page-offset ranges).
void vma_interval_tree_insert(vm_area_struct* node, rb_root* root);
void vma_interval_tree_insert_after(vm_area_struct* node, vm_area_struct* prev, rb_root* root);
void vma_interval_tree_remove(vm_area_struct* node, rb_root* root);
vm_area_struct* vma_interval_tree_iter_first(rb_root* root, unsigned long first, unsigned long last);
vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, unsigned long first, unsigned long last);
void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root* root);
void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root* root);
anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root* root, unsigned long first, unsigned long last);
anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, unsigned long first, unsigned long last);
#define vma_interval_tree_foreach(vma, root, start, last)                     \
  for (vma = ::krevo::vma_interval_tree_iter_first(root, start, last); vma; \
       vma = ::krevo::vma_interval_tree_iter_next(vma, start, last))
#define anon_vma_interval_tree_foreach(avc, root, start, last)                     \
  for (avc = ::krevo::anon_vma_interval_tree_iter_first(root, start, last); avc; \
       avc = ::krevo::anon_vma_interval_tree_iter_next(avc, start, last))

// The free-range search.
struct vm_unmapped_area_info {
  unsigned long flags;  // VM_UNMAPPED_AREA_TOPDOWN
  unsigned long length, low_limit, high_limit, align_mask, align_offset;
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
unsigned long unmapped_area(const vm_unmapped_area_info* info);
unsigned long unmapped_area_topdown(const vm_unmapped_area_info* info);
inline unsigned long vm_unmapped_area(const vm_unmapped_area_info* info) {
  return (info->flags & VM_UNMAPPED_AREA_TOPDOWN) ? unmapped_area_topdown(info) : unmapped_area(info);
}
// A free user range of len bytes; the address, or a negative error.
unsigned long get_unmapped_area(filp* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
// The architecture's layout (arch/mips/mm/mmap.cc).
unsigned long arch_get_unmapped_area(filp* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(filp* f, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
void arch_pick_mmap_layout(mm_struct* mm);
unsigned long arch_mmap_rnd();
unsigned long arch_randomize_brk(mm_struct* mm);
int __virt_addr_valid(const volatile void* kaddr);
extern int sysctl_legacy_va_layout;

// Creating mappings.
unsigned long do_mmap(filp* f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long* populate);
unsigned long mmap_region(filp* f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff);
unsigned long vm_mmap_pgoff(filp* f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap(filp* f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
                      unsigned long offset);
u32 vm_get_page_prot(unsigned long vm_flags);
u32 vm_pgprot_modify(u32 oldprot, unsigned long vm_flags);
bool vma_wants_writenotify(vm_area_struct* vma, u32 vm_page_prot);
void vma_set_page_prot(vm_area_struct* vma);
bool may_expand_vm(mm_struct* mm, unsigned long flags, unsigned long npages);
void vm_stat_account(mm_struct* mm, unsigned long flags, long npages);
int init_user_reserve();
int init_admin_reserve();
int init_reserve_notifier();
void mmap_init();
// Unmapping [start, start + len): 0 (also when nothing was mapped there) or a negative
// error. The mapping lock held for writing.
[[nodiscard]] int do_munmap(mm_struct* mm, unsigned long start, size_t len);
// The same for the current address space, taking the mapping lock.
int vm_munmap(unsigned long start, size_t len);
long sys_munmap(unsigned long addr, size_t len);
// Anonymous heap memory at the fixed address addr; 0 or a negative error (do_brk: the
// mapping lock held for writing; vm_brk takes it).
[[nodiscard]] int do_brk(unsigned long addr, unsigned long len);
[[nodiscard]] int vm_brk(unsigned long addr, unsigned long len);
// Moves the break; the break in effect afterwards (unchanged on any failure).
unsigned long sys_brk(unsigned long brk);
// Changes the rights of [start, start + len); 0 or a negative error.
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
// Applies the area flags newflags to [start, end) of vma (*pprev: the area before, then
// the one changed).
[[nodiscard]] int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, unsigned long start,
                                 unsigned long end, unsigned long newflags);
// Rewrites the present entries of [start, end) with the protection newprot; the number
// changed.
unsigned long change_protection(vm_area_struct* vma, unsigned long start, unsigned long end, u32 newprot,
                                int dirty_accountable, int prot_numa);
// Grows stack area vma down to the page of address; 0 or a negative error.
[[nodiscard]] int expand_downwards(vm_area_struct* vma, unsigned long address);
[[nodiscard]] int expand_stack(vm_area_struct* vma, unsigned long address);
// The area holding addr, a stack area grown down to it when needed; null if none.
vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr);
// Removes the entries and page tables of the detached areas from vma within [start,
// end) (prev: the area before the gap, or null).
void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long start,
                  unsigned long end);
// Shared anonymous memory: an area's shared-memory object, and its free-range search.
[[nodiscard]] int shmem_zero_setup(vm_area_struct* vma);
unsigned long shmem_get_unmapped_area(filp* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags);
// Whether the task may lock memory at all.
bool can_do_mlock();
// The mlocked state of a page (the page lock held to set it), with its zone's count.
void mlock_vma_page(page* pg);
void clear_page_mlock(page* pg);
// The page lock (the `locked` flag of the head page); true when taken. unlock_page wakes
// the page's waiters (krevo/pagemap.h has the sleeping forms).
inline bool trylock_page(page* pg) { return !test_and_set_bit_lock(PG_locked, &compound_head(pg)->flags); }
void unlock_page(page* pg);
// The page-cache mapping of a page (null for an anonymous one), and its index there.
address_space* page_mapping(page* pg);
inline unsigned long page_index(const page* pg) { return pg->index; }
inline unsigned long page_to_pgoff(const page* pg) { return pg->index; }
// Prints a page record's state (the reason, when given, last).
void dump_page(page* pg, const char* reason);
// Marks a page dirty; true when it was clean.
bool set_page_dirty(page* pg);
// Marks a page dirty for a mapping that has nothing to write it back to (only the flag).
int __set_page_dirty_no_writeback(page* pg);
// Whether dirty pages of the mapping are accounted by its backing device.
bool mapping_cap_account_dirty(address_space* mapping);
// Faults in the areas of [start, start + len); 0 or an error.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);

// Pinning user pages: the request flags.
constexpr unsigned GUP_WRITE = 0x1, GUP_TOUCH = 0x2, GUP_PIN = 0x4, GUP_DUMP = 0x8, GUP_FORCE = 0x10,
                   GUP_NOWAIT = 0x20, GUP_POPULATE = 0x40, GUP_POISON = 0x100, GUP_NUMA = 0x200,
                   GUP_TRIED = 0x800, GUP_MLOCK = 0x1000, GUP_REMOTE = 0x2000, GUP_COW = 0x4000;
constexpr unsigned FOLL_WRITE = GUP_WRITE, FOLL_FORCE = GUP_FORCE;
// The page mapped at address of vma (GUP_PIN: with a reference), null when it must be
// faulted in, or an error pointer (-EEXIST: an entry without a page record). No fault.
page* follow_page_mask(vm_area_struct* vma, unsigned long address, unsigned flags, unsigned* page_mask);
// Pages of the current address space from start, faulted in as needed (the map lock held
// for reading); pages done or an error. Each returned page carries a reference.
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages,
                    vm_area_struct** vmas);
// The same, the map lock possibly dropped by a fault (*locked 0 then).
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages,
                           int* locked);
// The same, taking and releasing the map lock.
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page** pages, unsigned gup_flags);
// Pages of another address space.
long get_user_pages_remote(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                           unsigned gup_flags, page** pages, vm_area_struct** vmas, int* locked);
// Pins what the page tables map now, without faulting or sleeping; the pages pinned.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages);
// Resolves a fault at address for the kernel (FLT_* flags); 0, -EFAULT, -ENOMEM or -EHWPOISON.
int fixup_user_fault(task_struct* tsk, mm_struct* mm, unsigned long address, unsigned fault_flags,
                     bool* unlocked);
// The page of a core dump at addr, or null for one that reads as zeros.
page* get_dump_page(unsigned long addr);
// Reads or writes len bytes of tsk's (or mm's) memory at addr (GUP_FORCE: whatever the
// protection); the bytes done.
int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned gup_flags);
int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned gup_flags);

// Overcommit accounting (mm/util.cc).
struct percpu_counter;
extern percpu_counter vm_committed_as;
extern s32 vm_committed_as_batch;
[[nodiscard]] int __vm_enough_memory(mm_struct* mm, long pages, int cap_sys_admin);
[[nodiscard]] int security_vm_enough_memory_mm(mm_struct* mm, long pages);
void vm_unacct_memory(long pages);
unsigned long vm_commit_limit();
unsigned long vm_memory_committed();
int overcommit_ratio_handler(struct ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);
int overcommit_kbytes_handler(struct ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);
extern struct ctl_table overcommit_ratio_table, overcommit_kbytes_table;
bool vma_is_stack_for_current(vm_area_struct* vma);
void use_mm(mm_struct* mm);
void unuse_mm(mm_struct* mm);
// The page's mapping word without its kind bits; its anon_vma for an anonymous page.
void* page_rmapping(page* pg);
struct anon_vma* page_anon_vma(page* pg);
bool page_mapped(page* pg);
int __page_mapcount(page* pg);
constexpr unsigned long PAGE_MAPPING_ANON = 0x1, PAGE_MAPPING_MOVABLE = 0x2;
static_assert(PAGE_MAPPING_FLAGS == (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE));
inline bool PageAnon(const page* pg) {
  return (reinterpret_cast<unsigned long>(compound_head(const_cast<page*>(pg))->mapping) & PAGE_MAPPING_ANON) != 0;
}

// The same with the page array as the area's own data; 0 or -ENOMEM.
int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            page** pages);
bool vma_is_special_mapping(const vm_area_struct* vma, const vm_special_mapping* sm);
// Page pgoff of a null-ended page array into *out with one more reference: 0, or the
// bus-error fault result past its end.
int special_mapping_page(page** pages, unsigned long pgoff, page** out);
// Faults in [start, end) of vma (the map lock held for reading); pages done or an error.
long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end, int* nonblocking);
// Takes the mlocked state off the pages of [start, end) of vma and clears its locked flags.
void munlock_vma_pages_range(vm_area_struct* vma, unsigned long start, unsigned long end);
// An area whose pages come from spec; the area, or an error pointer.
vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const vm_special_mapping* spec);
// Maps size bytes of frames from pfn at addr of vma; 0 or a negative error.
int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot);
// Drops every area of mm.
void exit_mmap(mm_struct* mm);

// Page tables of address spaces (mm/memory.cc, mm/pagewalk.cc, mm/pgtable-generic.cc).
struct pgd_t;
struct pte_t;
// Allocates, clears and installs a page table for the still-empty directory slot; 0 or
// -ENOMEM. A table that lost the race to another is freed.
[[nodiscard]] int __pte_alloc(mm_struct* mm, pgd_t* pgd, unsigned long address);
// The page whose counts a mapping of the entry must manage, or null (raw frames, zero
// frames, frames past the last page record, which are reported).
page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte);
// The rate-limited report of a corrupt entry (60 a minute).
void print_bad_pte(vm_area_struct* vma, unsigned long addr, pte_t pte, page* pg);
// The frame of the first zero page, and whether a frame is one of the zero pages.
extern unsigned long zero_pfn;
extern unsigned long zero_page_mask;
inline bool is_zero_pfn(unsigned long pfn) { return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT); }
int init_zero_pfn();

// A walk over the page tables of a range: callbacks per directory slot, per entry and per
// hole, and a test per area (positive: skip it, negative: end with that error).
struct mm_walk {
  int (*on_table)(pgd_t* pgd, unsigned long addr, unsigned long next, mm_walk* walk);
  int (*on_entry)(pte_t* pte, unsigned long addr, unsigned long next, mm_walk* walk);
  int (*on_hole)(unsigned long addr, unsigned long next, mm_walk* walk);
  int (*on_huge)(pte_t* pte, unsigned long hmask, unsigned long addr, unsigned long next, mm_walk* walk);
  int (*on_area)(unsigned long start, unsigned long end, mm_walk* walk);
  mm_struct* walk_space;
  vm_area_struct* walk_area;
  void* walk_data;
};
static_assert(sizeof(mm_walk) == 32);
[[nodiscard]] int walk_page_range(unsigned long start, unsigned long end, mm_walk* walk);
[[nodiscard]] int walk_page_vma(vm_area_struct* vma, mm_walk* walk);
// Single-entry changes with their TLB flushes (the page-table lock held).
int ptep_set_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int dirty);
int ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, pte_t* ptep);
pte_t ptep_clear_flush(vm_area_struct* vma, unsigned long address, pte_t* ptep);
// Reports of corrupt directory slots (the folded levels change nothing).
void pgd_clear_bad(pgd_t* pgd);
void pud_clear_bad(pgd_t* pud);
void pmd_clear_bad(pgd_t* pmd);

// Runs fn over the page-table entry of every page of [addr, addr + size) in mm, making
// missing page tables; 0, -EINVAL for an empty range, -ENOMEM, or fn's first non-zero
// result.
struct pte_t;
using pte_fn_t = int (*)(pte_t* pte, page* table, unsigned long addr, void* data);
[[nodiscard]] int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                                      void* data);
// Releases pages whose entries are gone, one reference each.
void free_pages_and_swap_cache(page** pages, int nr);
// Notes a use of the page for reclaim.
void mark_page_accessed(page* pg);
// Raises mm's peak of resident pages to its file, anonymous and shared-memory pages.
void update_hiwater_rss(mm_struct* mm);
// Puts a kernel page into a user area at addr; 0 or a negative error.
[[nodiscard]] int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg);

}  // namespace krevo
