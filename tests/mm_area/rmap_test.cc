// Reverse mapping: anon_vma families through fork, reuse and release in every order, the
// map counts and their statistics, the lookups, and the walks that age, unmap, munlock
// and clean a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "host_errno_off.h"
#include "area_board.h"
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>
#include <krevo/swapops.h>
#include <krevo/vmstat.h>
#include "asm/pgtable.h"

using namespace krevo;
using area_test::AreaBoard;
using area_test::add_area;
using area_test::entry_of;
using area_test::kBase;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr u32 kYoung = _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_VALID;
constexpr u32 kOld = _PAGE_PRESENT;

mm_struct* space() {
  mm_struct* m = area_test::make_mm();
  area_test::give_directory(m);
  return m;
}

// The copy of parent's area in a new space, linked to its family as fork links it.
vm_area_struct* fork_area(vm_area_struct* parent) {
  mm_struct* m = space();
  vm_area_struct* c = add_area(m, parent->start, parent->end, parent->flags);
  c->page_offset = parent->page_offset;
  EXPECT_EQ(anon_vma_fork(c, parent), 0);
  return c;
}

// Maps pg at addr of vma with the entry bits given, as a fault or a fork would.
pte_t* map(vm_area_struct* vma, unsigned long addr, page* pg, u32 bits, bool first) {
  pte_t* e = entry_of(vma->owner, addr);
  set_pte_at(vma->owner, addr, e, pfn_pte(page_to_pfn(pg), bits));
  get_page(pg);
  if (first)
    page_add_new_anon_rmap(pg, vma, addr, false);
  else
    page_add_anon_rmap(pg, vma, addr, false);
  atomic_inc(&vma->owner->rss_stat[MM_ANONPAGES]);
  return e;
}

long anon_mapped() { return node_page_state_snapshot(&contig_page_data, NR_ANON_MAPPED); }
long file_mapped() { return node_page_state_snapshot(&contig_page_data, NR_FILE_MAPPED); }
long mlocked(page* pg) { return zone_page_state_snapshot(page_zone(pg), NR_MLOCK); }

int chains(vm_area_struct* v) {
  int n = 0;
  anon_vma_chain* avc;
  list_for_each_entry(avc, &v->anon_chains, same_vma) n++;
  return n;
}

}  // namespace

// Three generations (P forks C, C forks D) released in every order: each record keeps
// one reference for its non-empty tree plus one per descendant record when it is the
// root; a record whose tree empties is released once (its count reads 0 on the
// type-stable memory, never below), and the root goes last.
KERNEL_TEST_ON(AreaBoard, AnonFamily, ReleasedInEveryOrderRootLast) {
  std::array<int, 3> order{0, 1, 2};
  do {
    mm_struct* pm = space();
    vm_area_struct* v[3];
    v[0] = add_area(pm, kBase, kBase + 4 * P);
    ASSERT_EQ(anon_vma_prepare(v[0]), 0);
    v[1] = fork_area(v[0]);
    v[2] = fork_area(v[1]);
    anon_vma* r[3] = {v[0]->anon_root, v[1]->anon_root, v[2]->anon_root};
    ASSERT_TRUE(r[0] != r[1] && r[1] != r[2]);
    EXPECT_EQ(r[2]->root, r[0]);
    EXPECT_EQ(r[2]->parent, r[1]);
    EXPECT_EQ(r[0]->degree, 3u) << "self, its area, one child record";
    EXPECT_EQ(r[1]->degree, 2u);
    EXPECT_EQ(r[2]->degree, 1u);
    EXPECT_EQ(chains(v[2]), 3);
    EXPECT_EQ(atomic_read(&r[0]->refcount), 3);

    // Which areas each record's tree holds: record i is linked to areas i and after.
    bool alive[3] = {true, true, true};
    for (int step = 0; step < 3; ++step) {
      int gone = order[step];
      unlink_anon_vmas(v[gone]);
      v[gone]->anon_root = nullptr;
      alive[gone] = false;
      bool tree[3];
      for (int i = 0; i < 3; ++i) {
        tree[i] = false;
        for (int j = i; j < 3; ++j) tree[i] |= alive[j];
      }
      int children = (tree[1] ? 1 : 0) + (tree[2] ? 1 : 0);
      int want[3] = {(tree[0] ? 1 : 0) + children, tree[1] ? 1 : 0, tree[2] ? 1 : 0};
      // Removing the last area drops everything; only then may the root read 0.
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(atomic_read(&r[i]->refcount), want[i])
            << "order " << order[0] << order[1] << order[2] << " step " << step << " record " << i;
      if (step < 2) EXPECT_GT(atomic_read(&r[0]->refcount), 0) << "the root outlives its family";
    }
    for (int i = 0; i < 3; ++i) {
      mm_struct* m = v[i]->owner;
      exit_mmap(m);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// A record left with no area of its own and one child (degree 1) is reused by the next
// fork below it; records of degree 2 or more, and the parent area's own, are not.
KERNEL_TEST_ON(AreaBoard, AnonFamily, ForkReusesARecordOfDegreeOne) {
  mm_struct* pm = space();
  vm_area_struct* p = add_area(pm, kBase, kBase + 4 * P);
  ASSERT_EQ(anon_vma_prepare(p), 0);
  vm_area_struct* c = fork_area(p);
  vm_area_struct* d = fork_area(c);
  anon_vma* rc = c->anon_root;
  EXPECT_NE(d->anon_root, rc);
  unlink_anon_vmas(c);
  EXPECT_EQ(rc->degree, 1u);
  vm_area_struct* e = fork_area(d);
  EXPECT_EQ(e->anon_root, rc) << "the record of degree 1 serves the new child";
  EXPECT_EQ(rc->degree, 2u);
  EXPECT_EQ(chains(e), 3) << "linked to the root, the reused record and d's own";

  mm_struct* none = space();
  vm_area_struct* bare = add_area(none, kBase, kBase + P);
  vm_area_struct* copy = add_area(space(), kBase, kBase + P);
  EXPECT_EQ(anon_vma_fork(copy, bare), 0) << "nothing to share yet";
  EXPECT_EQ(copy->anon_root, nullptr);
  EXPECT_EQ(chains(copy), 0);
}

// Map counts and node statistics through new, shared and removed anonymous mappings; the
// mapping word names the area's own record for the first mapping, and stays when the
// page is unmapped.
KERNEL_TEST_ON(AreaBoard, PageRmap, AnonymousAndFileCounts) {
  vm_area_struct* p = add_area(space(), kBase, kBase + 4 * P);
  ASSERT_EQ(anon_vma_prepare(p), 0);
  vm_area_struct* c = fork_area(p);
  page* pg = alloc_page(GFP_KERNEL);
  long anon0 = anon_mapped();
  map(p, kBase + 2 * P, pg, kYoung, true);
  EXPECT_TRUE(PageSwapBacked(pg));
  EXPECT_TRUE(PageAnon(pg));
  EXPECT_EQ(page_anon_vma(pg), p->anon_root);
  EXPECT_EQ(pg->index, p->page_offset + 2);
  EXPECT_EQ(page_mapcount(pg), 1);
  EXPECT_EQ(anon_mapped(), anon0 + 1);
  map(c, kBase + 2 * P, pg, kYoung, false);
  EXPECT_EQ(page_mapcount(pg), 2);
  EXPECT_EQ(anon_mapped(), anon0 + 1) << "a later mapping changes no statistic";
  EXPECT_EQ(page_address_in_vma(pg, c), kBase + 2 * P);
  EXPECT_EQ(page_mapped_in_vma(pg, c), 1);

  anon_vma* got = page_get_anon_vma(pg);
  ASSERT_EQ(got, p->anon_root);
  EXPECT_EQ(atomic_read(&got->refcount), 3) << "its tree, the child record's, ours";
  put_anon_vma(got);
  anon_vma* locked = page_lock_anon_vma_read(pg);
  ASSERT_EQ(locked, p->anon_root);
  EXPECT_TRUE(rwsem_is_locked(&locked->root->rwsem));
  page_unlock_anon_vma_read(locked);

  page_remove_rmap(pg, false);
  page_remove_rmap(pg, false);
  EXPECT_EQ(page_mapcount(pg), 0);
  EXPECT_FALSE(page_mapped(pg));
  EXPECT_EQ(anon_mapped(), anon0);
  EXPECT_TRUE(PageAnon(pg)) << "the mapping word stays";
  EXPECT_EQ(page_get_anon_vma(pg), nullptr) << "unmapped";
  EXPECT_EQ(page_lock_anon_vma_read(pg), nullptr);

  // A new anonymous page that arrives through another area is filed under the root.
  page* shared = alloc_page(GFP_KERNEL);
  map(c, kBase, shared, kYoung, false);
  EXPECT_EQ(page_anon_vma(shared), p->anon_root->root);
  page* own = alloc_page(GFP_KERNEL);
  do_page_add_anon_rmap(own, c, kBase + P, RMAP_EXCLUSIVE);
  EXPECT_EQ(page_anon_vma(own), c->anon_root) << "an exclusive page: the area's own record";
  ASSERT_TRUE(trylock_page(own));
  page_move_anon_rmap(own, p);
  EXPECT_EQ(page_anon_vma(own), p->anon_root);
  unlock_page(own);

  page* fp = alloc_page(GFP_KERNEL);
  long file0 = file_mapped();
  page_add_file_rmap(fp, false);
  page_add_file_rmap(fp, false);
  EXPECT_EQ(file_mapped(), file0 + 1);
  ASSERT_TRUE(trylock_page(fp));
  mlock_vma_page(fp);
  unlock_page(fp);
  long ml = mlocked(fp);
  page_remove_rmap(fp, false);
  EXPECT_TRUE(PageMlocked(fp)) << "still mapped once";
  page_remove_rmap(fp, false);
  EXPECT_EQ(file_mapped(), file0);
  EXPECT_FALSE(PageMlocked(fp)) << "the last unmapping clears the mlocked state";
  EXPECT_EQ(mlocked(fp), ml - 1);
}

// page_address_in_vma's refusals, all -EFAULT.
KERNEL_TEST_ON(AreaBoard, PageRmap, AddressInAreaRefusals) {
  const unsigned long fault = static_cast<unsigned long>(-EFAULT);
  vm_area_struct* p = add_area(space(), kBase, kBase + 4 * P);
  ASSERT_EQ(anon_vma_prepare(p), 0);
  vm_area_struct* stranger = add_area(space(), kBase, kBase + 4 * P);
  ASSERT_EQ(anon_vma_prepare(stranger), 0);
  vm_area_struct* bare = add_area(space(), kBase, kBase + 4 * P);
  vm_area_struct* small = fork_area(p);
  small->end = kBase + P;
  page* pg = alloc_page(GFP_KERNEL);
  map(p, kBase + 3 * P, pg, kYoung, true);
  page* loose = alloc_page(GFP_KERNEL);
  EXPECT_EQ(page_address_in_vma(pg, p), kBase + 3 * P);
  EXPECT_EQ(page_address_in_vma(pg, stranger), fault) << "another family";
  EXPECT_EQ(page_address_in_vma(pg, bare), fault) << "no record in the area";
  EXPECT_EQ(page_address_in_vma(pg, small), fault) << "past the area's end";
  EXPECT_EQ(page_address_in_vma(loose, p), fault) << "no mapping";
  EXPECT_EQ(page_mapped_in_vma(pg, small), 0);
  small->end = kBase + 4 * P;
  EXPECT_EQ(page_mapped_in_vma(pg, small), 0) << "its entry there is empty";
  EXPECT_EQ(is_vma_temporary_stack(p), 0);
  p->flags |= VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ;
  EXPECT_EQ(is_vma_temporary_stack(p), 1);
}

// A page in three areas of a process and two forked children: every area is visited
// once; the count is of accessed entries, the accessed bits are cleared, and the
// sequential-read hint hides a reference. A locked area stops the walk with its flag.
KERNEL_TEST_ON(AreaBoard, PageRmap, ReferencedVisitsEveryArea) {
  mm_struct* pm = space();
  vm_area_struct* a[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = add_area(pm, kBase + 8 * i * P, kBase + (8 * i + 4) * P);
    a[i]->page_offset = 0;  // one index range in all three, as moved copies keep it
  }
  ASSERT_EQ(anon_vma_prepare(a[0]), 0);
  for (int i = 1; i < 3; ++i) {
    a[i]->anon_root = a[0]->anon_root;
    ASSERT_EQ(anon_vma_clone(a[i], a[0]), 0);
  }
  page* pg = alloc_page(GFP_KERNEL);
  pte_t* e[5];
  e[0] = map(a[0], a[0]->start + P, pg, kYoung, true);
  for (int i = 1; i < 3; ++i) e[i] = map(a[i], a[i]->start + P, pg, kYoung, false);
  vm_area_struct* c1 = fork_area(a[0]);
  vm_area_struct* c2 = fork_area(a[0]);
  c2->flags |= VM_SEQ_READ;
  e[3] = map(c1, c1->start + P, pg, kYoung, false);
  e[4] = map(c2, c2->start + P, pg, kOld, false);
  ASSERT_EQ(page_mapcount(pg), 5);

  unsigned long flags = 0;
  EXPECT_EQ(page_referenced(pg, 0, nullptr, &flags), 4);
  EXPECT_EQ(flags & (VM_READ | VM_WRITE | VM_SEQ_READ), VM_READ | VM_WRITE);
  for (pte_t* x : e) EXPECT_FALSE(pte_young(*x));
  EXPECT_EQ(page_referenced(pg, 0, nullptr, &flags), 0) << "nothing since";
  EXPECT_EQ(flags, 0u);
  e[4]->pte |= _PAGE_ACCESSED;
  EXPECT_EQ(page_referenced(pg, 0, nullptr, &flags), 0) << "a sequential reader's touch";

  e[1]->pte |= _PAGE_ACCESSED;
  a[2]->flags |= VM_LOCKED;
  page_referenced(pg, 0, nullptr, &flags);
  EXPECT_TRUE(flags & VM_LOCKED);

  page* loose = alloc_page(GFP_KERNEL);
  flags = 7;
  EXPECT_EQ(page_referenced(loose, 0, nullptr, &flags), 0) << "unmapped";
  EXPECT_EQ(flags, 0u);
}

// try_to_unmap on a page mapped once: a locked area keeps it (and mlocks it) unless told
// to ignore that; an accessed entry fails unless told to ignore access; a clean page in
// lazy-free mode goes without a swap entry; otherwise the swap entry replaces the
// mapping and the space joins the list of spaces holding swap entries.
KERNEL_TEST_ON(AreaBoard, PageRmap, TryToUnmapOutcomes) {
  const swp_entry_t slot = swp_entry(1, 7);
  struct Case {
    const char* name;
    bool locked, dirty;
    u32 bits;
    unsigned mode;
    int want;
    bool swapped, still_mapped;
  };
  const Case cases[] = {
      {"locked area", true, false, kOld, TTU_UNMAP, SWAP_MLOCK, false, true},
      {"locked, ignored", true, false, kOld, TTU_UNMAP | TTU_IGNORE_MLOCK, SWAP_SUCCESS, true, false},
      {"munlock, unlocked area", false, false, kOld, TTU_MUNLOCK, SWAP_AGAIN, false, true},
      {"recently accessed", false, false, kYoung, TTU_UNMAP, SWAP_FAIL, false, true},
      {"accessed, ignored", false, false, kYoung, TTU_UNMAP | TTU_IGNORE_ACCESS, SWAP_SUCCESS, true, false},
      {"lazy free, clean", false, false, kOld, TTU_UNMAP | TTU_LZFREE, SWAP_LZFREE, false, false},
      {"lazy free, dirty entry", false, true, kOld, TTU_UNMAP | TTU_LZFREE, SWAP_SUCCESS, true, false},
      {"rmap lock held", false, false, kOld, TTU_UNMAP | TTU_RMAP_LOCKED, SWAP_SUCCESS, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mm_struct* m = space();
    vm_area_struct* v = add_area(m, kBase, kBase + 4 * P, VM_READ | VM_WRITE | (c.locked ? VM_LOCKED : 0));
    ASSERT_EQ(anon_vma_prepare(v), 0);
    page* pg = alloc_page(GFP_KERNEL);
    SetPageSwapBacked(pg);
    set_page_flag(pg, PG_swapcache);
    pg->private_ = slot.val;
    u32 bits = c.dirty ? pte_mkdirty(pte_t{c.bits}).pte : c.bits;
    pte_t* e = map(v, kBase + P, pg, bits, true);
    long anon0 = anon_mapped(), ml0 = mlocked(pg);
    ASSERT_TRUE(trylock_page(pg));
    anon_vma* held = (c.mode & TTU_RMAP_LOCKED) ? page_lock_anon_vma_read(pg) : nullptr;
    EXPECT_EQ(try_to_unmap(pg, c.mode), c.want);
    if (held) page_unlock_anon_vma_read(held);
    EXPECT_EQ(page_mapped(pg), c.still_mapped);
    EXPECT_EQ(page_ref_count(pg), c.still_mapped ? 2 : 1) << "the mapping's reference goes with it";
    EXPECT_EQ(anon_mapped(), anon0 - (c.still_mapped ? 0 : 1));
    EXPECT_EQ(atomic_read(&m->rss_stat[MM_ANONPAGES]), c.still_mapped ? 1 : 0);
    EXPECT_EQ(atomic_read(&m->rss_stat[MM_SWAPENTS]), c.swapped ? 1 : 0);
    EXPECT_EQ(!list_empty(&m->mmlist), c.swapped);
    if (c.swapped) {
      EXPECT_EQ(e->pte, swp_entry_to_pte(slot).pte);
      EXPECT_EQ(pte_to_swp_entry(*e).val, slot.val);
    } else if (!c.still_mapped) {
      EXPECT_TRUE(pte_none(*e));
    } else {
      EXPECT_TRUE(pte_present(*e));
      EXPECT_FALSE(pte_young(*e));
    }
    EXPECT_EQ(PageMlocked(pg), c.want == SWAP_MLOCK);
    EXPECT_EQ(mlocked(pg), ml0 + (c.want == SWAP_MLOCK ? 1 : 0));
    EXPECT_EQ(PageDirty(pg), c.dirty) << "a modified entry dirties the page";
    EXPECT_EQ(m->hiwater_rss, c.still_mapped ? 0u : 1u);
    if (c.want == SWAP_MLOCK) {
      EXPECT_EQ(try_to_munlock(pg), SWAP_MLOCK) << "still in a locked area";
      v->flags &= ~VM_LOCKED;
      EXPECT_EQ(try_to_munlock(pg), SWAP_AGAIN);
    }
    unlock_page(pg);
    spin_lock(&mmlist_lock);
    list_del_init(&m->mmlist);
    spin_unlock(&mmlist_lock);
  }
}

// page_mkclean write-protects and cleans the entries of shared areas only, counting them.
KERNEL_TEST_ON(AreaBoard, PageRmap, MkcleanTouchesSharedAreasOnly) {
  filp* f = area_test::test_file();
  mm_struct* m = area_test::mm();
  m->pgd = space()->pgd;
  unsigned long priv = vm_mmap(f, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
  unsigned long shared = vm_mmap(f, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
  ASSERT_LT(priv, TASK_SIZE);
  ASSERT_LT(shared, TASK_SIZE);
  vm_area_struct* sv = find_vma(m, shared);
  page* pg = alloc_page(GFP_KERNEL);
  pg->mapping = f->mapping;
  pg->index = 1;
  const u32 dirty = pte_mkwrite(pte_mkdirty(pte_t{kYoung})).pte;
  pte_t* pe = entry_of(m, priv + P);
  set_pte_at(m, priv + P, pe, pfn_pte(page_to_pfn(pg), dirty));
  page_add_file_rmap(pg, false);
  ASSERT_TRUE(trylock_page(pg));
  EXPECT_EQ(page_mkclean(pg), 0) << "private areas only";
  EXPECT_EQ(pe->pte & 0xFFF, dirty);

  pte_t* se = entry_of(m, shared + P);
  set_pte_at(m, shared + P, se, pfn_pte(page_to_pfn(pg), dirty));
  page_add_file_rmap(pg, false);
  EXPECT_EQ(page_address_in_vma(pg, sv), shared + P);
  EXPECT_EQ(page_mkclean(pg), 1);
  EXPECT_FALSE(pte_write(*se) || pte_dirty(*se));
  EXPECT_TRUE(pte_present(*se));
  EXPECT_EQ(pe->pte & 0xFFF, dirty) << "the private entry is left alone";
  EXPECT_EQ(page_mkclean(pg), 0) << "clean already";

  unsigned long flags = 0;
  EXPECT_EQ(page_referenced(pg, 1, nullptr, &flags), 2) << "both entries were accessed";
  EXPECT_EQ(page_referenced(pg, 0, nullptr, &flags), 1) << "locked by somebody else: counted referenced";
  unlock_page(pg);
  EXPECT_EQ(page_referenced(pg, 0, nullptr, &flags), 0);
  EXPECT_FALSE(PageLocked(pg)) << "its own page lock is released";
  ptep_get_and_clear(m, priv + P, pe);
  ptep_get_and_clear(m, shared + P, se);
  page_remove_rmap(pg, false);
  page_remove_rmap(pg, false);
  pg->mapping = nullptr;
}
