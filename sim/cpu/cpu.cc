// Processor state, Count/Compare, interrupt lines and the hosted kernel's processor
// interface (hw_*).
#include "sim/cpu.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "asm/hosted.h"
#include "sim/board.h"

namespace sim {

namespace {
thread_local Cpu* t_cpu = nullptr;

std::mutex g_gate_lock;
std::map<std::uint32_t, hw_gate_fn> g_gates;

std::uint64_t count_ticks(Board& b) {
  // Count runs at half the processor clock.
  std::uint64_t ns = b.clock().now_ns();
  return ns * (b.settings().cpu_mhz / 2) / 1000;
}
std::uint64_t ticks_to_ns(Board& b, std::uint64_t ticks) {
  return ticks * 1000 / (b.settings().cpu_mhz / 2);
}
}  // namespace

Cpu* current_cpu() { return t_cpu; }
void set_current_cpu(Cpu* cpu) { t_cpu = cpu; }

Cpu::Cpu(Board& b, unsigned n, Tlb& t) : board(b), id(n), tlb(t) {
  cp0[C0_PRID][0] = 0x0002A044;
  cp0[C0_STATUS][0] = st::BEV | st::ERL;
  // Config0: M, little-endian, MIPS32 R2, TLB MMU, cacheable noncoherent kseg0.
  cp0[C0_CONFIG][0] = 0x80000000u | (1u << 10) | (1u << 7) | 3u;
  // Config1: M, 32 TLB entries, watch registers, no FPU.
  cp0[C0_CONFIG][1] = 0x80000000u | ((kTlbEntries - 1) << 25) | (1u << 3);
  cp0[C0_CONFIG][2] = 0x80000000u;
  cp0[C0_CONFIG][3] = 0;
  cp0[C0_CONFIG][7] = 0;
  cp0[C0_PRID][1] = 0x80000000u;  // EBase
  cp0[C0_WIRED][0] = 0;
}

void Cpu::set_line(unsigned ip, bool level) {
  std::uint32_t bit = 1u << ip;
  if (level)
    hw_lines.fetch_or(bit);
  else
    hw_lines.fetch_and(~bit);
  wake_seq.fetch_add(1);
  board.clock().kick();
}

std::uint32_t Cpu::read_count() const {
  board.clock().charge();
  return static_cast<std::uint32_t>(count_ticks(board) + count_offset_);
}

void Cpu::write_count(std::uint32_t v) {
  count_offset_ = static_cast<std::int64_t>(v) - static_cast<std::int64_t>(count_ticks(board) & 0xFFFFFFFFu);
  write_compare(compare_);
}

void Cpu::write_compare(std::uint32_t v) {
  compare_ = v;
  std::uint64_t now = count_ticks(board);
  std::uint32_t count = static_cast<std::uint32_t>(now + count_offset_);
  std::uint64_t delta = static_cast<std::uint32_t>(v - count);
  if (delta == 0) delta = 1ull << 32;
  compare_due_ = now + delta;
  compare_hit_.store(false);
  board.clock().arm(ticks_to_ns(board, compare_due_) + 1);
}

bool Cpu::timer_pending() const {
  if (compare_hit_.load()) return true;
  if (compare_due_ && count_ticks(board) >= compare_due_) {
    const_cast<std::atomic<bool>&>(compare_hit_).store(true);
    return true;
  }
  return false;
}

std::uint32_t Cpu::pending_ip() const {
  std::uint32_t ip = hw_lines.load() & 0x7C;                 // IP2..IP6 from the devices
  ip |= (cp0[C0_CAUSE][0] >> ca::IP_SHIFT) & 0x3;            // software IP0/IP1
  if (timer_pending()) ip |= 0x80;                           // IP7: Count = Compare
  return ip;
}

bool Cpu::interrupt_deliverable() const {
  std::uint32_t s = cp0[C0_STATUS][0];
  if (!(s & st::IE) || (s & (st::EXL | st::ERL))) return false;
  return (pending_ip() & ((s & st::IM_MASK) >> st::IM_SHIFT)) != 0;
}

}  // namespace sim

using namespace sim;

namespace {
Cpu& cpu() {
  Cpu* c = current_cpu();
  if (!c) {
    std::fprintf(stderr, "board: processor access from a thread that is no processor\n");
    std::abort();
  }
  return *c;
}

// Exception entry for an interrupt taken by native code: as the vector would, then the
// bound handler runs on the current stack and returns as eret would.
void take_interrupt(Cpu& c) {
  std::uint32_t& status = c.cp0[C0_STATUS][0];
  std::uint32_t& cause = c.cp0[C0_CAUSE][0];
  cause = (cause & ~(ca::EXC_MASK | ca::BD)) | (EXC_INT << ca::EXC_SHIFT);
  std::uint32_t ebase = c.cp0[C0_PRID][1] & 0xFFFFF000u;
  std::uint32_t vec = ebase + ((cause & ca::IV) ? 0x200 : 0x180);
  hw_gate_fn fn = nullptr;
  {
    std::lock_guard<std::mutex> g(g_gate_lock);
    auto it = g_gates.find(vec);
    if (it != g_gates.end()) fn = it->second;
  }
  if (!fn) return;  // no handler bound: the interrupt stays pending
  status |= st::EXL;
  fn(vec);
  status &= ~st::EXL;
}
}  // namespace

extern "C" {

std::uint32_t hw_mfc0(unsigned reg, unsigned sel) {
  Cpu& c = cpu();
  reg &= 31;
  sel &= 7;
  switch (reg) {
    case C0_COUNT:
      if (sel == 0) return c.read_count();
      break;
    case C0_CAUSE:
      if (sel == 0) return (c.cp0[reg][0] & ~ca::IP_MASK) | (c.pending_ip() << ca::IP_SHIFT) |
                           (c.timer_pending() ? (1u << 30) : 0);
      break;
    case C0_RANDOM:
      if (sel == 0) {
        std::uint32_t wired = c.cp0[C0_WIRED][0];
        std::uint32_t span = kTlbEntries - wired;
        return span ? wired + static_cast<std::uint32_t>(c.board.clock().now_ns() / 7 % span) : kTlbEntries - 1;
      }
      break;
    case C0_COMPARE:
      break;
    default:
      break;
  }
  return c.cp0[reg][sel];
}

void hw_mtc0(unsigned reg, unsigned sel, std::uint32_t value) {
  Cpu& c = cpu();
  reg &= 31;
  sel &= 7;
  switch (reg) {
    case C0_COUNT:
      if (sel == 0) return c.write_count(value);
      break;
    case C0_COMPARE:
      if (sel == 0) {
        c.cp0[reg][0] = value;
        return c.write_compare(value);
      }
      break;
    case C0_CAUSE:
      if (sel == 0) {
        // Only IV, DC and the software interrupt bits are writable.
        std::uint32_t mask = ca::IV | (1u << 27) | (0x3u << ca::IP_SHIFT);
        c.cp0[reg][0] = (c.cp0[reg][0] & ~mask) | (value & mask);
        return;
      }
      break;
    case C0_PRID:
      if (sel == 0) return;  // read-only
      if (sel == 1) {        // EBase: bits 29..12 writable
        c.cp0[reg][1] = 0x80000000u | (value & 0x3FFFF000u);
        return;
      }
      break;
    case C0_WIRED:
      c.cp0[reg][sel] = value & (kTlbEntries - 1);
      return;
    default:
      break;
  }
  c.cp0[reg][sel] = value;
  if (reg == C0_STATUS && sel == 0) hw_poll();
}

void hw_tlbp() {
  Cpu& c = cpu();
  std::lock_guard<std::mutex> g(c.tlb.lock);
  std::uint32_t hi = c.cp0[C0_ENTRYHI][0];
  for (unsigned i = 0; i < kTlbEntries; i++) {
    const TlbEntry& e = c.tlb.entry[i];
    std::uint32_t mask = ~(e.pagemask | 0x1FFFu);
    bool global = (e.entrylo0 & e.entrylo1 & 1) != 0;
    if (((e.entryhi ^ hi) & mask) == 0 && (global || ((e.entryhi ^ hi) & 0xFF) == 0)) {
      c.cp0[C0_INDEX][0] = i;
      return;
    }
  }
  c.cp0[C0_INDEX][0] = 0x80000000u;
}

void hw_tlbr() {
  Cpu& c = cpu();
  std::lock_guard<std::mutex> g(c.tlb.lock);
  const TlbEntry& e = c.tlb.entry[c.cp0[C0_INDEX][0] % kTlbEntries];
  c.cp0[C0_PAGEMASK][0] = e.pagemask;
  c.cp0[C0_ENTRYHI][0] = e.entryhi;
  bool g_bit = (e.entrylo0 & e.entrylo1 & 1) != 0;
  c.cp0[C0_ENTRYLO0][0] = (e.entrylo0 & ~1u) | g_bit;
  c.cp0[C0_ENTRYLO1][0] = (e.entrylo1 & ~1u) | g_bit;
}

static void tlb_write(Cpu& c, unsigned idx) {
  std::lock_guard<std::mutex> g(c.tlb.lock);
  TlbEntry& e = c.tlb.entry[idx % kTlbEntries];
  e.pagemask = c.cp0[C0_PAGEMASK][0] & 0x1FFFE000u;
  e.entryhi = c.cp0[C0_ENTRYHI][0] & ~(e.pagemask | 0x1F00u);
  e.entrylo0 = c.cp0[C0_ENTRYLO0][0];
  e.entrylo1 = c.cp0[C0_ENTRYLO1][0];
  c.tlb.generation.fetch_add(1);
}

void hw_tlbwi() { tlb_write(cpu(), cpu().cp0[C0_INDEX][0]); }
void hw_tlbwr() { tlb_write(cpu(), hw_mfc0(C0_RANDOM, 0)); }

void hw_cache(unsigned, std::uint32_t) {}
void hw_sync() { std::atomic_thread_fence(std::memory_order_seq_cst); }

void hw_poll() {
  Cpu& c = cpu();
  c.board.clock().charge();
  if (c.interrupt_deliverable()) take_interrupt(c);
}

void hw_wait() {
  Cpu& c = cpu();
  for (;;) {
    if (c.pending_ip() & ((c.cp0[C0_STATUS][0] & st::IM_MASK) >> st::IM_SHIFT)) break;
    if (c.board.exit_requested(nullptr)) break;
    c.board.clock().wait(Clock::kNever, c.board.ncpus());
  }
  hw_poll();
}

std::uint32_t hw_io_read(std::uint32_t phys, unsigned width) {
  Cpu& c = cpu();
  std::uint32_t v = c.board.bus().read(phys, width);
  hw_poll();
  return v;
}

void hw_io_write(std::uint32_t phys, unsigned width, std::uint32_t value) {
  Cpu& c = cpu();
  c.board.bus().write(phys, width, value);
  hw_poll();
}

std::uint32_t hw_get_gp() { return cpu().native_gp; }
void hw_set_gp(std::uint32_t value) { cpu().native_gp = value; }
unsigned hw_thread_id() { return cpu().id; }

void hw_bind_gate(std::uint32_t addr, hw_gate_fn fn) {
  std::lock_guard<std::mutex> g(g_gate_lock);
  g_gates[addr] = fn;
}
void hw_unbind_gate(std::uint32_t addr) {
  std::lock_guard<std::mutex> g(g_gate_lock);
  g_gates.erase(addr);
}

}  // extern "C"

extern "C" bool hw_mapped_access(std::uint32_t, void*, unsigned, bool, std::uint32_t, std::uint32_t* fixup) {
  // Filled in by the processor model's translation path.
  if (fixup) *fixup = 0;
  return false;
}
