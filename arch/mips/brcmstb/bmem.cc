// Media memory regions ("bmem"): physically contiguous RAM set aside at start-up for the
// media hardware, kept out of the boot allocator while RAM is handed over, published as
// I/O-memory resources and queried by media drivers.
#include <krevo/bootmem.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/ioport.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include "asm/brcmstb.h"
#include "asm/pgtable.h"

namespace krevo {

bmem_region bmem_regions[MAX_BMEM_REGIONS];
int n_bmem_regions;
bool bmem_disabled;
bool bmem_defaults_set;

namespace {

constexpr u64 SZ_1G = 0x40000000ull, SZ_2G = 0x80000000ull;
constexpr unsigned long LOWER_MEMORY_MAX_MB = 256, DEFAULT_BASE_MB = 64;
constexpr unsigned BMEM_NAME_SIZE = 16;

unsigned long lower_memory_mb() { return min(brcm_dram0_size_mb, LOWER_MEMORY_MAX_MB); }

void add_region(u32 addr, u32 size, bool valid) {
  bmem_regions[n_bmem_regions++] = {addr, size, valid ? 1u : 0u};
}

}  // namespace

// "bmem=size[@address]". The parsed values are compared before they are narrowed, so
// "bmem=4G" is out of range rather than a size of 0.
int bmem_setup(char* str) {
  if (!str) return 0;
  u64 lower = static_cast<u64>(lower_memory_mb()) << 20;
  char* p;
  u64 size = memparse(str, &p);
  u64 addr = 0;
  bool has_addr = false;
  if (*p == '@') {
    addr = memparse(p + 1, &p);
    has_addr = true;
  }
  if (size > SZ_1G || (has_addr && addr > SZ_2G)) {
    pr_warn("bmem: argument '%s' is out of range, ignoring\n", str);
    return 0;
  }
  if (size == 0) {
    pr_info("bmem: disabling reserved memory\n");
    bmem_disabled = true;
    return 0;
  }
  if ((size & 0xFFF) || (addr & 0xFFF)) {
    pr_warn("bmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
    return 0;
  }
  if (addr == 0) {
    if (size >= lower) {
      pr_warn("bmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str,
              brcm_dram0_size_mb);
      return 0;
    }
    addr = lower - size;
  }
  if (n_bmem_regions == MAX_BMEM_REGIONS) {
    pr_warn("bmem: too many regions, ignoring extras\n");
    return 0;
  }
  add_region(static_cast<u32>(addr), static_cast<u32>(size), false);
  return 0;
}

void bmem_carve(phys_addr_t start_in, phys_addr_t size_in, bmem_free_fn free_fn) {
  if (!bmem_defaults_set) {
    if (bmem_disabled) {
      n_bmem_regions = 0;
    } else if (n_bmem_regions == 0 && brcm_dram0_size_mb > DEFAULT_BASE_MB) {
      add_region(DEFAULT_BASE_MB << 20,
                 static_cast<u32>((lower_memory_mb() - DEFAULT_BASE_MB) << 20), false);
    }
    bmem_defaults_set = true;
  }

  u64 start = start_in, size = size_in;
  while (size > 0) {
    bmem_region* picked = nullptr;
    for (int i = 0; i < n_bmem_regions; i++) {
      bmem_region& r = bmem_regions[i];
      if (r.addr < start || u64{r.addr} + r.size > start + size) continue;
      if (!picked || r.addr < picked->addr) picked = &r;
    }
    u64 chunk;
    if (picked && picked->addr == start) {
      pr_info("bmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
              static_cast<unsigned long>(picked->size >> 20), static_cast<unsigned long>(start >> 20),
              static_cast<unsigned long>(picked->size), static_cast<unsigned long>(start));
      picked->valid = 1;
      chunk = picked->size;
    } else {
      chunk = picked ? picked->addr - start : size;
      printk(KERN_DEBUG "bmem: adding %lu MB KREVO region at %lu MB (0x%08lx@0x%08lx)\n",
               static_cast<unsigned long>(chunk >> 20), static_cast<unsigned long>(start >> 20),
               static_cast<unsigned long>(chunk), static_cast<unsigned long>(start));
      free_fn(static_cast<phys_addr_t>(start), static_cast<unsigned long>(chunk));
    }
    start += chunk;
    size -= chunk;
  }
}

void brcm_free_bootmem(phys_addr_t start, phys_addr_t size) { bmem_carve(start, size, free_bootmem); }

int brcm_memc1_bmem() {
  if (brcm_dram1_krevo_mb < brcm_dram1_size_mb && n_bmem_regions < MAX_BMEM_REGIONS) {
    u32 base = static_cast<u32>(brcm_dram1_start + (brcm_dram1_krevo_mb << 20));
    u32 size = static_cast<u32>((brcm_dram1_size_mb - brcm_dram1_krevo_mb) << 20);
    add_region(base, size, true);
    pr_info("bmem: adding extra %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
            static_cast<unsigned long>(size >> 20), static_cast<unsigned long>(base >> 20),
            static_cast<unsigned long>(size), static_cast<unsigned long>(base));
  }
  return 0;
}
core_initcall(brcm_memc1_bmem);

int bmem_region_setup() {
  int published = 0;
  for (int i = 0; i < n_bmem_regions; i++) {
    const bmem_region& r = bmem_regions[i];
    if (!r.valid) continue;
    auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
    auto* name = static_cast<char*>(kzalloc(BMEM_NAME_SIZE, GFP_KERNEL));
    if (!res || !name) {
      kfree(res);
      kfree(name);
      return 0;
    }
    snprintf(name, BMEM_NAME_SIZE, "bmem.%d", published++);
    res->name = name;
    res->start = r.addr;
    res->end = r.addr + r.size - 1;
    res->flags = IORESOURCE_MEM;
    (void)insert_resource(&iomem_resource, res);
  }
  return 0;
}
arch_initcall(bmem_region_setup);

int bmem_region_info(int idx, phys_addr_t* addr, phys_addr_t* size) {
  int count = 0;
  for (int i = 0; i < n_bmem_regions; i++) {
    if (!bmem_regions[i].valid) continue;
    if (count++ == idx) {
      *addr = bmem_regions[i].addr;
      *size = bmem_regions[i].size;
      return 0;
    }
  }
  return -ENOENT;
}

int bmem_find_region(phys_addr_t addr, phys_addr_t len) {
  int count = 0;
  for (int i = 0; i < n_bmem_regions; i++) {
    const bmem_region& r = bmem_regions[i];
    if (!r.valid) continue;
    if (r.addr <= addr && u64{r.addr} + r.size >= u64{addr} + len) return count;
    count++;
  }
  return -ENOENT;
}

// Only an entry with the present bit maps a frame: a non-empty entry without it is a
// swap location, whose bits are no frame number.
int bmem_get_page(mm_struct* mm, vm_area_struct*, unsigned long addr, page** out) {
  addr &= PAGE_MASK;
  pgd_t* pgd = &mm->pgd[addr >> PGDIR_SHIFT];
  if (pgd_none(pgd)) return -EFAULT;
  u32 pte = pte_offset_kernel(pgd, addr)->pte;
  if ((pte & ~_PAGE_GLOBAL) == 0 || !(pte & _PAGE_PRESENT)) return -EFAULT;
  unsigned long pfn = pte >> _PFN_SHIFT;
  if (!pfn_valid(pfn)) return -EFAULT;
  if (bmem_find_region(pte & ~0xFFFu, PAGE_SIZE) < 0) return -EFAULT;
  if (out) {
    *out = pfn_to_page(pfn);
    get_page(*out);
  }
  return 0;
}

}  // namespace krevo
