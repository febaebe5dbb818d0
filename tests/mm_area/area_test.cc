// Memory areas: lookups and the area cache, linking and the gap augmentation, the file
// and anonymous interval trees, the outcomes of vma_merge and __vma_adjust, splitting and
// copying areas, and long random sequences of mappings and changes checked against a
// model of the address space and the invariants' checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host_errno_off.h"
#include "area_board.h"
#include "log_capture.h"
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/percpu_counter.h>
#include <krevo/rmap.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/slab.h>

using namespace krevo;
using area_test::AreaBoard;
using area_test::add_area;
using area_test::check;
using area_test::kBase;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = VM_READ | VM_WRITE, RO = VM_READ;

using Layout = std::vector<std::tuple<unsigned long, unsigned long, unsigned long>>;  // start, end, flags

Layout layout(mm_struct* m) {
  Layout l;
  for (vm_area_struct* v = m->mmap; v; v = v->next) l.emplace_back(v->start, v->end, v->flags);
  return l;
}

// Changes the flags of [start, end) inside one area as a protection change does: merge
// with a neighbour when possible, else split off the range and change it.
int change_flags(mm_struct* m, vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long flags) {
  if (flags == vma->flags) return 0;
  unsigned long pgoff = vma->page_offset + ((start - vma->start) >> PAGE_SHIFT);
  vm_area_struct* prev = start > vma->start ? vma : vma->prev;
  if (vm_area_struct* merged = vma_merge(m, prev, start, end, flags, vma->anon_root, vma->file, pgoff)) {
    merged->flags = flags;
    return 0;
  }
  if (start != vma->start)
    if (int err = split_vma(m, vma, start, 1)) return err;
  if (end != vma->end)
    if (int err = split_vma(m, vma, end, 0)) return err;
  vma->flags = flags;
  return 0;
}

unsigned long mmap_call(filp* f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                        unsigned long pgoff) {
  mm_struct* m = current->mm;
  unsigned long populate;
  WriteSemGuard g(m->mmap_sem);
  return do_mmap(f, addr, len, prot, flags, 0, pgoff, &populate);
}

// --- Lookup, linking and gaps ------------------------------------------------------------------

KERNEL_TEST_ON(AreaBoard, Areas, LookupAtTheEdges) {
  mm_struct* m = area_test::mm();
  vm_area_struct* prev = reinterpret_cast<vm_area_struct*>(1);
  EXPECT_EQ(find_vma(m, 0), nullptr);
  EXPECT_EQ(find_vma_prev(m, 0, &prev), nullptr);
  EXPECT_EQ(prev, nullptr) << "no areas: no previous one";

  vm_area_struct* b = add_area(m, kBase + 8 * P, kBase + 10 * P);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->largest_gap, kBase + 8 * P) << "the first area's gap is its start";
  vm_area_struct* a = add_area(m, kBase + 2 * P, kBase + 4 * P);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(check(m), "");
  EXPECT_EQ(b->start - b->prev->end, 4 * P) << "the old first area's gap shrank to the distance";
  struct {
    unsigned long addr;
    vm_area_struct* found;
    vm_area_struct* prev;
  } const cases[] = {
      {0, a, nullptr},
      {kBase + 2 * P, a, nullptr},
      {kBase + 4 * P - 1, a, nullptr},
      {kBase + 4 * P, b, a},  // an area's end does not find it
      {kBase + 6 * P, b, a},  // a hole finds the area above
      {kBase + 10 * P, nullptr, b},
      {0x7FFFFFFF, nullptr, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(find_vma(m, c.addr), c.found);
    EXPECT_EQ(find_vma_prev(m, c.addr, &prev), c.found);
    EXPECT_EQ(prev, c.prev);
  }

  // An area overlapping another by one page is refused and changes nothing.
  Layout before = layout(m);
  unsigned long highest = m->highest_vm_end;
  for (auto [s, e] : {std::pair{kBase + 3 * P, kBase + 5 * P}, std::pair{kBase + 9 * P, kBase + 12 * P},
                      std::pair{kBase, kBase + 3 * P}, std::pair{kBase + P, kBase + 20 * P}})
    EXPECT_EQ(add_area(m, s, e), nullptr);
  EXPECT_EQ(layout(m), before);
  EXPECT_EQ(m->map_count, 2);
  EXPECT_EQ(m->highest_vm_end, highest);
  EXPECT_EQ(check(m), "");
}

// The area cache: slot (addr >> 12) & 3; an unlink moves the sequence number, after which
// the next lookup misses and clears the slots.
KERNEL_TEST_ON(AreaBoard, Areas, AreaCacheFollowsTheSequenceNumber) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase, kBase + 4 * P);
  vm_area_struct* b = add_area(m, kBase + 4 * P, kBase + 8 * P, RO);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(find_vma(m, kBase + P), a);
  EXPECT_EQ(current->vmacache[1], a);
  EXPECT_EQ(vmacache_find(m, kBase + 2 * P), a) << "any address of a cached area hits";
  EXPECT_EQ(find_vma(m, kBase + 6 * P), b);
  EXPECT_EQ(current->vmacache[2], b);

  // Merging b into a (a protection change of b to a's flags) unlinks b.
  u32 seq = m->vmacache_seqnum;
  ASSERT_EQ(change_flags(m, b, b->start, b->end, RW), 0);
  EXPECT_EQ(m->vmacache_seqnum, seq + 1);
  EXPECT_EQ(vmacache_find(m, kBase + 6 * P), nullptr) << "a stale cache misses";
  for (vm_area_struct* slot : current->vmacache) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(find_vma(m, kBase + 6 * P), a);
  EXPECT_EQ(check(m), "");

  // Another address space and a kernel thread get nothing from the cache.
  current->flags |= PF_KTHREAD;
  EXPECT_EQ(vmacache_find(m, kBase), nullptr);
  current->flags &= ~PF_KTHREAD;

  // A slot that names another address space's area: one warning, a miss.
  mm_struct other{ATOMIC_INIT(1)};
  vm_area_struct foreign{.start = kBase, .end = kBase + P, .owner = &other};
  current->vmacache[0] = &foreign;
  LogCapture log;
  EXPECT_EQ(vmacache_find(m, kBase), nullptr);
  current->vmacache[0] = &foreign;
  EXPECT_EQ(vmacache_find(m, kBase), nullptr);
  std::string text = log.text();
  EXPECT_NE(text.find("mm/vmacache.cc:100"), std::string::npos) << text;
  EXPECT_EQ(text.find("mm/vmacache.cc:100"), text.rfind("mm/vmacache.cc:100")) << "warned once";
  vmacache_flush(current);
}

// A wrap of the sequence number clears the slots of every thread of a shared address
// space at once, and touches no slot when the space has a single user.
KERNEL_TEST_ON(AreaBoard, Areas, SequenceWrapClearsEveryThreadOfASharedSpace) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase, kBase + 4 * P);
  ASSERT_NE(a, nullptr);
  // Two more threads of one process using m, on the task list.
  auto* sig = static_cast<signal_struct*>(kzalloc(sizeof(signal_struct), GFP_KERNEL));
  INIT_LIST_HEAD(&sig->thread_head);
  task_struct* t[2];
  for (task_struct*& x : t) {
    x = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    x->mm = m;
    x->signal = sig;
    x->vmacache[0] = a;
    list_add_tail(&x->thread_node, &sig->thread_head);
  }
  list_add_tail(&t[0]->tasks, &init_task.tasks);
  auto wrap = [&] {
    m->vmacache_seqnum = 0xFFFFFFFFu;
    vmacache_invalidate(m);
    EXPECT_EQ(m->vmacache_seqnum, 0u);
  };
  atomic_set(&m->mm_users, 1);
  wrap();
  EXPECT_EQ(t[0]->vmacache[0], a) << "a single user's wrap touches no slot";
  EXPECT_EQ(t[1]->vmacache[0], a);
  atomic_set(&m->mm_users, 3);
  wrap();
  EXPECT_EQ(t[0]->vmacache[0], nullptr);
  EXPECT_EQ(t[1]->vmacache[0], nullptr);
  atomic_set(&m->mm_users, 1);
  list_del(&t[0]->tasks);
}

// --- Interval trees --------------------------------------------------------------------------

KERNEL_TEST_ON(AreaBoard, IntervalTree, QueriesAgreeWithAScan) {
  rb_root root = RB_ROOT;
  EXPECT_EQ(vma_interval_tree_iter_first(&root, 0, ~0ul), nullptr) << "empty tree";
  std::mt19937 rng(7);
  constexpr int N = 300;
  auto* v = static_cast<vm_area_struct*>(kzalloc(sizeof(vm_area_struct) * N, GFP_KERNEL));
  std::vector<bool> in(N);
  auto query = [&](unsigned long f, unsigned long l) {
    std::vector<vm_area_struct*> got;
    vm_area_struct* x;
    vma_interval_tree_foreach(x, &root, f, l) got.push_back(x);
    return got;
  };
  std::vector<int> order;  // insertion order of the present nodes
  for (int step = 0; step < 3000; step++) {
    int i = static_cast<int>(rng() % N);
    if (in[i]) {
      vma_interval_tree_remove(&v[i], &root);
      in[i] = false;
      order.erase(std::find(order.begin(), order.end(), i));
    } else {
      unsigned long first = rng() % 64, pages = 1 + rng() % 16;
      v[i].page_offset = first;
      v[i].start = 0x100000;
      v[i].end = v[i].start + pages * P;
      vma_interval_tree_insert(&v[i], &root);
      in[i] = true;
      order.push_back(i);
    }
    unsigned long f = rng() % 80, l = f + rng() % 20;
    // Expected: intersecting nodes by first offset, ties in insertion order.
    std::vector<std::pair<unsigned long, int>> want;
    for (size_t k = 0; k < order.size(); k++) {
      vm_area_struct& x = v[order[k]];
      unsigned long xl = x.page_offset + ((x.end - x.start) >> PAGE_SHIFT) - 1;
      if (x.page_offset <= l && xl >= f) want.emplace_back(x.page_offset, static_cast<int>(k));
    }
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<vm_area_struct*> expect;
    for (auto& w : want) expect.push_back(&v[order[static_cast<size_t>(w.second)]]);
    ASSERT_EQ(query(f, l), expect) << "step " << step;
  }
  kfree(v);
}

KERNEL_TEST_ON(AreaBoard, IntervalTree, EdgesTiesInsertAfterAndTheMaximum) {
  rb_root root = RB_ROOT;
  auto* v = static_cast<vm_area_struct*>(kzalloc(sizeof(vm_area_struct) * 5, GFP_KERNEL));
  auto set = [](vm_area_struct& x, unsigned long first, unsigned long pages) {
    x.page_offset = first;
    x.start = 0;
    x.end = pages * P;
  };
  set(v[0], 10, 5);   // 10-14
  set(v[1], 10, 1);   // 10
  set(v[2], 20, 30);  // 20-49
  set(v[3], 10, 2);   // 10-11, inserted after v[0]
  for (int i : {0, 1, 2}) vma_interval_tree_insert(&v[i], &root);
  vma_interval_tree_insert_after(&v[3], &v[0], &root);
  EXPECT_EQ(vma_interval_tree_iter_first(&root, 14, 14), &v[0]) << "an interval ending at F intersects";
  EXPECT_EQ(vma_interval_tree_iter_first(&root, 15, 19), nullptr) << "one starting at L + 1 does not";
  std::vector<vm_area_struct*> got;
  vm_area_struct* x;
  vma_interval_tree_foreach(x, &root, 0, 100) got.push_back(x);
  EXPECT_EQ(got, (std::vector<vm_area_struct*>{&v[0], &v[3], &v[1], &v[2]}));
  auto root_last = [&] { return container_of(root.node, vm_area_struct, file_node)->file_last; };
  EXPECT_EQ(root_last(), 49u);
  vma_interval_tree_remove(&v[2], &root);
  EXPECT_EQ(root_last(), 14u) << "the next largest last offset";
  kfree(v);
}

// --- Merging, adjusting, splitting -------------------------------------------------------------

// The eight outcomes of vma_merge (pages from kBase), as a new mapping into a hole or a
// flag change of part of an area makes them.
KERNEL_TEST_ON(AreaBoard, Merge, TheEightOutcomes) {
  auto pg = [](unsigned long n) { return kBase + n * P; };
  constexpr unsigned long RX = VM_READ | VM_EXEC;
  struct Case {
    const char* what;
    Layout areas;                      // in pages
    unsigned long start, end, flags;  // the request, in pages
    bool change;                       // a flag change of existing pages, else a new range
    Layout want;
  };
  const Case cases[] = {
      {"1: a new range fills the hole between prev and next", {{0, 4, RW}, {8, 12, RW}}, 4, 8, RW, false,
       {{pg(0), pg(12), RW}}},
      {"2: a new range after prev", {{0, 4, RW}, {8, 12, RO}}, 4, 8, RW, false, {{pg(0), pg(8), RW}, {pg(8), pg(12), RO}}},
      {"3: a new range before next", {{0, 4, RO}, {8, 12, RW}}, 4, 8, RW, false, {{pg(0), pg(4), RO}, {pg(4), pg(12), RW}}},
      {"4: the tail of prev changes to next's flags", {{0, 4, RO}, {4, 12, RW}}, 2, 4, RW, true,
       {{pg(0), pg(2), RO}, {pg(2), pg(12), RW}}},
      {"5: the head of next changes to prev's flags", {{0, 8, RW}, {8, 12, RO}}, 8, 10, RW, true,
       {{pg(0), pg(10), RW}, {pg(10), pg(12), RO}}},
      {"6: the middle area changes to both neighbours' flags", {{0, 4, RW}, {4, 8, RO}, {8, 12, RW}}, 4, 8, RW, true,
       {{pg(0), pg(12), RW}}},
      {"7: the middle area changes to prev's flags", {{0, 4, RW}, {4, 8, RO}, {8, 12, RX}}, 4, 8, RW, true,
       {{pg(0), pg(8), RW}, {pg(8), pg(12), RX}}},
      {"8: the middle area changes to next's flags", {{0, 4, RX}, {4, 8, RO}, {8, 12, RW}}, 4, 8, RW, true,
       {{pg(0), pg(4), RX}, {pg(4), pg(12), RW}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mm_struct* m = area_test::new_mm();
    for (auto [s, e, f] : c.areas) ASSERT_NE(add_area(m, pg(s), pg(e), f), nullptr);
    if (c.change) {
      vm_area_struct* owner = find_vma(m, pg(c.start));
      ASSERT_EQ(change_flags(m, owner, pg(c.start), pg(c.end), c.flags), 0);
    } else {
      vm_area_struct* prev = nullptr;
      find_vma_prev(m, pg(c.start), &prev);
      vm_area_struct* merged = vma_merge(m, prev, pg(c.start), pg(c.end), c.flags, nullptr, nullptr,
                                         pg(c.start) >> PAGE_SHIFT);
      ASSERT_NE(merged, nullptr);
      EXPECT_LE(merged->start, pg(c.start));
      EXPECT_GE(merged->end, pg(c.end));
    }
    EXPECT_EQ(layout(m), c.want);
    EXPECT_EQ(m->map_count, static_cast<int>(c.want.size()));
    EXPECT_EQ(check(m), "");
  }
}

const vm_operations_struct closing_ops = {.close = [](vm_area_struct*) {}};

// What never merges: an area with a close operation, special flags, a break in the page
// offsets, or anonymous roots that differ.
KERNEL_TEST_ON(AreaBoard, Merge, WhatNeverMerges) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase, kBase + 4 * P);
  ASSERT_NE(a, nullptr);
  a->ops = &closing_ops;
  EXPECT_EQ(vma_merge(m, a, kBase + 4 * P, kBase + 8 * P, RW, nullptr, nullptr, a->page_offset + 4), nullptr);
  a->ops = nullptr;
  for (unsigned long special : {VM_IO, VM_PFNMAP, VM_MIXEDMAP, VM_DONTEXPAND}) {
    a->flags = RW | special;
    EXPECT_EQ(vma_merge(m, a, kBase + 4 * P, kBase + 8 * P, RW | special, nullptr, nullptr, a->page_offset + 4),
              nullptr);
  }
  a->flags = RW;
  EXPECT_EQ(vma_merge(m, a, kBase + 4 * P, kBase + 8 * P, RW, nullptr, nullptr, a->page_offset + 5), nullptr)
      << "offsets not linear";
  EXPECT_EQ(vma_merge(m, a, kBase + 4 * P, kBase + 8 * P, RW, nullptr, nullptr, a->page_offset + 4), a);
  EXPECT_EQ(check(m), "");
}

// split_vma: both directions, offsets kept linear, and the area limit checked before any
// allocation.
KERNEL_TEST_ON(AreaBoard, Split, BothWaysAndTheLimit) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase, kBase + 8 * P);
  ASSERT_NE(a, nullptr);
  unsigned long off = a->page_offset;
  ASSERT_EQ(split_vma(m, a, kBase + 2 * P, 1), 0);
  EXPECT_EQ(a->start, kBase + 2 * P);
  EXPECT_EQ(a->page_offset, off + 2);
  ASSERT_NE(a->prev, nullptr);
  EXPECT_EQ(a->prev->start, kBase);
  EXPECT_EQ(a->prev->page_offset, off);
  ASSERT_EQ(split_vma(m, a, kBase + 5 * P, 0), 0);
  EXPECT_EQ(a->end, kBase + 5 * P);
  EXPECT_EQ(a->next->page_offset, off + 5);
  EXPECT_EQ(m->map_count, 3);
  EXPECT_EQ(check(m), "");

  sysctl_max_map_count = 3;
  kmem_cache_shrink(vm_area_cachep);
  EXPECT_EQ(split_vma(m, a, kBase + 3 * P, 0), -ENOMEM);
  EXPECT_EQ(m->map_count, 3);
  EXPECT_EQ(__split_vma(m, a, kBase + 3 * P, 0), 0) << "the unmapping path checks its own limit";
  sysctl_max_map_count = 65530;
  EXPECT_EQ(check(m), "");
}

// copy_vma: into a hole it makes a new record; next to its own old range it merges.
KERNEL_TEST_ON(AreaBoard, Copy, NewRecordOrMerge) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase + 4 * P, kBase + 8 * P);
  ASSERT_NE(a, nullptr);
  bool locks = true;
  vm_area_struct* c = copy_vma(&a, kBase + 20 * P, 4 * P, a->page_offset, &locks);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, a);
  EXPECT_FALSE(locks);
  EXPECT_EQ(c->page_offset, (kBase + 20 * P) >> PAGE_SHIFT) << "an anonymous area without root takes its new place's offset";
  EXPECT_EQ(m->map_count, 2);
  EXPECT_EQ(check(m), "");
  // Copy right below itself: merges with the area itself.
  vm_area_struct* self = copy_vma(&a, kBase, 4 * P, 0, &locks);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self, a);
  EXPECT_EQ(a->start, kBase);
  EXPECT_EQ(m->map_count, 2);
  EXPECT_EQ(check(m), "");
  EXPECT_EQ(copy_vma(&a, kBase + 6 * P, 4 * P, 0, &locks), nullptr) << "an overlap";
}

// The anonymous reuse rule of merging: a root-less range merges with an area that has
// exactly one chain link, not with a forked area's copy (two links).
KERNEL_TEST_ON(AreaBoard, Merge, AnonymousChainsDecide) {
  mm_struct* m = area_test::mm();
  vm_area_struct* a = add_area(m, kBase, kBase + 4 * P);
  ASSERT_EQ(anon_vma_prepare(a), 0);
  ASSERT_TRUE(list_is_singular(&a->anon_chains));
  EXPECT_EQ(vma_merge(m, a, kBase + 4 * P, kBase + 6 * P, RW, nullptr, nullptr, a->page_offset + 4), a);
  EXPECT_EQ(a->end, kBase + 6 * P);

  // The child of a fork: a copy of a in another address space with two chain links.
  mm_struct* child = area_test::make_mm();
  vm_area_struct* c = add_area(child, kBase, kBase + 6 * P);
  ASSERT_NE(c, nullptr);
  c->page_offset = a->page_offset;
  ASSERT_EQ(anon_vma_fork(c, a), 0);
  EXPECT_EQ(c->anon_root->parent, a->anon_root);
  int links = 0;
  anon_vma_chain* avc;
  list_for_each_entry(avc, &c->anon_chains, same_vma) links++;
  EXPECT_EQ(links, 2);
  EXPECT_EQ(vma_merge(child, c, kBase + 6 * P, kBase + 8 * P, RW, nullptr, nullptr, c->page_offset + 6), nullptr);
  EXPECT_EQ(check(child), "");
  EXPECT_EQ(check(m), "");
  exit_mmap(child);
}

// --- Random sequences against a model ---------------------------------------------------------

struct PageAttr {
  unsigned long flags;
  filp* file;
  unsigned long pgoff;
  bool operator==(const PageAttr&) const = default;
};
using Model = std::map<unsigned long, PageAttr>;  // by page address

std::string compare(mm_struct* m, const Model& model) {
  std::string err = check(m);
  size_t pages = 0;
  for (vm_area_struct* v = m->mmap; v; v = v->next) {
    for (unsigned long a = v->start; a < v->end; a += P, pages++) {
      auto it = model.find(a);
      PageAttr got{v->flags, v->file, v->page_offset + ((a - v->start) >> PAGE_SHIFT)};
      if (it == model.end() || !(it->second == got)) {
        char buf[120];
        std::snprintf(buf, sizeof buf, "page %#lx: flags %#lx offset %#lx differ from the model; ", a, v->flags,
                      got.pgoff);
        return err + buf;
      }
    }
    vm_area_struct* n = v->next;
    if (n && v->end == n->start && !v->anon_root && !n->anon_root && v->flags == n->flags &&
        !(v->flags & VM_SPECIAL) && v->file == n->file &&
        n->page_offset == v->page_offset + ((v->end - v->start) >> PAGE_SHIFT))
      err += "two mergeable neighbours left apart; ";
  }
  if (pages != model.size()) err += "the model maps other pages; ";
  return err;
}

// The lowest page-aligned start at or above kBase with len free bytes in the model.
unsigned long lowest_fit(const Model& model, unsigned long len) {
  unsigned long a = kBase;
  for (auto it = model.lower_bound(a); it != model.end(); ++it) {
    if (it->first >= a + len) break;
    a = it->first + P;
  }
  return a;
}

s64 committed() { return percpu_counter_sum(&vm_committed_as); }

KERNEL_TEST_ON(AreaBoard, Model, RandomMappingsChangesSplitsAndMerges) {
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  filp* rw = area_test::test_file(FM_READ | FM_WRITE);
  filp* ro = area_test::test_file(FM_READ);
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    mm_struct* m = area_test::new_mm();
    Model model;
    std::mt19937 rng(seed);
    s64 base = committed(), charged = 0;
    constexpr unsigned long kWindow = 4ul << 20;
    const unsigned long prots[] = {PROT_READ, PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC, PROT_NONE,
                                   PROT_READ | PROT_WRITE | PROT_EXEC};
    for (int step = 0; step < 1500; step++) {
      unsigned op = rng() % 10;
      if (op < 5) {
        // A new mapping: anonymous or of a file, private or shared, fixed or searched.
        unsigned long len = (1 + rng() % 16) * P;
        unsigned long prot = prots[rng() % 5];
        bool fixed = rng() % 2, noreserve = rng() % 4 == 0;
        unsigned kind = rng() % 4;  // 0, 1 anonymous private; 2 file private; 3 file shared
        filp* f = kind >= 2 ? (rng() % 2 ? rw : ro) : nullptr;
        unsigned long flags = (kind == 3 ? MAP_SHARED : MAP_PRIVATE) | (f ? 0 : MAP_ANONYMOUS) |
                              (fixed ? MAP_FIXED : 0) | (noreserve ? MAP_NORESERVE : 0);
        unsigned long pgoff = f ? rng() % 64 : 0;
        unsigned long addr = fixed ? kBase + (rng() % (kWindow / P)) * P : 0;
        if (kind == 3 && f == ro && (prot & PROT_WRITE)) prot &= ~PROT_WRITE;
        unsigned long want = fixed ? addr : lowest_fit(model, len);
        bool overlaps = false;
        for (unsigned long a = want; a < want + len; a += P) overlaps |= model.count(a) != 0;
        unsigned long got = mmap_call(f, addr, len, prot, flags, pgoff);
        {
          ASSERT_EQ(got, want) << "step " << step;
          // A fixed mapping replaces what it covers, returning the charge of those pages.
          if (overlaps)
            for (unsigned long a = want; a < want + len; a += P) {
              auto it = model.find(a);
              if (it == model.end()) continue;
              if (it->second.flags & VM_ACCOUNT) charged--;
              model.erase(it);
            }
          unsigned long vmf = prot | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
          if (kind == 3) {
            vmf |= VM_SHARED | VM_MAYSHARE;
            if (f == ro) vmf &= ~(VM_SHARED | VM_MAYWRITE);
          }
          if (noreserve) vmf |= VM_NORESERVE;
          if ((vmf & (VM_WRITE | VM_SHARED | VM_NORESERVE)) == VM_WRITE) {
            vmf |= VM_ACCOUNT;
            charged += static_cast<s64>(len / P);
          }
          unsigned long first = f ? pgoff : want >> PAGE_SHIFT;
          for (unsigned long a = want; a < want + len; a += P) model[a] = {vmf, f, first + (a - want) / P};
        }
      } else if (op < 8 && m->mmap) {
        // A flag change of part of an area.
        vm_area_struct* v = m->mmap;
        for (unsigned k = rng() % static_cast<unsigned>(m->map_count); k; k--) v = v->next;
        unsigned long pages = (v->end - v->start) / P;
        unsigned long s = v->start + (rng() % pages) * P;
        unsigned long e = s + (1 + rng() % ((v->end - s) / P)) * P;
        unsigned long nf = (v->flags & ~(VM_READ | VM_WRITE | VM_EXEC)) | prots[rng() % 5];
        ASSERT_EQ(change_flags(m, v, s, e, nf), 0);
        for (unsigned long a = s; a < e; a += P) model[a].flags = nf;
      } else if (op < 9 && m->mmap) {
        // An anonymous root for an area.
        vm_area_struct* v = m->mmap;
        for (unsigned k = rng() % static_cast<unsigned>(m->map_count); k; k--) v = v->next;
        ASSERT_EQ(anon_vma_prepare(v), 0);
      } else if (m->mmap) {
        // A copy of an area to a free place.
        vm_area_struct* v = m->mmap;
        for (unsigned k = rng() % static_cast<unsigned>(m->map_count); k; k--) v = v->next;
        unsigned long len = v->end - v->start;
        unsigned long to = kBase + (rng() % (kWindow / P)) * P;
        bool overlaps = false;
        for (unsigned long a = to; a < to + len; a += P) overlaps |= model.count(a) != 0;
        PageAttr src = model[v->start];
        unsigned long pgoff = (!v->ops && !v->anon_root) ? to >> PAGE_SHIFT : v->page_offset;
        bool locks;
        vm_area_struct* c = copy_vma(&v, to, len, v->page_offset, &locks);
        ASSERT_EQ(c == nullptr, overlaps);
        if (c) {
          for (unsigned long a = to; a < to + len; a += P) model[a] = {src.flags, src.file, pgoff + (a - to) / P};
          // A move charges the copy of accounted memory itself.
          if (src.flags & VM_ACCOUNT) {
            ASSERT_EQ(__vm_enough_memory(m, static_cast<long>(len / P), 1), 0);
            charged += static_cast<s64>(len / P);
          }
        }
      }
      std::string err = compare(m, model);
      if (!err.empty())
        for (vm_area_struct* v = m->mmap; v; v = v->next)
          std::printf("  %#lx-%#lx flags %#lx off %#lx file %p anon %p\n", v->start, v->end, v->flags, v->page_offset,
                      static_cast<void*>(v->file), static_cast<void*>(v->anon_root));
      ASSERT_EQ(err, "") << "step " << step << " op " << op;
    }
    EXPECT_EQ(committed() - base, charged);
    // Tearing down returns every charge.
    area_test::new_mm();
    EXPECT_EQ(committed(), base);
  }
  fput(rw);
  fput(ro);
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
}

}  // namespace
