// Kernel virtual areas: the range allocator over VMALLOC_START-VMALLOC_END, the kernel
// page-table mapping of areas, vmalloc and vmap, the lazy purge that batches TLB flushes,
// the per-processor blocks of vm_map_ram, the range readers, /proc/vmallocinfo, user
// mappings of vmalloc areas and the congruent areas of the per-CPU allocator.
//
// Native code reaches a mapped page through the board's mirror of its entry, written and
// cleared with the entry itself (set_kernel_pte, clear_kernel_pte): stricter than a TLB,
// since a page whose entry is cleared is unreachable at once, before the purge flushes
// the TLB.
#include <krevo/compiler.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/hardirq.h>
#include <krevo/highmem.h>
#include <krevo/init.h>
#include <krevo/kallsyms.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mutex.h>
#include <krevo/notifier.h>
#include <krevo/page-flags.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/proc_fs.h>
#include <krevo/rculist.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>
#include <krevo/workqueue.h>
#include "asm/cacheflush.h"
#include "asm/hosted.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/smp.h"
#include "page_alloc_internal.h"

namespace krevo {

vmap_flush_stats vmap_flushes;

namespace {

constexpr unsigned long VA_SPAN = VMALLOC_END - VMALLOC_START;
// The flags of the caller that say how to reclaim, for the records the area code
// allocates itself.
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_ATOMIC | __GFP_NOMEMALLOC | __GFP_MEMALLOC |
                                   __GFP_NORETRY | __GFP_NOFAIL | __GFP_REPEAT | __GFP_NOWARN | __GFP_FS |
                                   __GFP_IO | __GFP_HIGH;
static_assert(GFP_RECLAIM_MASK == 0x1493EE0u);
constexpr u32 KERNEL_PTE_BITS = _PAGE_PRESENT | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_GLOBAL |
                                _PAGE_VALID | _PAGE_DIRTY;
static_assert(KERNEL_PTE_BITS == 0x1CF);

DEFINE_SPINLOCK(vmap_area_lock);
rb_root vmap_area_root = RB_ROOT;
LIST_HEAD(vmap_area_list);
llist_head vmap_purge_list;
DEFINE_MUTEX(vmap_purge_lock);
blocking_notifier_head vmap_notify_list;
atomic_t vmap_lazy_nr;

// The free-area cache.
rb_node* free_vmap_cache;
unsigned long cached_hole_size;
unsigned long cached_vstart;
unsigned long cached_align;
unsigned long vmap_area_pcpu_hole = VMALLOC_END;
bool vmap_initialized;

struct vfree_deferred {
  llist_head list;
  work_struct wq;
};
DEFINE_PER_CPU(vfree_deferred, vfree_deferred_lists);

inline void count_flush(unsigned long start, unsigned long end) {
  vmap_flushes.count++;
  vmap_flushes.last_start = start;
  vmap_flushes.last_end = end;
  flush_tlb_kernel_range(start, end);
}

vmap_area* va_of(rb_node* n) { return n ? rb_entry(n, vmap_area, rb_node_) : nullptr; }

constexpr bool is_power_of_2(unsigned long n) { return n && !(n & (n - 1)); }
constexpr bool IS_ALIGNED(unsigned long x, unsigned long a) { return !(x & (a - 1)); }
inline bool PAGE_ALIGNED(unsigned long x) { return !(x & ~PAGE_MASK); }
inline bool PAGE_ALIGNED(const void* p) { return PAGE_ALIGNED(reinterpret_cast<unsigned long>(p)); }

}  // namespace

u32 vmalloc_kernel_prot() { return static_cast<u32>(_page_cachable_default) | KERNEL_PTE_BITS; }

// --- kernel page-table entries --------------------------------------------------------------

namespace {

void vunmap_page_range(unsigned long addr, unsigned long end) {
  BUG_ON(addr >= end);
  while (addr < end) {
    unsigned long next = min((addr + PGDIR_SIZE) & PGDIR_MASK, end);
    if (next == 0) next = end;
    pgd_t* pgd = pgd_offset_k(addr);
    if (pgd_none(pgd)) {
      addr = next;
      continue;
    }
    if (reinterpret_cast<uintptr_t>(pgd->table) & ~PAGE_MASK) {
      pmd_clear_bad(pgd);
      addr = next;
      continue;
    }
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t* ptep = pte_offset_kernel(pgd, addr);
      u32 old = READ_ONCE(ptep->pte);
      clear_kernel_pte(addr, ptep);
      WARN_ON((old & ~_PAGE_GLOBAL) && !(old & _PAGE_PRESENT));
    }
  }
}

// Pages mapped, or -ENOMEM.
int vmap_page_range_noflush(unsigned long start, unsigned long end, u32 prot, page** pages) {
  int nr = 0;
  unsigned long addr = start;
  while (addr < end) {
    unsigned long next = min((addr + PGDIR_SIZE) & PGDIR_MASK, end);
    if (next == 0) next = end;
    pgd_t* pgd = pgd_offset_k(addr);
    if (pgd_none(pgd) && __pte_alloc_kernel(pgd, addr)) return -ENOMEM;
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t* ptep = pte_offset_kernel(pgd, addr);
      page* pg = pages[nr];
      if (WARN_ON(READ_ONCE(ptep->pte) & ~_PAGE_GLOBAL)) return -ENOMEM;
      if (WARN_ON(!pg)) return -ENOMEM;
      set_kernel_pte(addr, ptep, static_cast<u32>(page_to_pfn(pg) << PAGE_SHIFT) | prot);
      nr++;
    }
  }
  return nr;
}

int vmap_page_range(unsigned long start, unsigned long end, u32 prot, page** pages) {
  int ret = vmap_page_range_noflush(start, end, prot, pages);
  __flush_cache_vmap();
  return ret;
}

}  // namespace

int map_kernel_range_noflush(unsigned long addr, unsigned long size, u32 prot, page** pages) {
  return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size) { vunmap_page_range(addr, addr + size); }

void unmap_kernel_range(unsigned long addr, unsigned long size) {
  __flush_cache_vunmap();
  vunmap_page_range(addr, addr + size);
  flush_tlb_kernel_range(addr, addr + size);
}

page* vmalloc_to_page(const void* vmalloc_addr) {
  unsigned long addr = reinterpret_cast<unsigned long>(vmalloc_addr);
  pgd_t* pgd = pgd_offset_k(addr);
  if (pgd_none(pgd)) return nullptr;
  u32 pte = READ_ONCE(pte_offset_kernel(pgd, addr)->pte);
  if (!(pte & _PAGE_PRESENT)) return nullptr;
  return pfn_to_page(pte >> _PFN_SHIFT);
}

unsigned long vmalloc_to_pfn(const void* addr) { return page_to_pfn(vmalloc_to_page(addr)); }

void vmalloc_sync_all() {}

// --- the area tree --------------------------------------------------------------------------

namespace {

vmap_area* __find_vmap_area(unsigned long addr) {
  rb_node* n = vmap_area_root.node;
  while (n) {
    vmap_area* va = rb_entry(n, vmap_area, rb_node_);
    if (addr < va->va_start) n = n->left;
    else if (addr >= va->va_end) n = n->right;
    else return va;
  }
  return nullptr;
}

void __insert_vmap_area(vmap_area* va) {
  rb_node** p = &vmap_area_root.node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    vmap_area* tmp = rb_entry(parent, vmap_area, rb_node_);
    if (va->va_start < tmp->va_end) p = &(*p)->left;
    else if (va->va_end > tmp->va_start) p = &(*p)->right;
    else BUG();
  }
  rb_link_node(&va->rb_node_, parent, p);
  rb_insert_color(&va->rb_node_, &vmap_area_root);
  // After its tree predecessor in the list, or first.
  rb_node* prev = rb_prev(&va->rb_node_);
  list_head* after = prev ? &rb_entry(prev, vmap_area, rb_node_)->list : &vmap_area_list;
  list_head* next = after->next;
  va->list.next = next;
  va->list.prev = after;
  __atomic_store_n(&after->next, &va->list, __ATOMIC_RELEASE);
  next->prev = &va->list;
}

void free_va_rcu(rcu_head* head) { kfree(container_of(head, vmap_area, rcu_)); }

void __free_vmap_area(vmap_area* va) {
  BUG_ON(RB_EMPTY_NODE(&va->rb_node_));
  if (free_vmap_cache) {
    if (va->va_end < cached_vstart) {
      free_vmap_cache = nullptr;
    } else {
      vmap_area* cache = rb_entry(free_vmap_cache, vmap_area, rb_node_);
      if (va->va_start <= cache->va_start) free_vmap_cache = rb_prev(&va->rb_node_);
    }
  }
  rb_erase(&va->rb_node_, &vmap_area_root);
  RB_CLEAR_NODE(&va->rb_node_);
  list_del_rcu(&va->list);
  // An area freed above the congruent search's start makes room there again.
  if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
    vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);
  call_rcu(&va->rcu_, free_va_rcu);
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end);
void purge_vmap_area_lazy();

// A free range of size bytes (a whole number of pages) aligned to align in [vstart,
// vend): the first fit from the bottom, resumed where the last search ended when the
// request is no looser than that one.
vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           int, gfp_t gfp) {
  BUG_ON(!size);
  BUG_ON(size & ~PAGE_MASK);
  BUG_ON(!is_power_of_2(align));
  auto* va = static_cast<vmap_area*>(kmalloc(sizeof(vmap_area), gfp & GFP_RECLAIM_MASK));
  if (unlikely(!va)) return ERR_PTR<vmap_area>(-ENOMEM);
  bool purged = false;
  unsigned long addr;
  vmap_area* first;

retry:
  spin_lock(&vmap_area_lock);
  if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) {
  nocache:
    cached_hole_size = 0;
    free_vmap_cache = nullptr;
  }
  cached_vstart = vstart;
  cached_align = align;

  if (free_vmap_cache) {
    first = rb_entry(free_vmap_cache, vmap_area, rb_node_);
    addr = ALIGN(first->va_end, align);
    if (addr < vstart) goto nocache;
    if (addr + size < addr) goto overflow;
  } else {
    addr = ALIGN(vstart, align);
    if (addr + size < addr) goto overflow;
    rb_node* n = vmap_area_root.node;
    first = nullptr;
    while (n) {
      vmap_area* tmp = rb_entry(n, vmap_area, rb_node_);
      if (tmp->va_end >= addr) {
        first = tmp;
        if (tmp->va_start <= addr) break;
        n = n->left;
      } else {
        n = n->right;
      }
    }
    if (!first) goto found;
  }

  while (addr + size > first->va_start && addr + size <= vend) {
    if (addr + cached_hole_size < first->va_start) cached_hole_size = first->va_start - addr;
    addr = ALIGN(first->va_end, align);
    if (addr + size < addr) goto overflow;
    if (first->list.next == &vmap_area_list) goto found;
    first = list_entry(first->list.next, vmap_area, list);
  }

found:
  if (addr + size > vend) goto overflow;
  va->va_start = addr;
  va->va_end = addr + size;
  va->flags = 0;
  va->vm = nullptr;
  __insert_vmap_area(va);
  free_vmap_cache = &va->rb_node_;
  spin_unlock(&vmap_area_lock);
  BUG_ON(!IS_ALIGNED(va->va_start, align));
  BUG_ON(va->va_start < vstart);
  BUG_ON(va->va_end > vend);
  return va;

overflow:
  spin_unlock(&vmap_area_lock);
  if (!purged) {
    purge_vmap_area_lazy();
    purged = true;
    goto retry;
  }
  if (gfpflags_allow_blocking(gfp)) {
    unsigned long freed = 0;
    (void)blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
    if (freed > 0) {
      purged = false;
      goto retry;
    }
  }
  if (!(gfp & __GFP_NOWARN) && printk_ratelimit())
    pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
  kfree(va);
  return ERR_PTR<vmap_area>(-EBUSY);
}

}  // namespace

vmap_area* find_vmap_area(unsigned long addr) {
  SpinLockGuard g(vmap_area_lock);
  return __find_vmap_area(addr);
}

int register_vmap_purge_notifier(notifier_block* nb) {
  return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(notifier_block* nb) {
  return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

// --- lazy freeing -------------------------------------------------------------------------

unsigned long lazy_max_pages() {
  return static_cast<unsigned long>(fls(num_online_cpus())) * (32ul * 1024 * 1024 / PAGE_SIZE);
}

unsigned long vmap_lazy_pages() { return static_cast<unsigned long>(atomic_read(&vmap_lazy_nr)); }

unsigned long vmap_pcpu_hole() {
  SpinLockGuard g(vmap_area_lock);
  return vmap_area_pcpu_hole;
}

namespace {

void purge_fragmented_blocks_allcpus();

// Releases every lazily freed area with one TLB flush over the union of their ranges
// and [start, end); false when there was none.
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end) {
  llist_node* valist = llist_del_all(&vmap_purge_list);
  if (!valist) return false;
  vmap_area* va;
  llist_for_each_entry(va, valist, purge_list) {
    start = min(start, va->va_start);
    end = max(end, va->va_end);
  }
  count_flush(start, end);
  spin_lock(&vmap_area_lock);
  llist_for_each_entry_safe(va, valist, purge_list) {
    int nr = static_cast<int>((va->va_end - va->va_start) >> PAGE_SHIFT);
    __free_vmap_area(va);
    atomic_sub(nr, &vmap_lazy_nr);
    (void)__cond_resched_lock(&vmap_area_lock);
  }
  spin_unlock(&vmap_area_lock);
  return true;
}

void try_purge_vmap_area_lazy() {
  if (mutex_trylock(&vmap_purge_lock)) {
    (void)__purge_vmap_area_lazy(~0ul, 0);
    mutex_unlock(&vmap_purge_lock);
  }
}

void purge_vmap_area_lazy() {
  MutexGuard g(vmap_purge_lock);
  purge_fragmented_blocks_allcpus();
  (void)__purge_vmap_area_lazy(~0ul, 0);
}

// The range keeps its addresses until a purge has flushed the TLB over it.
void free_vmap_area_noflush(vmap_area* va) {
  int nr_lazy = atomic_add_return(static_cast<int>((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
  llist_add(&va->purge_list, &vmap_purge_list);
  if (unlikely(static_cast<unsigned long>(nr_lazy) > lazy_max_pages())) try_purge_vmap_area_lazy();
}

void free_unmap_vmap_area(vmap_area* va) {
  __flush_cache_vunmap();
  vunmap_page_range(va->va_start, va->va_end);
  free_vmap_area_noflush(va);
}

}  // namespace

// --- reserved areas ---------------------------------------------------------------------------

namespace {

void setup_vmalloc_vm(vm_struct* vm, vmap_area* va, unsigned long flags, const void* caller) {
  SpinLockGuard g(vmap_area_lock);
  vm->flags = flags;
  vm->addr = reinterpret_cast<void*>(va->va_start);
  vm->size = va->va_end - va->va_start;
  vm->caller = caller;
  va->vm = vm;
  va->flags |= VA_HAS_AREA;
}

vm_struct* __get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
                              unsigned long end, int node, gfp_t gfp, const void* caller) {
  BUG_ON(in_interrupt());
  size = PAGE_ALIGN(size);
  if (unlikely(!size)) return nullptr;
  if (flags & AREA_IOREMAP) {
    // The smallest power of two that holds the request, at most 512 KB.
    unsigned shift = static_cast<unsigned>(fls(static_cast<unsigned>(size - 1)));
    align = 1ul << clamp(shift, PAGE_SHIFT, 19u);
  }
  auto* area = static_cast<vm_struct*>(kzalloc(sizeof(vm_struct), gfp & GFP_RECLAIM_MASK));
  if (unlikely(!area)) return nullptr;
  if (!(flags & AREA_NO_GUARD)) size += PAGE_SIZE;
  vmap_area* va = alloc_vmap_area(size, align, start, end, node, gfp);
  if (IS_ERR(va)) {
    kfree(area);
    return nullptr;
  }
  setup_vmalloc_vm(area, va, flags, caller);
  return area;
}

inline const void* ret_ip() { return __builtin_return_address(0); }

}  // namespace

vm_struct* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end) {
  return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, ret_ip());
}

vm_struct* __get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end, const void* caller) {
  return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

vm_struct* get_vm_area(unsigned long size, unsigned long flags) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL, ret_ip());
}

vm_struct* get_vm_area_caller(unsigned long size, unsigned long flags, const void* caller) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL, caller);
}

vm_struct* find_vm_area(const void* addr) {
  vmap_area* va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
  if (va && (va->flags & VA_HAS_AREA)) return va->vm;
  return nullptr;
}

vm_struct* remove_vm_area(const void* addr) {
  vmap_area* va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
  if (!va || !(va->flags & VA_HAS_AREA)) return nullptr;
  vm_struct* vm = va->vm;
  {
    SpinLockGuard g(vmap_area_lock);
    va->vm = nullptr;
    va->flags &= ~VA_HAS_AREA;
  }
  free_unmap_vmap_area(va);
  return vm;
}

void free_vm_area(vm_struct* area) {
  vm_struct* ret = remove_vm_area(area->addr);
  BUG_ON(ret != area);
  kfree(area);
}

namespace {

int alloc_vm_area_pte(pte_t* pte, page*, unsigned long, void* data) {
  auto** p = static_cast<pte_t***>(data);
  if (*p) {
    **p = pte;
    (*p)++;
  }
  return 0;
}

}  // namespace

vm_struct* alloc_vm_area(size_t size, pte_t** ptes) {
  vm_struct* area = get_vm_area_caller(size, AREA_IOREMAP, ret_ip());
  if (!area) return nullptr;
  pte_t** cursor = ptes;
  if (apply_to_page_range(&init_mm, reinterpret_cast<unsigned long>(area->addr), size, alloc_vm_area_pte,
                          &cursor)) {
    free_vm_area(area);
    return nullptr;
  }
  return area;
}

int map_vm_area(vm_struct* area, u32 prot, page** pages) {
  unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
  unsigned long end = addr + get_vm_area_size(area);
  int err = vmap_page_range(addr, end, prot, pages);
  return err > 0 ? 0 : err;
}

// --- freeing ----------------------------------------------------------------------------------

namespace {

void __vunmap(const void* addr, bool deallocate_pages) {
  if (!addr) return;
  if (WARN(!PAGE_ALIGNED(addr), "Trying to vfree() bad address (%p)\n", addr)) return;
  vm_struct* area = remove_vm_area(addr);
  if (unlikely(!area)) {
    WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  if (deallocate_pages) {
    for (unsigned i = 0; i < area->nr_pages; i++) {
      page* pg = area->pages[i];
      BUG_ON(!pg);
      __free_pages(pg, 0);
    }
    kvfree(area->pages);
  }
  kfree(area);
}

void free_work(work_struct* w) {
  vfree_deferred* p = container_of(w, vfree_deferred, wq);
  llist_node* t = llist_del_all(&p->list);
  while (t) {
    llist_node* next = t->next;
    __vunmap(t, true);
    t = next;
  }
}

}  // namespace

void vfree(const void* addr) {
  BUG_ON(in_nmi());
  if (!addr) return;
  if (unlikely(in_interrupt())) {
    vfree_deferred* p = this_cpu_ptr(vfree_deferred_lists);
    if (llist_add(static_cast<llist_node*>(const_cast<void*>(addr)), &p->list)) (void)schedule_work(&p->wq);
    return;
  }
  __vunmap(addr, true);
}

void vunmap(const void* addr) {
  BUG_ON(in_interrupt());
  if (addr) __vunmap(addr, false);
}

void kvfree(const void* addr) {
  if (is_vmalloc_addr(addr)) vfree(addr);
  else kfree(addr);
}

void* vmap(page** pages, unsigned int count, unsigned long flags, u32 prot) {
  if (count > totalram_pages) return nullptr;
  vm_struct* area = get_vm_area_caller(static_cast<unsigned long>(count) << PAGE_SHIFT, flags, ret_ip());
  if (!area) return nullptr;
  if (map_vm_area(area, prot, pages)) {
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}

// --- the vmalloc family -----------------------------------------------------------------------

namespace {

void* __vmalloc_area_node(vm_struct* area, gfp_t gfp, u32 prot, int node) {
  const gfp_t nested_gfp = (gfp & GFP_RECLAIM_MASK) | __GFP_ZERO;
  const gfp_t alloc_mask = gfp | __GFP_NOWARN;
  unsigned nr_pages = static_cast<unsigned>(get_vm_area_size(area) >> PAGE_SHIFT);
  unsigned long array_size = nr_pages * sizeof(page*);
  area->nr_pages = nr_pages;
  page** pages;
  // An array larger than a page is itself virtually contiguous.
  if (array_size > PAGE_SIZE)
    pages = static_cast<page**>(__vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END,
                                                     nested_gfp | __GFP_HIGHMEM, vmalloc_kernel_prot(), 0, node,
                                                     area->caller));
  else
    pages = static_cast<page**>(kmalloc(array_size, nested_gfp));
  area->pages = pages;
  if (!pages) {
    remove_vm_area(area->addr);
    kfree(area);
    return nullptr;
  }
  for (unsigned i = 0; i < nr_pages; i++) {
    page* pg = alloc_pages(alloc_mask, 0);
    if (unlikely(!pg)) {
      area->nr_pages = i;
      goto fail;
    }
    pages[i] = pg;
    if (gfpflags_allow_blocking(gfp)) cond_resched();
  }
  if (map_vm_area(area, prot, pages)) goto fail;
  return area->addr;

fail:
  warn_alloc(gfp, "vmalloc: allocation failure, allocated %ld of %ld bytes",
             static_cast<long>(area->nr_pages) * static_cast<long>(PAGE_SIZE), static_cast<long>(area->size));
  vfree(area->addr);
  return nullptr;
}

void* vmalloc_user_flags(unsigned long size, unsigned long align, gfp_t gfp, const void* caller) {
  void* ret = __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp, vmalloc_kernel_prot(), 0,
                                   NUMA_NO_NODE, caller);
  if (ret) {
    vm_struct* area = find_vm_area(ret);
    area->flags |= AREA_USERMAP;
  }
  return ret;
}

}  // namespace

void* __vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp, u32 prot, unsigned long vm_flags, int node, const void* caller) {
  unsigned long real_size = size;
  size = PAGE_ALIGN(size);
  if (size && (size >> PAGE_SHIFT) <= totalram_pages) {
    vm_struct* area = __get_vm_area_node(size, align, AREA_VMALLOC | AREA_UNINITIALIZED | vm_flags, start, end,
                                         node, gfp, caller);
    if (area) {
      void* addr = __vmalloc_area_node(area, gfp, prot, node);
      if (!addr) return nullptr;
      // The area is filled before anyone sees it as such.
      smp_wmb();
      area->flags &= ~AREA_UNINITIALIZED;
      return addr;
    }
  }
  warn_alloc(gfp, "vmalloc: allocation failure: %lu bytes", real_size);
  return nullptr;
}

void* __vmalloc(unsigned long size, gfp_t gfp, u32 prot) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, gfp, prot, 0, NUMA_NO_NODE, ret_ip());
}

namespace {
inline void* vmalloc_node_flags(unsigned long size, int node, gfp_t gfp, const void* caller) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, gfp, vmalloc_kernel_prot(), 0, node, caller);
}
}  // namespace

void* vmalloc(unsigned long size) { return vmalloc_node_flags(size, NUMA_NO_NODE, GFP_KERNEL | __GFP_HIGHMEM, ret_ip()); }
void* vzalloc(unsigned long size) {
  return vmalloc_node_flags(size, NUMA_NO_NODE, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, ret_ip());
}
void* vmalloc_node(unsigned long size, int node) {
  return vmalloc_node_flags(size, node, GFP_KERNEL | __GFP_HIGHMEM, ret_ip());
}
void* vzalloc_node(unsigned long size, int node) {
  return vmalloc_node_flags(size, node, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, ret_ip());
}
void* vmalloc_exec(unsigned long size) { return vmalloc_node_flags(size, NUMA_NO_NODE, GFP_KERNEL | __GFP_HIGHMEM, ret_ip()); }
void* vmalloc_32(unsigned long size) { return vmalloc_node_flags(size, NUMA_NO_NODE, GFP_KERNEL, ret_ip()); }
void* vmalloc_user(unsigned long size) {
  return vmalloc_user_flags(size, 0x40000, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, ret_ip());
}
void* vmalloc_32_user(unsigned long size) { return vmalloc_user_flags(size, 1, GFP_KERNEL | __GFP_ZERO, ret_ip()); }

// --- per-processor blocks ---------------------------------------------------------------------

namespace {

constexpr unsigned VMAP_BBMAP_BITS = 1024;  // pages per block
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
constexpr unsigned VMAP_MAX_ALLOC = 32;  // pages of a small request
constexpr unsigned VMAP_BLOCKS = static_cast<unsigned>((VA_SPAN + VMAP_BLOCK_SIZE - 1) / VMAP_BLOCK_SIZE);

struct vmap_block_queue {
  spinlock_t lock;
  list_head free;
};

struct vmap_block {
  spinlock_t lock;
  vmap_area* va;
  unsigned long free, dirty;
  unsigned long dirty_min, dirty_max;
  list_head free_list;
  rcu_head rcu_;
  list_head purge;
};

DEFINE_PER_CPU(vmap_block_queue, vmap_block_queues);
// The block of each 4 MB slot of the range, by block number; changed under
// vmap_block_tree_lock, read under RCU. The range holds few enough blocks for a table.
DEFINE_SPINLOCK(vmap_block_tree_lock);
vmap_block* vmap_block_tree[VMAP_BLOCKS];

inline unsigned addr_to_vb_idx(unsigned long addr) {
  return static_cast<unsigned>((addr - VMALLOC_START) / VMAP_BLOCK_SIZE);
}

inline void* vmap_block_vaddr(unsigned long va_start, unsigned long pages_off) {
  unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
  BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
  return reinterpret_cast<void*>(addr);
}

void* new_vmap_block(unsigned order, gfp_t gfp) {
  auto* vb = static_cast<vmap_block*>(kmalloc(sizeof(vmap_block), gfp & GFP_RECLAIM_MASK));
  if (unlikely(!vb)) return ERR_PTR<void>(-ENOMEM);
  vmap_area* va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, gfp);
  if (IS_ERR(va)) {
    kfree(vb);
    return static_cast<void*>(va);
  }
  void* vaddr = vmap_block_vaddr(va->va_start, 0);
  spin_lock_init(&vb->lock);
  vb->va = va;
  BUG_ON(VMAP_BBMAP_BITS <= (1u << order));
  vb->free = VMAP_BBMAP_BITS - (1u << order);
  vb->dirty = 0;
  vb->dirty_min = VMAP_BBMAP_BITS;
  vb->dirty_max = 0;
  INIT_LIST_HEAD(&vb->free_list);
  unsigned idx = addr_to_vb_idx(va->va_start);
  {
    SpinLockGuard g(vmap_block_tree_lock);
    BUG_ON(vmap_block_tree[idx]);
    rcu_assign_pointer(vmap_block_tree[idx], vb);
  }
  preempt_disable();
  vmap_block_queue* vbq = this_cpu_ptr(vmap_block_queues);
  {
    SpinLockGuard g(vbq->lock);
    list_add_tail_rcu(&vb->free_list, &vbq->free);
  }
  preempt_enable();
  return vaddr;
}

void free_vb_rcu(rcu_head* head) { kfree(container_of(head, vmap_block, rcu_)); }

void free_vmap_block(vmap_block* vb) {
  unsigned idx = addr_to_vb_idx(vb->va->va_start);
  {
    SpinLockGuard g(vmap_block_tree_lock);
    BUG_ON(vmap_block_tree[idx] != vb);
    WRITE_ONCE(vmap_block_tree[idx], static_cast<vmap_block*>(nullptr));
  }
  free_vmap_area_noflush(vb->va);
  call_rcu(&vb->rcu_, free_vb_rcu);
}

void purge_fragmented_blocks(unsigned cpu) {
  LIST_HEAD(purge);
  vmap_block_queue* vbq = &per_cpu(vmap_block_queues, cpu);
  rcu_read_lock();
  for (list_head* p = list_next_rcu(&vbq->free); p != &vbq->free;) {
    vmap_block* vb = list_entry(p, vmap_block, free_list);
    p = list_next_rcu(p);
    if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS)) continue;
    spin_lock(&vb->lock);
    if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
      vb->free = 0;  // neither handed out from nor purged again
      vb->dirty = VMAP_BBMAP_BITS;
      vb->dirty_min = 0;
      vb->dirty_max = VMAP_BBMAP_BITS;
      {
        SpinLockGuard g(vbq->lock);
        list_del_rcu(&vb->free_list);
      }
      spin_unlock(&vb->lock);
      list_add_tail(&vb->purge, &purge);
    } else {
      spin_unlock(&vb->lock);
    }
  }
  rcu_read_unlock();
  vmap_block* vb;
  vmap_block* n_vb;
  list_for_each_entry_safe(vb, n_vb, &purge, purge) {
    list_del(&vb->purge);
    free_vmap_block(vb);
  }
}

void purge_fragmented_blocks_allcpus() {
  unsigned cpu;
  for_each_possible_cpu(cpu) purge_fragmented_blocks(cpu);
}

void* vb_alloc(unsigned long size, gfp_t gfp) {
  BUG_ON(size & ~PAGE_MASK);
  BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
  if (WARN_ON(size == 0)) return nullptr;
  unsigned order = static_cast<unsigned>(get_order(size));
  void* vaddr = nullptr;
  rcu_read_lock();
  preempt_disable();
  vmap_block_queue* vbq = this_cpu_ptr(vmap_block_queues);
  for (list_head* p = list_next_rcu(&vbq->free); p != &vbq->free; p = list_next_rcu(p)) {
    vmap_block* vb = list_entry(p, vmap_block, free_list);
    SpinLockGuard g(vb->lock);
    if (vb->free < (1ul << order)) continue;
    unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
    vaddr = vmap_block_vaddr(vb->va->va_start, pages_off);
    vb->free -= 1ul << order;
    if (vb->free == 0) {
      SpinLockGuard q(vbq->lock);
      list_del_rcu(&vb->free_list);
    }
    break;
  }
  preempt_enable();
  rcu_read_unlock();
  if (!vaddr) vaddr = new_vmap_block(order, gfp);
  return vaddr;
}

void vb_free(const void* addr, unsigned long size) {
  BUG_ON(size & ~PAGE_MASK);
  BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
  __flush_cache_vunmap();
  unsigned order = static_cast<unsigned>(get_order(size));
  unsigned long offset = (reinterpret_cast<unsigned long>(addr) & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
  rcu_read_lock();
  vmap_block* vb = rcu_dereference(vmap_block_tree[addr_to_vb_idx(reinterpret_cast<unsigned long>(addr))]);
  rcu_read_unlock();
  BUG_ON(!vb);
  vunmap_page_range(reinterpret_cast<unsigned long>(addr), reinterpret_cast<unsigned long>(addr) + size);
  spin_lock(&vb->lock);
  vb->dirty_min = min(vb->dirty_min, offset);
  vb->dirty_max = max(vb->dirty_max, offset + (1ul << order));
  vb->dirty += 1ul << order;
  if (vb->dirty == VMAP_BBMAP_BITS) {
    BUG_ON(vb->free);
    spin_unlock(&vb->lock);
    free_vmap_block(vb);
  } else {
    spin_unlock(&vb->lock);
  }
}

}  // namespace

void vm_unmap_aliases() {
  if (unlikely(!vmap_initialized)) return;
  unsigned long start = ~0ul, end = 0;
  bool flush = false;
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    vmap_block_queue* vbq = &per_cpu(vmap_block_queues, cpu);
    rcu_read_lock();
    for (list_head* p = list_next_rcu(&vbq->free); p != &vbq->free; p = list_next_rcu(p)) {
      vmap_block* vb = list_entry(p, vmap_block, free_list);
      SpinLockGuard g(vb->lock);
      if (vb->dirty) {
        unsigned long va_start = vb->va->va_start;
        start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
        end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
        flush = true;
      }
    }
    rcu_read_unlock();
  }
  MutexGuard g(vmap_purge_lock);
  purge_fragmented_blocks_allcpus();
  if (!__purge_vmap_area_lazy(start, end) && flush) count_flush(start, end);
}

void* vm_map_ram(page** pages, unsigned int count, int node, u32 prot) {
  unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
  unsigned long addr;
  void* mem;
  if (likely(count <= VMAP_MAX_ALLOC)) {
    mem = vb_alloc(size, GFP_KERNEL);
    if (IS_ERR_OR_NULL(mem)) return nullptr;
    addr = reinterpret_cast<unsigned long>(mem);
  } else {
    vmap_area* va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
    if (IS_ERR(va)) return nullptr;
    addr = va->va_start;
    mem = reinterpret_cast<void*>(addr);
  }
  if (vmap_page_range(addr, addr + size, prot, pages) < 0) {
    vm_unmap_ram(mem, count);
    return nullptr;
  }
  return mem;
}

void vm_unmap_ram(const void* mem, unsigned int count) {
  unsigned long size = static_cast<unsigned long>(count) << PAGE_SHIFT;
  unsigned long addr = reinterpret_cast<unsigned long>(mem);
  BUG_ON(!addr);
  BUG_ON(addr < VMALLOC_START);
  BUG_ON(addr > VMALLOC_END);
  BUG_ON(!PAGE_ALIGNED(addr));
  if (likely(count <= VMAP_MAX_ALLOC)) {
    vb_free(mem, size);
    return;
  }
  vmap_area* va = find_vmap_area(addr);
  BUG_ON(!va);
  free_unmap_vmap_area(va);
}

// --- reading and writing the range ------------------------------------------------------------

namespace {

// Copies between buf and a vmalloc address page by page, through each page's direct
// address. Pages that are not mapped read as zeros (to_area false) or are skipped.
void aligned_vcopy(char* buf, char* addr, unsigned long count, bool to_area) {
  while (count) {
    unsigned long offset = offset_in_page(addr);
    unsigned long length = min(PAGE_SIZE - offset, count);
    page* p = vmalloc_to_page(addr);
    if (p) {
      char* at = static_cast<char*>(page_address(p)) + offset;
      pagefault_disable();
      if (to_area) memcpy(at, buf, length);
      else memcpy(buf, at, length);
      pagefault_enable();
    } else if (!to_area) {
      memset(buf, 0, length);
    }
    addr += length;
    buf += length;
    count -= length;
  }
}

inline unsigned long uaddr(const void* p) { return reinterpret_cast<unsigned long>(p); }

// Walks [addr, addr + count) over the areas in address order under the area lock: hole(buf,
// n) for the bytes before an area, each area's part with part(buf, addr, n, vm). Returns the
// bytes walked, up to the end of the last area reached.
template <class Hole, class Part>
unsigned long vwalk(char* buf, char* addr, unsigned long count, Hole hole, Part part) {
  unsigned long done = 0;
  SpinLockGuard g(vmap_area_lock);
  vmap_area* va;
  list_for_each_entry(va, &vmap_area_list, list) {
    if (done == count) break;
    if (!(va->flags & VA_HAS_AREA)) continue;
    vm_struct* vm = va->vm;
    char* vaddr = static_cast<char*>(vm->addr);
    char* at = addr + done;
    if (at >= vaddr + get_vm_area_size(vm)) continue;
    if (at < vaddr) {
      unsigned long gap = min(static_cast<unsigned long>(vaddr - at), count - done);
      hole(buf + done, gap);
      done += gap;
      at += gap;
      if (done == count) break;
    }
    unsigned long n = min(static_cast<unsigned long>(vaddr + get_vm_area_size(vm) - at), count - done);
    part(buf + done, at, n, vm);
    done += n;
  }
  return done;
}

}  // namespace

long vread(char* buf, char* addr, unsigned long count) {
  // The whole buffer is accounted for (and zero past the areas) even where the range
  // ends before it does.
  unsigned long buflen = count;
  if (uaddr(addr) + count < count) count = -uaddr(addr);
  unsigned long done = vwalk(
      buf, addr, count, [](char* b, unsigned long n) { memset(b, 0, n); },
      [](char* b, char* a, unsigned long n, vm_struct* vm) {
        if (!(vm->flags & AREA_IOREMAP)) aligned_vcopy(b, a, n, false);
        else memset(b, 0, n);
      });
  if (!done) return 0;
  memset(buf + done, 0, buflen - done);
  return static_cast<long>(buflen);
}

long vwrite(char* buf, char* addr, unsigned long count) {
  // Holes and I/O areas are skipped; the count (clamped to the end of the address space)
  // only when something was written.
  if (uaddr(addr) + count < count) count = -uaddr(addr);
  bool copied = false;
  (void)vwalk(
      buf, addr, count, [](char*, unsigned long) {},
      [&](char* b, char* a, unsigned long n, vm_struct* vm) {
        if (vm->flags & AREA_IOREMAP) return;
        aligned_vcopy(b, a, n, true);
        copied = true;
      });
  return copied ? static_cast<long>(count) : 0;
}

// --- user mappings of vmalloc areas -----------------------------------------------------------

int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr_, void* kaddr, unsigned long size) {
  size = PAGE_ALIGN(size);
  if (!PAGE_ALIGNED(uaddr_) || !PAGE_ALIGNED(kaddr)) return -EINVAL;
  vm_struct* area = find_vm_area(kaddr);
  if (!area) return -EINVAL;
  if (!(area->flags & AREA_USERMAP)) return -EINVAL;
  if (uaddr(kaddr) + size > uaddr(area->addr) + get_vm_area_size(area)) return -EINVAL;
  char* k = static_cast<char*>(kaddr);
  do {
    page* pg = vmalloc_to_page(k);
    int ret = vm_insert_page(vma, uaddr_, pg);
    if (ret) return ret;
    uaddr_ += PAGE_SIZE;
    k += PAGE_SIZE;
    size -= PAGE_SIZE;
  } while (size > 0);
  vma->flags |= VM_DONTEXPAND | VM_DONTDUMP;
  return 0;
}

int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff) {
  return remap_vmalloc_range_partial(vma, vma->start, static_cast<char*>(addr) + (pgoff << PAGE_SHIFT),
                                     vma->end - vma->start);
}

// --- congruent areas for the per-CPU allocator ------------------------------------------------

namespace {

// next: the lowest area ending above end; prev: the highest ending at or below it.
bool pvm_find_next_prev(unsigned long end, vmap_area** pnext, vmap_area** pprev) {
  rb_node* n = vmap_area_root.node;
  vmap_area* va = nullptr;
  while (n) {
    va = rb_entry(n, vmap_area, rb_node_);
    if (end < va->va_end) n = n->left;
    else if (end > va->va_end) n = n->right;
    else break;
  }
  if (!va) return false;
  if (va->va_end > end) {
    *pnext = va;
    *pprev = va_of(rb_prev(&va->rb_node_));
  } else {
    *pprev = va;
    *pnext = va_of(rb_next(&va->rb_node_));
  }
  return true;
}

// The highest aligned end below next that no earlier area passes; next and prev move
// down past areas that end above it.
unsigned long pvm_determine_end(vmap_area** pnext, vmap_area** pprev, unsigned long align) {
  const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
  unsigned long addr = *pnext ? min((*pnext)->va_start & ~(align - 1), vmalloc_end) : vmalloc_end;
  while (*pprev && (*pprev)->va_end > addr) {
    *pnext = *pprev;
    *pprev = va_of(rb_prev(&(*pnext)->rb_node_));
  }
  return addr;
}

}  // namespace

vm_struct** pcpu_get_vm_areas(const unsigned long* offsets, const size_t* sizes, int nr_vms, size_t align) {
  const unsigned long vmalloc_start = ALIGN(VMALLOC_START, static_cast<unsigned long>(align));
  const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
  BUG_ON(!align || (align & ~PAGE_MASK) || !is_power_of_2(align));
  int last_area = 0;
  for (int area = 0; area < nr_vms; area++) {
    unsigned long start = offsets[area], end = start + sizes[area];
    BUG_ON(!IS_ALIGNED(offsets[area], align));
    BUG_ON(!IS_ALIGNED(sizes[area], align));
    if (start > offsets[last_area]) last_area = area;
    for (int area2 = 0; area2 < area; area2++) {
      unsigned long start2 = offsets[area2], end2 = start2 + sizes[area2];
      BUG_ON(start2 >= start && start2 < end);
      BUG_ON(end2 <= end && end2 > start);
    }
  }
  const unsigned long last_end = offsets[last_area] + sizes[last_area];
  if (vmalloc_end - vmalloc_start < last_end) {
    WARN_ON(true);
    return nullptr;
  }
  auto** vms = static_cast<vm_struct**>(kcalloc(nr_vms, sizeof(vm_struct*), GFP_KERNEL));
  auto** vas = static_cast<vmap_area**>(kcalloc(nr_vms, sizeof(vmap_area*), GFP_KERNEL));
  if (!vas || !vms) goto err_free2;
  for (int area = 0; area < nr_vms; area++) {
    vas[area] = static_cast<vmap_area*>(kzalloc(sizeof(vmap_area), GFP_KERNEL));
    vms[area] = static_cast<vm_struct*>(kzalloc(sizeof(vm_struct), GFP_KERNEL));
    if (!vas[area] || !vms[area]) goto err_free;
  }
  {
    bool purged = false;
    unsigned long base;
  retry:
    spin_lock(&vmap_area_lock);
    int area = last_area, term_area = last_area;
    unsigned long start = offsets[area], end = start + sizes[area];
    vmap_area* next = nullptr;
    vmap_area* prev = nullptr;
    if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
      base = vmalloc_end - last_end;
      goto found;
    }
    base = pvm_determine_end(&next, &prev, align) - end;
    for (;;) {
      BUG_ON(next && next->va_end <= base + end);
      BUG_ON(prev && prev->va_end > base + end);
      // Below the range (the sum wraps when base went under 0).
      if (base + last_end < vmalloc_start + last_end) {
        spin_unlock(&vmap_area_lock);
        if (!purged) {
          purge_vmap_area_lazy();
          purged = true;
          goto retry;
        }
        goto err_free;
      }
      if (next && next->va_start < base + end) {
        base = pvm_determine_end(&next, &prev, align) - end;
        term_area = area;
        continue;
      }
      if (prev && prev->va_end > base + start) {
        next = prev;
        prev = va_of(rb_prev(&next->rb_node_));
        base = pvm_determine_end(&next, &prev, align) - end;
        term_area = area;
        continue;
      }
      area = (area + nr_vms - 1) % nr_vms;
      if (area == term_area) break;
      start = offsets[area];
      end = start + sizes[area];
      (void)pvm_find_next_prev(base + end, &next, &prev);
    }
  found:
    for (area = 0; area < nr_vms; area++) {
      vmap_area* va = vas[area];
      va->va_start = base + offsets[area];
      va->va_end = va->va_start + sizes[area];
      __insert_vmap_area(va);
    }
    vmap_area_pcpu_hole = base + offsets[last_area];
    spin_unlock(&vmap_area_lock);
    for (area = 0; area < nr_vms; area++)
      setup_vmalloc_vm(vms[area], vas[area], AREA_VMALLOC, reinterpret_cast<const void*>(&pcpu_get_vm_areas));
    kfree(vas);
    return vms;
  }

err_free:
  for (int area = 0; area < nr_vms; area++) {
    kfree(vas[area]);
    kfree(vms[area]);
  }
err_free2:
  kfree(vas);
  kfree(vms);
  return nullptr;
}

void pcpu_free_vm_areas(vm_struct** vms, int nr_vms) {
  for (int i = 0; i < nr_vms; i++) free_vm_area(vms[i]);
  kfree(vms);
}

// --- /proc/vmallocinfo ------------------------------------------------------------------------

namespace {

void* s_start(seq_file*, loff_t* pos) {
  spin_lock(&vmap_area_lock);
  return seq_list_start(&vmap_area_list, *pos);
}

void* s_next(seq_file*, void* p, loff_t* pos) { return seq_list_next(p, &vmap_area_list, pos); }

void s_stop(seq_file*, void*) { spin_unlock(&vmap_area_lock); }

int s_show(seq_file* m, void* p) {
  vmap_area* va = list_entry(static_cast<list_head*>(p), vmap_area, list);
  // Lazily freed areas, vm_map_ram ranges and blocks have no record to show.
  if (!(va->flags & VA_HAS_AREA)) return 0;
  vm_struct* v = va->vm;
  seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, static_cast<char*>(v->addr) + v->size, static_cast<long>(v->size));
  if (v->caller) seq_printf(m, " %pS", v->caller);
  if (v->nr_pages) seq_printf(m, " pages=%d", static_cast<int>(v->nr_pages));
  if (v->phys_addr) seq_printf(m, " phys=%llx", static_cast<unsigned long long>(v->phys_addr));
  if (v->flags & AREA_IOREMAP) seq_puts(m, " ioremap");
  if (v->flags & AREA_VMALLOC) seq_puts(m, " vmalloc");
  if (v->flags & AREA_VMAP) seq_puts(m, " vmap");
  if (v->flags & AREA_USERMAP) seq_puts(m, " user");
  if (is_vmalloc_addr(v->pages)) seq_puts(m, " vpages");
  seq_putc(m, '\n');
  return 0;
}

int vmalloc_open(inode*, filp* f) { return seq_open(f, &vmalloc_op); }

const file_operations proc_vmalloc_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vmalloc_open,
    .release = seq_release,
};

}  // namespace

const seq_operations vmalloc_op = {s_start, s_stop, s_next, s_show};

int proc_vmalloc_init() {
  (void)proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
  return 0;
}
device_initcall(proc_vmalloc_init);

// --- start-up ---------------------------------------------------------------------------------

void __init vmalloc_init() {
  // A board's memory starts with nothing mapped in the range: the records of an earlier
  // start-up in this process went with that board.
  vmap_area_root = RB_ROOT;
  INIT_LIST_HEAD(&vmap_area_list);
  init_llist_head(&vmap_purge_list);
  BLOCKING_INIT_NOTIFIER_HEAD(&vmap_notify_list);
  atomic_set(&vmap_lazy_nr, 0);
  free_vmap_cache = nullptr;
  cached_hole_size = cached_vstart = cached_align = 0;
  memset(vmap_block_tree, 0, sizeof(vmap_block_tree));
  vmap_flushes = {};
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    vmap_block_queue* vbq = &per_cpu(vmap_block_queues, cpu);
    spin_lock_init(&vbq->lock);
    INIT_LIST_HEAD(&vbq->free);
    vfree_deferred* p = &per_cpu(vfree_deferred_lists, cpu);
    init_llist_head(&p->list);
    INIT_WORK(&p->wq, free_work);
  }
  vmap_area_pcpu_hole = VMALLOC_END;
  vmap_initialized = true;
}

}  // namespace krevo
