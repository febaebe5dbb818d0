// Shared pieces of the processor tests: MIPS programs built at build time (ELF loading
// into the board's RAM, symbol lookup), the kernel-mode set-up they run under, and a
// record of the exceptions a native general-exception gate saw.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "asm/hosted.h"
#include "krevo_test.h"
#include "mips_elf.h"
#include "sim/board.h"
#include "sim/cpu.h"

namespace cputest {

inline std::string prog_path(const std::string& name) {
  return std::string(KREVO_CPU_PROGS) + "/" + name + ".elf";
}

// What a native exception gate saw.
struct Trap {
  std::uint32_t code, cause, epc, badvaddr, status, context, entryhi;
};

inline Trap current_trap() {
  return Trap{(hw_mfc0(sim::C0_CAUSE, 0) >> 2) & 0x1F, hw_mfc0(sim::C0_CAUSE, 0), hw_mfc0(sim::C0_EPC, 0),
              hw_mfc0(sim::C0_BADVADDR, 0), hw_mfc0(sim::C0_STATUS, 0), hw_mfc0(sim::C0_CONTEXT, 0),
              hw_mfc0(sim::C0_ENTRYHI, 0)};
}

// Traps seen by stop_gate, which records the exception and ends the innermost
// hw_call_mips / hw_run in kernel mode.
inline std::vector<Trap>& traps() {
  static std::vector<Trap> t;
  return t;
}
inline void stop_gate(std::uint32_t) {
  traps().push_back(current_trap());
  hw_mtc0(sim::C0_STATUS, 0, (hw_mfc0(sim::C0_STATUS, 0) & ~0x1Fu) | sim::st::CU0);
  hw_get_regs()->pc = HW_RETURN_ADDR;
}

// User programs: a general-exception gate that ends the run on the exit system call
// (4001, status in a0) or any exception other than a system call; other system calls
// return to the next instruction.
struct UserRun {
  bool exited = false;
  std::uint32_t status = 0;
  std::vector<Trap> traps;
};
inline UserRun*& user_run() {
  static UserRun* r;
  return r;
}
inline void user_gate(std::uint32_t) {
  Trap t = current_trap();
  hw_regs* r = hw_get_regs();
  if (t.code == sim::EXC_SYS && r->gpr[2] != 4001) {
    user_run()->traps.push_back(t);
    hw_mtc0(sim::C0_EPC, 0, t.epc + 4);
    hw_eret();
    return;
  }
  if (t.code == sim::EXC_SYS) {
    user_run()->exited = true;
    user_run()->status = r->gpr[4];
  } else {
    user_run()->traps.push_back(t);
  }
  stop_gate(0);
  traps().pop_back();
}
// Runs user code at `entry` with a0 until it exits or faults. `status_bits` adds to
// Status (interrupt enables).
inline UserRun run_user(std::uint32_t entry, std::uint32_t a0 = 0, std::uint32_t status_bits = 0) {
  UserRun run;
  user_run() = &run;
  hw_bind_gate(0x80000180u, user_gate);
  hw_get_regs()->gpr[4] = a0;
  hw_mtc0(sim::C0_EPC, 0, entry);
  hw_mtc0(sim::C0_STATUS, 0, sim::st::UM | sim::st::EXL | status_bits);
  hw_eret_run();
  user_run() = nullptr;
  return run;
}

// A board whose CPU 0 runs the test in kernel mode, with EBase at 0x80000000.
class CpuTest : public ::testing::Test {
 protected:
  static sim::Settings settings() {
    sim::Settings s = krevo_test::KernelEnv::small_board();
    s.clock = sim::Clock::Mode::Virtual;
    return s;
  }
  CpuTest() : env_(settings()) {}
  explicit CpuTest(sim::Settings s) : env_(std::move(s)) {}

  sim::Board& board() { return env_.board(); }
  sim::Cpu& cpu0() { return board().cpu(0); }
  void run(const std::function<void()>& fn) { env_.run(fn); }

  void* phys(std::uint32_t p) { return board().ram_ptr(p); }
  std::uint32_t& word(std::uint32_t p) { return *static_cast<std::uint32_t*>(phys(p)); }

  // Loads a program: KSEG0 segments at their physical address, user segments at the
  // physical address equal to their virtual one (the tests map users 1:1).
  ElfImage load(const std::string& name) {
    ElfImage img = read_elf(prog_path(name));
    EXPECT_TRUE(img.ok) << "cannot read " << prog_path(name);
    for (auto& s : img.segs) {
      std::uint32_t p = s.vaddr >= 0x80000000u ? s.vaddr - 0x80000000u : s.vaddr;
      std::memcpy(phys(p), s.bytes.data(), s.bytes.size());
      if (current_cpu_ok()) hw_icache_invalidate(s.vaddr >= 0x80000000u ? s.vaddr : p + 0x80000000u,
                                                 static_cast<std::uint32_t>(s.bytes.size()));
    }
    return img;
  }
  static bool current_cpu_ok() { return sim::current_cpu() != nullptr; }

  // User addresses 0-32 MB map to the same physical addresses (one wired pair of 16 MB
  // global pages).
  static void map_users_1to1() {
    hw_mtc0(sim::C0_PAGEMASK, 0, 0x01FFE000u);
    hw_mtc0(sim::C0_ENTRYHI, 0, 0);
    hw_mtc0(sim::C0_ENTRYLO0, 0, (0u >> 6) | (3u << 3) | 7u);
    hw_mtc0(sim::C0_ENTRYLO1, 0, ((0x01000000u >> 12) << 6) | (3u << 3) | 7u);
    hw_mtc0(sim::C0_INDEX, 0, 0);
    hw_tlbwi();
    hw_mtc0(sim::C0_PAGEMASK, 0, 0);
    hw_mtc0(sim::C0_WIRED, 0, 1);
  }

  krevo_test::KernelEnv env_;
};


}  // namespace cputest
