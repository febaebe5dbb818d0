// User programs on the whole fault road: the generated TLB handlers with the kernel's
// slow-path stubs, the test task's space as the current directory, and an action for
// SIGSEGV and SIGBUS that enters the program's recording handler. User addresses 0-32 MB
// (program and stack) stay on the test task's wired entry; the areas under test lie above.
// Include after user_task.h.
#pragma once
#include <cstdlib>
#include <cstring>

#include "../tlbex/tlbex_support.h"
#include "asm/kmap_coherent.h"
#include "asm/tlbflush.h"
#include <krevo/signal.h>

namespace fault_test {

// In kernel context, after the task's install(): the handlers, with the kernel's own
// slow-path stubs bound in place of the handler tests' gates.
inline void use_fault_road(k::mm_struct* m) {
  auto unused = [](k::u32) { std::abort(); };
  tlbextest::use_generated_handlers(unused, unused);
  k::bind_tlb_fault_gates();
  // The coloured mappings of page copies take wired entries of their own, above the
  // task's.
  k::kmap_coherent_init();
  std::memcpy(m->pgd + k::USER_PTRS_PER_PGD, k::swapper_pg_dir + k::USER_PTRS_PER_PGD,
              (k::PTRS_PER_PGD - k::USER_PTRS_PER_PGD) * sizeof(k::pgd_t));
  k::tlbmiss_handler_setup_pgd(m->pgd);
  k::local_flush_tlb_all();
}

// The entry bits an area's flags give on this processor (read and execute inhibit on).
inline k::u32 prot_of(unsigned long flags) {
  k::u32 p = kProt;
  if (!(flags & k::VM_READ)) p |= k::_PAGE_NO_READ;
  if (!(flags & k::VM_EXEC)) p |= k::_PAGE_NO_EXEC;
  if ((flags & (k::VM_WRITE | k::VM_SHARED)) == (k::VM_WRITE | k::VM_SHARED)) p |= k::_PAGE_WRITE;
  return p;
}

inline k::vm_area_struct* user_area(k::mm_struct* m, unsigned long start, unsigned long end, unsigned long flags) {
  k::vm_area_struct* v = area(m, start, end, flags);
  v->hw_prot = prot_of(flags);
  return v;
}

// SIGSEGV and SIGBUS enter the handler with a siginfo.
inline void catch_fault_signals(k::u32 handler) {
  for (int s : {k::SIGSEGV, k::SIGBUS}) {
    k::k_sigaction& ka = current->sighand->action[s - 1];
    ka.sa_handler = handler;
    ka.sa_flags = k::SA_SIGINFO;
    ka.sa_mask = k::sigset_t{};
  }
}

}  // namespace fault_test
