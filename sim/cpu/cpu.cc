// Processor state of one hardware thread: coprocessor 0 with its read and write
// semantics, Count/Compare, interrupt lines, exception entry and eret, the TLB
// instructions on the shared TLB, the core register block and the start of thread 1.
#include "sim/cpu.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "interp.h"
#include "sim/board.h"
#include "sim/chip.h"
#include "sim/devices.h"

namespace sim {

namespace {
thread_local Cpu* t_cpu = nullptr;

// Count runs at half the processor clock: cpu_mhz / 2000 ticks per nanosecond, exact
// for an odd clock too. Split so that the products stay far from overflow.
std::uint64_t undivided_ticks(std::uint64_t ns, std::uint64_t mhz) {
  return ns / 2000 * mhz + ns % 2000 * mhz / 2000;
}
// The board time it takes Count to advance by `ticks` at the undivided rate (rounded up).
std::uint64_t undivided_ns(std::uint64_t ticks, std::uint64_t mhz) {
  return ticks / mhz * 2000 + (ticks % mhz * 2000 + mhz - 1) / mhz;
}

// Count ticks at board time `ns` when Count follows the divider (caller holds div_lock).
std::uint64_t divided_ticks(const Tlb& t, std::uint64_t ns, std::uint64_t mhz) {
  return t.div_base_ticks + (undivided_ticks(ns - t.div_base_ns, mhz) >> t.div_shift);
}

std::uint64_t count_ticks(Board& b) {
  std::uint64_t ns = b.clock().now_ns(), mhz = b.settings().cpu_mhz;
  if (!b.settings().count_follows_divider) return undivided_ticks(ns, mhz);
  Tlb& t = b.cpu(0).tlb;
  std::lock_guard<std::mutex> g(t.div_lock);
  return divided_ticks(t, ns, mhz);
}
// The first board time at which Count has advanced by `ticks`.
std::uint64_t ticks_to_ns(Board& b, std::uint64_t ticks) {
  std::uint64_t mhz = b.settings().cpu_mhz;
  if (!b.settings().count_follows_divider) return undivided_ns(ticks, mhz);
  Tlb& t = b.cpu(0).tlb;
  std::lock_guard<std::mutex> g(t.div_lock);
  if (ticks <= t.div_base_ticks) return t.div_base_ns;
  return t.div_base_ns + undivided_ns((ticks - t.div_base_ticks) << t.div_shift, mhz);
}

// A write of CP0 register 22 select 5 when Count follows the divider: from now on Count
// runs at the new rate, continuing from where it is.
void set_count_divider(Board& b, std::uint32_t select5) {
  unsigned shift = (select5 >> 29) & 3u;
  Tlb& t = b.cpu(0).tlb;
  std::uint64_t ns = b.clock().now_ns(), mhz = b.settings().cpu_mhz;
  std::lock_guard<std::mutex> g(t.div_lock);
  if (shift == t.div_shift) return;
  t.div_base_ticks = divided_ticks(t, ns, mhz);
  t.div_base_ns = ns;
  t.div_shift = shift;
}

// Writable bits of Status: CU3-0, RP, RE, BEV, TS (clear only), SR, NMI, IM, KSU, ERL,
// EXL, IE. FR and MX read 0: there is no FPU and no DSP.
constexpr std::uint32_t kStatusWritable = 0xFA78FF1Fu;
constexpr std::uint32_t kCauseWritable = ca::IV | ca::WP | ca::DC | (0x3u << ca::IP_SHIFT);

// Configuration as the probe expects it for this core.
// Config0: M, little-endian, MIPS32 release 2, TLB MMU, kseg0 cacheable (K0 = 3).
constexpr std::uint32_t kConfig0 = 0x80000000u | (1u << 10) | (1u << 7) | 3u;
// Config1: M, 32 TLB entries; I-cache 64 KB 4-way, D-cache 32 KB 2-way, both with
// 64-byte lines and 256 sets; watch registers; no FPU, MIPS16, EJTAG or counters.
constexpr std::uint32_t kConfig1 = 0x80000000u | ((kTlbEntries - 1) << 25) | (2u << 22) |
                                   (5u << 19) | (3u << 16) | (2u << 13) | (5u << 10) |
                                   (1u << 7) | (1u << 3);
// The decoded-code colours follow the instruction cache's way size (sets x line size).
static_assert((64u << ((kConfig1 >> 22) & 7)) * (2u << ((kConfig1 >> 19) & 7)) / 4096 == kCodeColours,
              "one colour of decoded code per 4 KB of an instruction-cache way");
// Config2: M (Config3 follows), no secondary cache. Config3: nothing optional.
constexpr std::uint32_t kConfig2 = 0x80000000u;
constexpr std::uint32_t kConfig3 = 0;

// Where a thread's boot vectors are: as the core register block's reset-vector
// relocation register for that thread says.
std::uint32_t boot_base(const Cpu& c) { return c.core->reset_vector(c.id); }
}  // namespace

Cpu* current_cpu() { return t_cpu; }
void set_current_cpu(Cpu* cpu) { t_cpu = cpu; }

void reset_cp0(Cpu& c) {
  for (auto& r : c.cp0)
    for (auto& s : r) s = 0;
  c.cp0[C0_PRID][0] = kPrid;
  c.cp0[C0_STATUS][0] = st::BEV | st::ERL;
  c.cp0[C0_CONFIG][0] = kConfig0;
  c.cp0[C0_CONFIG][1] = kConfig1;
  c.cp0[C0_CONFIG][2] = kConfig2;
  c.cp0[C0_CONFIG][3] = kConfig3;
  c.cp0[C0_CONFIG][7] = 0;
  c.cp0[C0_PRID][1] = 0x80000000u | c.id;  // EBase, CPUNum = thread
  c.cp0[C0_WIRED][0] = 0;
  c.clear_ll();
  c.interp().flush_all();
}

Cpu::Cpu(Board& b, unsigned n, Tlb& t) : board(b), id(n), tlb(t), interp_(new Interp(*this)) {
  // The thread's Compare match: one event, moved by every write of Compare.
  compare_event_ = b.clock().add_event([this] {
    attention.store(1, std::memory_order_release);
    wake_seq.fetch_add(1);
  });
  if (n == 0) {
    // The core's shared controls and register block are created with the first thread.
    // Bit 6: Count/Compare runs at a fixed rate whatever the divider.
    tlb.brcm[0] = b.settings().count_follows_divider ? 0 : 1u << 6;
    tlb.brcm[6] = kBmipsCoreBase;
  }
  reset_cp0(*this);
}

Cpu::~Cpu() {
  interp_->stop_thread();
  board.clock().remove_event(compare_event_);
}

std::uint64_t Cpu::instructions() const { return interp_->executed(); }
std::uint64_t Cpu::decoded_words() const { return interp_->decoded_words(); }
std::size_t Cpu::decoded_pages() const { return interp_->decoded_pages(); }

bool Cpu::running() const {
  return (started_.load() && !interp_->parked()) || native_running_.load();
}

void Cpu::set_native_running(bool on) {
  if (native_running_.exchange(on) == on) return;
  if (on)
    board.clock().processor_started();
  else
    board.clock().processor_stopped();
}

void Cpu::clear_ll() {
  if (ll_bit.exchange(false, std::memory_order_relaxed))
    board.code().ll_mask.fetch_and(~(1u << id), std::memory_order_relaxed);
}

void Cpu::set_line(unsigned ip, bool level) {
  std::uint32_t bit = 1u << ip;
  if (level)
    hw_lines.fetch_or(bit);
  else
    hw_lines.fetch_and(~bit);
  wake_seq.fetch_add(1);
  attention.store(1, std::memory_order_release);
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
  board.clock().arm_event(compare_event_, compare_due_ns());
}

std::uint64_t Cpu::compare_due_ns() const { return ticks_to_ns(board, compare_due_) + 1; }

bool Cpu::timer_pending() const {
  if (compare_hit_.load()) return true;
  if (compare_due_ && count_ticks(board) >= compare_due_) {
    const_cast<std::atomic<bool>&>(compare_hit_).store(true);
    return true;
  }
  return false;
}

std::uint32_t Cpu::own_sw_bit() const {
  std::uint32_t route = __atomic_load_n(&tlb.brcm[1], __ATOMIC_RELAXED);
  if (!(route >> 27)) return 3;
  return 1u << (id ^ ((route >> 27) & 1));
}

std::uint32_t Cpu::sw_pending() const { return tlb.sw_ip.load(std::memory_order_acquire) & own_sw_bit(); }

void Cpu::write_sw_ip(std::uint32_t sw) {
  std::uint32_t own = own_sw_bit();
  std::uint32_t old = tlb.sw_ip.load(std::memory_order_acquire), next;
  // Unrouted, the bits are shared and the write sets both. Routed, the thread's own bit
  // takes the written value and the other thread's bit can only be set: a thread that
  // writes Cause while the other raises its bit never takes the raised interrupt back.
  do {
    next = own == 3 ? sw : (old & ~own) | (sw & own) | (sw & ~own & 3);
  } while (!tlb.sw_ip.compare_exchange_weak(old, next, std::memory_order_acq_rel));
  if (old == next) return;
  for (unsigned n = 0; n < board.ncpus(); n++) {
    board.cpu(n).attention.store(1, std::memory_order_release);
    board.cpu(n).wake_seq.fetch_add(1);
  }
  board.clock().kick();
}

std::uint32_t Cpu::pending_ip() const {
  std::uint32_t ip = hw_lines.load() & 0x7C;                 // IP2..IP6 from the devices
  // Software IP0/IP1 are shared. Until CP0 register 22 select 1 routes them (bits 31-27
  // non-zero) both threads see both; routed, IPn goes to thread n, or to thread 1 - n
  // when bit 27 is set (the routing for booting from thread 1).
  ip |= sw_pending();
  if (timer_pending()) ip |= 0x80;                           // IP7: Count = Compare
  return ip;
}

bool Cpu::interrupt_deliverable() const {
  std::uint32_t s = cp0[C0_STATUS][0];
  if (!(s & st::IE) || (s & (st::EXL | st::ERL))) return false;
  return (pending_ip() & ((s & st::IM_MASK) >> st::IM_SHIFT)) != 0;
}

std::uint32_t Cpu::vector_base() const {
  if (std::uint32_t relocated = core->exception_base(id)) return relocated;
  return cp0[C0_PRID][1] & 0xFFFFF000u;
}

void Cpu::exception(unsigned code, std::uint32_t epc, bool bd, bool refill, unsigned ce) {
  std::uint32_t& s = cp0[C0_STATUS][0];
  std::uint32_t& cause = cp0[C0_CAUSE][0];
  bool exl = (s & st::EXL) != 0;
  if (!exl) {
    cp0[C0_EPC][0] = epc;
    cause = bd ? (cause | ca::BD) : (cause & ~ca::BD);
  }
  cause = (cause & ~(ca::EXC_MASK | ca::CE_MASK)) | ((code & 0x1F) << ca::EXC_SHIFT) |
          ((ce & 3) << ca::CE_SHIFT);
  R[R_PC] = vector_for(code, refill && !exl);
  s |= st::EXL;
  clear_ll();
}

std::uint32_t Cpu::vector_for(unsigned code, bool refill) const {
  std::uint32_t off;
  if (refill)
    off = 0x000;
  else if (code == EXC_INT && (cp0[C0_CAUSE][0] & ca::IV))
    off = 0x200;
  else
    off = 0x180;
  return (cp0[C0_STATUS][0] & st::BEV) ? boot_base(*this) + 0x200 + off : vector_base() + off;
}

void Cpu::tlb_fault_regs(std::uint32_t va) {
  cp0[C0_BADVADDR][0] = va;
  cp0[C0_CONTEXT][0] = (cp0[C0_CONTEXT][0] & 0xFF800000u) | ((va >> 9) & 0x007FFFF0u);
  cp0[C0_ENTRYHI][0] = (va & 0xFFFFE000u) | (cp0[C0_ENTRYHI][0] & 0xFF);
}

void Cpu::eret() {
  std::uint32_t& s = cp0[C0_STATUS][0];
  if (s & st::ERL) {
    R[R_PC] = cp0[C0_ERROREPC][0];
    s &= ~st::ERL;
    interp_->flush_mapped();  // kuseg is mapped again
  } else {
    R[R_PC] = cp0[C0_EPC][0];
    s &= ~st::EXL;
  }
  clear_ll();
}

std::uint32_t Cpu::random_next() {
  std::uint32_t wired = cp0[C0_WIRED][0] & (kTlbEntries - 1);
  std::uint32_t r = random_;
  if (r < wired || r >= kTlbEntries) r = kTlbEntries - 1;
  random_ = (r <= wired) ? kTlbEntries - 1 : r - 1;
  return r;
}

std::uint32_t Cpu::read_cp0(unsigned reg, unsigned sel) {
  reg &= 31;
  sel &= 7;
  switch (reg) {
    case C0_RANDOM:
      if (sel == 0) {
        std::uint32_t wired = cp0[C0_WIRED][0] & (kTlbEntries - 1);
        if (random_ < wired || random_ >= kTlbEntries) random_ = kTlbEntries - 1;
        return random_;
      }
      break;
    case C0_COUNT:
      if (sel == 0) return read_count();
      break;
    case C0_CAUSE:
      if (sel == 0) {
        std::uint32_t ip = pending_ip();
        return (cp0[reg][0] & ~(ca::IP_MASK | ca::TI)) | (ip << ca::IP_SHIFT) |
               ((ip & 0x80) ? ca::TI : 0);
      }
      break;
    case C0_COMPARE:
      if (sel == 0) return compare_;
      break;
    case C0_BRCM: {
      // Select 3 (the segment window controls) is the thread's own, its bit 31 the
      // thread number; the other selects are the core's.
      if (sel == 3) return (cp0[reg][3] & 0x7FFFFFFFu) | (id << 31);
      std::lock_guard<std::mutex> g(tlb.lock);
      return tlb.brcm[sel];
    }
    default:
      break;
  }
  return cp0[reg][sel];
}

void Cpu::write_cp0(unsigned reg, unsigned sel, std::uint32_t value) {
  reg &= 31;
  sel &= 7;
  switch (reg) {
    case C0_INDEX:
      if (sel == 0) {
        cp0[reg][0] = value & (kTlbEntries - 1);
        return;
      }
      break;
    case C0_RANDOM:
      if (sel == 0) return;  // read-only
      break;
    case C0_ENTRYLO0:
    case C0_ENTRYLO1:
      if (sel == 0) {
        // PFN, C, D, V, G always; RI and XI only as PageGrain enables them.
        std::uint32_t mask = 0x3FFFFFFFu;
        std::uint32_t grain = cp0[C0_PAGEMASK][1];
        if (grain & pg::RIE) mask |= 1u << 31;
        if (grain & pg::XIE) mask |= 1u << 30;
        cp0[reg][0] = value & mask;
        return;
      }
      break;
    case C0_CONTEXT:
      if (sel == 0) {  // PTEBase is written; BadVPN2 is the processor's
        cp0[reg][0] = (value & 0xFF800000u) | (cp0[reg][0] & 0x007FFFF0u);
        return;
      }
      break;
    case C0_PAGEMASK:
      if (sel == 0) {
        cp0[reg][0] = value & 0x1FFFE000u;
        return;
      }
      if (sel == 1) {  // PageGrain: read and execute inhibit enables
        std::uint32_t old = cp0[reg][1];
        cp0[reg][1] = value & (pg::RIE | pg::XIE);
        if (old != cp0[reg][1]) interp_->flush_mapped();
        return;
      }
      break;
    case C0_WIRED:
      if (sel == 0) {
        cp0[reg][0] = value & (kTlbEntries - 1);
        random_ = kTlbEntries - 1;
        return;
      }
      break;
    case C0_HWRENA:
      if (sel == 0) {
        cp0[reg][0] = value & 0x2000000Fu;
        return;
      }
      break;
    case C0_BADVADDR:
      if (sel == 0) return;  // read-only
      break;
    case C0_COUNT:
      if (sel == 0) return write_count(value);
      break;
    case C0_ENTRYHI:
      if (sel == 0) {
        std::uint32_t old = cp0[reg][0];
        cp0[reg][0] = value & 0xFFFFE0FFu;
        if ((old ^ value) & 0xFF) interp_->flush_mapped();  // a new address space
        return;
      }
      break;
    case C0_COMPARE:
      if (sel == 0) return write_compare(value);  // also clears the timer interrupt
      break;
    case C0_STATUS:
      if (sel == 0) {
        std::uint32_t old = cp0[reg][0];
        std::uint32_t v = (old & ~kStatusWritable) | (value & kStatusWritable);
        if (!(value & st::TS)) v &= ~st::TS;
        else v = (v & ~st::TS) | (old & st::TS);  // TS is only cleared by software
        cp0[reg][0] = v;
        if ((old ^ v) & st::ERL) interp_->flush_mapped();
        return;
      }
      break;
    case C0_CAUSE:
      if (sel == 0) {
        std::uint32_t keep = cp0[reg][0] & ~kCauseWritable;
        std::uint32_t w = value & kCauseWritable;
        // WP can only be cleared by software.
        if (!(cp0[reg][0] & ca::WP)) w &= ~ca::WP;
        cp0[reg][0] = (keep | w) & ~(0x3u << ca::IP_SHIFT);
        write_sw_ip((value >> ca::IP_SHIFT) & 3);
        return;
      }
      break;
    case C0_PRID:
      if (sel == 0) return;  // read-only
      if (sel == 1) {        // EBase: bits 29..12 writable, CPUNum read-only
        cp0[reg][1] = 0x80000000u | (value & 0x3FFFF000u) | id;
        return;
      }
      break;
    case C0_CONFIG:
      if (sel == 0) {  // only K0, the kseg0 coherency attribute
        cp0[reg][0] = (kConfig0 & ~7u) | (value & 7u);
        return;
      }
      if (sel >= 1 && sel <= 3) return;  // read-only
      break;
    case C0_LLADDR:
      return;  // read-only
    case C0_WATCHLO:
      if (sel == 0) {
        std::uint32_t old = cp0[reg][0];
        cp0[reg][0] = value;
        interp_->flush_all();  // the watched page leaves the fast paths (or returns)
        if ((old | value) & kWatchI) invalidate_code_all(*this);  // fetch markers
        return;
      }
      return;  // one pair only
    case C0_WATCHHI:
      if (sel == 0) {
        // G, ASID and the address mask are written; the I/R/W status bits are cleared
        // by writing ones. M (another pair follows) reads 0.
        std::uint32_t status = cp0[reg][0] & 7u & ~(value & 7u);
        cp0[reg][0] = (value & 0x40FF0FF8u) | status;
        interp_->flush_all();
        if (cp0[C0_WATCHLO][0] & kWatchI) invalidate_code_all(*this);
        return;
      }
      return;
    case C0_BRCM: {
      if (sel == 3) {
        cp0[reg][3] = value & 0x7FFFFFFFu;  // the thread number is read-only
        interp_->flush_all();               // the unmapped window may have changed
        return;
      }
      bool start1 = false;
      {
        std::lock_guard<std::mutex> g(tlb.lock);
        std::uint32_t old = tlb.brcm[sel];
        __atomic_store_n(&tlb.brcm[sel], value, __ATOMIC_RELAXED);
        // Select 2 bit 0 releases thread 1 from reset.
        start1 = sel == 2 && (value & 1) && !(old & 1);
      }
      if (sel == 5 && board.settings().count_follows_divider) {
        // Every thread's Compare match moves in board time: waiters look again.
        set_count_divider(board, value);
        for (unsigned n = 0; n < board.ncpus(); n++)
          if (board.cpu(n).compare_due_) board.clock().arm_event(board.cpu(n).compare_event_, board.cpu(n).compare_due_ns());
        for (unsigned n = 0; n < board.ncpus(); n++)
          board.cpu(n).attention.store(1, std::memory_order_release);
        board.clock().kick();
      }
      if (sel == 1) {
        for (unsigned n = 0; n < board.ncpus(); n++)
          board.cpu(n).attention.store(1, std::memory_order_release);
      }
      if (start1) board.cpu(1).start_thread();
      return;
    }
    default:
      break;
  }
  cp0[reg][sel] = value;
}

// --- Watch registers ------------------------------------------------------------------

bool Cpu::watch_covers(std::uint32_t va, unsigned kinds) const {
  std::uint32_t lo = cp0[C0_WATCHLO][0];
  if (!(lo & kinds & 7u)) return false;
  std::uint32_t ignore = (cp0[C0_WATCHHI][0] & 0xFF8u) | 7u;
  return ((va ^ lo) & ~ignore) == 0;
}

unsigned Cpu::watch_match(std::uint32_t va, unsigned kind) {
  if (!watch_covers(va, kind)) return 0;
  std::uint32_t hi = cp0[C0_WATCHHI][0];
  if (!(hi & (1u << 30)) && ((hi >> 16) & 0xFF) != asid()) return 0;
  cp0[C0_WATCHHI][0] = hi | kind;  // the status bit of the kind that matched
  if (cp0[C0_STATUS][0] & (st::EXL | st::ERL)) {
    cp0[C0_CAUSE][0] |= ca::WP;  // deferred: the exception level is already set
    return 0;
  }
  return EXC_WATCH;
}

// --- TLB instructions ---------------------------------------------------------------

void Cpu::tlbp() {
  std::lock_guard<std::mutex> g(tlb.lock);
  std::uint32_t hi = cp0[C0_ENTRYHI][0];
  for (unsigned i = 0; i < kTlbEntries; i++) {
    const TlbEntry& e = tlb.entry[i];
    std::uint32_t mask = ~(e.pagemask | 0x1FFFu);
    bool global = (e.entrylo0 & e.entrylo1 & 1) != 0;
    if (((e.entryhi ^ hi) & mask) == 0 && (global || ((e.entryhi ^ hi) & 0xFF) == 0)) {
      cp0[C0_INDEX][0] = i;
      return;
    }
  }
  cp0[C0_INDEX][0] = 0x80000000u | (cp0[C0_INDEX][0] & (kTlbEntries - 1));
}

void Cpu::tlbr() {
  std::lock_guard<std::mutex> g(tlb.lock);
  const TlbEntry& e = tlb.entry[cp0[C0_INDEX][0] % kTlbEntries];
  cp0[C0_PAGEMASK][0] = e.pagemask;
  std::uint32_t old_asid = cp0[C0_ENTRYHI][0] & 0xFF;
  cp0[C0_ENTRYHI][0] = e.entryhi;
  bool g_bit = (e.entrylo0 & e.entrylo1 & 1) != 0;
  cp0[C0_ENTRYLO0][0] = (e.entrylo0 & ~1u) | g_bit;
  cp0[C0_ENTRYLO1][0] = (e.entrylo1 & ~1u) | g_bit;
  if ((e.entryhi & 0xFF) != old_asid) interp_->flush_mapped();
}

void Cpu::tlb_write(unsigned idx) {
  idx %= kTlbEntries;
  {
    std::lock_guard<std::mutex> g(tlb.lock);
    TlbEntry& e = tlb.entry[idx];
    e.pagemask = cp0[C0_PAGEMASK][0] & 0x1FFFE000u;
    e.entryhi = cp0[C0_ENTRYHI][0] & ~(e.pagemask | 0x1F00u);
    e.entrylo0 = cp0[C0_ENTRYLO0][0];
    e.entrylo1 = cp0[C0_ENTRYLO1][0];
    tlb.generation.fetch_add(1, std::memory_order_release);
  }
  // Everything derived from the old entry goes: at once here, at the next look for the
  // other thread.
  interp_->tlb_index_changed(idx);
  for (unsigned n = 0; n < board.ncpus(); n++) {
    Cpu& o = board.cpu(n);
    if (&o == this) continue;
    o.tlb_dirty.fetch_or(1u << idx, std::memory_order_release);
    o.attention.store(1, std::memory_order_release);
  }
}

void Cpu::tlbwi() { tlb_write(cp0[C0_INDEX][0] & (kTlbEntries - 1)); }
void Cpu::tlbwr() { tlb_write(random_next()); }

// --- wait and thread start -------------------------------------------------------------

void Cpu::wait_for_interrupt() {
  for (;;) {
    if (pending_ip() & ((cp0[C0_STATUS][0] & st::IM_MASK) >> st::IM_SHIFT)) return;
    if (board.exit_requested(nullptr) || interp_->stop_requested()) return;
    std::uint64_t deadline = Clock::kNever;
    std::uint32_t im = (cp0[C0_STATUS][0] & st::IM_MASK) >> st::IM_SHIFT;
    if ((im & 0x80) && compare_due_) deadline = compare_due_ns();
    board.clock().wait(deadline, interp_->runnable_cpus());
  }
}

void Cpu::stop_thread() { interp_->stop_thread(); }

void Cpu::start_thread() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  // The virtual clock counts the thread from now until it parks.
  board.clock().processor_started();
  interp_->start_thread([this] {
    set_current_cpu(this);
    reset_cp0(*this);
    for (auto& r : R) r = 0;
    R[R_PC] = boot_base(*this);
    hw_run();
  });
}

}  // namespace sim
