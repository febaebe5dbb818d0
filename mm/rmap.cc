// Reverse mapping: the anon_vma families that anonymous pages are filed under, their
// links to areas, the map counts of pages, and the walks over every mapping of a page.
//
// Lock order: the mapping lock, a page's lock, a file mapping's tree lock or an anon_vma
// root's lock, the page-table lock.
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/memcontrol.h>
#include <krevo/page-flags.h>
#include <krevo/rcupdate.h>
#include <krevo/spinlock.h>
#include <krevo/swapops.h>
#include <krevo/vmstat.h>
#include "asm/cacheflush.h"
#include "asm/pgtable.h"
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/slab.h>

namespace krevo {

namespace {

kmem_cache* anon_vma_cachep;
kmem_cache* anon_vma_chain_cachep;

void anon_vma_ctor(void* data) {
  auto* av = static_cast<anon_vma*>(data);
  init_rwsem(&av->rwsem);
  atomic_set(&av->refcount, 0);
  av->rb_root_ = RB_ROOT;
}

anon_vma* anon_vma_alloc() {
  auto* av = static_cast<anon_vma*>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
  if (av) {
    atomic_set(&av->refcount, 1);
    av->degree = 1;
    av->parent = av;
    av->root = av;
  }
  return av;
}

void anon_vma_free(anon_vma* av) {
  // A walker that found the record through a page may still hold the root's lock: wait
  // for it before the memory can become another record.
  if (rwsem_is_locked(&av->root->rwsem)) {
    anon_vma_lock_write(av);
    anon_vma_unlock_write(av);
  }
  kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain* anon_vma_chain_alloc(gfp_t gfp) {
  return static_cast<anon_vma_chain*>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void anon_vma_chain_free(anon_vma_chain* avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(vm_area_struct* vma, anon_vma_chain* avc, anon_vma* av) {
  avc->vma = vma;
  avc->anon_vma = av;
  list_add(&avc->same_vma, &vma->anon_chains);
  anon_vma_interval_tree_insert(avc, &av->rb_root_);
}

// Switches the held family lock to root's (null: none held); all records of one area
// share a root, so a switch is reported once.
anon_vma* lock_anon_vma_root(anon_vma* held, anon_vma* root) {
  if (root != held) {
    if (held) {
      static bool warned;
      if (!warned) {
        warned = true;
        warn_slowpath_null("mm/rmap.cc", 231);
      }
      up_write(&held->rwsem);
    }
    held = root;
    down_write(&held->rwsem);
  }
  return held;
}

void unlock_anon_vma_root(anon_vma* root) {
  if (root) up_write(&root->rwsem);
}

}  // namespace

void anon_vma_init() {
  anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
                                      SLAB_DESTROY_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
  anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0,
                                            SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

int __anon_vma_prepare(vm_area_struct* vma) {
  mm_struct* mm = vma->owner;
  anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
  if (!avc) return -ENOMEM;
  anon_vma* av = find_mergeable_anon_vma(vma);
  anon_vma* allocated = nullptr;
  if (!av) {
    av = anon_vma_alloc();
    if (!av) {
      anon_vma_chain_free(avc);
      return -ENOMEM;
    }
    allocated = av;
  }
  anon_vma_lock_write(av);
  spin_lock(&mm->page_table_lock);
  if (likely(!vma->anon_root)) {
    vma->anon_root = av;
    anon_vma_chain_link(vma, avc, av);
    av->degree++;
    allocated = nullptr;
    avc = nullptr;
  }
  spin_unlock(&mm->page_table_lock);
  anon_vma_unlock_write(av);
  if (unlikely(allocated)) put_anon_vma(allocated);
  if (unlikely(avc)) anon_vma_chain_free(avc);
  return 0;
}

int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src) {
  anon_vma* root = nullptr;
  anon_vma_chain* pavc;
  list_for_each_entry_reverse(pavc, &src->anon_chains, same_vma) {
    anon_vma_chain* avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
    if (unlikely(!avc)) {
      unlock_anon_vma_root(root);
      root = nullptr;
      avc = anon_vma_chain_alloc(GFP_KERNEL);
      if (!avc) {
        dst->anon_root = nullptr;
        unlink_anon_vmas(dst);
        return -ENOMEM;
      }
    }
    anon_vma* av = pavc->anon_vma;
    root = lock_anon_vma_root(root, av->root);
    anon_vma_chain_link(dst, avc, av);
    // A record that lost every area but one of its own (degree below 2) can serve dst.
    if (!dst->anon_root && av != src->anon_root && av->degree < 2) dst->anon_root = av;
  }
  if (dst->anon_root) dst->anon_root->degree++;
  unlock_anon_vma_root(root);
  return 0;
}

int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma) {
  if (!pvma->anon_root) return 0;
  vma->anon_root = nullptr;
  if (int err = anon_vma_clone(vma, pvma)) return err;
  if (vma->anon_root) return 0;
  anon_vma* av = anon_vma_alloc();
  if (!av) {
    unlink_anon_vmas(vma);
    return -ENOMEM;
  }
  anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
  if (!avc) {
    put_anon_vma(av);
    unlink_anon_vmas(vma);
    return -ENOMEM;
  }
  av->root = pvma->anon_root->root;
  av->parent = pvma->anon_root;
  get_anon_vma(av->root);
  vma->anon_root = av;
  anon_vma_lock_write(av);
  anon_vma_chain_link(vma, avc, av);
  av->parent->degree++;
  anon_vma_unlock_write(av);
  return 0;
}

void unlink_anon_vmas(vm_area_struct* vma) {
  anon_vma* root = nullptr;
  anon_vma_chain *avc, *next;
  list_for_each_entry_safe(avc, next, &vma->anon_chains, same_vma) {
    anon_vma* av = avc->anon_vma;
    root = lock_anon_vma_root(root, av->root);
    anon_vma_interval_tree_remove(avc, &av->rb_root_);
    // A record whose tree is empty now is released below, outside the lock.
    if (RB_EMPTY_ROOT(&av->rb_root_)) {
      av->parent->degree--;
      continue;
    }
    list_del(&avc->same_vma);
    anon_vma_chain_free(avc);
  }
  if (vma->anon_root) vma->anon_root->degree--;
  unlock_anon_vma_root(root);
  // Newest first, so a root goes after its descendants.
  list_for_each_entry_safe(avc, next, &vma->anon_chains, same_vma) {
    put_anon_vma(avc->anon_vma);
    list_del(&avc->same_vma);
    anon_vma_chain_free(avc);
  }
}

void __put_anon_vma(anon_vma* av) {
  anon_vma* root = av->root;
  anon_vma_free(av);
  if (root != av && atomic_dec_and_test(&root->refcount)) anon_vma_free(root);
}

namespace {

// Statistics of the page's memory control group are not kept yet: its lock and its
// "mapped_file" count change nothing.
void lock_page_memcg(page*) {}
void unlock_page_memcg(page*) {}

bool page_is_compound_mapped(page* pg, bool compound) { return compound && PageCompound(pg); }

// The page index of address in vma's file (for anonymous areas: its linear index).
unsigned long linear_page_index(vm_area_struct* vma, unsigned long address) {
  return ((address - vma->start) >> PAGE_SHIFT) + vma->page_offset;
}

void __page_set_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, int exclusive) {
  anon_vma* av = vma->anon_root;
  BUG_ON(!av);
  if (PageAnon(pg)) return;
  // Not exclusive: file it under the root, which every area that may map it is linked to.
  if (!exclusive) av = av->root;
  unsigned long word = reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON;
  WRITE_ONCE(pg->mapping, reinterpret_cast<address_space*>(word));
  pg->index = linear_page_index(vma, address);
}

unsigned long vma_address(page* pg, vm_area_struct* vma) {
  return vma->start + ((pg->index - vma->page_offset) << PAGE_SHIFT);
}

}  // namespace

void page_add_new_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, bool compound) {
  __SetPageSwapBacked(pg);
  if (page_is_compound_mapped(pg, compound)) {
    atomic_set(compound_mapcount_ptr(pg), 0);
    __inc_node_page_state(pg, NR_ANON_THPS);
  } else {
    atomic_set(&pg->_mapcount, 0);
  }
  __inc_node_page_state(pg, NR_ANON_MAPPED);
  __page_set_anon_rmap(pg, vma, address, 1);
}

void do_page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, int flags) {
  bool compound = page_is_compound_mapped(pg, flags & RMAP_COMPOUND);
  bool first = compound ? atomic_inc_and_test(compound_mapcount_ptr(pg)) : atomic_inc_and_test(&pg->_mapcount);
  if (first) {
    if (compound) __inc_node_page_state(pg, NR_ANON_THPS);
    __inc_node_page_state(pg, NR_ANON_MAPPED);
  }
  if (first) __page_set_anon_rmap(pg, vma, address, flags & RMAP_EXCLUSIVE);
}

void page_add_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, bool compound) {
  do_page_add_anon_rmap(pg, vma, address, compound ? RMAP_COMPOUND : 0);
}

void page_add_file_rmap(page* pg, bool compound) {
  lock_page_memcg(pg);
  atomic_t* count = page_is_compound_mapped(pg, compound) ? compound_mapcount_ptr(pg) : &pg->_mapcount;
  if (atomic_inc_and_test(count)) __inc_node_page_state(pg, NR_FILE_MAPPED);
  unlock_page_memcg(pg);
}

void page_remove_rmap(page* pg, bool compound) {
  bool huge = page_is_compound_mapped(pg, compound);
  atomic_t* count = huge ? compound_mapcount_ptr(pg) : &pg->_mapcount;
  if (!PageAnon(pg)) {
    lock_page_memcg(pg);
    if (atomic_add_negative(-1, count)) {
      __dec_node_page_state(pg, NR_FILE_MAPPED);
      if (PageMlocked(pg)) clear_page_mlock(pg);
    }
    unlock_page_memcg(pg);
    return;
  }
  if (huge) {
    if (atomic_add_negative(-1, count)) __dec_node_page_state(pg, NR_ANON_THPS);
    return;
  }
  if (!atomic_add_negative(-1, count)) return;
  __dec_node_page_state(pg, NR_ANON_MAPPED);
  if (PageMlocked(pg)) clear_page_mlock(pg);
  // The mapping word stays: the page allocator clears it when the page is freed.
}

void page_move_anon_rmap(page* pg, vm_area_struct* vma) {
  pg = compound_head(pg);
  BUG_ON(!PageLocked(pg));
  BUG_ON(!vma->anon_root);
  unsigned long word = reinterpret_cast<unsigned long>(vma->anon_root) + PAGE_MAPPING_ANON;
  WRITE_ONCE(pg->mapping, reinterpret_cast<address_space*>(word));
}

anon_vma* page_get_anon_vma(page* pg) {
  rcu_read_lock();
  anon_vma* av = nullptr;
  unsigned long word = reinterpret_cast<unsigned long>(READ_ONCE(pg->mapping));
  if ((word & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_ANON && page_mapped(pg)) {
    av = reinterpret_cast<anon_vma*>(word - PAGE_MAPPING_ANON);
    if (!atomic_inc_not_zero(&av->refcount)) {
      av = nullptr;
    } else if (!page_mapped(pg)) {
      // Unmapped meanwhile: the record may be on its way out.
      rcu_read_unlock();
      put_anon_vma(av);
      return nullptr;
    }
  }
  rcu_read_unlock();
  return av;
}

anon_vma* page_lock_anon_vma_read(page* pg) {
  rcu_read_lock();
  anon_vma* av = nullptr;
  unsigned long word = reinterpret_cast<unsigned long>(READ_ONCE(pg->mapping));
  if ((word & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !page_mapped(pg)) {
    rcu_read_unlock();
    return nullptr;
  }
  av = reinterpret_cast<anon_vma*>(word - PAGE_MAPPING_ANON);
  anon_vma* root = READ_ONCE(av->root);
  if (down_read_trylock(&root->rwsem)) {
    // Mapped still: the record cannot be freed while its root is held.
    if (!page_mapped(pg)) {
      up_read(&root->rwsem);
      av = nullptr;
    }
    rcu_read_unlock();
    return av;
  }
  if (!atomic_inc_not_zero(&av->refcount)) {
    rcu_read_unlock();
    return nullptr;
  }
  if (!page_mapped(pg)) {
    rcu_read_unlock();
    put_anon_vma(av);
    return nullptr;
  }
  // The reference keeps the record; sleep on the lock outside the read section.
  rcu_read_unlock();
  anon_vma_lock_read(av);
  if (atomic_dec_and_test(&av->refcount)) {
    anon_vma_unlock_read(av);
    __put_anon_vma(av);
    return nullptr;
  }
  return av;
}

void page_unlock_anon_vma_read(anon_vma* av) { anon_vma_unlock_read(av); }

unsigned long page_address_in_vma(page* pg, vm_area_struct* vma) {
  const unsigned long fault = static_cast<unsigned long>(-EFAULT);
  if (PageAnon(pg)) {
    anon_vma* page_av = page_anon_vma(pg);
    if (!vma->anon_root || !page_av || vma->anon_root->root != page_av->root) return fault;
  } else if (pg->mapping) {
    if (!vma->file || vma->file->mapping != pg->mapping) return fault;
  } else {
    return fault;
  }
  unsigned long address = vma_address(pg, vma);
  if (address < vma->start || address >= vma->end) return fault;
  return address;
}

pgd_t* mm_find_pmd(mm_struct* mm, unsigned long address) {
  // Two levels: the directory entry is the middle entry.
  pgd_t* pgd = pgd_offset(mm, address);
  return pgd_none(pgd) ? nullptr : pgd;
}

pte_t* __page_check_address(page* pg, mm_struct* mm, unsigned long address, spinlock_t** ptlp, int sync) {
  pgd_t* pmd = mm_find_pmd(mm, address);
  if (!pmd) return nullptr;
  pte_t* pte = pte_offset_map(pmd, address);
  if (!sync && !pte_present(*pte)) return nullptr;
  spinlock_t* ptl = &mm->page_table_lock;
  spin_lock(ptl);
  if (pte_present(*pte) && page_to_pfn(pg) == pte_pfn(*pte)) {
    *ptlp = ptl;
    return pte;
  }
  spin_unlock(ptl);
  return nullptr;
}

int page_mapped_in_vma(page* pg, vm_area_struct* vma) {
  unsigned long address = vma_address(pg, vma);
  if (address < vma->start || address >= vma->end) return 0;
  spinlock_t* ptl;
  pte_t* pte = __page_check_address(pg, vma->owner, address, &ptl, 1);
  if (!pte) return 0;
  spin_unlock(ptl);
  return 1;
}

int is_vma_temporary_stack(vm_area_struct* vma) {
  constexpr unsigned long hints = VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ;
  static_assert(hints == 0x18100);
  return (vma->flags & hints) == hints;
}

namespace {

// One area of a walk: true when the walk ends here (*ret holds its status).
bool visit(page* pg, vm_area_struct* vma, rmap_walk_control* rwc, int* ret) {
  unsigned long address = vma_address(pg, vma);
  cond_resched();
  if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg)) return false;
  *ret = rwc->rmap_one(pg, vma, address, rwc->arg);
  if (*ret != SWAP_AGAIN) return true;
  return rwc->done && rwc->done(pg);
}

int rmap_walk_anon(page* pg, rmap_walk_control* rwc, bool locked) {
  anon_vma* av;
  if (locked) {
    av = page_anon_vma(pg);
  } else if (rwc->anon_lock) {
    av = rwc->anon_lock(pg);
  } else {
    av = page_anon_vma(pg);
    if (av) anon_vma_lock_read(av);
  }
  if (!av) return SWAP_AGAIN;
  int ret = SWAP_AGAIN;
  unsigned long pgoff = pg->index;
  anon_vma_chain* avc;
  anon_vma_interval_tree_foreach(avc, &av->rb_root_, pgoff, pgoff) {
    if (visit(pg, avc->vma, rwc, &ret)) break;
  }
  if (!locked) anon_vma_unlock_read(av);
  return ret;
}

int rmap_walk_file(page* pg, rmap_walk_control* rwc, bool locked) {
  address_space* mapping = pg->mapping;
  if (!mapping) return SWAP_AGAIN;
  if (!locked) down_read(&mapping->i_mmap_rwsem);
  int ret = SWAP_AGAIN;
  unsigned long pgoff = pg->index;
  vm_area_struct* vma;
  vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff) {
    if (visit(pg, vma, rwc, &ret)) break;
  }
  if (!locked) up_read(&mapping->i_mmap_rwsem);
  return ret;
}

}  // namespace

int rmap_walk(page* pg, rmap_walk_control* rwc) {
  return PageAnon(pg) ? rmap_walk_anon(pg, rwc, false) : rmap_walk_file(pg, rwc, false);
}

int rmap_walk_locked(page* pg, rmap_walk_control* rwc) {
  return PageAnon(pg) ? rmap_walk_anon(pg, rwc, true) : rmap_walk_file(pg, rwc, true);
}

namespace {

int total_mapcount(page* pg) { return __page_mapcount(pg); }

struct page_referenced_arg {
  int mapcount;
  int referenced;
  unsigned long vm_flags;
  mem_cgroup* memcg;
};

int page_referenced_one(page* pg, vm_area_struct* vma, unsigned long address, void* arg) {
  auto* pra = static_cast<page_referenced_arg*>(arg);
  spinlock_t* ptl;
  pte_t* pte = __page_check_address(pg, vma->owner, address, &ptl, 0);
  if (!pte) return SWAP_AGAIN;
  if (vma->flags & VM_LOCKED) {
    spin_unlock(ptl);
    pra->vm_flags |= VM_LOCKED;
    return SWAP_FAIL;  // a locked area's page stays: stop here
  }
  int referenced = 0;
  if (ptep_clear_flush_young(vma, address, pte)) {
    // Sequential readers touch each page once: that is no reason to keep it.
    if (!(vma->flags & VM_SEQ_READ)) referenced++;
  }
  spin_unlock(ptl);
  if (referenced) {
    pra->referenced++;
    pra->vm_flags |= vma->flags;
  }
  if (!--pra->mapcount) return SWAP_SUCCESS;
  return SWAP_AGAIN;
}

// Every task is in every group until tasks are placed in groups.
bool mm_match_cgroup(mm_struct*, mem_cgroup*) { return true; }

bool invalid_page_referenced_vma(vm_area_struct* vma, void* arg) {
  return !mm_match_cgroup(vma->owner, static_cast<page_referenced_arg*>(arg)->memcg);
}

}  // namespace

int page_referenced(page* pg, int is_locked, mem_cgroup* memcg, unsigned long* vm_flags) {
  *vm_flags = 0;
  if (!page_mapped(pg) || !page_rmapping(pg)) return 0;
  bool we_locked = false;
  if (!is_locked && !PageAnon(pg)) {
    we_locked = trylock_page(pg);
    if (!we_locked) return 1;
  }
  page_referenced_arg pra{total_mapcount(pg), 0, 0, memcg};
  rmap_walk_control rwc{&pra, page_referenced_one, nullptr, page_lock_anon_vma_read, nullptr};
  if (memcg) rwc.invalid_vma = invalid_page_referenced_vma;
  rmap_walk(pg, &rwc);
  *vm_flags = pra.vm_flags;
  if (we_locked) unlock_page(pg);
  return pra.referenced;
}

namespace {

struct unmap_arg {
  unsigned flags;
  int lazyfreed;
};

unsigned long get_mm_rss(mm_struct* mm) {
  return atomic_read(&mm->rss_stat[MM_FILEPAGES]) + atomic_read(&mm->rss_stat[MM_ANONPAGES]) +
         atomic_read(&mm->rss_stat[MM_SHMEMPAGES]);
}

int try_to_unmap_one(page* pg, vm_area_struct* vma, unsigned long address, void* arg) {
  auto* rp = static_cast<unmap_arg*>(arg);
  unsigned flags = rp->flags;
  mm_struct* mm = vma->owner;
  if ((flags & TTU_MUNLOCK) && !(vma->flags & VM_LOCKED)) return SWAP_AGAIN;
  // No huge mappings are made: there is nothing to split.
  if ((flags & TTU_SPLIT_HUGE_PMD) && !page_mapped(pg)) return SWAP_AGAIN;
  spinlock_t* ptl;
  pte_t* pte = __page_check_address(pg, mm, address, &ptl, 0);
  if (!pte) return SWAP_AGAIN;
  int ret = SWAP_AGAIN;
  if (!(flags & TTU_IGNORE_MLOCK)) {
    if (vma->flags & VM_LOCKED) {
      if (!PageCompound(pg)) mlock_vma_page(pg);
      spin_unlock(ptl);
      return SWAP_MLOCK;
    }
    if (flags & TTU_MUNLOCK) {
      spin_unlock(ptl);
      return SWAP_AGAIN;
    }
  }
  if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, address, pte)) {
    spin_unlock(ptl);
    return SWAP_FAIL;  // in use: not now
  }
  flush_cache_page(vma, address, page_to_pfn(pg));
  pte_t pteval = ptep_clear_flush(vma, address, pte);
  if (pte_dirty(pteval)) set_page_dirty(pg);
  unsigned long rss = get_mm_rss(mm);
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
  if (!PageAnon(pg)) {
    atomic_dec(&mm->rss_stat[PageSwapBacked(pg) ? MM_SHMEMPAGES : MM_FILEPAGES]);
  } else if (!PageDirty(pg) && (flags & TTU_LZFREE)) {
    atomic_dec(&mm->rss_stat[MM_ANONPAGES]);
    rp->lazyfreed++;
  } else {
    swp_entry_t entry{pg->private_};
    if (swap_duplicate(entry) < 0) {
      set_pte_at(mm, address, pte, pteval);
      spin_unlock(ptl);
      return SWAP_FAIL;
    }
    if (list_empty(&mm->mmlist)) {
      spin_lock(&mmlist_lock);
      if (list_empty(&mm->mmlist)) list_add(&mm->mmlist, &init_mm.mmlist);
      spin_unlock(&mmlist_lock);
    }
    atomic_dec(&mm->rss_stat[MM_ANONPAGES]);
    atomic_inc(&mm->rss_stat[MM_SWAPENTS]);
    set_pte_at(mm, address, pte, swp_entry_to_pte(entry));
  }
  page_remove_rmap(pg, false);
  put_page(pg);
  spin_unlock(ptl);
  return ret;
}

bool invalid_migration_vma(vm_area_struct* vma, void*) { return is_vma_temporary_stack(vma); }

int page_mapcount_is_zero(page* pg) { return !total_mapcount(pg); }

int page_not_mapped(page* pg) { return !page_mapped(pg); }

}  // namespace

int try_to_unmap(page* pg, unsigned flags) {
  unmap_arg rp{flags, 0};
  rmap_walk_control rwc{&rp, try_to_unmap_one, page_mapcount_is_zero, page_lock_anon_vma_read, nullptr};
  if ((flags & TTU_MIGRATION) && PageAnon(pg)) rwc.invalid_vma = invalid_migration_vma;
  int ret = (flags & TTU_RMAP_LOCKED) ? rmap_walk_locked(pg, &rwc) : rmap_walk(pg, &rwc);
  if (ret != SWAP_MLOCK && !page_mapcount(pg)) {
    ret = SWAP_SUCCESS;
    if (rp.lazyfreed && !PageDirty(pg)) ret = SWAP_LZFREE;
  }
  return ret;
}

int try_to_munlock(page* pg) {
  unmap_arg rp{TTU_MUNLOCK, 0};
  rmap_walk_control rwc{&rp, try_to_unmap_one, page_not_mapped, page_lock_anon_vma_read, nullptr};
  return rmap_walk(pg, &rwc);
}

namespace {

int page_mkclean_one(page* pg, vm_area_struct* vma, unsigned long address, void* arg) {
  spinlock_t* ptl;
  pte_t* pte = __page_check_address(pg, vma->owner, address, &ptl, 1);
  if (!pte) return SWAP_AGAIN;
  if (pte_dirty(*pte) || pte_write(*pte)) {
    flush_cache_page(vma, address, pte_pfn(*pte));
    pte_t entry = ptep_clear_flush(vma, address, pte);
    entry = pte_mkclean(pte_wrprotect(entry));
    set_pte_at(vma->owner, address, pte, entry);
    ++*static_cast<int*>(arg);
  }
  spin_unlock(ptl);
  return SWAP_AGAIN;
}

bool invalid_mkclean_vma(vm_area_struct* vma, void*) { return !(vma->flags & VM_SHARED); }

}  // namespace

int page_mkclean(page* pg) {
  BUG_ON(!PageLocked(pg));
  if (!page_mapped(pg)) return 0;
  if (!pg->mapping || PageAnon(pg)) return 0;
  int cleaned = 0;
  rmap_walk_control rwc{&cleaned, page_mkclean_one, nullptr, nullptr, invalid_mkclean_vma};
  rmap_walk(pg, &rwc);
  return cleaned;
}

}  // namespace krevo
