// Memory sections: 128 sections of 65536 frames, each with its own array of page
// records and its page-block bitmap, allocated from boot memory for the sections that
// hold memory.
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/string.h>
#include <krevo/bootmem.h>
#include <krevo/memblock.h>

namespace krevo {

mem_section mem_section_[NR_MEM_SECTIONS];

namespace {

constexpr unsigned long SPARSE_GOAL = 16ul << 20;  // boot allocations prefer memory above 16 MB

unsigned long sparse_encode_mem_map(page* mem_map, unsigned long pnum) {
  return reinterpret_cast<unsigned long>(mem_map - section_nr_to_pfn(pnum));
}

void sparse_init_one_section(mem_section* ms, unsigned long pnum, page* mem_map, unsigned long* usemap) {
  ms->section_mem_map &= ~SECTION_MAP_MASK;
  ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
  ms->pageblock_flags = usemap;
}

}  // namespace

unsigned long usemap_size() { return SECTION_BLOCKFLAGS_BITS / 8; }
static_assert(SECTION_BLOCKFLAGS_BITS / 8 == 32);

page* sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum) {
  return reinterpret_cast<page*>(coded_mem_map & SECTION_MAP_MASK) + section_nr_to_pfn(pnum);
}

void mminit_validate_memmodel_limits(unsigned long* start_pfn, unsigned long* end_pfn) {
  if (*start_pfn > MAX_PHYSMEM_PFN) {
    WARN_ONCE(true, "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn, *end_pfn,
              MAX_PHYSMEM_PFN);
    *start_pfn = MAX_PHYSMEM_PFN;
    *end_pfn = MAX_PHYSMEM_PFN;
  } else if (*end_pfn > MAX_PHYSMEM_PFN) {
    WARN_ONCE(true, "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn, *end_pfn,
              MAX_PHYSMEM_PFN);
    *end_pfn = MAX_PHYSMEM_PFN;
  }
}

void memory_present(int nid, unsigned long start, unsigned long end) {
  start &= PAGE_SECTION_MASK;
  mminit_validate_memmodel_limits(&start, &end);
  for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
    mem_section* ms = __pfn_to_section(pfn);
    if (!ms->section_mem_map)
      ms->section_mem_map = (static_cast<unsigned long>(nid) << SECTION_NID_SHIFT) | SECTION_MARKED_PRESENT;
  }
}

void sparse_memory_present_with_active_regions(int nid) {
  unsigned long start, end;
  int i, this_nid;
  for_each_mem_pfn_range(i, nid, &start, &end, &this_nid) memory_present(this_nid, start, end);
}

unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn) {
  unsigned long nr_pages = 0;
  mminit_validate_memmodel_limits(&start_pfn, &end_pfn);
  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
    if (nid != 0 || !pfn_present(pfn)) continue;
    nr_pages += PAGES_PER_SECTION;
  }
  return nr_pages * sizeof(page);
}

namespace {

int sparse_early_nid(const mem_section* ms) {
  return static_cast<int>(ms->section_mem_map >> SECTION_NID_SHIFT);
}

void sparse_early_usemaps_alloc_node(unsigned long** usemap_map, unsigned long pnum_begin,
                                     unsigned long pnum_end, unsigned long usemap_count, int nid) {
  void* usemap = __alloc_bootmem_node_nopanic(NODE_DATA(nid), usemap_size() * usemap_count, 64, SPARSE_GOAL);
  if (!usemap) {
    pr_warn("%s: allocation failed\n", "sparse_early_usemaps_alloc_node");
    return;
  }
  for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
    if (!present_section_nr(pnum)) continue;
    usemap_map[pnum] = static_cast<unsigned long*>(usemap);
    usemap = static_cast<char*>(usemap) + usemap_size();
  }
}

page* sparse_mem_map_populate(unsigned long, int nid) {
  unsigned long size = PAGE_ALIGN(sizeof(page) * PAGES_PER_SECTION);
  return static_cast<page*>(__alloc_bootmem_node_high(NODE_DATA(nid), size, PAGE_SIZE, SPARSE_GOAL));
}

}  // namespace

void sparse_mem_maps_populate_node(page** map_map, unsigned long pnum_begin, unsigned long pnum_end,
                                   unsigned long map_count, int nid) {
  unsigned long size = PAGE_ALIGN(sizeof(page) * PAGES_PER_SECTION);
  void* map = __alloc_bootmem_node_high(NODE_DATA(nid), size * map_count, PAGE_SIZE, SPARSE_GOAL);
  if (map) {
    for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
      if (!present_section_nr(pnum)) continue;
      map_map[pnum] = static_cast<page*>(map);
      map = static_cast<char*>(map) + size;
    }
    return;
  }
  for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
    if (!present_section_nr(pnum)) continue;
    map_map[pnum] = sparse_mem_map_populate(pnum, nid);
    if (map_map[pnum]) continue;
    pr_err("%s: sparsemem memory map backing failed some memory will not be available\n", __func__);
    mem_section_[pnum].section_mem_map = 0;
  }
}

void sparse_init() {
  auto** usemap_map = static_cast<unsigned long**>(
      __alloc_bootmem(sizeof(unsigned long*) * NR_MEM_SECTIONS, 64, SPARSE_GOAL));
  if (!usemap_map) panic("can not allocate usemap_map\n");

  // Groups of present sections of one node: one bitmap allocation each.
  unsigned long pnum_begin = NR_MEM_SECTIONS, usemap_count = 0;
  int nid_begin = 0;
  for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
    if (!present_section_nr(pnum)) continue;
    int nid = sparse_early_nid(&mem_section_[pnum]);
    if (pnum_begin == NR_MEM_SECTIONS) {
      pnum_begin = pnum;
      nid_begin = nid;
      usemap_count = 1;
      continue;
    }
    if (nid == nid_begin) {
      usemap_count++;
      continue;
    }
    sparse_early_usemaps_alloc_node(usemap_map, pnum_begin, pnum, usemap_count, nid_begin);
    pnum_begin = pnum;
    nid_begin = nid;
    usemap_count = 1;
  }
  if (pnum_begin != NR_MEM_SECTIONS)
    sparse_early_usemaps_alloc_node(usemap_map, pnum_begin, NR_MEM_SECTIONS, usemap_count, nid_begin);

  for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
    if (!present_section_nr(pnum)) continue;
    unsigned long* usemap = usemap_map[pnum];
    if (!usemap) continue;
    page* map = sparse_mem_map_populate(pnum, sparse_early_nid(&mem_section_[pnum]));
    if (!map) {
      pr_err("%s: sparsemem memory map backing failed some memory will not be available\n",
             "sparse_early_mem_map_alloc");
      mem_section_[pnum].section_mem_map = 0;
      continue;
    }
    sparse_init_one_section(&mem_section_[pnum], pnum, map, usemap);
  }
  vmemmap_populate_print_last();
  free_bootmem(__pa(usemap_map), sizeof(unsigned long*) * NR_MEM_SECTIONS);
}

void vmemmap_populate_print_last() {}

}  // namespace krevo
