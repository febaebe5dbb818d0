// Reverse mapping: from a page to the areas that map it. Anonymous pages are filed under
// an anon_vma, whose interval tree of anon_vma_chain links names every area that may map
// them; file pages are found through their file's interval tree of areas.
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/rbtree.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/types.h>

namespace krevo {

struct mem_cgroup;

// The anonymous-mapping record. Only the root's lock is ever taken.
struct anon_vma {
  anon_vma* root;        // the first record of its family (a root names itself)
  rw_semaphore rwsem;    // the family lock (root only)
  atomic_t refcount;     // 1 while the tree holds chains; walkers and children add theirs
  unsigned degree;       // child records naming it as parent + areas naming it as their own
  anon_vma* parent;      // the record it was forked from (a root: itself)
  rb_root rb_root_;      // the chains, by their areas' page-offset ranges
};

// One link between an area and an anon_vma.
struct anon_vma_chain {
  vm_area_struct* vma;
  struct anon_vma* anon_vma;
  list_head same_vma;    // in the area's anon_chains, newest first
  rb_node rb;            // in anon_vma's tree
  unsigned long rb_subtree_last;
};
static_assert(sizeof(anon_vma_chain) == 32 && offsetof(anon_vma_chain, rb) == 16 &&
              offsetof(anon_vma_chain, rb_subtree_last) == 28);

// The caches "anon_vma" (type-stable under RCU) and "anon_vma_chain"; start-up.
void anon_vma_init();

// Record management; the callers hold the area's mapping lock.
[[nodiscard]] int __anon_vma_prepare(vm_area_struct* vma);
[[nodiscard]] inline int anon_vma_prepare(vm_area_struct* vma) {
  return vma->anon_root ? 0 : __anon_vma_prepare(vma);
}
[[nodiscard]] int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src);
[[nodiscard]] int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma);
void unlink_anon_vmas(vm_area_struct* vma);
void __put_anon_vma(anon_vma* av);
inline void get_anon_vma(anon_vma* av) { atomic_inc(&av->refcount); }
inline void put_anon_vma(anon_vma* av) {
  if (atomic_dec_and_test(&av->refcount)) __put_anon_vma(av);
}
inline void anon_vma_lock_write(anon_vma* av) { down_write(&av->root->rwsem); }
inline void anon_vma_unlock_write(anon_vma* av) { up_write(&av->root->rwsem); }
inline void anon_vma_lock_read(anon_vma* av) { down_read(&av->root->rwsem); }
inline void anon_vma_unlock_read(anon_vma* av) { up_read(&av->root->rwsem); }

// Map counts (callers hold the page-table lock of the entry they change).
void page_add_new_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, bool compound);
void page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, bool compound);
constexpr int RMAP_EXCLUSIVE = 0x1, RMAP_COMPOUND = 0x2;
void do_page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, int flags);
void page_add_file_rmap(page* pg, bool compound);
void page_remove_rmap(page* pg, bool compound);
void page_move_anon_rmap(page* pg, vm_area_struct* vma);

// Lookups.
anon_vma* page_get_anon_vma(page* pg);
anon_vma* page_lock_anon_vma_read(page* pg);
void page_unlock_anon_vma_read(anon_vma* av);
unsigned long page_address_in_vma(page* pg, vm_area_struct* vma);
struct pgd_t;
struct pte_t;
pgd_t* mm_find_pmd(mm_struct* mm, unsigned long address);
pte_t* __page_check_address(page* pg, mm_struct* mm, unsigned long address, spinlock_t** ptlp, int sync);
int page_mapped_in_vma(page* pg, vm_area_struct* vma);
int is_vma_temporary_stack(vm_area_struct* vma);

// Walk statuses and unmap modes.
constexpr int SWAP_SUCCESS = 0, SWAP_AGAIN = 1, SWAP_FAIL = 2, SWAP_MLOCK = 3, SWAP_LZFREE = 4;
constexpr unsigned TTU_UNMAP = 0x1, TTU_MIGRATION = 0x2, TTU_MUNLOCK = 0x4, TTU_LZFREE = 0x8,
                   TTU_SPLIT_HUGE_PMD = 0x10, TTU_IGNORE_MLOCK = 0x100, TTU_IGNORE_ACCESS = 0x200,
                   TTU_RMAP_LOCKED = 0x1000;
constexpr unsigned TTU_ACTION_MASK = 0xff;

// How a walk visits the mappings of a page.
struct rmap_walk_control {
  void* arg;
  int (*rmap_one)(page* pg, vm_area_struct* vma, unsigned long addr, void* arg);
  int (*done)(page* pg);
  anon_vma* (*anon_lock)(page* pg);
  bool (*invalid_vma)(vm_area_struct* vma, void* arg);
};
int rmap_walk(page* pg, rmap_walk_control* rwc);
int rmap_walk_locked(page* pg, rmap_walk_control* rwc);

int page_referenced(page* pg, int is_locked, mem_cgroup* memcg, unsigned long* vm_flags);
int try_to_unmap(page* pg, unsigned flags);
int try_to_munlock(page* pg);
int page_mkclean(page* pg);

}  // namespace krevo
