// The board's processor: one BMIPS4380 hardware thread.
//
// Holds the architectural state of one thread (general registers for interpreted
// code, HI/LO, PC, coprocessor 0) and its interrupt lines. Both threads share one TLB.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace sim {

class Board;

// Coprocessor 0 register numbers.
enum Cp0Reg : unsigned {
  C0_INDEX = 0, C0_RANDOM = 1, C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3, C0_CONTEXT = 4,
  C0_PAGEMASK = 5, C0_WIRED = 6, C0_HWRENA = 7, C0_BADVADDR = 8, C0_COUNT = 9,
  C0_ENTRYHI = 10, C0_COMPARE = 11, C0_STATUS = 12, C0_CAUSE = 13, C0_EPC = 14,
  C0_PRID = 15, C0_CONFIG = 16, C0_LLADDR = 17, C0_WATCHLO = 18, C0_WATCHHI = 19,
  C0_BRCM = 22, C0_DEBUG = 23, C0_DEPC = 24, C0_PERFCTL = 25, C0_ERRCTL = 26,
  C0_CACHEERR = 27, C0_TAGLO = 28, C0_TAGHI = 29, C0_ERROREPC = 30, C0_DESAVE = 31,
};
// Select 1 of register 15 is EBase; select 1 of register 5 is PageGrain.

namespace st {  // Status bits
constexpr std::uint32_t IE = 1u << 0, EXL = 1u << 1, ERL = 1u << 2, UM = 1u << 4;
constexpr std::uint32_t IM_SHIFT = 8, IM_MASK = 0xFFu << 8;
constexpr std::uint32_t BEV = 1u << 22, CU0 = 1u << 28, CU1 = 1u << 29;
}  // namespace st
namespace ca {  // Cause bits
constexpr std::uint32_t EXC_SHIFT = 2, EXC_MASK = 0x1Fu << 2;
constexpr std::uint32_t IP_SHIFT = 8, IP_MASK = 0xFFu << 8;
constexpr std::uint32_t IV = 1u << 23, CE_SHIFT = 28, BD = 1u << 31;
}  // namespace ca

// Exception codes (Cause.ExcCode).
enum ExcCode : unsigned {
  EXC_INT = 0, EXC_MOD = 1, EXC_TLBL = 2, EXC_TLBS = 3, EXC_ADEL = 4, EXC_ADES = 5,
  EXC_IBE = 6, EXC_DBE = 7, EXC_SYS = 8, EXC_BP = 9, EXC_RI = 10, EXC_CPU = 11,
  EXC_OV = 12, EXC_TR = 13, EXC_WATCH = 23, EXC_MCHECK = 24,
};

constexpr unsigned kTlbEntries = 32;

struct TlbEntry {
  std::uint32_t pagemask = 0;
  std::uint32_t entryhi = 0;   // VPN2 and ASID
  std::uint32_t entrylo0 = 0;  // PFN, C, D, V, G (+ RI/XI in the top bits)
  std::uint32_t entrylo1 = 0;
};

// The TLB both hardware threads share. Writes are serialised by `lock`; lookups read
// a generation count to notice concurrent changes.
struct Tlb {
  std::mutex lock;
  TlbEntry entry[kTlbEntries];
  std::atomic<std::uint32_t> generation{0};
};

class Cpu {
 public:
  Cpu(Board& board, unsigned id, Tlb& tlb);

  Board& board;
  const unsigned id;
  Tlb& tlb;

  // Interpreted state.
  std::uint32_t gpr[32] = {};
  std::uint32_t hi = 0, lo = 0;
  std::uint32_t pc = 0;
  bool ll_bit = false;
  std::uint32_t ll_addr = 0;  // physical address of the linked word

  // Coprocessor 0, indexed [register][select]. Count and the interrupt-pending bits
  // of Cause are computed on read; see cp0.cc.
  std::uint32_t cp0[32][8] = {};

  // Register gp of native kernel code (the interpreter uses gpr[28]).
  std::uint32_t native_gp = 0;

  // Hardware interrupt inputs IP2..IP7 as levels (bit n = IPn), set by the devices.
  std::atomic<std::uint32_t> hw_lines{0};
  // Set when an input changes, so that a sleeping `wait` wakes up.
  std::atomic<std::uint32_t> wake_seq{0};

  void set_line(unsigned ip, bool level);

  // Count/Compare: Count is derived from the board clock.
  std::uint32_t read_count() const;
  void write_count(std::uint32_t v);
  void write_compare(std::uint32_t v);
  bool timer_pending() const;

  // The pending-interrupt bits Cause.IP as software would read them now.
  std::uint32_t pending_ip() const;
  // True when an interrupt is pending and Status lets it through.
  bool interrupt_deliverable() const;

 private:
  std::int64_t count_offset_ = 0;     // Count = (ticks + offset) mod 2^32
  std::atomic<bool> compare_hit_{false};
  std::uint32_t compare_ = 0;
  std::uint64_t compare_due_ = 0;      // absolute Count tick of the next match
  friend struct CpuTimer;
};

// The processor that the calling host thread is running, or null.
Cpu* current_cpu();
void set_current_cpu(Cpu* cpu);

}  // namespace sim
