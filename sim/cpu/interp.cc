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
// board time.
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
unsigned decode_word(CodeState& code, DecodedPage* page, Op* op) {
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
  p->gen = code_.gen.load(std::memory_order_acquire);
}

DecodedPage* Interp::page_for(std::uint32_t key) {
  auto it = pages_.find(key);
  if (it != pages_.end()) return it->second.get();
  if (pages_.size() >= 2048) {
    // Too much decoded code: start afresh (nothing below still points into it).
    pages_.clear();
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
    std::uint32_t ver = host_page_tracked(p->key)
                            ? code_.version[p->key - kHostPageBase].load(std::memory_order_acquire)
                            : 0;
    if (p->version != ver || p->gen != code_.gen.load(std::memory_order_acquire)) reset_page(p);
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
  std::uint32_t ver = host_page_tracked(p->key)
                          ? code_.version[p->key - kHostPageBase].load(std::memory_order_acquire)
                          : 0;
  if (p->version != ver || p->gen != code_.gen.load(std::memory_order_acquire)) reset_page(p);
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
    parked_.store(true, std::memory_order_release);
  });
}

void Interp::park() {
  parked_.store(true, std::memory_order_release);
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

// Every handler keeps its own indirect jump to the next one (merging them into a shared
// dispatch jump would defeat the host's branch prediction).
void Interp::run(Stop mode) { loop(mode, nullptr); }

__attribute__((optimize("no-crossjumping", "no-gcse"))) void Interp::loop(Stop mode, const void* const** tables) {
#define SIM_CPU_LABEL(k) &&L_##k,
#define SIM_CPU_LABEL_DS(k) &&L_##k##_ds,
  static const void* const kH[] = {SIM_CPU_KINDS(SIM_CPU_LABEL)};
  static const void* const kHds[] = {SIM_CPU_KINDS(SIM_CPU_LABEL_DS)};
#undef SIM_CPU_LABEL
#undef SIM_CPU_LABEL_DS
  if (tables) {
    tables[0] = kH;
    tables[1] = kHds;
    return;
  }

  Cpu* c = current_cpu();
  Interp* ip = &c->interp();
  std::uint32_t* R;
  Op* op = nullptr;
  Op* ops = nullptr;
  Op* run_start = nullptr;
  DecodedPage* page = nullptr;
  StlbEntry* stlb = nullptr;
  std::uint32_t vbase = 0;
  std::uint32_t btarget = 0;
  // Instructions are counted down from the budget as they complete; `counted` is the
  // budget when they were last retired.
  std::int32_t budget = kBudget;
  std::int32_t counted = kBudget;
  const std::atomic<std::uint32_t>* links = nullptr;  // which threads hold LL links
  bool kernel = true;
  bool ds_pending = false;
  unsigned exc = 0;
  bool exc_ds = false;

#define PC_OF(o) (vbase + static_cast<std::uint32_t>((o) - ops) * 4u)
#define NEXT   \
  do {         \
    ++op;      \
    goto *op->h; \
  } while (0)
#define RAISE(code)  \
  do {               \
    exc = (code);    \
    exc_ds = DS;     \
    goto L_raise;    \
  } while (0)
#define PRIV() \
  if (!kernel && !(c->cp0[C0_STATUS][0] & st::CU0)) RAISE(EXC_CPU)
#define BRANCH(cond, target)                              \
  do {                                                    \
    if (DS) RAISE(EXC_RI);                                \
    std::uint32_t pc_ = PC_OF(op);                        \
    btarget = (cond) ? (target) : pc_ + 8;                \
    ++op;                                                 \
    goto *op->hds;                                        \
  } while (0)
#define BRANCH_LIKELY(cond, target)                       \
  do {                                                    \
    if (DS) RAISE(EXC_RI);                                \
    std::uint32_t pc_ = PC_OF(op);                        \
    if (cond) {                                           \
      btarget = (target);                                 \
      ++op;                                               \
      goto *op->hds;                                      \
    }                                                     \
    btarget = pc_ + 8;                                    \
    goto L_commit;                                        \
  } while (0)
#define BOFF (pc_ + 4 + op->imm)
  // The and-link forms: ra is written whether or not the branch is taken.
#define LINKED(cond, BR)         \
  {                              \
    if (DS) RAISE(EXC_RI);       \
    bool t_ = (cond);            \
    R[31] = PC_OF(op) + 8;       \
    BR(t_, BOFF);                \
  }
#define A (R[op->a])
#define B (R[op->b])
#define D (R[op->d])
#define S32(x) static_cast<std::int32_t>(x)
#define U32(x) static_cast<std::uint32_t>(x)

  // Data accesses: the soft-TLB serves aligned accesses to pages it holds; the slow
  // path raises alignment and translation faults.
#define LOAD(T, CAST, MASK)                                                        \
  {                                                                                \
    std::uint32_t va = A + op->imm;                                                \
    StlbEntry* e = &stlb[(va >> 12) & (kStlbSize - 1)];                            \
    if (LIKELY(e->rtag == (va & (0xFFFFF000u | (MASK))))) {                        \
      D = CAST(*reinterpret_cast<const T*>(static_cast<std::uintptr_t>(va + e->addend))); \
    } else {                                                                       \
      std::uint32_t v_;                                                            \
      unsigned f_ = ip->load_slow(va, sizeof(T), &v_);                             \
      if (f_) RAISE(f_);                                                           \
      D = CAST(static_cast<T>(v_));                                                \
    }                                                                              \
  }
#define STORE(T, MASK)                                                             \
  {                                                                                \
    std::uint32_t va = A + op->imm;                                                \
    std::uint32_t val = B;                                                         \
    StlbEntry* e = &stlb[(va >> 12) & (kStlbSize - 1)];                            \
    if (LIKELY(e->wtag == (va & (0xFFFFF000u | (MASK))))) {                        \
      std::uint32_t h_ = va + e->addend;                                           \
      *reinterpret_cast<T*>(static_cast<std::uintptr_t>(h_)) = static_cast<T>(val); \
      if (UNLIKELY(links->load(std::memory_order_relaxed))) ip->note_store(h_, sizeof(T)); \
    } else {                                                                       \
      unsigned f_ = ip->store_slow(va, sizeof(T), val);                            \
      if (f_) RAISE(f_);                                                           \
    }                                                                              \
  }

  // Each kind: the normal handler, then the delay-slot handler.
#define OP(name, ...)                    \
  L_##name : {                           \
    constexpr bool DS = false;           \
    (void)DS;                            \
    __VA_ARGS__                          \
  }                                      \
  NEXT;                                  \
  L_##name##_ds : {                      \
    constexpr bool DS = true;            \
    (void)DS;                            \
    __VA_ARGS__                          \
  }                                      \
  goto L_commit;

  goto L_enter;

  // Every way out of the straight-line code to the processor's state comes back here
  // (exceptions, erets, gates, coprocessor 0 writes): what ran is retired first.
L_reload:
  ip->retire(counted - budget);
  counted = budget;
L_enter:
  c = current_cpu();
  ip = &c->interp();
  links = &ip->code_.ll_mask;
  R = c->R;
  R[0] = 0;
  kernel = c->kernel_mode();
  stlb = ip->stlb[kernel];

L_lookup:
  if (!ds_pending && (budget <= 0 || c->attention.load(std::memory_order_relaxed))) {
    ip->retire(counted - budget);
    budget = counted = kBudget;
    if (ip->checkpoint()) goto L_reload;
  }
  {
    std::uint32_t pc = R[R_PC];
    page = ip->fetch_page(pc, kernel, ds_pending);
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

L_commit:
  budget -= static_cast<std::int32_t>(op - run_start) + 1;
  if (LIKELY(((btarget ^ vbase) & 0xFFFFF003u) == 0)) {
    op = ops + ((btarget >> 2) & (kPageOps - 1));
    run_start = op;
    if (LIKELY(budget > 0) && !c->attention.load(std::memory_order_relaxed)) goto *op->h;
  }
  R[R_PC] = btarget;
  goto L_lookup;

L_raise: {
  // The faulting instruction does not complete, nor does the branch of a faulting delay
  // slot (counted already when the slot is the next page's first word).
  budget -= static_cast<std::int32_t>(op - run_start) - (exc_ds ? 1 : 0);
  std::uint32_t pc = PC_OF(op);
  c->exception(exc & 0x1F, exc_ds ? pc - 4 : pc, exc_ds, (exc & kRefill) != 0,
               (exc >> kCeShift) & 3);
  goto L_reload;
}

  // --- markers ---
L_UNDEC: {
  unsigned k = decode_word(ip->code_, page, op);
  op->hds = kHds[k];
  op->h = kH[k];
  goto *op->h;
}
L_UNDEC_ds: {
  unsigned k = decode_word(ip->code_, page, op);
  op->hds = kHds[k];
  op->h = kH[k];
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
  std::uint32_t gpc = PC_OF(op);
  auto fn = reinterpret_cast<hw_gate_fn>(static_cast<std::uintptr_t>(op->imm));
  budget -= static_cast<std::int32_t>(op - run_start);
  ip->retire(counted - budget);  // native code may look at the time
  counted = budget;
  R[R_PC] = gpc;
  c->eret_flag = false;
  fn(gpc);
  c = current_cpu();
  if (!c->eret_flag && c->R[R_PC] == gpc) {
    // Returning with the PC still at the gate is the eret of an exception handler.
    c->eret();
    c->eret_flag = true;
  }
  if (c->eret_flag) {
    c->eret_flag = false;
    if (mode == Stop::kEret) goto L_return;
  }
  goto L_reload;
}
L_RETMARK:
L_RETMARK_ds:
  budget -= static_cast<std::int32_t>(op - run_start);
  R[R_PC] = HW_RETURN_ADDR;
L_return:
  ip->retire(counted - budget);
  c->eret_flag = false;
  return;

  OP(NOP, )
  OP(RI, RAISE(EXC_RI);)
  OP(CPU1, if (c->cp0[C0_STATUS][0] & st::CU1) RAISE(EXC_RI); RAISE(EXC_CPU | (1u << kCeShift));)
  OP(CPU2, if (c->cp0[C0_STATUS][0] & st::CU2) RAISE(EXC_RI); RAISE(EXC_CPU | (2u << kCeShift));)

  // --- shifts, arithmetic, logic ---
  OP(SLL, D = B << op->sa;)
  OP(SRL, D = B >> op->sa;)
  OP(SRA, D = U32(S32(B) >> op->sa);)
  OP(ROTR, D = rotr32(B, op->sa);)
  OP(SLLV, D = B << (A & 31);)
  OP(SRLV, D = B >> (A & 31);)
  OP(SRAV, D = U32(S32(B) >> (A & 31));)
  OP(ROTRV, D = rotr32(B, A & 31);)
  OP(MOVZ, if (B == 0) D = A;)
  OP(MOVN, if (B != 0) D = A;)
  OP(MFHI, D = R[R_HI];)
  OP(MTHI, R[R_HI] = A;)
  OP(MFLO, D = R[R_LO];)
  OP(MTLO, R[R_LO] = A;)
  OP(MULT, {
    std::int64_t p = static_cast<std::int64_t>(S32(A)) * S32(B);
    R[R_LO] = U32(p);
    R[R_HI] = U32(static_cast<std::uint64_t>(p) >> 32);
  })
  OP(MULTU, {
    std::uint64_t p = static_cast<std::uint64_t>(A) * B;
    R[R_LO] = U32(p);
    R[R_HI] = U32(p >> 32);
  })
  OP(DIV, {
    std::int32_t n = S32(A), d = S32(B);
    if (d == 0) {
      // Unpredictable on the hardware; the quotient and remainder stay as they were.
    } else if (n == INT32_MIN && d == -1) {
      R[R_LO] = U32(INT32_MIN);
      R[R_HI] = 0;
    } else {
      R[R_LO] = U32(n / d);
      R[R_HI] = U32(n % d);
    }
  })
  OP(DIVU, {
    std::uint32_t n = A, d = B;
    if (d) {
      R[R_LO] = n / d;
      R[R_HI] = n % d;
    }
  })
  OP(ADD, {
    std::int32_t r;
    if (__builtin_add_overflow(S32(A), S32(B), &r)) RAISE(EXC_OV);
    D = U32(r);
  })
  OP(ADDU, D = A + B;)
  OP(SUB, {
    std::int32_t r;
    if (__builtin_sub_overflow(S32(A), S32(B), &r)) RAISE(EXC_OV);
    D = U32(r);
  })
  OP(SUBU, D = A - B;)
  OP(AND, D = A & B;)
  OP(OR, D = A | B;)
  OP(XOR, D = A ^ B;)
  OP(NOR, D = ~(A | B);)
  OP(SLT, D = S32(A) < S32(B);)
  OP(SLTU, D = A < B;)
  OP(ADDI, {
    std::int32_t r;
    if (__builtin_add_overflow(S32(A), S32(op->imm), &r)) RAISE(EXC_OV);
    D = U32(r);
  })
  OP(ADDIU, D = A + op->imm;)
  OP(SLTI, D = S32(A) < S32(op->imm);)
  OP(SLTIU, D = A < op->imm;)
  OP(ANDI, D = A & op->imm;)
  OP(ORI, D = A | op->imm;)
  OP(XORI, D = A ^ op->imm;)
  OP(LUI, D = op->imm;)
  OP(MADD, {
    std::uint64_t acc = (static_cast<std::uint64_t>(R[R_HI]) << 32) | R[R_LO];
    acc += static_cast<std::uint64_t>(static_cast<std::int64_t>(S32(A)) * S32(B));
    R[R_LO] = U32(acc);
    R[R_HI] = U32(acc >> 32);
  })
  OP(MADDU, {
    std::uint64_t acc = (static_cast<std::uint64_t>(R[R_HI]) << 32) | R[R_LO];
    acc += static_cast<std::uint64_t>(A) * B;
    R[R_LO] = U32(acc);
    R[R_HI] = U32(acc >> 32);
  })
  OP(MSUB, {
    std::uint64_t acc = (static_cast<std::uint64_t>(R[R_HI]) << 32) | R[R_LO];
    acc -= static_cast<std::uint64_t>(static_cast<std::int64_t>(S32(A)) * S32(B));
    R[R_LO] = U32(acc);
    R[R_HI] = U32(acc >> 32);
  })
  OP(MSUBU, {
    std::uint64_t acc = (static_cast<std::uint64_t>(R[R_HI]) << 32) | R[R_LO];
    acc -= static_cast<std::uint64_t>(A) * B;
    R[R_LO] = U32(acc);
    R[R_HI] = U32(acc >> 32);
  })
  OP(MUL, D = A * B;)
  OP(CLZ, D = A ? U32(__builtin_clz(A)) : 32u;)
  OP(CLO, D = ~A ? U32(__builtin_clz(~A)) : 32u;)
  OP(EXT, D = (A >> op->sa) & op->imm;)
  OP(INS, D = (B & ~op->imm) | ((A << op->sa) & op->imm);)
  OP(WSBH, D = ((B & 0x00FF00FFu) << 8) | ((B >> 8) & 0x00FF00FFu);)
  OP(SEB, D = U32(static_cast<std::int8_t>(B));)
  OP(SEH, D = U32(static_cast<std::int16_t>(B));)

  // --- traps ---
  OP(SYSCALL, RAISE(EXC_SYS);)
  OP(BREAK, RAISE(EXC_BP);)
  OP(TGE, if (S32(A) >= S32(B)) RAISE(EXC_TR);)
  OP(TGEU, if (A >= B) RAISE(EXC_TR);)
  OP(TLT, if (S32(A) < S32(B)) RAISE(EXC_TR);)
  OP(TLTU, if (A < B) RAISE(EXC_TR);)
  OP(TEQ, if (A == B) RAISE(EXC_TR);)
  OP(TNE, if (A != B) RAISE(EXC_TR);)
  OP(TGEI, if (S32(A) >= S32(op->imm)) RAISE(EXC_TR);)
  OP(TGEIU, if (A >= op->imm) RAISE(EXC_TR);)
  OP(TLTI, if (S32(A) < S32(op->imm)) RAISE(EXC_TR);)
  OP(TLTIU, if (A < op->imm) RAISE(EXC_TR);)
  OP(TEQI, if (A == op->imm) RAISE(EXC_TR);)
  OP(TNEI, if (A != op->imm) RAISE(EXC_TR);)

  // --- branches and jumps ---
  OP(J, BRANCH(true, ((pc_ + 4) & 0xF0000000u) | op->imm);)
  OP(JAL, {
    if (DS) RAISE(EXC_RI);
    R[31] = PC_OF(op) + 8;
    BRANCH(true, ((pc_ + 4) & 0xF0000000u) | op->imm);
  })
  OP(JR, BRANCH(true, A);)
  OP(JALR, {
    if (DS) RAISE(EXC_RI);
    std::uint32_t t = A;
    D = PC_OF(op) + 8;
    BRANCH(true, t);
  })
  OP(BEQ, BRANCH(A == B, BOFF);)
  OP(BNE, BRANCH(A != B, BOFF);)
  OP(BLEZ, BRANCH(S32(A) <= 0, BOFF);)
  OP(BGTZ, BRANCH(S32(A) > 0, BOFF);)
  OP(BLTZ, BRANCH(S32(A) < 0, BOFF);)
  OP(BGEZ, BRANCH(S32(A) >= 0, BOFF);)
  OP(BLTZAL, LINKED(S32(A) < 0, BRANCH))
  OP(BGEZAL, LINKED(S32(A) >= 0, BRANCH))
  OP(BEQL, BRANCH_LIKELY(A == B, BOFF);)
  OP(BNEL, BRANCH_LIKELY(A != B, BOFF);)
  OP(BLEZL, BRANCH_LIKELY(S32(A) <= 0, BOFF);)
  OP(BGTZL, BRANCH_LIKELY(S32(A) > 0, BOFF);)
  OP(BLTZL, BRANCH_LIKELY(S32(A) < 0, BOFF);)
  OP(BGEZL, BRANCH_LIKELY(S32(A) >= 0, BOFF);)
  OP(BLTZALL, LINKED(S32(A) < 0, BRANCH_LIKELY))
  OP(BGEZALL, LINKED(S32(A) >= 0, BRANCH_LIKELY))

  // --- loads and stores ---
  OP(LB, LOAD(std::int8_t, U32, 0))
  OP(LBU, LOAD(std::uint8_t, U32, 0))
  OP(LH, LOAD(std::int16_t, U32, 1))
  OP(LHU, LOAD(std::uint16_t, U32, 1))
  OP(LW, LOAD(std::uint32_t, U32, 3))
  OP(SB, STORE(std::uint8_t, 0))
  OP(SH, STORE(std::uint16_t, 1))
  OP(SW, STORE(std::uint32_t, 3))
  // Partial-word accesses work on the aligned word; faults report the address given.
#define PARTIAL_LOAD(merge)                                                           \
  {                                                                                   \
    std::uint32_t va = A + op->imm, w;                                                \
    unsigned f = ip->load_slow(va & ~3u, 4, &w);                                      \
    if (f) {                                                                          \
      if ((f & 0x1F) == EXC_ADEL || (f & 0x1F) == EXC_TLBL) c->cp0[C0_BADVADDR][0] = va; \
      RAISE(f);                                                                       \
    }                                                                                 \
    D = merge(B, w, va & 3);                                                          \
  }
#define PARTIAL_STORE(merge)                                       \
  {                                                                \
    std::uint32_t va = A + op->imm, w;                             \
    unsigned f = ip->load_slow(va & ~3u, 4, &w);                   \
    if (!f) {                                                      \
      f = ip->store_slow(va & ~3u, 4, merge(w, B, va & 3));        \
    } else if ((f & 0x1F) == EXC_TLBL) {                           \
      f = (f & ~0x1Fu) | EXC_TLBS;                                 \
    } else if ((f & 0x1F) == EXC_ADEL) {                           \
      f = (f & ~0x1Fu) | EXC_ADES;                                 \
    }                                                              \
    if (f) {                                                       \
      c->cp0[C0_BADVADDR][0] = va;                                 \
      RAISE(f);                                                    \
    }                                                              \
  }
  OP(LWL, PARTIAL_LOAD(merge_lwl))
  OP(LWR, PARTIAL_LOAD(merge_lwr))
  OP(SWL, PARTIAL_STORE(merge_swl))
  OP(SWR, PARTIAL_STORE(merge_swr))
#undef PARTIAL_LOAD
#undef PARTIAL_STORE
  // ll and sc: the translation of an aligned word in RAM.
#define LINKED_WORD(acc, ade)                                                            \
  std::uint32_t va = A + op->imm;                                                        \
  {                                                                                      \
    unsigned f = (va & 3) ? static_cast<unsigned>(ade) : ip->translate(va, 4, acc, kernel, &x); \
    if (!f && x.io) f = EXC_DBE;                                                         \
    if (f) {                                                                             \
      ip->fault_regs(va, f);                                                             \
      RAISE(f);                                                                          \
    }                                                                                    \
  }
  OP(LL, {
    Xlate x;
    LINKED_WORD(Access::kLoad, EXC_ADEL);
    std::uint32_t v = __atomic_load_n(reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(x.host)),
                                      __ATOMIC_ACQUIRE);
    c->ll_host = x.host;
    c->ll_value = v;
    c->cp0[C0_LLADDR][0] = x.phys >> 4;
    c->ll_bit.store(true, std::memory_order_relaxed);
    ip->code_.ll_mask.fetch_or(1u << c->id);
    D = v;
  })
  OP(SC, {
    Xlate x;
    LINKED_WORD(Access::kStore, EXC_ADES);
    std::uint32_t ok = 0;
    if (c->ll_bit.load(std::memory_order_relaxed) && c->ll_host == x.host) {
      std::uint32_t expect = c->ll_value;
      ok = __atomic_compare_exchange_n(reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(x.host)),
                                       &expect, B, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      if (ok) ip->note_store(x.host, 4);
    }
    c->clear_ll();
    D = ok;
  })

  // --- privileged ---
  // Coprocessor 0 sees the board time of the instructions before the access (Count,
  // Compare).
  OP(MFC0, {
    PRIV();
    budget -= static_cast<std::int32_t>(op - run_start);
    run_start = op;
    ip->retire(counted - budget);
    counted = budget;
    D = c->read_cp0(op->sa, op->imm);
  })
  OP(MTC0, {
    PRIV();
    budget -= static_cast<std::int32_t>(op - run_start);
    ip->retire(counted - budget);
    counted = budget;
    c->write_cp0(op->sa, op->imm, B);
    // Status, EntryHi and others change how the next instruction runs.
    budget -= 1;
    R[R_PC] = DS ? btarget : PC_OF(op) + 4;
    goto L_reload;
  })
  OP(DI, {
    PRIV();
    D = c->cp0[C0_STATUS][0];
    c->cp0[C0_STATUS][0] &= ~st::IE;
  })
  OP(EI, {
    PRIV();
    D = c->cp0[C0_STATUS][0];
    c->cp0[C0_STATUS][0] |= st::IE;
    budget -= static_cast<std::int32_t>(op - run_start) + 1;
    R[R_PC] = DS ? btarget : PC_OF(op) + 4;
    goto L_reload;
  })
  OP(TLBR, PRIV(); c->tlbr();)
  OP(TLBWI, PRIV(); c->tlbwi();)
  OP(TLBWR, PRIV(); c->tlbwr();)
  OP(TLBP, PRIV(); c->tlbp();)
  OP(ERET, {
    PRIV();
    if (DS) RAISE(EXC_RI);
    budget -= static_cast<std::int32_t>(op - run_start) + 1;
    c->eret();
    if (mode == Stop::kEret) goto L_return;
    goto L_reload;
  })
  OP(WAIT, {
    PRIV();
    if (DS) RAISE(EXC_RI);
    budget -= static_cast<std::int32_t>(op - run_start) + 1;
    ip->retire(counted - budget);  // the board time the wait starts from
    counted = budget;
    R[R_PC] = PC_OF(op) + 4;
    c->wait_for_interrupt();
    goto L_reload;
  })
  OP(CACHE, {
    PRIV();
    std::uint32_t va = A + op->imm;
    unsigned cop = op->b;
    unsigned f = 0;
    if ((cop >> 2) >= 4) {  // hit operations translate the address
      Xlate x;
      f = ip->translate(va, 1, Access::kLoad, true, &x);
      if (f) {
        ip->fault_regs(va, f);
        RAISE(f);
      }
      if ((cop & 3) == 0 && !x.io) invalidate_code_phys(*c, x.host - kKsegBase, 1);
    } else if ((cop & 3) == 0) {
      invalidate_code_all(*c);  // index operations on the instruction cache
    }
  })
  OP(SYNCI, {
    std::uint32_t va = A + op->imm;
    Xlate x;
    unsigned f = ip->translate(va, 1, Access::kLoad, kernel, &x);
    if (f) {
      ip->fault_regs(va, f);
      RAISE(f);
    }
    if (!x.io) invalidate_code_phys(*c, x.host - kKsegBase, 1);
  })

#undef OP
#undef LOAD
#undef STORE
#undef PC_OF
#undef NEXT
#undef RAISE
#undef PRIV
#undef BRANCH
#undef BRANCH_LIKELY
#undef BOFF
#undef LINKED
#undef LINKED_WORD
#undef A
#undef B
#undef D
#undef S32
#undef U32
}

}  // namespace sim
