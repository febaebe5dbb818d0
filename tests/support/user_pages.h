// User pages for the user-memory tests: a run of 4 KB pages at kBase, mapped through
// the TLB onto frames of simulated RAM, with holes and read-only pages where a test
// wants a fault. A native handler bound at the refill and general exception vectors
// resolves a fault the way the kernel's no-context page-fault path does: it looks the
// faulting instruction up in the exception table, records the bad address in the task's
// thread record and resumes at the fix-up.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "asm/extable.h"
#include "asm/mipsregs.h"
#include "asm/uaccess.h"
#include <krevo/sched.h>
#undef __init
#undef __initdata
#undef __exit
#include "krevo_test.h"
#include <krevo/sched.h>

// eret on the interpreted state (processor models that run a vector's handler to its
// eret provide it; with one that does not, returning from the handler is the eret).
extern "C" void hw_eret() __attribute__((weak));

namespace krevo_test {

enum class Page { Mapped, Hole, ReadOnly };

struct FaultLog {
  int faults = 0;
  int unresolved = 0;
  std::uint32_t last_badvaddr = 0;
};
inline FaultLog g_faults;

inline void fault_gate(std::uint32_t) {
  std::uint32_t epc = krevo::read_c0_epc();
  g_faults.faults++;
  g_faults.last_badvaddr = krevo::read_c0_badvaddr();
  const krevo::exception_table_entry* e = krevo::search_exception_tables(epc);
  if (!e) {
    // No entry: the kernel would oops here. Resume somewhere recognisable.
    g_faults.unresolved++;
    krevo::write_c0_epc(0xDEAD0000u);
  } else {
    current->thread.cp0_baduaddr = krevo::read_c0_badvaddr();
    krevo::write_c0_epc(e->fixup);
  }
  if (hw_eret) hw_eret();
}

class UserPages {
 public:
  static constexpr std::uint32_t kBase = 0x00400000u;
  static constexpr std::uint32_t kPhys = 0x06000000u;  // frames well away from the kernel's
  static constexpr std::uint32_t kPage = 4096;

  UserPages(KernelEnv& env, std::vector<Page> pages) : env_(env), pages_(std::move(pages)) {
    if (pages_.size() % 2) pages_.push_back(Page::Hole);
    std::memset(env_.board().ram_ptr(kPhys), 0, pages_.size() * kPage);
  }

  // In kernel context: binds the fault handler and writes the TLB entries.
  void install() {
    g_faults = FaultLog{};
    hw_bind_gate(0x80000000u, fault_gate);
    hw_bind_gate(0x80000180u, fault_gate);
    krevo::write_c0_pagemask(0);
    for (unsigned i = 0; i < pages_.size(); i += 2) {
      krevo::write_c0_index(i / 2);
      krevo::write_c0_entryhi(kBase + i * kPage);  // ASID 0
      krevo::write_c0_entrylo0(lo(i));
      krevo::write_c0_entrylo1(lo(i + 1));
      krevo::tlb_write_indexed();
    }
  }

  // Runs fn on the board's CPU 0 with the pages installed and the user address limit on.
  template <typename F>
  void run_with_user_limit(F fn) {
    env_.run([&] {
      krevo::sort_main_extable();
      install();
      krevo::set_fs(krevo::USER_DS);
      fn();
      krevo::set_fs(krevo::KERNEL_DS);
    });
  }
  // Maps one extra page pair at va (even page first) onto frames after the run.
  void map_extra(std::uint32_t va_even, unsigned slot) {
    std::uint32_t pfn = (kPhys >> 12) + static_cast<std::uint32_t>(pages_.size()) + 2 * slot;
    std::memset(env_.board().ram_ptr(pfn << 12), 0, 2 * kPage);
    krevo::write_c0_index(16 + slot);
    krevo::write_c0_entryhi(va_even);
    krevo::write_c0_entrylo0((pfn << 6) | 0x1F);
    krevo::write_c0_entrylo1(((pfn + 1) << 6) | 0x1F);
    krevo::tlb_write_indexed();
  }
  std::uint8_t* extra_host(unsigned slot, std::uint32_t offset) {
    std::uint32_t pfn = (kPhys >> 12) + static_cast<std::uint32_t>(pages_.size()) + 2 * slot;
    return static_cast<std::uint8_t*>(env_.board().ram_ptr((pfn << 12) + offset));
  }

  // The user address of byte `off` of the run, as a pointer, and its bytes as the board holds them.
  void* user(std::uint32_t off) const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(kBase + off)); }
  std::uint8_t* host(std::uint32_t off) { return static_cast<std::uint8_t*>(env_.board().ram_ptr(kPhys + off)); }

 private:
  std::uint32_t lo(unsigned i) const {
    // PFN, cacheable (3), dirty (writable), valid, global.
    std::uint32_t pfn = (kPhys >> 12) + i;
    switch (pages_[i]) {
      case Page::Mapped: return (pfn << 6) | (3u << 3) | 0x4 | 0x2 | 0x1;
      case Page::ReadOnly: return (pfn << 6) | (3u << 3) | 0x2 | 0x1;
      case Page::Hole: return 0x1;  // global, not valid
    }
    return 0;
  }

  KernelEnv& env_;
  std::vector<Page> pages_;
};

}  // namespace krevo_test
