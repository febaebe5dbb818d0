// Removing user page-table entries in batches: the pages (and page tables) whose entries
// were removed are held in a gather until the TLB can no longer reach them, then
// released together. Also the fork-time copy of an area's entries and the freeing of
// page tables no area needs any more.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct mm_struct;
struct page;
struct vm_area_struct;
struct address_space;

// A batch of pages waiting for the flush: the embedded first one holds 8, every further
// one is a page of its own.
struct gather_batch {
  gather_batch* next;
  unsigned nr;
  unsigned max;
  // The slots follow the header.
  page** pages() { return reinterpret_cast<page**>(this + 1); }
};
static_assert(sizeof(gather_batch) == 12);
constexpr unsigned MMU_GATHER_BUNDLE = 8;
constexpr unsigned MAX_GATHER_BATCH = (4096 - sizeof(gather_batch)) / sizeof(void*);
static_assert(MAX_GATHER_BATCH == 1021);
constexpr unsigned MAX_GATHER_BATCH_COUNT = 10000 / MAX_GATHER_BATCH;
static_assert(MAX_GATHER_BATCH_COUNT == 9);

struct mmu_gather {
  mm_struct* mm;
  unsigned long start;  // lowest address whose TLB entries must go
  unsigned long end;    // end of that range; 0: nothing to flush
  unsigned fullmm : 1;  // the whole address space (teardown at exit)
  unsigned need_flush_all : 1;
  gather_batch* active;
  gather_batch local;
  page* local_pages[MMU_GATHER_BUNDLE];
  unsigned batch_count;  // batch pages allocated
  unsigned page_size;
};
static_assert(__builtin_offsetof(mmu_gather, local_pages) ==
              __builtin_offsetof(mmu_gather, local) + sizeof(gather_batch));

// What an unmapping removes (null: everything in the range).
struct unmap_filter {
  address_space* only_mapping;  // only pages of this file mapping: private copies stay
  unsigned long first_page, last_page;  // file page indexes of the range
  bool keep_dirty;  // dirty file pages are left as they are
  bool drop_swap;   // swap entries go too
};

void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, unsigned long start, unsigned long end);
void tlb_flush_mmu(mmu_gather* tlb);
void tlb_finish_mmu(mmu_gather* tlb, unsigned long start, unsigned long end);
// Queues the page; true when the caller must flush before queueing more.
bool __tlb_remove_page_size(mmu_gather* tlb, page* pg, unsigned page_size);

// Copies area vma's entries of the parent space src into the child space dst; 0 or -ENOMEM.
[[nodiscard]] int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma);
void unmap_page_range(mmu_gather* tlb, vm_area_struct* vma, unsigned long addr, unsigned long end,
                      const unmap_filter* filter);
// Removes every entry of vma and the areas after it within [start, end).
void unmap_vmas(mmu_gather* tlb, vm_area_struct* vma, unsigned long start, unsigned long end);
void zap_page_range(vm_area_struct* vma, unsigned long start, unsigned long size, const unmap_filter* filter);
void zap_page_range_single(vm_area_struct* vma, unsigned long start, unsigned long size,
                           const unmap_filter* filter);
// Clears part of a raw-frame area; 0, or -1 for a range outside it or an ordinary area.
int zap_vma_ptes(vm_area_struct* vma, unsigned long address, unsigned long size);
// Removes every mapping of the file range (a hole length of 0: to the end of the file).
void unmap_mapping_range(address_space* mapping, long long holebegin, long long holelen, int even_cows);
// Frees the page tables of vma and the areas after it that no area outside [floor,
// ceiling) still needs (ceiling 0: the top of the address space); unlinks the areas from
// their anon_vmas and files.
void free_pgtables(mmu_gather* tlb, vm_area_struct* vma, unsigned long floor, unsigned long ceiling);
void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);

}  // namespace krevo
