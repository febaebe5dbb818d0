// Memory areas of user address spaces: the address-ordered list and the gap-augmented
// area tree, linking and unlinking, merging, splitting and adjusting areas, the
// free-range search and the creation of mappings (mmap, mmap2).
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mount.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/rbtree.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/pgtable.h"
#include <krevo/mmu_gather.h>
#include <krevo/mm_fault.h>

namespace krevo {

kmem_cache* vm_area_cachep;
int sysctl_max_map_count = 65530;
unsigned long dac_mmap_min_addr = 4096, mmap_min_addr = 4096;
bool ignore_rlimit_data;
unsigned long sysctl_user_reserve_kbytes = 131072, sysctl_admin_reserve_kbytes = 8192;

void vm_area_cache_init() {
  vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_PANIC | SLAB_ACCOUNT,
                                     nullptr);
}

namespace {

unsigned long vma_pages(const vm_area_struct* v) { return (v->end - v->start) >> PAGE_SHIFT; }

vm_area_struct* vma_of(rb_node* n) { return n ? container_of(n, vm_area_struct, tree_node) : nullptr; }

// The gap below an area: from its predecessor's end (0 for the first area) to its start.
unsigned long vma_own_gap(const vm_area_struct* v) { return v->start - (v->prev ? v->prev->end : 0); }

unsigned long vma_compute_subtree_gap(vm_area_struct* v) {
  unsigned long max = vma_own_gap(v);
  if (vm_area_struct* l = vma_of(v->tree_node.left); l && l->largest_gap > max) max = l->largest_gap;
  if (vm_area_struct* r = vma_of(v->tree_node.right); r && r->largest_gap > max) max = r->largest_gap;
  return max;
}

using GapTree = rb_augment_for<vm_area_struct, unsigned long, &vm_area_struct::largest_gap,
                               &vm_area_struct::tree_node, vma_compute_subtree_gap>;

void vma_rb_erase(vm_area_struct* vma, rb_root* root) {
  rb_erase_augmented(&vma->tree_node, root, &GapTree::callbacks);
}

// Takes vma out of mm's tree and list and moves the area-cache sequence number.
void __vma_unlink(mm_struct* mm, vm_area_struct* vma) {
  vma_rb_erase(vma, &mm->mm_rb);
  vm_area_struct *prev = vma->prev, *next = vma->next;
  if (prev)
    prev->next = next;
  else
    mm->mmap = next;
  if (next) next->prev = prev;
  vmacache_invalidate(mm);
}

void __remove_shared_vm_struct(vm_area_struct* vma, filp* file, address_space* mapping) {
  if (vma->flags & VM_DENYWRITE) atomic_inc(&file_inode(file)->i_writecount);
  if (vma->flags & VM_SHARED) mapping->i_mmap_writable.fetch_sub(1);
  vma_interval_tree_remove(vma, &mapping->i_mmap);
}

// Links vma into list and tree without its file, at the position a walk finds.
void __vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link, rb_node* rb_parent) {
  __vma_link_list(mm, vma, prev, rb_parent);
  __vma_link_rb(mm, vma, rb_link, rb_parent);
}

// Inserts a split-off record: an overlap is a kernel bug.
void __insert_vm_struct(mm_struct* mm, vm_area_struct* vma) {
  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  if (find_vma_links(mm, vma->start, vma->end, &prev, &rb_link, &rb_parent)) BUG();
  __vma_link(mm, vma, prev, rb_link, rb_parent);
  mm->map_count++;
}

// The anon_vma of an area may be shared with a range that brings anon when either has
// none and the area has exactly one chain link, or when both are the same.
bool is_mergeable_anon_vma(anon_vma* anon, anon_vma* own, vm_area_struct* vma) {
  if ((!anon || !own) && (!vma || list_is_singular(&vma->anon_chains))) return true;
  return anon == own;
}

bool is_mergeable_vma(const vm_area_struct* vma, filp* file, unsigned long vm_flags) {
  if (vma->flags != vm_flags) return false;
  if (vma->file != file) return false;
  if (vma->ops && vma->ops->close) return false;
  return true;
}

// The range [.., ..) of pglen pages at page offset pgoff ends where vma starts.
bool can_vma_merge_before(vm_area_struct* vma, unsigned long vm_flags, anon_vma* anon, filp* file,
                          unsigned long pgoff, unsigned long pglen) {
  return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_root, vma) &&
         vma->page_offset == pgoff + pglen;
}

// The range at page offset pgoff starts where vma ends.
bool can_vma_merge_after(vm_area_struct* vma, unsigned long vm_flags, anon_vma* anon, filp* file,
                         unsigned long pgoff) {
  return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_root, vma) &&
         vma->page_offset + vma_pages(vma) == pgoff;
}

void vma_anon_tree_remove(vm_area_struct* vma) {
  anon_vma_chain* avc;
  list_for_each_entry(avc, &vma->anon_chains, same_vma) anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root_);
}

void vma_anon_tree_insert(vm_area_struct* vma) {
  anon_vma_chain* avc;
  list_for_each_entry(avc, &vma->anon_chains, same_vma) anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root_);
}

}  // namespace

// --- Lookup --------------------------------------------------------------------------------

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr) {
  if (!mm) return nullptr;
  if (vm_area_struct* v = vmacache_find(mm, addr)) return v;
  vm_area_struct* found = nullptr;
  rb_node* n = mm->mm_rb.node;
  while (n) {
    vm_area_struct* v = vma_of(n);
    if (v->end > addr) {
      found = v;
      if (v->start <= addr) break;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  if (found) vmacache_update(addr, found);
  return found;
}

vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev) {
  vm_area_struct* v = find_vma(mm, addr);
  if (v) {
    *pprev = v->prev;
  } else {
    rb_node* n = mm->mm_rb.node;
    *pprev = nullptr;
    while (n) {
      *pprev = vma_of(n);
      n = n->right;
    }
  }
  return v;
}

// --- Linking ---------------------------------------------------------------------------------

void vma_gap_update(vm_area_struct* vma) { GapTree::propagate(&vma->tree_node, nullptr); }

int find_vma_links(mm_struct* mm, unsigned long addr, unsigned long end, vm_area_struct** pprev,
                   rb_node*** rb_link, rb_node** rb_parent) {
  rb_node** link = &mm->mm_rb.node;
  rb_node* parent = nullptr;
  *pprev = nullptr;
  while (*link) {
    parent = *link;
    vm_area_struct* v = vma_of(parent);
    if (v->end > addr) {
      if (v->start < end) return -ENOMEM;
      link = &parent->left;
    } else {
      *pprev = v;
      link = &parent->right;
    }
  }
  *rb_link = link;
  *rb_parent = parent;
  return 0;
}

void __vma_link_list(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node* rb_parent) {
  vm_area_struct* next;
  vma->prev = prev;
  if (prev) {
    next = prev->next;
    prev->next = vma;
  } else {
    mm->mmap = vma;
    next = vma_of(rb_parent);
  }
  vma->next = next;
  if (next) next->prev = vma;
}

void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent) {
  if (vma->next)
    vma_gap_update(vma->next);
  else
    mm->highest_vm_end = vma->end;
  rb_link_node(&vma->tree_node, rb_parent, rb_link);
  vma->largest_gap = 0;
  vma_gap_update(vma);
  rb_insert_augmented(&vma->tree_node, &mm->mm_rb, &GapTree::callbacks);
}

void __vma_link_file(vm_area_struct* vma) {
  filp* file = vma->file;
  if (!file) return;
  address_space* mapping = file->mapping;
  if (vma->flags & VM_DENYWRITE) atomic_dec(&file_inode(file)->i_writecount);
  if (vma->flags & VM_SHARED) mapping->i_mmap_writable.fetch_add(1);
  vma_interval_tree_insert(vma, &mapping->i_mmap);
}

void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link, rb_node* rb_parent) {
  address_space* mapping = vma->file ? vma->file->mapping : nullptr;
  if (mapping) down_write(&mapping->i_mmap_rwsem);
  __vma_link(mm, vma, prev, rb_link, rb_parent);
  __vma_link_file(vma);
  if (mapping) up_write(&mapping->i_mmap_rwsem);
  mm->map_count++;
}

int insert_vm_struct(mm_struct* mm, vm_area_struct* vma) {
  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  if (find_vma_links(mm, vma->start, vma->end, &prev, &rb_link, &rb_parent)) return -ENOMEM;
  if ((vma->flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, static_cast<long>(vma_pages(vma))))
    return -ENOMEM;
  if (!vma->ops) {
    BUG_ON(vma->anon_root);
    vma->page_offset = vma->start >> PAGE_SHIFT;
  }
  vma_link(mm, vma, prev, rb_link, rb_parent);
  return 0;
}

void unlink_file_vma(vm_area_struct* vma) {
  filp* file = vma->file;
  if (!file) return;
  address_space* mapping = file->mapping;
  WriteSemGuard g(mapping->i_mmap_rwsem);
  __remove_shared_vm_struct(vma, file, mapping);
}

vm_area_struct* remove_vma(vm_area_struct* vma) {
  vm_area_struct* next = vma->next;
  if (vma->ops && vma->ops->close) vma->ops->close(vma);
  if (vma->file) fput(vma->file);
  kmem_cache_free(vm_area_cachep, vma);
  return next;
}

// --- Locking every reverse-mapping lock of an address space ------------------------------

namespace {

DEFINE_MUTEX(mm_all_locks_mutex);
constexpr unsigned long AS_MM_ALL_LOCKS = 2;

unsigned long& anon_mark_word(anon_vma* av) { return reinterpret_cast<unsigned long&>(av->root->rb_root_.node); }

void vm_lock_anon_vma(anon_vma* av) {
  unsigned long& w = anon_mark_word(av);
  if (w & 1) return;
  down_write(&av->root->rwsem);
  // The tree is not changed while the lock is held, so the mark bit is safe there.
  if (__atomic_fetch_or(&w, 1ul, __ATOMIC_SEQ_CST) & 1) BUG();
}

void vm_unlock_anon_vma(anon_vma* av) {
  unsigned long& w = anon_mark_word(av);
  if (!(w & 1)) return;
  if (!(__atomic_fetch_and(&w, ~1ul, __ATOMIC_SEQ_CST) & 1)) BUG();
  up_write(&av->root->rwsem);
}

void vm_lock_mapping(address_space* mapping) {
  if (mapping->flags & (1ul << AS_MM_ALL_LOCKS)) return;
  if (__atomic_fetch_or(&mapping->flags, 1ul << AS_MM_ALL_LOCKS, __ATOMIC_SEQ_CST) & (1ul << AS_MM_ALL_LOCKS)) BUG();
  down_write(&mapping->i_mmap_rwsem);
}

void vm_unlock_mapping(address_space* mapping) {
  if (!(mapping->flags & (1ul << AS_MM_ALL_LOCKS))) return;
  up_write(&mapping->i_mmap_rwsem);
  if (!(__atomic_fetch_and(&mapping->flags, ~(1ul << AS_MM_ALL_LOCKS), __ATOMIC_SEQ_CST) &
        (1ul << AS_MM_ALL_LOCKS)))
    BUG();
}

}  // namespace

int mm_take_all_locks(mm_struct* mm) {
  BUG_ON(down_read_trylock(&mm->mmap_sem) && (up_read(&mm->mmap_sem), true));
  mutex_lock(&mm_all_locks_mutex);
  for (int pass = 0; pass < 3; pass++) {
    for (vm_area_struct* v = mm->mmap; v; v = v->next) {
      if (signal_pending(current)) {
        mm_drop_all_locks(mm);
        return -EINTR;
      }
      if (pass == 1 && v->file && v->file->mapping) vm_lock_mapping(v->file->mapping);
      if (pass == 2 && v->anon_root) {
        anon_vma_chain* avc;
        list_for_each_entry(avc, &v->anon_chains, same_vma) vm_lock_anon_vma(avc->anon_vma);
      }
    }
  }
  return 0;
}

void mm_drop_all_locks(mm_struct* mm) {
  for (vm_area_struct* v = mm->mmap; v; v = v->next) {
    if (v->anon_root) {
      anon_vma_chain* avc;
      list_for_each_entry(avc, &v->anon_chains, same_vma) vm_unlock_anon_vma(avc->anon_vma);
    }
    if (v->file && v->file->mapping) vm_unlock_mapping(v->file->mapping);
  }
  mutex_unlock(&mm_all_locks_mutex);
}

// --- Adjusting, merging and splitting -------------------------------------------------------

int __vma_adjust(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct* insert, vm_area_struct* expand) {
  mm_struct* mm = vma->owner;
  vm_area_struct* next = vma->next;
  vm_area_struct* orig_vma = vma;
  address_space* mapping = nullptr;
  rb_root* root = nullptr;
  anon_vma* anon = nullptr;
  filp* file = vma->file;
  bool start_changed = false, end_changed = false;
  long adjust_next = 0;
  int remove_next = 0;

  if (next && !insert) {
    vm_area_struct *exporter = nullptr, *importer = nullptr;
    if (end >= next->end) {
      // next is absorbed: by vma, or, when next is the one to expand, next absorbs vma.
      if (next == expand) {
        remove_next = 3;
        vm_area_struct* t = vma;
        vma = next;
        next = t;
        exporter = next;
        importer = vma;
      } else {
        remove_next = end == next->end ? 1 : 2;
        exporter = (remove_next == 2 && !next->anon_root) ? next->next : next;
        importer = vma;
        if (remove_next == 2) end = next->end;
      }
    } else if (end > next->start) {
      // vma grows into the head of next.
      adjust_next = static_cast<long>((end - next->start) >> PAGE_SHIFT);
      exporter = next;
      importer = vma;
    } else if (end < vma->end) {
      // vma shrinks; next grows down over its tail.
      adjust_next = -static_cast<long>((vma->end - end) >> PAGE_SHIFT);
      exporter = vma;
      importer = next;
    }
    // The receiver takes the giver's anon_vma and its chains.
    if (exporter && exporter->anon_root && importer && !importer->anon_root) {
      importer->anon_root = exporter->anon_root;
      if (int err = anon_vma_clone(importer, exporter)) return err;
    }
  }

again:
  if (file) {
    mapping = file->mapping;
    root = &mapping->i_mmap;
    down_write(&mapping->i_mmap_rwsem);
    if (insert) __vma_link_file(insert);
  }
  anon = vma->anon_root;
  if (!anon && adjust_next) anon = next->anon_root;
  if (anon) {
    anon_vma_lock_write(anon);
    vma_anon_tree_remove(vma);
    if (adjust_next) vma_anon_tree_remove(next);
  }
  if (root) {
    vma_interval_tree_remove(vma, root);
    if (adjust_next) vma_interval_tree_remove(next, root);
  }

  if (start != vma->start) {
    vma->start = start;
    start_changed = true;
  }
  if (end != vma->end) {
    vma->end = end;
    end_changed = true;
  }
  vma->page_offset = pgoff;
  if (adjust_next) {
    next->start += static_cast<unsigned long>(adjust_next) << PAGE_SHIFT;
    next->page_offset += static_cast<unsigned long>(adjust_next);
  }

  if (root) {
    if (adjust_next) vma_interval_tree_insert(next, root);
    vma_interval_tree_insert(vma, root);
  }

  if (remove_next) {
    __vma_unlink(mm, next);
    if (file) __remove_shared_vm_struct(next, file, mapping);
  } else if (insert) {
    __insert_vm_struct(mm, insert);
  } else {
    if (start_changed) vma_gap_update(vma);
    if (end_changed) {
      if (!vma->next)
        mm->highest_vm_end = end;
      else if (!adjust_next)
        vma_gap_update(vma->next);
    }
  }

  if (anon) {
    vma_anon_tree_insert(vma);
    if (adjust_next) vma_anon_tree_insert(next);
    anon_vma_unlock_write(anon);
  }
  if (mapping) up_write(&mapping->i_mmap_rwsem);

  if (remove_next) {
    if (next->file) fput(next->file);
    if (next->anon_root) unlink_anon_vmas(next);
    mm->map_count--;
    kmem_cache_free(vm_area_cachep, next);
    // The next one to look at: vma's new successor, or (mode 3) vma itself.
    next = remove_next == 3 ? vma : vma->next;
    if (remove_next == 2) {
      remove_next = 1;
      end = next->end;
      start_changed = end_changed = false;
      goto again;
    }
    if (next) vma_gap_update(next);
  }
  (void)orig_vma;
  return 0;
}

vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma* anon, filp* file, unsigned long pgoff) {
  unsigned long pglen = (end - addr) >> PAGE_SHIFT;
  if (vm_flags & VM_SPECIAL) return nullptr;
  vm_area_struct* area = prev ? prev->next : mm->mmap;
  vm_area_struct* next = area;
  if (area && area->end == end) next = next->next;

  // Merge after prev, and maybe with next too.
  if (prev && prev->end == addr && can_vma_merge_after(prev, vm_flags, anon, file, pgoff)) {
    int err;
    if (next && end == next->start && can_vma_merge_before(next, vm_flags, anon, file, pgoff, pglen) &&
        is_mergeable_anon_vma(prev->anon_root, next->anon_root, nullptr))
      err = __vma_adjust(prev, prev->start, next->end, prev->page_offset, nullptr, prev);
    else
      err = __vma_adjust(prev, prev->start, end, prev->page_offset, nullptr, prev);
    return err ? nullptr : prev;
  }
  // Merge before next.
  if (next && end == next->start && can_vma_merge_before(next, vm_flags, anon, file, pgoff, pglen)) {
    int err;
    if (prev && addr < prev->end) {
      err = __vma_adjust(prev, prev->start, addr, prev->page_offset, nullptr, next);
    } else {
      err = __vma_adjust(area, addr, next->end, next->page_offset - pglen, nullptr, next);
      area = next;
    }
    return err ? nullptr : area;
  }
  return nullptr;
}

namespace {

// Two touching areas (a below b) whose anon_vma may be shared.
anon_vma* reusable_anon_vma(vm_area_struct* old, vm_area_struct* a, vm_area_struct* b) {
  constexpr unsigned long mask = VM_READ | VM_WRITE | VM_EXEC;
  if (a->end != b->start || a->file != b->file || ((a->flags ^ b->flags) & ~mask) ||
      b->page_offset != a->page_offset + ((b->start - a->start) >> PAGE_SHIFT))
    return nullptr;
  anon_vma* av = READ_ONCE(old->anon_root);
  if (av && list_is_singular(&old->anon_chains)) return av;
  return nullptr;
}

}  // namespace

anon_vma* find_mergeable_anon_vma(vm_area_struct* vma) {
  if (vm_area_struct* near = vma->next)
    if (anon_vma* av = reusable_anon_vma(near, vma, near)) return av;
  if (vm_area_struct* near = vma->prev)
    if (anon_vma* av = reusable_anon_vma(near, near, vma)) return av;
  return nullptr;
}

int __split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below) {
  (void)mm;
  auto* n = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
  if (!n) return -ENOMEM;
  *n = *vma;
  INIT_LIST_HEAD(&n->anon_chains);
  if (new_below) {
    n->end = addr;
  } else {
    n->start = addr;
    n->page_offset += (addr - vma->start) >> PAGE_SHIFT;
  }
  int err = anon_vma_clone(n, vma);
  if (err) {
    kmem_cache_free(vm_area_cachep, n);
    return err;
  }
  if (n->file) get_file(n->file);
  if (n->ops && n->ops->open) n->ops->open(n);
  if (new_below)
    err = vma_adjust(vma, addr, vma->end, vma->page_offset + ((addr - n->start) >> PAGE_SHIFT), n);
  else
    err = vma_adjust(vma, vma->start, addr, vma->page_offset, n);
  if (!err) return 0;
  if (n->ops && n->ops->close) n->ops->close(n);
  if (n->file) fput(n->file);
  unlink_anon_vmas(n);
  kmem_cache_free(vm_area_cachep, n);
  return err;
}

int split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below) {
  if (mm->map_count >= sysctl_max_map_count) return -ENOMEM;
  return __split_vma(mm, vma, addr, new_below);
}

vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool* need_rmap_locks) {
  vm_area_struct* vma = *vmap;
  unsigned long vma_start = vma->start;
  mm_struct* mm = vma->owner;
  bool faulted_in_anon_vma = true;
  if (!vma->ops && !vma->anon_root) {
    pgoff = addr >> PAGE_SHIFT;
    faulted_in_anon_vma = false;
  }
  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) return nullptr;
  vm_area_struct* n = vma_merge(mm, prev, addr, addr + len, vma->flags, vma->anon_root, vma->file, pgoff);
  if (n) {
    if (n->start <= vma_start && vma_start < n->end) {
      // The area merged with its own new range.
      BUG_ON(faulted_in_anon_vma);
      *vmap = vma = n;
    }
    *need_rmap_locks = n->page_offset <= vma->page_offset;
    return n;
  }
  n = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
  if (!n) return nullptr;
  *n = *vma;
  n->start = addr;
  n->end = addr + len;
  n->page_offset = pgoff;
  INIT_LIST_HEAD(&n->anon_chains);
  if (anon_vma_clone(n, vma)) {
    kmem_cache_free(vm_area_cachep, n);
    return nullptr;
  }
  if (n->file) get_file(n->file);
  if (n->ops && n->ops->open) n->ops->open(n);
  vma_link(mm, n, prev, rb_link, rb_parent);
  *need_rmap_locks = false;
  return n;
}

// --- The free-range search ----------------------------------------------------------------

namespace {

// The padded length (room for the alignment) and the limits a gap must meet; false when
// no gap can.
bool search_limits(const vm_unmapped_area_info* info, unsigned long* length, unsigned long* low_limit,
                   unsigned long* high_limit) {
  *length = info->length + info->align_mask;
  if (*length < info->length || info->high_limit < *length) return false;
  *high_limit = info->high_limit - *length;
  if (info->low_limit > *high_limit) return false;
  *low_limit = info->low_limit + *length;
  return true;
}

}  // namespace

unsigned long unmapped_area(const vm_unmapped_area_info* info) {
  mm_struct* mm = current->mm;
  unsigned long length, low_limit, high_limit;
  if (!search_limits(info, &length, &low_limit, &high_limit)) return static_cast<unsigned long>(-ENOMEM);
  unsigned long gap_start, gap_end;

  vm_area_struct* vma = vma_of(mm->mm_rb.node);
  if (!vma || vma->largest_gap < length) goto check_highest;
  for (;;) {
    gap_end = vma->start;
    if (gap_end >= low_limit) {
      vm_area_struct* left = vma_of(vma->tree_node.left);
      if (left && left->largest_gap >= length) {
        vma = left;
        continue;
      }
    }
    gap_start = vma->prev ? vma->prev->end : 0;
  check_current:
    if (gap_start > high_limit) return static_cast<unsigned long>(-ENOMEM);
    if (gap_end >= low_limit && gap_end - gap_start >= length) goto found;
    if (vm_area_struct* right = vma_of(vma->tree_node.right); right && right->largest_gap >= length) {
      vma = right;
      continue;
    }
    for (;;) {
      rb_node* prev = &vma->tree_node;
      rb_node* up = rb_parent(prev);
      if (!up) goto check_highest;
      vma = vma_of(up);
      if (prev == up->left) {
        gap_start = vma->prev->end;
        gap_end = vma->start;
        goto check_current;
      }
    }
  }

check_highest:
  gap_start = mm->highest_vm_end;
  if (gap_start > high_limit) return static_cast<unsigned long>(-ENOMEM);
found:
  if (gap_start < info->low_limit) gap_start = info->low_limit;
  gap_start += (info->align_offset - gap_start) & info->align_mask;
  return gap_start;
}

unsigned long unmapped_area_topdown(const vm_unmapped_area_info* info) {
  mm_struct* mm = current->mm;
  unsigned long length, low_limit, high_limit;
  if (!search_limits(info, &length, &low_limit, &high_limit)) return static_cast<unsigned long>(-ENOMEM);
  unsigned long gap_start, gap_end;

  gap_end = info->high_limit;
  if (mm->highest_vm_end <= high_limit) goto found_highest;
  {
    vm_area_struct* vma = vma_of(mm->mm_rb.node);
    if (!vma || vma->largest_gap < length) return static_cast<unsigned long>(-ENOMEM);
    for (;;) {
      gap_start = vma->prev ? vma->prev->end : 0;
      if (gap_start <= high_limit) {
        vm_area_struct* right = vma_of(vma->tree_node.right);
        if (right && right->largest_gap >= length) {
          vma = right;
          continue;
        }
      }
    check_current:
      gap_end = vma->start;
      if (gap_end < low_limit) return static_cast<unsigned long>(-ENOMEM);
      if (gap_start <= high_limit && gap_end - gap_start >= length) goto found;
      if (vm_area_struct* left = vma_of(vma->tree_node.left); left && left->largest_gap >= length) {
        vma = left;
        continue;
      }
      for (;;) {
        rb_node* prev = &vma->tree_node;
        rb_node* up = rb_parent(prev);
        if (!up) return static_cast<unsigned long>(-ENOMEM);
        vma = vma_of(up);
        if (prev == up->right) {
          gap_start = vma->prev ? vma->prev->end : 0;
          goto check_current;
        }
      }
    }
  }
found:
  if (gap_end > info->high_limit) gap_end = info->high_limit;
found_highest:
  gap_end -= info->length;
  gap_end -= (gap_end - info->align_offset) & info->align_mask;
  return gap_end;
}

unsigned long get_unmapped_area(filp* file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags) {
  if (len > TASK_SIZE) return static_cast<unsigned long>(-ENOMEM);
  get_unmapped_area_fn search = current->mm->get_unmapped_area;
  if (file) {
    if (file->fops && file->fops->get_unmapped_area) search = file->fops->get_unmapped_area;
  } else if (flags & MAP_SHARED) {
    pgoff = 0;
    search = shmem_get_unmapped_area;
  }
  if (!search) search = arch_get_unmapped_area;
  addr = search(file, addr, len, pgoff, flags);
  if (IS_ERR_VALUE(addr)) return addr;
  if (addr > TASK_SIZE - len) return static_cast<unsigned long>(-ENOMEM);
  if (addr & ~PAGE_MASK) return static_cast<unsigned long>(-EINVAL);
  if (int err = cap_mmap_addr(addr)) return static_cast<unsigned long>(static_cast<long>(err));
  return addr;
}

// --- Protections and accounting ----------------------------------------------------------

u32 vm_get_page_prot(unsigned long vm_flags) {
  return static_cast<u32>(protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)]);
}

u32 vm_pgprot_modify(u32 oldprot, unsigned long vm_flags) {
  u32 prot = vm_get_page_prot(vm_flags);
  u32 cache = oldprot & _CACHE_MASK;
  constexpr u32 uncached = 2u << _CACHE_SHIFT;
  if (cache == boot_cpu_data().writecombine) prot = (prot & ~_CACHE_MASK) | cache;
  if (cache == uncached) prot = (prot & ~_CACHE_MASK) | uncached;
  return prot;
}

bool vma_wants_writenotify(vm_area_struct* vma, u32 vm_page_prot) {
  unsigned long vm_flags = vma->flags;
  if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED)) return false;
  if (vma->ops && (vma->ops->page_mkwrite || vma->ops->frame_mkwrite)) return true;
  if (vm_page_prot != vm_pgprot_modify(vm_page_prot, vm_flags)) return false;
  if (vm_flags & VM_PFNMAP) return false;
  return vma->file && mapping_cap_account_dirty(vma->file->mapping);
}

void vma_set_page_prot(vm_area_struct* vma) {
  unsigned long vm_flags = vma->flags;
  u32 prot = vm_pgprot_modify(vma->hw_prot, vm_flags);
  if (vma_wants_writenotify(vma, prot)) prot = vm_pgprot_modify(prot, vm_flags & ~VM_SHARED);
  WRITE_ONCE(vma->hw_prot, prot);
}

namespace {

bool is_data_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE; }
bool is_exec_mapping(unsigned long flags) { return (flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC; }
bool is_stack_mapping(unsigned long flags) { return flags & VM_GROWSDOWN; }

unsigned long rlimit_max(unsigned limit) {
  return current->signal ? READ_ONCE(current->signal->rlim[limit].rlim_max) : 0;
}

}  // namespace

bool may_expand_vm(mm_struct* mm, unsigned long flags, unsigned long npages) {
  if (mm->total_vm + npages > (task_rlimit(current, RLIMIT_AS) >> PAGE_SHIFT)) return false;
  if (is_data_mapping(flags) && mm->data_vm + npages > (task_rlimit(current, RLIMIT_DATA) >> PAGE_SHIFT)) {
    if (task_rlimit(current, RLIMIT_DATA) == 0 && mm->data_vm + npages <= (rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)) return true;
    if (ignore_rlimit_data) return true;
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits or use boot option "
              "ignore_rlimit_data.\n",
              current->comm, current->pid, (mm->data_vm + npages) << PAGE_SHIFT, task_rlimit(current, RLIMIT_DATA));
    }
    return false;
  }
  return true;
}

void vm_stat_account(mm_struct* mm, unsigned long flags, long npages) {
  mm->total_vm += static_cast<unsigned long>(npages);
  if (is_exec_mapping(flags))
    mm->exec_vm += static_cast<unsigned long>(npages);
  else if (is_stack_mapping(flags))
    mm->stack_vm += static_cast<unsigned long>(npages);
  else if (is_data_mapping(flags))
    mm->data_vm += static_cast<unsigned long>(npages);
}

int init_user_reserve() {
  unsigned long free_kbytes = global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
  sysctl_user_reserve_kbytes = min(free_kbytes / 32, 1ul << 17);
  return 0;
}
subsys_initcall(init_user_reserve);

int init_admin_reserve() {
  unsigned long free_kbytes = global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
  sysctl_admin_reserve_kbytes = min(free_kbytes / 32, 1ul << 13);
  return 0;
}
subsys_initcall(init_admin_reserve);

int init_reserve_notifier() { return 0; }
subsys_initcall(init_reserve_notifier);

// --- Creating mappings ----------------------------------------------------------------------

namespace {

unsigned long count_vma_pages_range(mm_struct* mm, unsigned long addr, unsigned long end) {
  unsigned long nr = 0;
  for (vm_area_struct* v = find_vma(mm, addr); v && v->start < end; v = v->next) {
    unsigned long s = max(v->start, addr), e = min(v->end, end);
    nr += (e - s) >> PAGE_SHIFT;
  }
  return nr;
}

// Accounting applies to private writable memory that asks for a reservation.
bool accountable_mapping(unsigned long vm_flags) {
  return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

unsigned long errval(long err) { return static_cast<unsigned long>(err); }

// The writable-mapping count of a file mapping: refused (false) while writes are denied.
bool mapping_map_writable(address_space* mapping) {
  int v = mapping->i_mmap_writable.load();
  do {
    if (v < 0) return false;
  } while (!mapping->i_mmap_writable.compare_exchange(v, v + 1));
  return true;
}
void mapping_unmap_writable(address_space* mapping) { mapping->i_mmap_writable.fetch_sub(1); }

// The inode's write count may go negative (writers denied) only while it is not positive.
bool deny_write_access_count(atomic_t* count) {
  int v = atomic_read(count);
  do {
    if (v > 0) return false;
  } while (!__atomic_compare_exchange_n(&count->counter, &v, v - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  return true;
}

bool path_noexec(const path* p) {
  return p->mnt && (p->mnt->mnt_flags & MNT_NOEXEC);
}

constexpr long long LOFF_MAX = 0x7FFFFFFFFFFFFFFFll;

}  // namespace

unsigned long mmap_region(filp* file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff) {
  mm_struct* mm = current->mm;
  unsigned long charged = 0;
  unsigned long npages = len >> PAGE_SHIFT;

  if (!may_expand_vm(mm, vm_flags, npages)) {
    unsigned long nr = count_vma_pages_range(mm, addr, addr + len);
    if (!may_expand_vm(mm, vm_flags, npages - nr)) return errval(-ENOMEM);
  }

  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
    if (do_munmap(mm, addr, len)) return errval(-ENOMEM);
  }

  if (accountable_mapping(vm_flags)) {
    charged = npages;
    if (security_vm_enough_memory_mm(mm, static_cast<long>(charged))) return errval(-ENOMEM);
    vm_flags |= VM_ACCOUNT;
  }

  vm_area_struct* vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff);
  if (!vma) {
    vma = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma) {
      if (charged) vm_unacct_memory(static_cast<long>(charged));
      return errval(-ENOMEM);
    }
    vma->owner = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->flags = vm_flags;
    vma->hw_prot = vm_get_page_prot(vm_flags);
    vma->page_offset = pgoff;
    INIT_LIST_HEAD(&vma->anon_chains);
    long error = 0;
    bool denied_write = false, shared_writable = false;
    if (file) {
      if (vm_flags & VM_DENYWRITE) {
        if (!deny_write_access_count(&file_inode(file)->i_writecount)) error = -ETXTBSY;
        else denied_write = true;
      }
      if (!error && (vm_flags & VM_SHARED)) {
        if (!mapping_map_writable(file->mapping)) error = -EPERM;
        else shared_writable = true;
      }
      if (!error) {
        vma->file = get_file(file);
        error = file->fops->mmap(file, vma);
        if (error) {
          vma->file = nullptr;
          fput(file);
          unmap_region(mm, vma, prev, vma->start, vma->end);
        }
      }
      if (error) {
        if (shared_writable) mapping_unmap_writable(file->mapping);
        if (denied_write) atomic_inc(&file_inode(file)->i_writecount);
        kmem_cache_free(vm_area_cachep, vma);
        // The charge goes back here too, as on every other failure after it was taken.
        if (charged) vm_unacct_memory(static_cast<long>(charged));
        return errval(error);
      }
      if (addr != vma->start) {
        // The mapping operation moved the area; it is taken as it now stands.
        static bool warned;
        if (!warned) {
          warned = true;
          warn_slowpath_null("mm/mmap.cc", 1682);
        }
      }
      addr = vma->start;
      vm_flags = vma->flags;
    } else if (vm_flags & VM_SHARED) {
      error = shmem_zero_setup(vma);
      if (error) {
        kmem_cache_free(vm_area_cachep, vma);
        if (charged) vm_unacct_memory(static_cast<long>(charged));
        return errval(error);
      }
    }
    vma_link(mm, vma, prev, rb_link, rb_parent);
    if (file) {
      if (shared_writable) mapping_unmap_writable(file->mapping);
      if (denied_write) atomic_inc(&file_inode(file)->i_writecount);
    }
  }

  vm_stat_account(mm, vm_flags, static_cast<long>(npages));
  if (vm_flags & VM_LOCKED) {
    if (vm_flags & VM_SPECIAL)
      vma->flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
    else
      mm->locked_vm += npages;
  }
  vma_set_page_prot(vma);
  return addr;
}

unsigned long do_mmap(filp* file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long* populate) {
  mm_struct* mm = current->mm;
  *populate = 0;
  if (!len) return errval(-EINVAL);
  if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
    if (!(file && path_noexec(&file->path))) prot |= PROT_EXEC;
  if (!(flags & MAP_FIXED)) {
    addr &= PAGE_MASK;
    if (addr && addr < mmap_min_addr) addr = PAGE_ALIGN(mmap_min_addr);
  }
  len = PAGE_ALIGN(len);
  if (!len) return errval(-ENOMEM);
  if (pgoff + (len >> PAGE_SHIFT) < pgoff) return errval(-EOVERFLOW);
  if (mm->map_count > sysctl_max_map_count) return errval(-ENOMEM);

  addr = get_unmapped_area(file, addr, len, pgoff, flags);
  if (addr & ~PAGE_MASK) return addr;

  vm_flags |= (prot & (VM_READ | VM_WRITE | VM_EXEC)) | ((flags & MAP_GROWSDOWN) ? VM_GROWSDOWN : 0) |
              ((flags & MAP_DENYWRITE) ? VM_DENYWRITE : 0) | ((flags & MAP_LOCKED) ? VM_LOCKED : 0) |
              mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

  if (flags & MAP_LOCKED)
    if (!can_do_mlock()) return errval(-EPERM);
  if (vm_flags & VM_LOCKED) {
    unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
    unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    if (locked > lock_limit && !capable(CAP_IPC_LOCK)) return errval(-EAGAIN);
  }

  if (file) {
    inode* ino = file_inode(file);
    switch (flags & MAP_TYPE) {
      case MAP_SHARED:
        if ((prot & PROT_WRITE) && !(file->mode & FM_WRITE)) return errval(-EACCES);
        if ((ino->i_flags & S_APPEND) && (file->mode & FM_WRITE)) return errval(-EACCES);
        if (IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID &&
            locks_mandatory_area(file, 0, LOFF_MAX, F_WRLCK))
          return errval(-EAGAIN);
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        if (!(file->mode & FM_WRITE)) vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        [[fallthrough]];
      case MAP_PRIVATE:
        if (!(file->mode & FM_READ)) return errval(-EACCES);
        if (path_noexec(&file->path)) {
          if (vm_flags & VM_EXEC) return errval(-EPERM);
          vm_flags &= ~VM_MAYEXEC;
        }
        if (!file->fops || !file->fops->mmap) return errval(-ENODEV);
        if (vm_flags & VM_GROWSDOWN) return errval(-EINVAL);
        break;
      default:
        return errval(-EINVAL);
    }
  } else {
    switch (flags & MAP_TYPE) {
      case MAP_SHARED:
        if (vm_flags & VM_GROWSDOWN) return errval(-EINVAL);
        pgoff = 0;
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        break;
      case MAP_PRIVATE:
        pgoff = addr >> PAGE_SHIFT;
        break;
      default:
        return errval(-EINVAL);
    }
  }

  if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER) vm_flags |= VM_NORESERVE;

  addr = mmap_region(file, addr, len, vm_flags, pgoff);
  if (!IS_ERR_VALUE(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
    *populate = len;
  return addr;
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) {
  filp* file = nullptr;
  if (!(flags & MAP_ANONYMOUS)) {
    file = fget(static_cast<unsigned>(fd));
    if (!file) return -EBADF;
    if (flags & MAP_HUGETLB) {
      fput(file);
      return -EINVAL;
    }
  } else if (flags & MAP_HUGETLB) {
    return -EINVAL;
  }
  flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
  unsigned long ret = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
  if (file) fput(file);
  return static_cast<long>(ret);
}

// --- Stack growth checks --------------------------------------------------------------------

namespace {

// Whether a stack area may grow by grow pages to size bytes; charges the growth.
int acct_stack_growth(vm_area_struct* vma, unsigned long size, unsigned long grow) {
  mm_struct* mm = vma->owner;
  if (!may_expand_vm(mm, vma->flags, grow)) return -ENOMEM;
  // One page of a stack is not counted against its limit.
  unsigned long counted = size;
  if (size && (vma->flags & VM_GROWSDOWN)) counted -= PAGE_SIZE;
  if (counted > task_rlimit(current, RLIMIT_STACK)) return -ENOMEM;
  if (vma->flags & VM_LOCKED) {
    unsigned long locked = mm->locked_vm + grow;
    unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    if (locked > limit && !capable(CAP_IPC_LOCK)) return -ENOMEM;
  }
  if (security_vm_enough_memory_mm(mm, static_cast<long>(grow))) return -ENOMEM;
  return 0;
}

}  // namespace

// --- Special mappings -------------------------------------------------------------------------

namespace {

void special_mapping_close(vm_area_struct*) {}

const char* special_mapping_name(vm_area_struct* vma) {
  return static_cast<const vm_special_mapping*>(vma->private_data)->name;
}

int special_mapping_mremap(vm_area_struct* new_vma) {
  auto* sm = static_cast<const vm_special_mapping*>(new_vma->private_data);
  return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

int special_mapping_fault(vm_area_struct* vma, vm_fault* vmf);

const vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

const vm_operations_struct legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

int special_mapping_fault(vm_area_struct* vma, vm_fault* vmf) {
  page** pages;
  if (vma->ops == &legacy_special_mapping_vmops) {
    pages = static_cast<page**>(vma->private_data);
  } else {
    auto* sm = static_cast<const vm_special_mapping*>(vma->private_data);
    if (sm->fault) return sm->fault(sm, vma, vmf);
    pages = sm->pages;
  }
  return special_mapping_page(pages, vmf->file_index, &vmf->result_page);
}

vm_area_struct* __install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, void* priv, const vm_operations_struct* ops) {
  auto* vma = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  if (!vma) return ERR_PTR<vm_area_struct>(-ENOMEM);
  INIT_LIST_HEAD(&vma->anon_chains);
  vma->owner = mm;
  vma->start = addr;
  vma->end = addr + len;
  vma->flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
  vma->hw_prot = vm_get_page_prot(vma->flags);
  vma->ops = ops;
  vma->private_data = priv;
  if (insert_vm_struct(mm, vma)) {
    kmem_cache_free(vm_area_cachep, vma);
    return ERR_PTR<vm_area_struct>(-ENOMEM);
  }
  vm_stat_account(mm, vma->flags, static_cast<long>(len >> PAGE_SHIFT));
  return vma;
}

}  // namespace

int special_mapping_page(page** pages, unsigned long pgoff, page** out) {
  for (; pgoff && *pages; ++pages) pgoff--;
  if (!*pages) return FR_SIGBUS;
  page* pg = *pages;
  get_page(pg);
  *out = pg;
  return 0;
}

bool vma_is_special_mapping(const vm_area_struct* vma, const vm_special_mapping* sm) {
  return vma->private_data == sm &&
         (vma->ops == &special_mapping_vmops || vma->ops == &legacy_special_mapping_vmops);
}

vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const vm_special_mapping* spec) {
  return __install_special_mapping(mm, addr, len, vm_flags, const_cast<vm_special_mapping*>(spec),
                                   &special_mapping_vmops);
}

int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            page** pages) {
  vm_area_struct* vma = __install_special_mapping(mm, addr, len, vm_flags, pages, &legacy_special_mapping_vmops);
  return IS_ERR(vma) ? static_cast<int>(PTR_ERR(vma)) : 0;
}

// --- Unmapping, the break and teardown -----------------------------------------------------

void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long start,
                  unsigned long end) {
  vm_area_struct* next = prev ? prev->next : mm->mmap;
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, start, end);
  update_hiwater_rss(mm);
  unmap_vmas(&tlb, vma, start, end);
  free_pgtables(&tlb, vma, prev ? prev->end : 0, next ? next->start : 0);
  tlb_finish_mmu(&tlb, start, end);
}

namespace {

// Takes the areas from vma up to end out of list and tree; they stay chained to each
// other through next, the last one ending the chain.
void detach_vmas_to_be_unmapped(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long end) {
  vm_area_struct* tail = nullptr;
  vma->prev = nullptr;
  do {
    vma_rb_erase(vma, &mm->mm_rb);
    mm->map_count--;
    tail = vma;
    vma = vma->next;
  } while (vma && vma->start < end);
  if (prev)
    prev->next = vma;
  else
    mm->mmap = vma;
  if (vma) {
    vma->prev = prev;
    vma_gap_update(vma);
  } else {
    mm->highest_vm_end = prev ? prev->end : 0;
  }
  tail->next = nullptr;
  vmacache_invalidate(mm);
}

// Closes and frees the detached areas and returns their commit charge.
void remove_vma_list(mm_struct* mm, vm_area_struct* vma) {
  unsigned long nr_accounted = 0;
  if (mm->hiwater_vm < mm->total_vm) mm->hiwater_vm = mm->total_vm;
  do {
    long nrpages = static_cast<long>(vma_pages(vma));
    if (vma->flags & VM_ACCOUNT) nr_accounted += static_cast<unsigned long>(nrpages);
    vm_stat_account(mm, vma->flags, -nrpages);
    vma = remove_vma(vma);
  } while (vma);
  if (nr_accounted) vm_unacct_memory(static_cast<long>(nr_accounted));
}

}  // namespace

int do_munmap(mm_struct* mm, unsigned long start, size_t len) {
  if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start) return -EINVAL;
  len = PAGE_ALIGN(len);
  if (len == 0) return -EINVAL;
  unsigned long end = start + len;
  vm_area_struct* vma = find_vma(mm, start);
  if (!vma) return 0;
  vm_area_struct* prev = vma->prev;
  if (vma->start >= end) return 0;

  if (start > vma->start) {
    // A hole in the middle leaves one more area than there was.
    if (end < vma->end && mm->map_count >= sysctl_max_map_count) return -ENOMEM;
    if (int error = __split_vma(mm, vma, start, 0)) return error;
    prev = vma;
  }
  vm_area_struct* last = find_vma(mm, end);
  if (last && end > last->start) {
    if (int error = __split_vma(mm, last, end, 1)) return error;
  }
  vma = prev ? prev->next : mm->mmap;

  if (mm->locked_vm) {
    for (vm_area_struct* tmp = vma; tmp && tmp->start < end; tmp = tmp->next) {
      if (tmp->flags & VM_LOCKED) {
        mm->locked_vm -= vma_pages(tmp);
        munlock_vma_pages_range(tmp, tmp->start, tmp->end);
      }
    }
  }

  detach_vmas_to_be_unmapped(mm, vma, prev, end);
  unmap_region(mm, vma, prev, start, end);
  remove_vma_list(mm, vma);
  return 0;
}

int vm_munmap(unsigned long start, size_t len) {
  mm_struct* mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = do_munmap(mm, start, len);
  up_write(&mm->mmap_sem);
  return ret;
}

long sys_munmap(unsigned long addr, size_t len) { return vm_munmap(addr, len); }

int do_brk(unsigned long addr, unsigned long request) {
  mm_struct* mm = current->mm;
  unsigned long len = PAGE_ALIGN(request);
  if (len < request) return -ENOMEM;
  if (!len) return 0;
  unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT;
  if (current->personality & READ_IMPLIES_EXEC) flags |= VM_EXEC;
  flags |= mm->def_flags;

  unsigned long found = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
  if (found & ~PAGE_MASK) return static_cast<int>(found);

  if (mm->def_flags & VM_LOCKED) {
    unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
    unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    if (locked > lock_limit && !capable(CAP_IPC_LOCK)) return -EAGAIN;
  }

  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
    if (do_munmap(mm, addr, len)) return -ENOMEM;
  }

  if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT)) return -ENOMEM;
  if (mm->map_count > sysctl_max_map_count) return -ENOMEM;
  if (security_vm_enough_memory_mm(mm, static_cast<long>(len >> PAGE_SHIFT))) return -ENOMEM;

  vm_area_struct* vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
  if (!vma) {
    vma = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma) {
      vm_unacct_memory(static_cast<long>(len >> PAGE_SHIFT));
      return -ENOMEM;
    }
    INIT_LIST_HEAD(&vma->anon_chains);
    vma->owner = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->page_offset = addr >> PAGE_SHIFT;
    vma->flags = flags;
    vma->hw_prot = vm_get_page_prot(flags);
    vma_link(mm, vma, prev, rb_link, rb_parent);
  }
  mm->total_vm += len >> PAGE_SHIFT;
  mm->data_vm += len >> PAGE_SHIFT;
  if (flags & VM_LOCKED) mm->locked_vm += len >> PAGE_SHIFT;
  return 0;
}

int vm_brk(unsigned long addr, unsigned long len) {
  mm_struct* mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = do_brk(addr, len);
  bool populate = (mm->def_flags & VM_LOCKED) != 0;
  up_write(&mm->mmap_sem);
  if (populate && !ret) (void)__mm_populate(addr, len, 1);
  return ret;
}

unsigned long sys_brk(unsigned long brk) {
  mm_struct* mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return static_cast<unsigned long>(-EINTR);
  unsigned long retval = mm->brk;
  unsigned long newbrk, oldbrk;
  bool populate = false;
  unsigned long min_brk = current->brk_randomized ? mm->start_brk : mm->end_data;
  if (brk < min_brk) goto out;
  {
    // The data limit bounds the heap and the data segment together.
    unsigned long rlim = task_rlimit(current, RLIMIT_DATA);
    if (rlim < 0x7FFFFFFFul && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlim) goto out;
  }
  newbrk = PAGE_ALIGN(brk);
  oldbrk = PAGE_ALIGN(mm->brk);
  if (oldbrk == newbrk) goto set_brk;
  if (brk <= mm->brk) {
    if (!do_munmap(mm, newbrk, oldbrk - newbrk)) goto set_brk;
    goto out;
  }
  // Growth must leave a page free below the next area.
  if (vm_area_struct* next = find_vma(mm, oldbrk); next && newbrk + PAGE_SIZE > next->start) goto out;
  if (do_brk(oldbrk, newbrk - oldbrk) < 0) goto out;
set_brk:
  mm->brk = brk;
  populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED);
  up_write(&mm->mmap_sem);
  if (populate) (void)__mm_populate(oldbrk, newbrk - oldbrk, 1);
  return brk;
out:
  up_write(&mm->mmap_sem);
  return retval;
}

void exit_mmap(mm_struct* mm) {
  if (mm->locked_vm) {
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->next)
      if (vma->flags & VM_LOCKED) munlock_vma_pages_range(vma, vma->start, vma->end);
  }
  vm_area_struct* vma = mm->mmap;
  if (!vma) return;
  flush_cache_mm(mm);
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, 0, ~0ul);
  unmap_vmas(&tlb, vma, 0, ~0ul);
  free_pgtables(&tlb, vma, 0, 0);
  tlb_finish_mmu(&tlb, 0, ~0ul);
  unsigned long nr_accounted = 0;
  while (vma) {
    if (vma->flags & VM_ACCOUNT) nr_accounted += vma_pages(vma);
    vma = remove_vma(vma);
  }
  if (nr_accounted) vm_unacct_memory(static_cast<long>(nr_accounted));
  // The record itself is its owner's to free; its list no longer holds any area.
  mm->mmap = nullptr;
  mm->mm_rb = RB_ROOT;
  mm->map_count = 0;
  mm->highest_vm_end = 0;
  vmacache_invalidate(mm);
}

// --- Growing stack areas downwards ----------------------------------------------------------

int expand_downwards(vm_area_struct* vma, unsigned long address) {
  mm_struct* mm = vma->owner;
  address &= PAGE_MASK;
  if (int error = cap_mmap_addr(address)) return error;
  if (unlikely(anon_vma_prepare(vma))) return -ENOMEM;
  int error = 0;
  anon_vma_lock_write(vma->anon_root);
  if (address < vma->start) {
    unsigned long size = vma->end - address;
    unsigned long grow = (vma->start - address) >> PAGE_SHIFT;
    error = -ENOMEM;
    if (grow <= vma->page_offset) {
      error = acct_stack_growth(vma, size, grow);
      if (!error) {
        SpinLockGuard g(mm->page_table_lock);
        if (vma->flags & VM_LOCKED) mm->locked_vm += grow;
        vm_stat_account(mm, vma->flags, static_cast<long>(grow));
        vma_anon_tree_remove(vma);
        vma->start = address;
        vma->page_offset -= grow;
        vma_anon_tree_insert(vma);
        vma_gap_update(vma);
      }
    }
  }
  anon_vma_unlock_write(vma->anon_root);
  return error;
}

int expand_stack(vm_area_struct* vma, unsigned long address) {
  address &= PAGE_MASK;
  // A stack never grows to touch an area below that is not a stack.
  vm_area_struct* prev = vma->prev;
  if (prev && prev->end == address && !(prev->flags & VM_GROWSDOWN)) return -ENOMEM;
  return expand_downwards(vma, address);
}

vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr) {
  addr &= PAGE_MASK;
  vm_area_struct* vma = find_vma(mm, addr);
  if (!vma) return nullptr;
  if (vma->start <= addr) return vma;
  if (!(vma->flags & VM_GROWSDOWN)) return nullptr;
  unsigned long start = vma->start;
  if (expand_stack(vma, addr)) return nullptr;
  if (vma->flags & VM_LOCKED) populate_vma_page_range(vma, addr, start, nullptr);
  return vma;
}

__attribute__((weak)) int __mm_populate(unsigned long, unsigned long, int) { return 0; }

// No backing device accounts dirty pages yet.
__attribute__((weak)) bool mapping_cap_account_dirty(address_space*) { return false; }

}  // namespace krevo
