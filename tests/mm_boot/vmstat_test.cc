// VM statistics: the overstep rule, folds on one and on both processors, thresholds and
// drift marks, and the texts of /proc/vmstat, zoneinfo, buddyinfo and pagetypeinfo.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "kernel_memory.h"
#include "krevo_test.h"
#include "seq_text.h"
#include "log_capture.h"
#include <krevo/cpumask.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/mmzone.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/vmstat.h>
#include "asm/irqflags.h"

namespace {

using namespace krevo;

zone* normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// The text of one of the files, read through its sequence-file operations.
std::string show(vmstat_file file) { return krevo_test::read_seq_file(vmstat_file_ops(file)); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

unsigned long vmstat_value(const std::string& text, const std::string& name) {
  for (const std::string& l : lines_of(text))
    if (l.compare(0, name.size() + 1, name + " ") == 0) return std::stoul(l.substr(name.size() + 1));
  ADD_FAILURE() << name << " missing";
  return 0;
}

// Runs with this processor's threshold of the zone set to t, interrupts off.
template <class F>
void with_threshold(zone* z, int t, F f) {
  unsigned long flags;
  local_irq_save(flags);
  per_cpu_pageset* p = this_zone_pageset(z);
  s8 saved = p->stat_threshold;
  p->stat_threshold = static_cast<s8>(t);
  f(p);
  p->stat_threshold = saved;
  local_irq_restore(flags);
}

KERNEL_TEST(Vmstat, IncrementsPastTheThresholdOverstep) {
  zone* z = normal();
  refresh_cpu_vm_stats();
  with_threshold(z, 8, [z](per_cpu_pageset* p) {
    long total = zone_page_state_raw(z, NR_BOUNCE);
    long global = atomic_read(&vm_zone_stat[NR_BOUNCE]);
    for (int i = 0; i < 7; i++) __inc_zone_state(z, NR_BOUNCE);
    EXPECT_EQ(zone_page_state_raw(z, NR_BOUNCE), total);
    EXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], 7);
    __inc_zone_state(z, NR_BOUNCE);
    EXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], 8);
    __inc_zone_state(z, NR_BOUNCE);  // 9 > 8: 9 + 4 goes to the totals, -4 stays
    EXPECT_EQ(zone_page_state_raw(z, NR_BOUNCE), total + 13);
    EXPECT_EQ(atomic_read(&vm_zone_stat[NR_BOUNCE]), global + 13);
    EXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], -4);
    // Down again from -4: the fifth decrement (-9 < -8) takes -9 - 4 and leaves +4.
    for (int i = 0; i < 4; i++) __dec_zone_state(z, NR_BOUNCE);
    EXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], -8);
    __dec_zone_state(z, NR_BOUNCE);
    EXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], 4);
    EXPECT_EQ(zone_page_state_raw(z, NR_BOUNCE), total);
    // A delta within the threshold stays; one past it folds whole.
    __mod_zone_page_state(z, NR_BOUNCE, 4);
    EXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], 8);
    __mod_zone_page_state(z, NR_BOUNCE, 16);
    EXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], 0);
    EXPECT_EQ(zone_page_state_raw(z, NR_BOUNCE), total + 24);
    __mod_zone_page_state(z, NR_BOUNCE, -(total + 24));
    EXPECT_EQ(zone_page_state_raw(z, NR_BOUNCE), 0);
  });
}

KERNEL_TEST(Vmstat, NodeCountersFollowTheSameRules) {
  pglist_data* pgdat = &contig_page_data;
  refresh_cpu_vm_stats();
  long total = atomic_read(&pgdat->vm_stat[NR_SHMEM_PMDMAPPED]);
  unsigned long flags;
  local_irq_save(flags);
  per_cpu_nodestat* p = per_cpu_ptr(pgdat->per_cpu_nodestats, smp_processor_id());
  s8 saved = p->stat_threshold;
  p->stat_threshold = 2;
  __inc_node_state(pgdat, NR_SHMEM_PMDMAPPED);
  __inc_node_state(pgdat, NR_SHMEM_PMDMAPPED);
  EXPECT_EQ(atomic_read(&pgdat->vm_stat[NR_SHMEM_PMDMAPPED]), total);
  __inc_node_state(pgdat, NR_SHMEM_PMDMAPPED);  // 3 > 2: 3 + 1 folded, -1 left
  EXPECT_EQ(atomic_read(&pgdat->vm_stat[NR_SHMEM_PMDMAPPED]), total + 4);
  EXPECT_EQ(p->vm_node_stat_diff[NR_SHMEM_PMDMAPPED], -1);
  EXPECT_EQ(node_page_state_snapshot(pgdat, NR_SHMEM_PMDMAPPED), static_cast<unsigned long>(total + 3));
  p->stat_threshold = saved;
  local_irq_restore(flags);
  __mod_node_page_state(pgdat, NR_SHMEM_PMDMAPPED, -3);
  refresh_cpu_vm_stats();
  EXPECT_EQ(atomic_read(&pgdat->vm_stat[NR_SHMEM_PMDMAPPED]), total);
}

// Both processors count the same counter at once; the folds leave the exact sum.
TEST(Vmstat, BothProcessorsCountAndFold) {
  krevo_test::KernelEnv env;
  long before = 0;
  env.run([&] {
    set_cpu_online(1, true);
    refresh_zone_stat_thresholds();
    refresh_cpu_vm_stats();
    before = atomic_read(&vm_zone_stat[NR_ZSPAGES]);
  });
  constexpr int N = 5000;
  auto count = [] {
    for (int i = 0; i < N; i++) {
      inc_zone_state(normal(), NR_ZSPAGES);
      if (i % 3 == 0) mod_zone_page_state(normal(), NR_ZSPAGES, -1);
      count_vm_event(PGROTATED);
    }
  };
  krevo_test::kvector<unsigned long> events(NR_VM_EVENT_ITEMS);
  env.run([&] { all_vm_events(events.data()); });
  unsigned long rotated = events[PGROTATED];
  env.run_both(count, count);
  env.run_on(1, [] {
    refresh_cpu_vm_stats();
    EXPECT_FALSE(need_update(1));
  });
  env.run([&] {
    refresh_cpu_vm_stats();
    EXPECT_FALSE(need_update(0));
    const long per_cpu = N - (N + 2) / 3;
    EXPECT_EQ(atomic_read(&vm_zone_stat[NR_ZSPAGES]), before + 2 * per_cpu);
    EXPECT_EQ(zone_page_state(normal(), NR_ZSPAGES), static_cast<unsigned long>(before + 2 * per_cpu));
    all_vm_events(events.data());
    EXPECT_EQ(events[PGROTATED], rotated + 2 * N);
    // A dead processor's events and differentials are folded by the one that stays.
    mod_zone_page_state(normal(), NR_ZSPAGES, -2 * per_cpu);
    vm_events_fold_cpu(1);
    all_vm_events(events.data());
    EXPECT_EQ(events[PGROTATED], rotated + 2 * N);
    EXPECT_EQ(vm_event_states.on(1).event[PGROTATED], 0u);
    set_cpu_online(1, false);
    refresh_zone_stat_thresholds();
  });
}

KERNEL_TEST(Vmstat, FoldOfAnotherCpuAndTheShepherd) {
  zone* z = normal();
  set_cpu_online(1, true);
  refresh_cpu_vm_stats();
  per_cpu_pageset* other = zone_pageset(z, 1);
  long total = zone_page_state_raw(z, NR_MLOCK);
  other->vm_stat_diff[NR_MLOCK] = 5;
  EXPECT_TRUE(need_update(1));
  EXPECT_EQ(zone_page_state_snapshot(z, NR_MLOCK), static_cast<unsigned long>(total + 5));
  vmstat_shepherd_round();
  cpu_vm_stats_fold(1);
  EXPECT_EQ(zone_page_state_raw(z, NR_MLOCK), total + 5);
  EXPECT_FALSE(need_update(1));
  // The own fold reports how many counters changed.
  unsigned long flags;
  local_irq_save(flags);
  this_zone_pageset(z)->vm_stat_diff[NR_MLOCK] = -5;
  this_zone_pageset(z)->vm_stat_diff[NR_BOUNCE] = 1;
  local_irq_restore(flags);
  EXPECT_EQ(refresh_cpu_vm_stats(), 2);
  EXPECT_EQ(refresh_cpu_vm_stats(), 0);
  mod_zone_page_state(z, NR_BOUNCE, -1);
  refresh_cpu_vm_stats();
  EXPECT_EQ(zone_page_state_raw(z, NR_MLOCK), total);
  set_cpu_online(1, false);
}

KERNEL_TEST(Vmstat, Thresholds) {
  zone z{};
  z.managed_pages = 262144;  // 1 GB: 8 units of 128 MB
  const int cpus = static_cast<int>(num_online_cpus());
  const int fls_cpus = cpus >= 2 ? 2 : 1;
  EXPECT_EQ(calculate_normal_threshold(&z), 2 * fls_cpus * 5);
  z.managed_pages = 16384;
  EXPECT_EQ(calculate_normal_threshold(&z), 2 * fls_cpus * 1);
  z.watermark[WMARK_MIN] = 1024;
  z.watermark[WMARK_LOW] = 1286;
  EXPECT_EQ(calculate_pressure_threshold(&z), static_cast<int>(min(125l, 262l / cpus)));
  z.watermark[WMARK_LOW] = 1024;
  EXPECT_EQ(calculate_pressure_threshold(&z), 1);

  // The live zone: every online processor's set and the node take the normal threshold;
  // the drift mark is set where the drift could pass the low-min distance.
  refresh_zone_stat_thresholds();
  zone* n = normal();
  const int t = calculate_normal_threshold(n);
  unsigned cpu;
  for_each_online_cpu(cpu) {
    EXPECT_EQ(zone_pageset(n, cpu)->stat_threshold, t);
    EXPECT_EQ(per_cpu_ptr(contig_page_data.per_cpu_nodestats, cpu)->stat_threshold, t);
  }
  const unsigned long drift = static_cast<unsigned long>(cpus * t);
  if (drift > low_wmark_pages(n) - min_wmark_pages(n))
    EXPECT_EQ(n->percpu_drift_mark, high_wmark_pages(n) + drift);
  unsigned long saved = n->percpu_drift_mark;
  n->percpu_drift_mark = 1;
  set_pgdat_percpu_threshold(&contig_page_data, calculate_pressure_threshold);
  EXPECT_EQ(this_zone_pageset(n)->stat_threshold, calculate_pressure_threshold(n));
  n->percpu_drift_mark = saved;
  refresh_zone_stat_thresholds();
}

KERNEL_TEST(Vmstat, ProcVmstat) {
  refresh_cpu_vm_stats();
  std::string before = show(vmstat_file::vmstat);
  std::vector<std::string> lines = lines_of(before);
  ASSERT_EQ(lines.size(), 81u);
  for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
    EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), vmstat_text[i]) << i;
  EXPECT_EQ(lines[0].substr(0, 14), "nr_free_pages ");
  EXPECT_EQ(lines[80].substr(0, 25), "unevictable_pgs_stranded ");
  EXPECT_EQ(vmstat_value(before, "nr_free_pages"), global_page_state(NR_FREE_PAGES));
  // "pgpgin" and "pgpgout" are counted in sectors and shown halved.
  unsigned long in = vmstat_value(before, "pgpgin"), out = vmstat_value(before, "pgpgout");
  count_vm_events(PGPGIN, 10);
  count_vm_events(PGPGOUT, 4);
  // A negative total reads as 0.
  mod_zone_page_state(normal(), NR_BOUNCE, -(zone_page_state_raw(normal(), NR_BOUNCE) + 1000));
  refresh_cpu_vm_stats();
  std::string after = show(vmstat_file::vmstat);
  EXPECT_EQ(vmstat_value(after, "pgpgin"), in + 5);
  EXPECT_EQ(vmstat_value(after, "pgpgout"), out + 2);
  EXPECT_EQ(vmstat_value(after, "nr_bounce"), 0u);
  EXPECT_EQ(zone_page_state(normal(), NR_BOUNCE), 0u);

  // The refresh reports the negative counter ...
  {
    LogCapture log;
    EXPECT_EQ(vmstat_refresh_all(), -EINVAL);
    char want[64];
    std::snprintf(want, sizeof(want), "vmstat_refresh: nr_bounce %ld\n", static_cast<long>(atomic_read(&vm_zone_stat[NR_BOUNCE])));
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
  }
  mod_zone_page_state(normal(), NR_BOUNCE, -zone_page_state_raw(normal(), NR_BOUNCE));
  refresh_cpu_vm_stats();
  // ... but not a negative "nr_mlock".
  mod_zone_page_state(normal(), NR_MLOCK, -(zone_page_state_raw(normal(), NR_MLOCK) + 3));
  refresh_cpu_vm_stats();
  {
    LogCapture log;
    EXPECT_EQ(vmstat_refresh_all(), 0);
    EXPECT_EQ(log.text().find("nr_mlock"), std::string::npos) << log.text();
  }
  mod_zone_page_state(normal(), NR_MLOCK, 3);
  refresh_cpu_vm_stats();
}

// The zone files, byte for byte from the zone records.
KERNEL_TEST(Vmstat, ZoneFiles) {
  (void)show(vmstat_file::buddyinfo);  // the text buffer's slab exists before figures are read
  refresh_cpu_vm_stats();
  zone* z = normal();
  pglist_data* pgdat = &contig_page_data;
  ASSERT_TRUE(populated_zone(z));
  ASSERT_FALSE(populated_zone(&pgdat->node_zones[ZONE_MOVABLE]));
  char b[256];

  std::string buddy = "Node 0, zone   Normal ";
  for (unsigned o = 0; o < MAX_ORDER; o++) {
    std::snprintf(b, sizeof(b), "%6lu ", z->free_area[o].nr_free);
    buddy += b;
  }
  EXPECT_EQ(show(vmstat_file::buddyinfo), buddy + "\n");

  std::string zi = "Node 0, zone   Normal\n  per-node stats";
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
    std::snprintf(b, sizeof(b), "\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
                  node_page_state(pgdat, static_cast<node_stat_item>(i)));
    zi += b;
  }
  std::snprintf(b, sizeof(b),
                "\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu"
                "\n   node_scanned  %lu\n        spanned  %lu\n        present  %lu\n        managed  %lu",
                zone_page_state(z, NR_FREE_PAGES), min_wmark_pages(z), low_wmark_pages(z), high_wmark_pages(z),
                node_page_state(pgdat, NR_PAGES_SCANNED), z->spanned_pages, z->present_pages, z->managed_pages);
  zi += b;
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
    std::snprintf(b, sizeof(b), "\n      %-12s %lu", vmstat_text[i], zone_page_state(z, static_cast<zone_stat_item>(i)));
    zi += b;
  }
  std::snprintf(b, sizeof(b), "\n        protection: (%ld, %ld)\n  pagesets", z->lowmem_reserve[0], z->lowmem_reserve[1]);
  zi += b;
  unsigned cpu;
  for_each_online_cpu(cpu) {
    per_cpu_pageset* p = zone_pageset(z, cpu);
    std::snprintf(b, sizeof(b),
                  "\n    cpu: %u\n              count: %d\n              high:  %d\n              batch: %d"
                  "\n  vm stats threshold: %d",
                  cpu, p->pcp.count, p->pcp.high, p->pcp.batch, p->stat_threshold);
    zi += b;
  }
  std::snprintf(b, sizeof(b), "\n  node_unreclaimable:  0\n  start_pfn:           %lu\n  node_inactive_ratio: %u\n",
                z->start_pfn, pgdat->inactive_ratio);
  zi += b;
  EXPECT_EQ(show(vmstat_file::zoneinfo), zi);

  std::string pt = "Page block order: 10\nPages per block:  1024\n\n";
  std::snprintf(b, sizeof(b), "%-43s ", "Free pages count per migrate type at order");
  pt += b;
  for (int o = 0; o < 11; o++) {
    std::snprintf(b, sizeof(b), "%6d ", o);
    pt += b;
  }
  pt += "\n";
  const char* const types[] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};
  for (int t = 0; t < MIGRATE_TYPES; t++) {
    std::snprintf(b, sizeof(b), "Node %4d, zone %8s, type %12s ", 0, "Normal", types[t]);
    pt += b;
    for (unsigned o = 0; o < MAX_ORDER; o++) {
      unsigned long n = 0;
      for (list_head* l = z->free_area[o].free_list[t].next; l != &z->free_area[o].free_list[t]; l = l->next) n++;
      std::snprintf(b, sizeof(b), "%6lu ", n);
      pt += b;
    }
    pt += "\n";
  }
  std::snprintf(b, sizeof(b), "\n%-23s", "Number of blocks type ");
  pt += b;
  for (const char* t : types) {
    std::snprintf(b, sizeof(b), "%12s ", t);
    pt += b;
  }
  pt += "\nNode 0, zone   Normal ";
  unsigned long blocks[MIGRATE_TYPES] = {};
  for (unsigned long pfn = z->start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages)
    if (pfn_valid(pfn) && page_zone(pfn_to_page(pfn)) == z) blocks[get_pageblock_migratetype(pfn_to_page(pfn))]++;
  for (unsigned long n : blocks) {
    std::snprintf(b, sizeof(b), "%12lu ", n);
    pt += b;
  }
  pt += "\n";
  EXPECT_EQ(show(vmstat_file::pagetypeinfo), pt);
  EXPECT_EQ(blocks[0] + blocks[1] + blocks[2] + blocks[3], DIV_ROUND_UP(z->spanned_pages, pageblock_nr_pages));
}

}  // namespace
