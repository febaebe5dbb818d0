// The per-CPU allocator: the first chunk's layout and its boot line, the area-map rules
// (even offsets, small slack kept, free neighbours merged, the first-free index and
// the contiguous hint), population and the atomic path, the balance work, and a model
// of every live area under long random runs on both processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pending_work.h"
#include "host_errno_off.h"
#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/gfp.h>
#include "asm/irqflags.h"
#include <krevo/mm.h>
#include <krevo/percpu.h>
#include <krevo/preempt.h>
#include <krevo/sections.h>
#include <krevo/spinlock.h>
#include <krevo/vmalloc.h>
#include <krevo/workqueue.h>
#include "../../mm/percpu-internal.h"

namespace krevo {
DECLARE_PER_CPU(long, process_counts);
}

namespace {

using namespace krevo;

// The layout arithmetic: the static size, module reserve and dynamic size rounded to
// pages, at least 32 KB a unit, and the dynamic part raised to the early minimum.
TEST(PercpuLayout, FirstChunkFigures) {
  const struct {
    size_t static_size, dyn;
    size_t want_unit, want_dyn, want_alloc;
  } cases[] = {
      {22608, 20480, 53248, 22448, 53248},  // 13 pages: s22608 r8192 d22448 u53248
      {30000, 20480, 61440, 23248, 61440},  // rounded up from 58672
      {4096, 1000, 32768, 12288, 32768},    // dyn raised to 12288; the unit to 32 KB
      {4404, 20480, 36864, 24268, 36864},
  };
  for (const auto& c : cases) {
    pcpu_layout l = pcpu_first_chunk_layout(c.static_size, 8192, static_cast<krevo::ssize_t>(c.dyn), 4096, 2);
    EXPECT_EQ(l.unit_size, c.want_unit) << c.static_size;
    EXPECT_EQ(l.dyn_size, c.want_dyn) << c.static_size;
    EXPECT_EQ(l.alloc_size, c.want_alloc) << c.static_size;
    EXPECT_EQ(l.units_per_alloc, 1);
    EXPECT_EQ(l.static_size + l.reserved_size + l.dyn_size <= l.unit_size, true);
  }
  pcpu_layout l = pcpu_first_chunk_layout(22608, 8192, 20480, 4096, 2);
  EXPECT_EQ((l.static_size + l.reserved_size + l.dyn_size) / 4096, 13u);
}

// The dump of that layout: the summary line and one line of the group's two units.
KERNEL_TEST(PercpuLayout, Dump) {
  alignas(8) unsigned char mem[sizeof(pcpu_alloc_info) + sizeof(pcpu_group_info)] = {};
  auto* ai = reinterpret_cast<pcpu_alloc_info*>(mem);
  unsigned cpu_map[2] = {0, 1};
  ai->static_size = 22608;
  ai->reserved_size = 8192;
  ai->dyn_size = 22448;
  ai->unit_size = ai->alloc_size = 53248;
  ai->atom_size = 4096;
  ai->nr_groups = 1;
  ai->groups[0] = {2, 0, cpu_map};
  LogCapture log;
  pcpu_dump_alloc_info(KERN_INFO, ai);
  EXPECT_EQ(log.text(), "pcpu-alloc: s22608 r8192 d22448 u53248 alloc=13*4096\npcpu-alloc: [0] 0 [0] 1 \n");
}

// Start-up embeds the first chunk in the unmapped segment: the boot line gives the
// image's own static section, each processor's copy of it is a unit apart, and per-CPU
// variables are per processor.
KERNEL_TEST(Percpu, FirstChunkAtStartUp) {
  LogCapture log;
  krevo_test::bring_up_memory(env.board().ram_bytes() < (256u << 20) ? env.board().ram_bytes() : 256u << 20);
  size_t s = static_cast<size_t>(__per_cpu_end - __per_cpu_start);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(__per_cpu_start) % 4096, 0u);
  pcpu_layout l = pcpu_first_chunk_layout(s, 8192, 20480, 4096, 2);
  char want[128];
  std::snprintf(want, sizeof(want), " s%zu r8192 d%zu u%zu\n", s, l.dyn_size, l.unit_size);
  std::string text = log.text();
  size_t at = text.find("percpu: Embedded ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) + 1 - at);
  EXPECT_NE(line.find(want), std::string::npos) << line;
  EXPECT_EQ(line.find("percpu: Embedded " + std::to_string((s + 8192 + l.dyn_size) / 4096) + " pages/cpu @"), 0u)
      << line;
  EXPECT_EQ(__per_cpu_offset[1] - __per_cpu_offset[0], l.unit_size);
  EXPECT_EQ(static_cast<size_t>(pcpu_unit_size), l.unit_size);
  EXPECT_EQ(pcpu_nr_slots, fls(static_cast<unsigned>(l.unit_size)) - 3 + 2);
  EXPECT_EQ(pcpu_reserved_chunk_limit, static_cast<int>(s + 8192));
  uintptr_t base = reinterpret_cast<uintptr_t>(pcpu_base_addr);
  EXPECT_GE(base, 0x80000000u + (16u << 20));  // above the boot goal, in KSEG0
  EXPECT_LT(base, 0x90000000u);
  // A static per-CPU variable: one instance per processor, each in its unit.
  long* p0 = &process_counts.on(0);
  long* p1 = &process_counts.on(1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p1) - reinterpret_cast<uintptr_t>(p0), l.unit_size);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p0), base + (reinterpret_cast<uintptr_t>(process_counts.ptr()) -
                                                     reinterpret_cast<uintptr_t>(__per_cpu_start)));
  *p0 = 11;
  *p1 = 22;
  EXPECT_EQ(*per_cpu_ptr(process_counts.ptr(), 0), 11);
  EXPECT_EQ(*per_cpu_ptr(process_counts.ptr(), 1), 22);
  // The first chunk's dynamic part serves the first allocations, in both units.
  auto* d = static_cast<char*>(__alloc_percpu(16, 8));
  char* a0 = per_cpu_ptr(d, 0);
  EXPECT_EQ(pcpu_chunk_addr_search(a0), pcpu_first_chunk);
  EXPECT_LT(reinterpret_cast<uintptr_t>(a0), base + l.unit_size);
  EXPECT_GE(reinterpret_cast<uintptr_t>(a0), base + s + 8192);
  free_percpu(d);
  // The reserve serves module data.
  void* r = __alloc_reserved_percpu(100, 4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(pcpu_chunk_addr_search(per_cpu_ptr(r, 0)), pcpu_reserved_chunk);
  free_percpu(r);
}

KERNEL_TEST(Percpu, AllocatorOption) {
  LogCapture log;
  char embed[] = "embed";
  EXPECT_EQ(percpu_alloc_setup(embed), 0);
  EXPECT_NE(log.text().find("percpu: unknown allocator embed specified\n"), std::string::npos);
  EXPECT_EQ(percpu_alloc_setup(nullptr), -EINVAL);
}

KERNEL_TEST(Percpu, IllegalRequests) {
  LogCapture log;
  void* ok = __alloc_percpu(32768, 4);
  EXPECT_NE(ok, nullptr);
  free_percpu(ok);
  const struct {
    size_t size, align;
    const char* text;
  } bad[] = {{32769, 4, "illegal size (32770) or align (4) for percpu allocation"},
             {8, 8192, "illegal size (8) or align (8192) for percpu allocation"},
             {0, 4, "illegal size (0) or align (4) for percpu allocation"},
             {8, 6, "illegal size (8) or align (6) for percpu allocation"}};
  for (const auto& b : bad) {
    log.clear();
    EXPECT_EQ(__alloc_percpu(b.size, b.align), nullptr);
    EXPECT_NE(log.text().find(b.text), std::string::npos) << log.text();
  }
  free_percpu(nullptr);
}

// The entry of the area at off, or -1.
int entry_at(const pcpu_chunk* c, int off) {
  for (int i = 0; i < c->map_used; i++) {
    if ((c->map[i] & ~1) == off) return i;
  }
  return -1;
}
int area_size(const pcpu_chunk* c, int i) { return (c->map[i + 1] & ~1) - (c->map[i] & ~1); }

// The rules of one chunk's map.
void check_map(const pcpu_chunk* c) {
  int free_bytes = 0, largest = 0;
  ASSERT_LT(c->map_used, c->map_alloc);
  // The reserve ends where the first chunk's dynamic part starts.
  ASSERT_EQ(c->map[c->map_used], (c == pcpu_reserved_chunk ? pcpu_reserved_chunk_limit : pcpu_unit_size) | 1);
  for (int i = 0; i < c->map_used; i++) {
    int off = c->map[i] & ~1, end = c->map[i + 1] & ~1;
    ASSERT_EQ(off % 2, 0);
    ASSERT_LT(off, end) << i;
    if (!(c->map[i] & 1)) {
      ASSERT_GE(i, c->first_free);
      ASSERT_TRUE(i == 0 || (c->map[i - 1] & 1)) << "adjacent free areas at " << i;
      free_bytes += end - off;
      largest = std::max(largest, end - off);
    }
  }
  if (c->map[0] & 1) {
    ASSERT_EQ(c->map[0], 1);
  }
  ASSERT_EQ(c->free_size, free_bytes);
  ASSERT_GE(c->contig_hint, largest);
}

// Area-map rules on the first chunk: even offsets, slack under 4 bytes kept with the
// area, free neighbours merged into one entry.
KERNEL_TEST(Percpu, AreaMapRules) {
  pcpu_chunk* c = pcpu_first_chunk;
  auto off_of = [&](void* p) {
    return static_cast<int>(reinterpret_cast<char*>(per_cpu_ptr(p, 0)) - static_cast<char*>(c->base_addr));
  };
  char* a = static_cast<char*>(__alloc_percpu(3, 1));
  ASSERT_NE(a, nullptr);
  int ia = entry_at(c, off_of(a));
  ASSERT_GE(ia, 0);
  EXPECT_EQ(off_of(a) % 2, 0);
  EXPECT_EQ(area_size(c, ia), 4);
  // Two neighbours freed leave one free area where they were. The area in use before
  // them keeps the merge from reaching back into whatever alignment hole precedes it
  // (which depends on what start-up left in the chunk).
  void* guard = __alloc_percpu(8, 8);
  void* b = __alloc_percpu(8, 8);
  void* d = __alloc_percpu(8, 8);
  void* e = __alloc_percpu(8, 8);
  int used = c->map_used;
  free_percpu(d);
  EXPECT_EQ(c->map_used, used);  // between two areas in use
  free_percpu(b);
  int ib = entry_at(c, off_of(b));
  ASSERT_GE(ib, 0);
  EXPECT_FALSE(c->map[ib] & 1);
  EXPECT_EQ(entry_at(c, off_of(d)), -1);  // merged
  EXPECT_LE(c->first_free, ib);
  check_map(c);
  // Filling a free area all but 2 bytes: the 2 bytes go with the allocation.
  int hole = area_size(c, ib);
  void* f = __alloc_percpu(static_cast<size_t>(hole - 2), 2);
  EXPECT_EQ(off_of(f), off_of(b));
  EXPECT_EQ(area_size(c, entry_at(c, off_of(f))), hole);
  check_map(c);
  for (void* p : {static_cast<void*>(a), guard, e, f}) free_percpu(p);
  check_map(c);
}

// A new chunk is populated as allocations need pages; an atomic allocation uses only
// populated pages and, finding none, asks the balance work, which populates 4 pages;
// a second entirely free chunk is destroyed.
KERNEL_TEST(Percpu, PopulationAndBalance) {
  (void)percpu_enable_async();
  // Use up the first chunk's dynamic part.
  std::vector<void*> fill;
  for (;;) {
    void* p = __alloc_percpu(64, 4);
    ASSERT_NE(p, nullptr);
    fill.push_back(p);
    if (pcpu_chunk_addr_search(per_cpu_ptr(p, 0)) != pcpu_first_chunk) break;
  }
  (void)krevo_test::run_pending_work();
  // A non-atomic allocation creates a chunk and populates the pages it covers.
  void* big = __alloc_percpu(2 * PAGE_SIZE, PAGE_SIZE);
  ASSERT_NE(big, nullptr);
  pcpu_chunk* c = pcpu_chunk_addr_search(per_cpu_ptr(big, 0));
  ASSERT_NE(c, pcpu_first_chunk);
  EXPECT_FALSE(c->immutable);
  EXPECT_GE(c->nr_populated, 2);
  EXPECT_NE(find_vm_area(c->base_addr), nullptr);
  // The work keeps 2 to 4 empty populated pages.
  (void)krevo_test::run_pending_work();
  EXPECT_GE(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_LOW);
  EXPECT_LE(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_HIGH + 2);
  // Take every populated byte atomically, then one more fails and sets the flag.
  std::vector<void*> atomics;
  while (void* p = __alloc_percpu_gfp(PAGE_SIZE, PAGE_SIZE, GFP_NOWAIT)) atomics.push_back(p);
  EXPECT_TRUE(pcpu_atomic_alloc_failed);
  (void)krevo_test::run_pending_work();
  EXPECT_FALSE(pcpu_atomic_alloc_failed);
  EXPECT_GE(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_HIGH - 1);
  EXPECT_NE(__alloc_percpu_gfp(PAGE_SIZE, PAGE_SIZE, GFP_NOWAIT), nullptr);
  for (void* p : atomics) free_percpu(p);
  free_percpu(big);
  // c may now be entirely free; a second free chunk makes it surplus.
  (void)krevo_test::run_pending_work();
  for (void* p : fill) free_percpu(p);
  check_map(pcpu_first_chunk);
}

// A model of every live area: per-CPU pointer ranges never overlap, offsets honour the
// alignment, every processor's instance starts zeroed and keeps what its owner wrote;
// both processors run at once, with atomic allocations and frees in interrupt context.
class LiveAreas {
 public:
  void add(uintptr_t p, size_t size) {
    std::lock_guard<std::mutex> g(lock_);
    auto next = areas_.lower_bound(p);
    if (next != areas_.end()) {
      EXPECT_LE(p + size, next->first) << "overlap";
    }
    if (next != areas_.begin()) {
      auto prev = std::prev(next);
      EXPECT_LE(prev->first + prev->second, p) << "overlap";
    }
    areas_[p] = size;
  }
  void remove(uintptr_t p) {
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_EQ(areas_.erase(p), 1u);
  }

 private:
  std::mutex lock_;
  std::map<uintptr_t, size_t> areas_;
};

struct Owned {
  char* ptr;
  size_t size;
  unsigned char tag;
};

unsigned char pattern(unsigned char tag, unsigned cpu) { return static_cast<unsigned char>(tag * 2 + cpu + 1); }

void fill(const Owned& o) {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    char* inst = per_cpu_ptr(o.ptr, cpu);
    for (size_t i = 0; i < o.size; i++) ASSERT_EQ(inst[i], 0) << "not zeroed";
    krevo::memset(inst, pattern(o.tag, cpu), o.size);
  }
}

bool intact(const Owned& o) {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    const char* inst = per_cpu_ptr(o.ptr, cpu);
    for (size_t i = 0; i < o.size; i++) {
      if (static_cast<unsigned char>(inst[i]) != pattern(o.tag, cpu)) return false;
    }
  }
  return true;
}

void random_run(unsigned seed, int ops, LiveAreas& live) {
  std::mt19937 rng(seed);
  std::vector<Owned> owned;
  auto release = [&](size_t k, bool in_irq) {
    Owned o = owned[k];
    owned[k] = owned.back();
    owned.pop_back();
    EXPECT_TRUE(intact(o)) << "clobbered";
    live.remove(reinterpret_cast<uintptr_t>(o.ptr));
    unsigned long flags = 0;
    if (in_irq) {
      local_irq_save(flags);
      preempt_count_add(HARDIRQ_OFFSET);
    }
    free_percpu(o.ptr);
    if (in_irq) {
      preempt_count_sub(HARDIRQ_OFFSET);
      local_irq_restore(flags);
    }
  };
  for (int n = 0; n < ops; n++) {
    bool do_alloc = owned.empty() || (owned.size() < 48 && rng() % 100 < 55);
    bool in_irq = rng() % 5 == 0;
    if (!do_alloc) {
      release(rng() % owned.size(), in_irq);
      continue;
    }
    // Sizes 2 to 32768 by powers, alignments 2 to 4096.
    size_t size = static_cast<size_t>(2 + rng() % ((2u << (rng() % 15)) - 1));
    size = std::min<size_t>(size, 32768);
    size_t align = size_t{2} << (rng() % 12);
    char* p;
    if (in_irq) {
      unsigned long flags;
      local_irq_save(flags);
      preempt_count_add(HARDIRQ_OFFSET);
      p = static_cast<char*>(__alloc_percpu_gfp(size, align, GFP_ATOMIC));
      preempt_count_sub(HARDIRQ_OFFSET);
      local_irq_restore(flags);
      if (!p) continue;  // atomic: populated pages only
    } else {
      p = static_cast<char*>(__alloc_percpu(size, align));
      ASSERT_NE(p, nullptr) << size << " " << align;
    }
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
      ASSERT_EQ(reinterpret_cast<uintptr_t>(per_cpu_ptr(p, cpu)) % align, 0u) << align;
    live.add(reinterpret_cast<uintptr_t>(p), size);
    Owned o{p, size, static_cast<unsigned char>(rng())};
    fill(o);
    owned.push_back(o);
  }
  while (!owned.empty()) release(owned.size() - 1, false);
}

void check_every_chunk() {
  for (int s = 0; s < pcpu_nr_slots; s++) {
    pcpu_chunk* c;
    list_for_each_entry(c, &pcpu_slot[s], list) {
      check_map(c);
      EXPECT_EQ(pcpu_chunk_slot(c), s);
    }
  }
  check_map(pcpu_reserved_chunk);
}

KERNEL_TEST(PercpuModel, RandomRunsOnOneProcessor) {
  LiveAreas live;
  for (unsigned seed = 1; seed <= 4; seed++) {
    random_run(seed, 1500, live);
    check_every_chunk();
  }
}

TEST(PercpuModel, RandomRunsOnBothProcessors) {
  krevo_test::KernelEnv env;
  LiveAreas live;
  env.run([] { (void)percpu_enable_async(); });
  for (unsigned round = 0; round < 3; round++) {
    env.run_both([&] { random_run(100 + round, 1500, live); }, [&] { random_run(200 + round, 1500, live); });
    env.run([] {
      check_every_chunk();
      (void)krevo_test::run_pending_work();  // the balance work destroys surplus chunks
      check_every_chunk();
    });
  }
  env.run([] {
    // The balance work destroys all entirely free chunks but one; its population step
    // may then create one more to hold the empty populated pages it keeps ready.
    int free_chunks = 0;
    pcpu_chunk* c;
    list_for_each_entry(c, &pcpu_slot[pcpu_nr_slots - 1], list) free_chunks++;
    EXPECT_LE(free_chunks, 2);
    EXPECT_GE(pcpu_nr_empty_pop_pages, PCPU_EMPTY_POP_PAGES_LOW);
  });
}

}  // namespace
