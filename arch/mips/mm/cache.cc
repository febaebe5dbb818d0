// Cache set-up and the page rules: the probe's entry, the table of mapping protections,
// the cacheability attribute ("cca"), and when a page's data-cache lines must be written
// back before a user mapping of another colour can see it.
#include <krevo/bitops.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include "asm/bootinfo.h"
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/page.h"
#include "asm/pgtable.h"

namespace krevo {

unsigned long shm_align_mask = PAGE_SIZE - 1;
unsigned long _page_cachable_default;
int cca = -1;
unsigned long protection_map[16];

int cca_setup(char* s) {
  (void)get_option(&s, &cca);
  return 0;
}

namespace {

// Page-table bits of each memory-area protection (read 1, write 2, execute 4, shared 8).
// Private mappings are never writable: the first write copies the page.
constexpr u32 kProtectionBits[16] = {
    _PAGE_PRESENT | _PAGE_NO_EXEC | _PAGE_NO_READ,  // private none
    _PAGE_PRESENT | _PAGE_NO_EXEC,                  // r
    _PAGE_PRESENT | _PAGE_NO_EXEC | _PAGE_NO_READ,  // w
    _PAGE_PRESENT | _PAGE_NO_EXEC,                  // rw
    _PAGE_PRESENT,                                  // x
    _PAGE_PRESENT,                                  // rx
    _PAGE_PRESENT,                                  // wx
    _PAGE_PRESENT,                                  // rwx
    _PAGE_PRESENT | _PAGE_NO_EXEC | _PAGE_NO_READ,  // shared none
    _PAGE_PRESENT | _PAGE_NO_EXEC,                  // r
    _PAGE_PRESENT | _PAGE_WRITE | _PAGE_NO_EXEC | _PAGE_NO_READ,  // w
    _PAGE_PRESENT | _PAGE_WRITE | _PAGE_NO_EXEC,                  // rw
    _PAGE_PRESENT,                                                // x
    _PAGE_PRESENT,                                                // rx
    _PAGE_PRESENT | _PAGE_WRITE,                                  // wx
    _PAGE_PRESENT | _PAGE_WRITE,                                  // rwx
};
static_assert(kProtectionBits[0] == 0x31 && kProtectionBits[3] == 0x11 && kProtectionBits[10] == 0x33 &&
              kProtectionBits[11] == 0x13 && kProtectionBits[15] == 0x03);

void setup_protection_map() {
  for (unsigned i = 0; i < 16; i++) protection_map[i] = _page_cachable_default | kProtectionBits[i];
}

bool same_colour(unsigned long a, unsigned long b) { return ((a ^ b) & shm_align_mask) == 0; }

}  // namespace

void cpu_cache_init() {
  if (boot_cpu_data().options & MIPS_CPU_4K_CACHE) r4k_cache_init();
  setup_protection_map();
}

// The data-cache-dirty flag changes with atomic bit operations only.
void SetPageDcacheDirty(page* pg) { set_bit(PG_dcache_dirty, &pg->flags); }
void ClearPageDcacheDirty(page* pg) { clear_bit(PG_dcache_dirty, &pg->flags); }

// Until page-cache mappings exist, every page counts as mapped somewhere, so its lines
// are written back at once instead of being deferred.
__attribute__((weak)) address_space* page_mapping(page* pg) {
  uintptr_t m = reinterpret_cast<uintptr_t>(pg->mapping);
  return (m & 1) ? nullptr : pg->mapping;
}
__attribute__((weak)) bool mapping_mapped(address_space*) { return true; }

void __flush_dcache_page(page* pg) {
  address_space* mapping = page_mapping(pg);
  if (mapping && !mapping_mapped(mapping)) {
    SetPageDcacheDirty(pg);
    return;
  }
  flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(pg)));
}

void __flush_anon_page(page* pg, unsigned long vmaddr) {
  unsigned long addr = reinterpret_cast<unsigned long>(page_address(pg));
  if (same_colour(addr, vmaddr)) return;
  if (page_mapcount(pg) > 0 && !Page_dcache_dirty(pg)) {
    void* kaddr = kmap_coherent(pg, vmaddr);
    flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
    kunmap_coherent();
  } else {
    flush_data_cache_page(addr);
  }
}

void __update_cache(unsigned long address, u32 pte) {
  page* pg = pfn_to_page(pte >> _PFN_SHIFT);
  if (!pg) return;
  if (Page_dcache_dirty(pg)) {
    unsigned long addr = reinterpret_cast<unsigned long>(page_address(pg));
    bool exec = !(pte & _PAGE_NO_EXEC);
    if (exec || !same_colour(address & PAGE_MASK, addr)) flush_data_cache_page(addr);
    ClearPageDcacheDirty(pg);
  }
}

}  // namespace krevo
