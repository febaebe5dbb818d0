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
#include "sim/board.h"
#include "sim/cpu.h"

namespace cputest {

struct ElfImage {
  struct Seg {
    std::uint32_t vaddr;
    std::uint32_t flags;              // PF_X 1, PF_W 2, PF_R 4
    std::vector<std::uint8_t> bytes;  // file part, then zeros up to memsz
  };
  std::vector<Seg> segs;
  std::vector<Seg> code;  // the sections holding instructions
  std::map<std::string, std::uint32_t> syms;
  std::uint32_t entry = 0;
  bool ok = false;

  std::uint32_t sym(const std::string& name) const {
    auto it = syms.find(name);
    EXPECT_NE(it, syms.end()) << "no symbol " << name;
    return it == syms.end() ? 0 : it->second;
  }
};

inline ElfImage read_elf(const std::string& path) {
  ElfImage img;
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t o) { return static_cast<std::uint32_t>(d[o] | d[o + 1] << 8); };
  auto u32 = [&](std::size_t o) {
    return static_cast<std::uint32_t>(d[o] | d[o + 1] << 8 | d[o + 2] << 16 | static_cast<std::uint32_t>(d[o + 3]) << 24);
  };
  if (d.size() < 52 || std::memcmp(d.data(), "\x7f" "ELF\x01\x01", 6) != 0 || u16(18) != 8) return img;
  img.entry = u32(24);
  std::uint32_t phoff = u32(28), shoff = u32(32);
  unsigned phnum = u16(44), shnum = u16(48);
  for (unsigned i = 0; i < phnum; i++) {
    std::size_t p = phoff + i * 32;
    if (u32(p) != 1) continue;  // PT_LOAD
    ElfImage::Seg s;
    s.vaddr = u32(p + 8);
    s.flags = u32(p + 24);
    std::uint32_t off = u32(p + 4), filesz = u32(p + 16), memsz = u32(p + 20);
    s.bytes.assign(d.begin() + off, d.begin() + off + filesz);
    s.bytes.resize(memsz, 0);
    img.segs.push_back(std::move(s));
  }
  for (unsigned i = 0; i < shnum; i++) {
    std::size_t sh = shoff + i * 40;
    if (u32(sh + 4) == 1 && (u32(sh + 8) & 4)) {  // SHT_PROGBITS, SHF_EXECINSTR
      std::uint32_t off = u32(sh + 16), size = u32(sh + 20);
      img.code.push_back({u32(sh + 12), 5, std::vector<std::uint8_t>(d.begin() + off, d.begin() + off + size)});
    }
    if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
    std::uint32_t off = u32(sh + 16), size = u32(sh + 20), link = u32(sh + 24);
    std::uint32_t stroff = u32(shoff + link * 40 + 16);
    for (std::uint32_t e = off; e + 16 <= off + size; e += 16) {
      std::string name(reinterpret_cast<const char*>(&d[stroff + u32(e)]));
      if (!name.empty()) img.syms[name] = u32(e + 4);
    }
  }
  img.ok = true;
  return img;
}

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
