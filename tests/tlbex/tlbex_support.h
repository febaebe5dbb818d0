// User programs on the generated TLB handlers (tests and the benchmark): the handlers in
// place of the test task's refill gate, and an address space of one directory with a
// table of user pages. Include after user_task.h.
#pragma once
#include <cstdint>
#include <cstring>

#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/mipsregs.h"
#include "asm/pgtable.h"
#include "asm/tlbex.h"
#include "asm/traps.h"

namespace tlbextest {

namespace k = krevo;

inline k::u32 addr(const void* p) { return static_cast<k::u32>(reinterpret_cast<std::uintptr_t>(p)); }

constexpr k::u32 kCached = 3u << k::_CACHE_SHIFT;

// In kernel context, after the task's install(): the generated refill handler at the
// exception base, the load, store and modify handlers at codes 2, 3 and 1, the slow
// paths at the gates given, read and execute inhibit on.
inline void use_generated_handlers(hw_gate_fn slow_0, hw_gate_fn slow_1) {
  k::cpu_probe();
  k::build_tlb_refill_handler();
  hw_unbind_gate(0x80000000u);
  k::exception_handlers[k::EXCCODE_MOD] = addr(k::handle_tlbm);
  k::exception_handlers[k::EXCCODE_TLBL] = addr(k::handle_tlbl);
  k::exception_handlers[k::EXCCODE_TLBS] = addr(k::handle_tlbs);
  hw_bind_gate(addr(reinterpret_cast<const void*>(&k::tlb_do_page_fault_0)), slow_0);
  hw_bind_gate(addr(reinterpret_cast<const void*>(&k::tlb_do_page_fault_1)), slow_1);
  k::write_c0_pagegrain(0xC0000000u);
}

// A directory (user half empty, kernel half the kernel's), a zeroed page table, a spare
// one and eight zeroed data pages.
struct Space {
  k::pgd_t* pgd;
  k::pte_t* table;
  k::pte_t* spare_table;
  unsigned long frames;
  k::u32 phys(unsigned i) const { return static_cast<k::u32>(frames - 0x80000000u) + i * 4096u; }
  k::u32* word(unsigned i) { return reinterpret_cast<k::u32*>(frames + i * 4096u); }
  // Hangs the table at va's directory slot and makes it current on this processor.
  void use(k::u32 va) {
    pgd[va >> k::PGDIR_SHIFT].table = table;
    k::tlbmiss_handler_setup_pgd(pgd);
    k::local_flush_tlb_all();
  }
  k::pte_t& pte(k::u32 va) { return table[(va >> 12) & 1023]; }
};

inline Space make_space() {
  Space s{};
  s.pgd = reinterpret_cast<k::pgd_t*>(k::__get_free_pages(k::GFP_KERNEL, 0));
  k::pgd_init(reinterpret_cast<unsigned long>(s.pgd));
  std::memcpy(s.pgd + k::USER_PTRS_PER_PGD, k::swapper_pg_dir + k::USER_PTRS_PER_PGD,
              (k::PTRS_PER_PGD - k::USER_PTRS_PER_PGD) * sizeof(k::pgd_t));
  s.table = reinterpret_cast<k::pte_t*>(k::__get_free_pages(k::GFP_KERNEL | k::__GFP_ZERO, 0));
  s.spare_table = reinterpret_cast<k::pte_t*>(k::__get_free_pages(k::GFP_KERNEL | k::__GFP_ZERO, 0));
  s.frames = k::__get_free_pages(k::GFP_KERNEL | k::__GFP_ZERO, 3);
  return s;
}

inline void free_space(Space& s) {
  k::tlbmiss_handler_setup_pgd(k::swapper_pg_dir);
  k::free_pages(s.frames, 3);
  k::free_pages(reinterpret_cast<unsigned long>(s.spare_table), 0);
  k::free_pages(reinterpret_cast<unsigned long>(s.table), 0);
  k::free_pages(reinterpret_cast<unsigned long>(s.pgd), 0);
}

}  // namespace tlbextest
