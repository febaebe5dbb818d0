// The board's processor: the two hardware threads of the BMIPS4380.
//
// Each `Cpu` holds the architectural state of one thread: the general registers, HI/LO
// and PC of interpreted code, coprocessor 0, the LL bit, its interrupt inputs, and the
// interpreter's private caches (data soft-TLB, fetch cache, decoded pages). What the two
// threads share lives in `Tlb`: the 32 TLB entries (the second thread uses the first
// thread's TLB) and the core's own controls (CP0 register 22 selects 0-2, 4-6 and the
// core register block), which belong to the core rather than to a thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "asm/hosted.h"

namespace sim {

class Board;
class BmipsCore;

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
constexpr std::uint32_t KSU = 3u << 3;
constexpr std::uint32_t IM_SHIFT = 8, IM_MASK = 0xFFu << 8;
constexpr std::uint32_t NMI = 1u << 19, SR = 1u << 20, TS = 1u << 21, BEV = 1u << 22;
constexpr std::uint32_t CU0 = 1u << 28, CU1 = 1u << 29, CU2 = 1u << 30, CU3 = 1u << 31;
}  // namespace st
namespace ca {  // Cause bits
constexpr std::uint32_t EXC_SHIFT = 2, EXC_MASK = 0x1Fu << 2;
constexpr std::uint32_t IP_SHIFT = 8, IP_MASK = 0xFFu << 8;
constexpr std::uint32_t WP = 1u << 22, IV = 1u << 23, DC = 1u << 27;
constexpr std::uint32_t CE_SHIFT = 28, CE_MASK = 3u << 28, TI = 1u << 30, BD = 1u << 31;
}  // namespace ca
namespace pg {  // PageGrain bits
constexpr std::uint32_t RIE = 1u << 31, XIE = 1u << 30, IEC = 1u << 27;
}  // namespace pg

// Exception codes (Cause.ExcCode).
enum ExcCode : unsigned {
  EXC_INT = 0, EXC_MOD = 1, EXC_TLBL = 2, EXC_TLBS = 3, EXC_ADEL = 4, EXC_ADES = 5,
  EXC_IBE = 6, EXC_DBE = 7, EXC_SYS = 8, EXC_BP = 9, EXC_RI = 10, EXC_CPU = 11,
  EXC_OV = 12, EXC_TR = 13, EXC_TLBRI = 19, EXC_TLBXI = 20, EXC_WATCH = 23,
  EXC_MCHECK = 24,
};

constexpr unsigned kTlbEntries = 32;
constexpr std::uint32_t kPrid = 0x0002A044;         // Broadcom BMIPS4380, revision 4.4
// Where the core register block sits: CP0 register 22 select 6 names it; the kernel
// reaches it in the register window at physical + 0x80000000.
constexpr std::uint32_t kRelocVecCtl0 = 0x30000, kRelocVecCtl1 = 0x38000;

struct TlbEntry {
  std::uint32_t pagemask = 0;
  std::uint32_t entryhi = 0;   // VPN2 and ASID
  std::uint32_t entrylo0 = 0;  // RI, XI, PFN, C, D, V, G
  std::uint32_t entrylo1 = 0;
};

// The TLB both hardware threads share, and the controls of the core they share.
// TLB writes are serialised by `lock`; readers outside the interpreter's caches take it
// too. Every write bumps `generation` and tells every thread which index changed so that
// their private caches drop what they derived from it.
struct Tlb {
  std::mutex lock;
  TlbEntry entry[kTlbEntries];
  std::atomic<std::uint32_t> generation{0};
  // CP0 register 22 selects 0-7 as the core holds them (select 3 bit 31 reads as the
  // number of the reading thread).
  std::uint32_t brcm[8] = {};
  // Cause IP0/IP1: the software interrupt bits are the core's, shared by both threads
  // (a thread interrupts the other by setting the other's bit); CP0 register 22 select
  // 1 routes them, each bit then being one thread's own (see Cpu::write_sw_ip).
  std::atomic<std::uint32_t> sw_ip{0};
  // The Count rate when it follows the CPU clock divider: from board time `div_base_ns`
  // on, Count has advanced `div_base_ticks` plus the undivided ticks since then shifted
  // right by `div_shift` (log2 of the divisor, CP0 register 22 select 5 bits 30-29).
  std::mutex div_lock;
  std::uint64_t div_base_ns = 0;
  std::uint64_t div_base_ticks = 0;
  unsigned div_shift = 0;
};

// One decoded instruction of the interpreter (see interp.cc).
struct Op;
struct DecodedPage;
class Interp;

// A data translation the interpreter caches: host = vaddr + addend for the 4 KB page
// whose base is in the tag. `src` is the TLB index the translation came from, or kNoSrc
// for the unmapped segments.
struct StlbEntry {
  std::uint32_t rtag;
  std::uint32_t wtag;
  std::uint32_t addend;
  std::uint32_t src;
};
constexpr unsigned kStlbSize = 256;
constexpr std::uint32_t kNoSrc = 0xFF;
constexpr std::uint32_t kBadTag = 1;  // never equal to a page base

// The register file of interpreted code: R[0..31], HI, LO, PC, then a sink that takes
// the results written to register 0. `hw_regs` is the kernel's view of its first part.
enum : unsigned { R_HI = 32, R_LO = 33, R_PC = 34, R_SINK = 35, kRegFile = 36 };

class Cpu {
 public:
  Cpu(Board& board, unsigned id, Tlb& tlb);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  Board& board;
  const unsigned id;
  Tlb& tlb;
  // The core register block, whose relocation registers place the vectors; set when the
  // board's devices are installed.
  BmipsCore* core = nullptr;

  // Interpreted state (see the enum above).
  std::uint32_t R[kRegFile] = {};
  hw_regs* regs() { return reinterpret_cast<hw_regs*>(R); }
  std::uint32_t& pc() { return R[R_PC]; }

  // LL bit and the host address of the linked word.
  std::atomic<bool> ll_bit{false};
  std::uint32_t ll_host = 0;
  std::uint32_t ll_value = 0;
  void clear_ll();

  // Coprocessor 0 storage, indexed [register][select]. Count, Random and the pending
  // bits of Cause are produced on read; use read_cp0/write_cp0 for the semantics.
  std::uint32_t cp0[32][8] = {};
  std::uint32_t read_cp0(unsigned reg, unsigned sel);
  void write_cp0(unsigned reg, unsigned sel, std::uint32_t value);
  std::uint32_t status() const { return cp0[C0_STATUS][0]; }
  // Kernel mode: KSU = 0, or EXL or ERL set.
  bool kernel_mode() const {
    std::uint32_t s = cp0[C0_STATUS][0];
    return (s & (st::EXL | st::ERL)) || !(s & st::KSU);
  }
  std::uint32_t asid() const { return cp0[C0_ENTRYHI][0] & 0xFF; }

  // Register gp of native kernel code (the interpreter uses R[28]).
  std::uint32_t native_gp = 0;

  // Hardware interrupt inputs IP2..IP6 as levels (bit n = IPn), set by the devices.
  std::atomic<std::uint32_t> hw_lines{0};
  // Set when an input changes, so that a sleeping `wait` wakes up.
  std::atomic<std::uint32_t> wake_seq{0};
  // Something the interpreter must look at between instructions: an interrupt input
  // changed, the other thread rewrote a TLB entry, or decoded code changed.
  std::atomic<std::uint32_t> attention{0};
  // TLB indexes the other thread rewrote since this thread last looked (bit per index).
  std::atomic<std::uint32_t> tlb_dirty{0};

  void set_line(unsigned ip, bool level);

  // Count/Compare: Count is derived from the board clock.
  std::uint32_t read_count() const;
  void write_count(std::uint32_t v);
  void write_compare(std::uint32_t v);
  bool timer_pending() const;
  std::uint64_t compare_due_ns() const;

  // Watch pair 0: whether WatchLo enables one of `kinds` (bit 2 fetch, 1 load, 0 store)
  // for the doubleword under WatchHi's mask that holds va; and the check of an access of
  // one kind, which sets WatchHi's status bit and gives EXC_WATCH (0 when it does not
  // match, its ASID differs without G, or the exception level defers it to Cause.WP).
  static constexpr unsigned kWatchI = 4, kWatchR = 2, kWatchW = 1;
  bool watch_covers(std::uint32_t va, unsigned kinds) const;
  unsigned watch_match(std::uint32_t va, unsigned kind);

  // The pending-interrupt bits Cause.IP as software would read them now.
  std::uint32_t pending_ip() const;
  // The software-interrupt bits this thread sees (both until routed, then its own), those
  // of them that are pending, and a write of Cause.IP0-1 by this thread.
  std::uint32_t own_sw_bit() const;
  std::uint32_t sw_pending() const;
  void write_sw_ip(std::uint32_t sw);
  // True when an interrupt is pending and Status lets it through.
  bool interrupt_deliverable() const;

  // Exception entry as the processor makes it: EPC (the branch when `bd`), Cause.BD,
  // ExcCode, CE, EXL, the LL bit cleared, and PC at the vector. BadVAddr, Context and
  // EntryHi are set by the caller where the exception needs them. `refill` selects the
  // TLB refill vector (when EXL was clear).
  void exception(unsigned code, std::uint32_t epc, bool bd, bool refill = false,
                 unsigned ce = 0);
  // Sets BadVAddr, Context.BadVPN2 and EntryHi.VPN2 for a TLB exception at `va`.
  void tlb_fault_regs(std::uint32_t va);
  // eret: to ErrorEPC when ERL, else EPC; clears ERL or EXL and the LL bit.
  void eret();
  // The normal vectors' base: EBase, or where the core's relocation register for this
  // thread moved them.
  std::uint32_t vector_base() const;
  // Where exception `code` enters now (refill: the TLB refill vector).
  std::uint32_t vector_for(unsigned code, bool refill) const;

  // TLB instructions.
  void tlbp();
  void tlbr();
  void tlbwi();
  void tlbwr();
  void tlb_write(unsigned index);

  // wait: sleeps until an interrupt enabled in IM is pending (or the board stops).
  void wait_for_interrupt();

  // The interpreter and its caches for this thread.
  Interp& interp() { return *interp_; }
  // Instructions this thread has completed in the interpreter (exact whenever it is not
  // interpreting).
  std::uint64_t instructions() const;
  // Instruction words this thread has decoded so far, and the decoded 4 KB pages it
  // holds (what a cache flush costs it, and what it keeps).
  std::uint64_t decoded_words() const;
  std::size_t decoded_pages() const;

  // Starts this thread (thread 1) at its reset vector on a host thread of its own, and
  // stops and joins it again (used before the board goes away).
  void start_thread();
  void stop_thread();
  // Started and not yet parked (stopped, or ended by a fatal error or the board's halt),
  // or run by a host thread of the caller's as a processor (`set_native_running`).
  bool running() const;
  // A host thread that runs native code as this processor (thread 1) reports its start
  // and end, so that the virtual clock waits for it as for a started thread.
  void set_native_running(bool on);

  // Number of times a native gate routine returned after an eret (see hw_eret).
  bool eret_flag = false;

 private:
  std::uint32_t random_next();
  std::int64_t count_offset_ = 0;     // Count = (ticks + offset) mod 2^32
  std::atomic<bool> compare_hit_{false};
  std::uint32_t compare_ = 0;
  std::uint64_t compare_due_ = 0;      // absolute Count tick of the next match
  unsigned compare_event_ = 0;         // the board-clock event of the match
  std::uint32_t random_ = kTlbEntries - 1;
  std::unique_ptr<Interp> interp_;
  std::atomic<bool> started_{false};
  std::atomic<bool> native_running_{false};
  friend class Interp;
};

// The processor that the calling host thread is running, or null.
Cpu* current_cpu();
void set_current_cpu(Cpu* cpu);

// Power-on state of a thread's coprocessor 0 (also used when thread 1 is started).
void reset_cp0(Cpu& c);

// How the interpreter takes an instruction word: carried out, refused as a reserved
// instruction, or refused as a coprocessor-1/2 (FPU) instruction, which the kernel
// emulates.
enum class InsnClass { kImplemented, kReserved, kCoprocessor };
InsnClass classify(std::uint32_t word);

// Drops every decoded instruction of the physical page that holds `phys` (all threads of
// the caller's board).
void invalidate_code_phys(Cpu& caller, std::uint32_t phys, std::uint32_t len);
// Drops every decoded instruction of the caller's board.
void invalidate_code_all(Cpu& caller);

}  // namespace sim
