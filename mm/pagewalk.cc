// Walking the page tables of a range: per area (with its test), per directory slot, per
// entry, and the holes without a table or outside every area.
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/sched.h>
#include "asm/pgtable.h"

namespace krevo {

namespace {

int walk_slots(unsigned long addr, unsigned long end, mm_walk* walk) {
  // Without table or entry callbacks there is nothing to visit, holes included.
  if (!walk->on_table && !walk->on_entry) return 0;
  while (addr < end) {
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    if (next - 1 >= end - 1) next = end;
    pgd_t* pgd = pgd_offset(walk->walk_space, addr);
    if (pgd_none(pgd) || !walk->walk_area) {
      if (walk->on_hole)
        if (int err = walk->on_hole(addr, next, walk)) return err;
    } else {
      if (walk->on_table)
        if (int err = walk->on_table(pgd, addr, next, walk)) return err;
      if (walk->on_entry) {
        for (unsigned long a = addr; a < next; a += PAGE_SIZE)
          if (int err = walk->on_entry(pte_offset_map(pgd, a), a, a + PAGE_SIZE, walk)) return err;
      }
    }
    addr = next;
  }
  return 0;
}

// The area test: the caller's, or by default raw-frame areas are reported as a hole and
// skipped.
int walk_area_test(unsigned long start, unsigned long end, mm_walk* walk) {
  if (walk->on_area) return walk->on_area(start, end, walk);
  if (walk->walk_area->flags & VM_PFNMAP) {
    int err = walk->on_hole ? walk->on_hole(start, end, walk) : 0;
    return err ? err : 1;
  }
  return 0;
}

}  // namespace

int walk_page_range(unsigned long start, unsigned long end, mm_walk* walk) {
  if (start >= end) return -EINVAL;
  if (!walk->walk_space) return -EINVAL;
  vm_area_struct* vma = find_vma(walk->walk_space, start);
  do {
    unsigned long next;
    if (!vma) {
      walk->walk_area = nullptr;
      next = end;
    } else if (start < vma->start) {
      walk->walk_area = nullptr;
      next = end < vma->start ? end : vma->start;
    } else {
      walk->walk_area = vma;
      next = end < vma->end ? end : vma->end;
      vma = vma->next;
      int err = walk_area_test(start, next, walk);
      if (err > 0) {
        start = next;
        continue;
      }
      if (err < 0) return err;
    }
    if (walk->walk_area || walk->on_hole)
      if (int err = walk_slots(start, next, walk)) return err;
    start = next;
  } while (start < end);
  return 0;
}

int walk_page_vma(vm_area_struct* vma, mm_walk* walk) {
  if (!walk->walk_space) return -EINVAL;
  walk->walk_area = vma;
  int err = walk_area_test(vma->start, vma->end, walk);
  if (err > 0) return 0;
  if (err < 0) return err;
  return walk_slots(vma->start, vma->end, walk);
}

}  // namespace krevo
