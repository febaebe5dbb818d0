// The interpreter loop.
//
// Code is decoded once per 4 KB page into an array of Op (one per word, decoded lazily
// the first time each word runs) and executed by threaded dispatch: every handler ends
// by jumping straight to the next op's handler. Each kind has two handlers: the normal
// one and the one used in a branch delay slot, which ends by completing the pending
// branch (and, should it fault, reports the branch as EPC with Cause.BD). Branches
// inside the page go directly to the target op; anything leaving the page goes through
// the fetch cache and translation. Between pages and at taken branches a budget and an
// attention word decide when to look at interrupts, the other thread's TLB writes and
// a requested stop. What each instruction does is the table in insns.inc; this file is
// the machinery around it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interp.h"
#include "kinds.h"
#include "sim/board.h"

namespace sim {

namespace {

constexpr std::int32_t kBudget = 4096;  // instructions between looks at the clock

// A board error the processor cannot go on from: the board stops with status 0x7e and
// the processor's thread parks.
[[noreturn]] void fatal(Cpu& c, const char* what, std::uint32_t addr) {
  std::fprintf(stderr, "board: processor %u: %s %08x\n", c.id, what, addr);
  c.board.request_exit(0x7e);
  c.interp().park();
}

// Little-endian partial-word merges: b is the byte offset within the word.
inline std::uint32_t merge_lwl(std::uint32_t reg, std::uint32_t mem, unsigned b) {
  std::uint32_t keep = b == 3 ? 0 : (0xFFFFFFFFu >> (8 * (b + 1)));
  return (reg & keep) | (mem << (8 * (3 - b)));
}
inline std::uint32_t merge_lwr(std::uint32_t reg, std::uint32_t mem, unsigned b) {
  std::uint32_t keep = b == 0 ? 0 : ~(0xFFFFFFFFu >> (8 * b));
  return (reg & keep) | (mem >> (8 * b));
}
inline std::uint32_t merge_swl(std::uint32_t mem, std::uint32_t reg, unsigned b) {
  std::uint32_t keep = b == 3 ? 0 : ~(0xFFFFFFFFu >> (8 * (3 - b)));
  return (mem & keep) | (reg >> (8 * (3 - b)));
}
inline std::uint32_t merge_swr(std::uint32_t mem, std::uint32_t reg, unsigned b) {
  std::uint32_t keep = b == 0 ? 0 : (0xFFFFFFFFu >> (8 * (4 - b)));
  return (mem & keep) | (reg << (8 * b));
}

inline std::uint32_t rotr32(std::uint32_t v, unsigned s) {
  s &= 31;
  return s ? (v >> s) | (v << (32 - s)) : v;
}

// Decodes the word behind `op` of `page`: a bound gate, or the instruction there.
unsigned decode_word(CodeState& code, DecodedPage* page, Op* op, std::uint64_t& decoded) {
  decoded++;
  std::uint32_t host = (page->key << 12) + static_cast<std::uint32_t>(op - page->ops) * 4u;
  hw_gate_fn fn;
  if (host_page_tracked(page->key) && code.has_gate[page->key - kHostPageBase].load() &&
      code.gate_lookup(host, &fn)) {
    op->imm = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(fn));
    return fn ? K_GATE : K_RETMARK;
  }
  return decode(*reinterpret_cast<const std::uint32_t*>(static_cast<std::uintptr_t>(host)), *op);
}

}  // namespace

Interp::Interp(Cpu& c) : c_(c), code_(c.board.code()) {
  // The handler tables are constant; each interpreter takes their address before any
  // processor thread runs.
  const void* const* tables[2];
  loop(Stop::kReturnAddr, tables);
  handlers_ = tables[0];
  handlers_ds_ = tables[1];
  flush_all();
}

Interp::~Interp() = default;

void Interp::flush_all() {
  for (auto& mode : stlb)
    for (auto& e : mode) e = {kBadTag, kBadTag, 0, kNoSrc};
  for (auto& mode : fetch)
    for (auto& f : mode) f = {kBadTag, kNoSrc, nullptr, 0};
  c_.tlb_dirty.store(0, std::memory_order_relaxed);
}

void Interp::flush_mapped() {
  for (auto& mode : stlb)
    for (auto& e : mode)
      if (e.src != kNoSrc) e = {kBadTag, kBadTag, 0, kNoSrc};
  for (auto& mode : fetch)
    for (auto& f : mode)
      if (f.src != kNoSrc) f = {kBadTag, kNoSrc, nullptr, 0};
}

void Interp::tlb_index_changed(unsigned idx) {
  for (auto& mode : stlb)
    for (auto& e : mode)
      if (e.src == idx) e = {kBadTag, kBadTag, 0, kNoSrc};
  for (auto& mode : fetch)
    for (auto& f : mode)
      if (f.src == idx) f = {kBadTag, kNoSrc, nullptr, 0};
}

void Interp::drop_tlb_dirty() {
  std::uint32_t dirty = c_.tlb_dirty.exchange(0, std::memory_order_acquire);
  if (!dirty) return;
  for (auto& mode : stlb)
    for (auto& e : mode)
      if (e.src < 32 && (dirty >> e.src) & 1) e = {kBadTag, kBadTag, 0, kNoSrc};
  for (auto& mode : fetch)
    for (auto& f : mode)
      if (f.src < 32 && (dirty >> f.src) & 1) f = {kBadTag, kNoSrc, nullptr, 0};
}

void Interp::reset_page(DecodedPage* p) {
  for (unsigned i = 0; i < kPageOps; i++) {
    p->ops[i].h = handlers_[K_UNDEC];
    p->ops[i].hds = handlers_ds_[K_UNDEC];
  }
  p->ops[kPageOps].h = handlers_[K_PAGEEND];
  p->ops[kPageOps].hds = handlers_ds_[K_PAGEEND];
  p->version = host_page_tracked(p->key)
                   ? code_.version[p->key - kHostPageBase].load(std::memory_order_acquire)
                   : 0;
  p->gen = code_.gen[code_colour(p->key)].load(std::memory_order_acquire);
}

bool Interp::page_current(const DecodedPage* p) const {
  std::uint32_t ver = host_page_tracked(p->key)
                          ? code_.version[p->key - kHostPageBase].load(std::memory_order_acquire)
                          : 0;
  return p->version == ver && p->gen == code_.gen[code_colour(p->key)].load(std::memory_order_acquire);
}

void Interp::reset_running_page(unsigned colour) {
  if (running_ && code_colour(running_->key) == colour) reset_page(running_);
}

DecodedPage* Interp::page_for(std::uint32_t key) {
  auto it = pages_.find(key);
  if (it != pages_.end()) return it->second.get();
  if (pages_.size() >= kMaxDecodedPages) {
    // Too much decoded code: drop what was invalidated since it was decoded, and start
    // afresh when that frees too little (nothing below still points into it).
    for (auto i = pages_.begin(); i != pages_.end();)
      i = page_current(i->second.get()) ? std::next(i) : pages_.erase(i);
    if (pages_.size() >= kMaxDecodedPages * 3 / 4) pages_.clear();
    running_ = nullptr;
    for (auto& mode : fetch)
      for (auto& f : mode) f = {kBadTag, kNoSrc, nullptr, 0};
  }
  auto p = std::make_unique<DecodedPage>();
  p->key = key;
  reset_page(p.get());
  DecodedPage* raw = p.get();
  pages_.emplace(key, std::move(p));
  if (host_page_tracked(key) && !code_.has_code[key - kHostPageBase].exchange(1)) {
    // Stores to this page must now go the slow way, on every thread.
    for (auto& mode : stlb)
      for (auto& e : mode) e.wtag = kBadTag;
    for (unsigned n = 0; n < c_.board.ncpus(); n++) {
      Cpu& o = c_.board.cpu(n);
      if (&o == &c_) continue;
      o.tlb_dirty.fetch_or(0xFFFFFFFFu, std::memory_order_release);
      o.attention.store(1, std::memory_order_release);
    }
  }
  return raw;
}

DecodedPage* Interp::fetch_page(std::uint32_t pc, bool kernel, bool in_ds) {
  FetchEntry& fe = fetch[kernel][(pc >> 12) & (kFetchCache - 1)];
  if (fe.vtag == (pc & ~0xFFFu) && !(pc & 3)) {
    DecodedPage* p = fe.page;
    if (!page_current(p)) reset_page(p);
    running_ = p;
    return p;
  }
  Xlate x;
  unsigned f = translate(pc, 4, Access::kFetch, kernel, &x);
  if (!f && x.io) f = EXC_IBE;
  if (f) {
    fault_regs(pc, f);
    c_.exception(f & 0x1F, in_ds ? pc - 4 : pc, in_ds, (f & kRefill) != 0);
    if (c_.R[R_PC] == pc) fatal(c_, "no code at exception vector", pc);
    return nullptr;
  }
  DecodedPage* p = page_for(x.host >> 12);
  if (!page_current(p)) reset_page(p);
  running_ = p;
  fe = {pc & ~0xFFFu, x.src, p, 0};
  return p;
}

void Interp::retire(std::int32_t n) {
  executed_ += static_cast<std::uint64_t>(n);
  // Board time moves with the work done: one instruction per processor cycle.
  Board& b = c_.board;
  if (b.clock().mode() != Clock::Mode::Virtual) return;
  std::uint64_t due_ns = executed_ * 1000 / b.settings().cpu_mhz;
  if (due_ns > charged_ns_) {
    b.clock().charge(due_ns - charged_ns_);
    charged_ns_ = due_ns;
  }
}

bool Interp::checkpoint() {
  if (c_.attention.load(std::memory_order_relaxed)) {
    c_.attention.store(0, std::memory_order_relaxed);
    drop_tlb_dirty();
  }
  if (stop_requested()) park();
  if (c_.interrupt_deliverable()) {
    c_.exception(EXC_INT, c_.R[R_PC], false);
    return true;
  }
  return false;
}

unsigned Interp::runnable_cpus() const {
  unsigned n = 0;
  for (unsigned i = 0; i < c_.board.ncpus(); i++)
    if (i == 0 || c_.board.cpu(i).running()) n++;
  return n;
}

void Interp::start_thread(std::function<void()> body) {
  thread_.start([this, body = std::move(body)] {
    body();
    mark_parked();
  });
}

void Interp::mark_parked() {
  if (!parked_.exchange(true, std::memory_order_acq_rel)) c_.board.clock().processor_stopped();
}

void Interp::park() {
  mark_parked();
  HostThread::park();
}

void Interp::stop_thread() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  c_.attention.store(1);
  // The thread parks at its next checkpoint or poll point; a wait ends at the kick.
  while (!parked()) {
    c_.board.clock().kick();
    std::this_thread::yield();
  }
  thread_.join();
}

// --- the loop ------------------------------------------------------------------------

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

void Interp::run(Stop mode) { loop(mode, nullptr); }

// The loop's state: `op` is the instruction being carried out, in the decoded page
// `ops` of the 4 KB of code at `vbase`; `run_start` the first instruction of the current
// run of straight-line code. Instructions are counted down from the budget as they
// complete and retired (Interp::retire) whenever the loop leaves the straight-line code
// for the processor's state (L_reload), reaches a checkpoint, calls native code or
// returns; `counted` is the budget when they were last retired.
//
// Every handler keeps its own indirect jump to the next one (merging them into a shared
// dispatch jump would defeat the host's branch prediction).
__attribute__((optimize("no-crossjumping", "no-gcse"))) void Interp::loop(Stop mode, const void* const** tables) {
#define SIM_CPU_LABEL(k) &&L_##k,
#define SIM_CPU_LABEL_DS(k) &&L_##k##_ds,
  static const void* const kHandlers[] = {SIM_CPU_KINDS(SIM_CPU_LABEL)};
  static const void* const kHandlersDs[] = {SIM_CPU_KINDS(SIM_CPU_LABEL_DS)};
#undef SIM_CPU_LABEL
#undef SIM_CPU_LABEL_DS
  if (tables) {
    tables[0] = kHandlers;
    tables[1] = kHandlersDs;
    return;
  }

  Cpu* cpu = current_cpu();
  Interp* interp = &cpu->interp();
  std::uint32_t* R;
  Op* op = nullptr;
  Op* ops = nullptr;
  Op* run_start = nullptr;
  DecodedPage* page = nullptr;
  StlbEntry* stlb = nullptr;
  std::uint32_t vbase = 0;
  std::uint32_t btarget = 0;  // where a pending branch goes after its delay slot
  std::int32_t budget = kBudget;
  std::int32_t counted = kBudget;
  const std::atomic<std::uint32_t>* links = nullptr;  // which threads hold LL links
  bool kernel = true;
  bool ds_pending = false;  // the next instruction is the delay slot of a branch
  unsigned exc = 0;
  bool exc_ds = false;

  // --- the words of the instruction table (insns.inc) ---
#define RS (R[op->a])
#define RT (R[op->b])
#define DEST (R[op->d])
#define IMM (op->imm)
#define SHAMT (op->sa)
#define HI (R[R_HI])
#define LO (R[R_LO])
#define REG(n) (R[n])
#define S32(x) static_cast<std::int32_t>(x)
#define U32(x) static_cast<std::uint32_t>(x)
#define PC_OF(o) (vbase + static_cast<std::uint32_t>((o) - ops) * 4u)
#define PC PC_OF(op)
#define RAISE(code)           \
  do {                        \
    exc = (code);             \
    exc_ds = IN_DELAY_SLOT;   \
    goto L_raise;             \
  } while (0)
#define PRIVILEGED() \
  if (!kernel && !(cpu->cp0[C0_STATUS][0] & st::CU0)) RAISE(EXC_CPU)
#define NOT_IN_DELAY_SLOT() \
  if (IN_DELAY_SLOT) RAISE(EXC_RI)
  // Branch targets, for the target argument of BRANCH and BRANCH_LIKELY (branch_pc is
  // the branch's address there).
#define BRANCH_OFFSET (branch_pc + 4 + op->imm)
#define JUMP_TARGET (((branch_pc + 4) & 0xF0000000u) | op->imm)
#define BRANCH(cond, target)                           \
  do {                                                 \
    NOT_IN_DELAY_SLOT();                               \
    std::uint32_t branch_pc = PC;                      \
    btarget = (cond) ? (target) : branch_pc + 8;       \
    ++op;                                              \
    goto *op->hds;                                     \
  } while (0)
#define BRANCH_LIKELY(cond, target)                    \
  do {                                                 \
    NOT_IN_DELAY_SLOT();                               \
    std::uint32_t branch_pc = PC;                      \
    if (cond) {                                        \
      btarget = (target);                              \
      ++op;                                            \
      goto *op->hds;                                   \
    }                                                  \
    btarget = branch_pc + 8;                           \
    goto L_commit;                                     \
  } while (0)
#define LINK(reg)          \
  do {                     \
    NOT_IN_DELAY_SLOT();   \
    (reg) = PC + 8;        \
  } while (0)
  // The soft-TLB serves aligned accesses to pages it holds; the slow path raises the
  // alignment and translation faults.
#define LOAD(T)                                                                         \
  {                                                                                     \
    std::uint32_t va = RS + IMM;                                                        \
    StlbEntry* e = &stlb[(va >> 12) & (kStlbSize - 1)];                                 \
    if (LIKELY(e->rtag == (va & (0xFFFFF000u | (sizeof(T) - 1))))) {                    \
      DEST = U32(*reinterpret_cast<const T*>(static_cast<std::uintptr_t>(va + e->addend))); \
    } else {                                                                            \
      std::uint32_t loaded;                                                             \
      unsigned f = interp->load_slow(va, sizeof(T), &loaded);                           \
      if (f) RAISE(f);                                                                  \
      DEST = U32(static_cast<T>(loaded));                                               \
    }                                                                                   \
  }
#define STORE(T)                                                                        \
  {                                                                                     \
    std::uint32_t va = RS + IMM;                                                        \
    std::uint32_t value = RT;                                                           \
    StlbEntry* e = &stlb[(va >> 12) & (kStlbSize - 1)];                                 \
    if (LIKELY(e->wtag == (va & (0xFFFFF000u | (sizeof(T) - 1))))) {                    \
      std::uint32_t host = va + e->addend;                                              \
      *reinterpret_cast<T*>(static_cast<std::uintptr_t>(host)) = static_cast<T>(value); \
      if (UNLIKELY(links->load(std::memory_order_relaxed))) interp->note_store(host, sizeof(T)); \
    } else {                                                                            \
      unsigned f = interp->store_slow(va, sizeof(T), value);                            \
      if (f) RAISE(f);                                                                  \
    }                                                                                   \
  }
  // The partial-word forms work on the aligned word; faults report the address given.
#define PARTIAL_LOAD(merge)                                                                   \
  {                                                                                           \
    std::uint32_t va = RS + IMM, w;                                                           \
    unsigned f = interp->load_slow(va & ~3u, 4, &w);                                          \
    if (f) {                                                                                  \
      if ((f & 0x1F) == EXC_ADEL || (f & 0x1F) == EXC_TLBL) cpu->cp0[C0_BADVADDR][0] = va;    \
      RAISE(f);                                                                               \
    }                                                                                         \
    DEST = merge(RT, w, va & 3);                                                              \
  }
#define PARTIAL_STORE(merge)                                          \
  {                                                                   \
    std::uint32_t va = RS + IMM, w;                                   \
    unsigned f = interp->load_slow(va & ~3u, 4, &w);                  \
    if (!f) {                                                         \
      f = interp->store_slow(va & ~3u, 4, merge(w, RT, va & 3));      \
    } else if ((f & 0x1F) == EXC_TLBL) {                              \
      f = (f & ~0x1Fu) | EXC_TLBS;                                    \
    } else if ((f & 0x1F) == EXC_ADEL) {                              \
      f = (f & ~0x1Fu) | EXC_ADES;                                    \
    }                                                                 \
    if (f) {                                                          \
      cpu->cp0[C0_BADVADDR][0] = va;                                  \
      RAISE(f);                                                       \
    }                                                                 \
  }
// Retires the run up to this op, and the op itself when `self` is 1.
#define RETIRE_UP_TO(self)                                       \
  do {                                                           \
    budget -= static_cast<std::int32_t>(op - run_start) + self;  \
    run_start = op + self;                                       \
    interp->retire(counted - budget);                            \
    counted = budget;                                            \
  } while (0)
#define RETIRE_BEFORE_THIS() RETIRE_UP_TO(0)
#define RETIRE_THROUGH_THIS() RETIRE_UP_TO(1)
#define RELOAD_AFTER_THIS()                                   \
  do {                                                        \
    budget -= static_cast<std::int32_t>(op - run_start) + 1;  \
    R[R_PC] = IN_DELAY_SLOT ? btarget : PC + 4;               \
    goto L_reload;                                            \
  } while (0)
#define AFTER_ERET()                       \
  do {                                     \
    if (mode == Stop::kEret) goto L_return; \
    goto L_reload;                         \
  } while (0)

  goto L_enter;

  // --- the dispatch machinery ---

  // Every way out of the straight-line code to the processor's state comes back here
  // (exceptions, erets, gates, coprocessor 0 writes): what ran is retired first.
L_reload:
  interp->retire(counted - budget);
  counted = budget;
L_enter:
  cpu = current_cpu();
  interp = &cpu->interp();
  links = &interp->code_.ll_mask;
  R = cpu->R;
  R[0] = 0;
  kernel = cpu->kernel_mode();
  stlb = interp->stlb[kernel];

  // The next instruction is at R[R_PC]: find its page (and, at the end of a budget or
  // when the processor needs attention, look at interrupts, TLB changes and a stop).
L_lookup:
  if (!ds_pending && (budget <= 0 || cpu->attention.load(std::memory_order_relaxed))) {
    interp->retire(counted - budget);
    budget = counted = kBudget;
    if (interp->checkpoint()) goto L_reload;
  }
  {
    std::uint32_t pc = R[R_PC];
    page = interp->fetch_page(pc, kernel, ds_pending);
    if (!page) {
      // A delay slot that cannot be fetched: its branch did not complete either.
      if (ds_pending) budget += 1;
      ds_pending = false;
      goto L_reload;
    }
    ops = page->ops;
    vbase = pc & ~0xFFFu;
    op = ops + ((pc >> 2) & (kPageOps - 1));
    run_start = op;
    if (ds_pending) {
      ds_pending = false;
      goto *op->hds;
    }
    goto *op->h;
  }

  // A delay slot has run (or a branch-likely was not taken): on to btarget, directly
  // when it is in this page and the budget allows.
L_commit:
  budget -= static_cast<std::int32_t>(op - run_start) + 1;
  if (LIKELY(((btarget ^ vbase) & 0xFFFFF003u) == 0)) {
    op = ops + ((btarget >> 2) & (kPageOps - 1));
    run_start = op;
    if (LIKELY(budget > 0) && !cpu->attention.load(std::memory_order_relaxed)) goto *op->h;
  }
  R[R_PC] = btarget;
  goto L_lookup;

L_raise: {
  // The faulting instruction does not complete, nor does the branch of a faulting delay
  // slot (counted already when the slot is the next page's first word).
  budget -= static_cast<std::int32_t>(op - run_start) - (exc_ds ? 1 : 0);
  std::uint32_t pc = PC;
  cpu->exception(exc & 0x1F, exc_ds ? pc - 4 : pc, exc_ds, (exc & kRefill) != 0, (exc >> kCeShift) & 3);
  goto L_reload;
}

L_return:
  interp->retire(counted - budget);
  cpu->eret_flag = false;
  return;

  // --- markers ---
  // A word the watch pair covers for fetches is decoded as a watch marker, which checks
  // the match each time it runs. A fetch that does not match (another ASID, or deferred
  // at exception level) decodes the word in its place; the next write of the watch
  // registers drops decoded code, so the marker comes back.
L_UNDEC: {
  if (UNLIKELY(cpu->watch_covers(PC, Cpu::kWatchI))) {
    op->h = &&L_WATCH;
    op->hds = &&L_WATCH_ds;
    goto L_WATCH;
  }
  unsigned k = decode_word(interp->code_, page, op, interp->decoded_);
  op->hds = kHandlersDs[k];
  op->h = kHandlers[k];
  goto *op->h;
}
L_UNDEC_ds: {
  if (UNLIKELY(cpu->watch_covers(PC, Cpu::kWatchI))) {
    op->h = &&L_WATCH;
    op->hds = &&L_WATCH_ds;
    goto L_WATCH_ds;
  }
  unsigned k = decode_word(interp->code_, page, op, interp->decoded_);
  op->hds = kHandlersDs[k];
  op->h = kHandlers[k];
  goto * op->hds;
}
L_WATCH : {
  constexpr bool IN_DELAY_SLOT = false;
  if (unsigned f = cpu->watch_match(PC, Cpu::kWatchI)) RAISE(f);
  unsigned k = decode_word(interp->code_, page, op, interp->decoded_);
  op->h = kHandlers[k];
  op->hds = kHandlersDs[k];
  goto * op->h;
}
L_WATCH_ds : {
  constexpr bool IN_DELAY_SLOT = true;
  if (unsigned f = cpu->watch_match(PC, Cpu::kWatchI)) RAISE(f);
  unsigned k = decode_word(interp->code_, page, op, interp->decoded_);
  op->h = kHandlers[k];
  op->hds = kHandlersDs[k];
  goto *op->hds;
}
L_PAGEEND:
  budget -= static_cast<std::int32_t>(op - run_start);
  R[R_PC] = vbase + 0x1000;
  goto L_lookup;
L_PAGEEND_ds:
  // The delay slot is the first word of the next page; the branch has run.
  budget -= static_cast<std::int32_t>(op - run_start);
  R[R_PC] = vbase + 0x1000;
  ds_pending = true;
  goto L_lookup;

L_GATE:
L_GATE_ds: {
  std::uint32_t gpc = PC;
  auto fn = reinterpret_cast<hw_gate_fn>(static_cast<std::uintptr_t>(op->imm));
  budget -= static_cast<std::int32_t>(op - run_start);
  interp->retire(counted - budget);  // native code may look at the time
  counted = budget;
  R[R_PC] = gpc;
  cpu->eret_flag = false;
  fn(gpc);
  cpu = current_cpu();
  if (!cpu->eret_flag && cpu->R[R_PC] == gpc) {
    // Returning with the PC still at the gate is the eret of an exception handler.
    cpu->eret();
    cpu->eret_flag = true;
  }
  if (cpu->eret_flag) {
    cpu->eret_flag = false;
    if (mode == Stop::kEret) goto L_return;
  }
  goto L_reload;
}
L_RETMARK:
L_RETMARK_ds:
  budget -= static_cast<std::int32_t>(op - run_start);
  R[R_PC] = HW_RETURN_ADDR;
  goto L_return;

  // --- the instructions: each entry's normal handler, then its delay-slot handler ---
#define INSN(name, ...)                     \
  L_##name : {                              \
    constexpr bool IN_DELAY_SLOT = false;   \
    (void)IN_DELAY_SLOT;                    \
    __VA_ARGS__                             \
  }                                         \
  ++op;                                     \
  goto *op->h;                              \
  L_##name##_ds : {                         \
    constexpr bool IN_DELAY_SLOT = true;    \
    (void)IN_DELAY_SLOT;                    \
    __VA_ARGS__                             \
  }                                         \
  goto L_commit;
#include "insns.inc"
#undef INSN

#undef RS
#undef RT
#undef DEST
#undef IMM
#undef SHAMT
#undef HI
#undef LO
#undef REG
#undef S32
#undef U32
#undef PC_OF
#undef PC
#undef RAISE
#undef PRIVILEGED
#undef NOT_IN_DELAY_SLOT
#undef BRANCH_OFFSET
#undef JUMP_TARGET
#undef BRANCH
#undef BRANCH_LIKELY
#undef LINK
#undef LOAD
#undef STORE
#undef PARTIAL_LOAD
#undef PARTIAL_STORE
#undef RETIRE_BEFORE_THIS
#undef RETIRE_THROUGH_THIS
#undef RETIRE_UP_TO
#undef RELOAD_AFTER_THIS
#undef AFTER_ERET
}

}  // namespace sim
