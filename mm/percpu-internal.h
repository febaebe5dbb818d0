// The per-CPU allocator's records, for mm/percpu.cc and its tests.
#pragma once
#include <krevo/list.h>
#include <krevo/types.h>
#include <krevo/workqueue.h>

namespace krevo {

struct vm_struct;

// One chunk: a unit per processor at base_addr + pcpu_unit_offsets[cpu], all with the
// same area map. Map entry i is area i's start offset, bit 0 set while it is in use;
// entry map_used is the end marker (unit size | 1).
struct pcpu_chunk {
  list_head list;  // its slot's list
  int free_size;   // free bytes of one unit
  int contig_hint;  // at least the largest free area; exact after a full scan
  void* base_addr;
  int map_used;
  int map_alloc;
  int* map;
  list_head map_extend_list;  // on pcpu_map_extend_chunks
  vm_struct** data;           // the chunk's areas (null for the first chunk)
  int first_free;             // no free area below this entry
  bool immutable;             // never populated nor depopulated (the start-up chunks)
  int nr_populated;
  unsigned long populated[];  // one bit per page of a unit
};

// Geometry, fixed at start-up.
extern int pcpu_unit_pages, pcpu_unit_size, pcpu_nr_units, pcpu_atom_size, pcpu_nr_slots;
extern size_t pcpu_chunk_struct_size;
extern unsigned pcpu_low_unit_cpu, pcpu_high_unit_cpu;
extern void* pcpu_base_addr;
extern const int* pcpu_unit_map;
extern const unsigned long* pcpu_unit_offsets;
extern int pcpu_nr_groups;
extern const unsigned long* pcpu_group_offsets;
extern const size_t* pcpu_group_sizes;

extern pcpu_chunk* pcpu_first_chunk;
extern pcpu_chunk* pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern list_head* pcpu_slot;
extern int pcpu_nr_empty_pop_pages;
extern bool pcpu_atomic_alloc_failed;
extern bool pcpu_async_enabled;
extern work_struct pcpu_balance_work;

// Empty populated pages the balance work keeps ready: below LOW it is queued, up to HIGH
// it populates.
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2, PCPU_EMPTY_POP_PAGES_HIGH = 4;

int pcpu_chunk_slot(const pcpu_chunk* chunk);
// The chunk that holds a dynamic address (a per-CPU pointer's processor-0 address
// without the offset: pointer + pcpu_base_addr - __per_cpu_start).
pcpu_chunk* pcpu_chunk_addr_search(void* addr);
void pcpu_balance_workfn(work_struct* work);

// The first chunk's layout for a static section of static_size bytes.
struct pcpu_layout {
  size_t static_size, reserved_size, dyn_size, unit_size, alloc_size;
  int units_per_alloc;
};
pcpu_layout pcpu_first_chunk_layout(size_t static_size, size_t reserved_size, ssize_t dyn_size, size_t atom_size,
                                    unsigned nr_cpus);

// The allocation-info record of the first chunk.
struct pcpu_group_info {
  int nr_units;
  unsigned long base_offset;
  unsigned* cpu_map;  // NR_CPUS marks a unit without a processor
};
struct pcpu_alloc_info {
  size_t static_size, reserved_size, dyn_size, unit_size, atom_size, alloc_size;
  size_t __ai_size;
  int nr_groups;
  pcpu_group_info groups[];
};
void pcpu_dump_alloc_info(const char* lvl, const pcpu_alloc_info* ai);

}  // namespace krevo
