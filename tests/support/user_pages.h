// User memory for tests of the user-access paths: pages mapped through the TLB (global
// entries, so any address space sees them), and the no-context fault path that the
// exception vectors would take — the faulting access's exception-table entry, the bad
// address recorded for its fix-up, and a return there. Use inside KernelEnv::run.
#pragma once
#include <cstdint>

#include "asm/extable.h"
#include "asm/hosted.h"
#include "asm/mipsregs.h"
#include <krevo/mm.h>
#include <krevo/sched.h>
#include <krevo/uaccess.h>

namespace krevo_test {

inline void user_fault_gate(std::uint32_t) {
  const krevo::exception_table_entry* e = krevo::search_exception_tables(krevo::read_c0_epc());
  if (e) {
    krevo::get_current()->thread.cp0_baduaddr = krevo::read_c0_badvaddr();
    krevo::write_c0_epc(e->fixup);
  }
  hw_eret();
}

// Binds the refill and general vectors (EBase 0x80000000) to the fault path.
inline void install_user_fault_path() {
  krevo::sort_main_extable();
  hw_bind_gate(0x80000000u, user_fault_gate);
  hw_bind_gate(0x80000180u, user_fault_gate);
}

inline void remove_user_fault_path() {
  hw_unbind_gate(0x80000000u);
  hw_unbind_gate(0x80000180u);
}

// TLB entry `index` maps the page pair at va (8 KB aligned) to the frames of even and odd
// (null: that page is a hole), cached, dirty (writable unless read_only), valid, global.
inline void map_user_pair(unsigned index, std::uint32_t va, krevo::page* even, krevo::page* odd,
                          bool read_only = false) {
  auto lo = [&](krevo::page* p) -> std::uint32_t {
    if (!p) return 1;  // global, not valid
    return static_cast<std::uint32_t>(krevo::page_to_pfn(p) << 6) | (3u << 3) | (read_only ? 0u : 4u) | 3u;
  };
  krevo::write_c0_pagemask(0);
  krevo::write_c0_index(index);
  krevo::write_c0_entryhi(va);
  krevo::write_c0_entrylo0(lo(even));
  krevo::write_c0_entrylo1(lo(odd));
  krevo::tlb_write_indexed();
}

template <typename T = char>
inline T __user* user_ptr(std::uint32_t va) {
  return reinterpret_cast<T __user*>(static_cast<std::uintptr_t>(va));
}

}  // namespace krevo_test
