// Address translation as the BMIPS4380 does it, the interpreter's slow data paths, and
// the code-change bookkeeping and gate table a board's threads share.
//
// kuseg (and kseg2/kseg3) go through the shared TLB with the thread's ASID; KSEG0 and
// KSEG1 are unmapped (with the 1 GB window of CP0 register 22 select 3 bit 12, all of
// 0x80000000-0xBFFFFFFF is cached physical 0-0x3FFFFFFF); kuseg is unmapped while ERL
// is set. In kernel mode an address of the host image of the kernel (its code and
// statics, which the hosted build keeps at their own addresses above the board's
// windows) that the TLB does not map is reached directly.
#include <link.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "interp.h"
#include "sim/board.h"

namespace sim {

namespace {

struct Segment {
  std::uint32_t start, end;
  bool r, w;
};

const std::vector<Segment>& image_segments() {
  static const std::vector<Segment> segs = [] {
    std::vector<Segment> v;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          if (info->dlpi_name && info->dlpi_name[0]) return 0;  // the executable only
          auto* out = static_cast<std::vector<Segment>*>(data);
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            std::uint32_t s = static_cast<std::uint32_t>(info->dlpi_addr + ph.p_vaddr);
            std::uint32_t e = s + static_cast<std::uint32_t>(ph.p_memsz);
            if (s < kReservedEnd) continue;
            out->push_back({s, e, (ph.p_flags & PF_R) != 0, (ph.p_flags & PF_W) != 0});
          }
          return 1;
        },
        &v);
    return v;
  }();
  return segs;
}

bool host_direct(std::uint32_t va, unsigned size, Access acc) {
  for (const Segment& s : image_segments()) {
    if (va >= s.start && va + size <= s.end && va + size > va)
      return acc == Access::kStore ? s.w : s.r;
  }
  return false;
}

}  // namespace

std::unique_ptr<CodeState> make_code_state() {
  auto code = std::make_unique<CodeState>();  // value-initialised: every count is 0
  // The reserved return addresses are gates without a routine.
  for (std::uint32_t a : {static_cast<std::uint32_t>(HW_RETURN_ADDR), static_cast<std::uint32_t>(HW_NATIVE_EPC)}) {
    std::uint32_t key = gate_key(a);
    code->gates_[key] = nullptr;
    code->has_gate[(key >> 12) - kHostPageBase].store(1);
  }
  return code;
}

void invalidate_code_host(Cpu& caller, std::uint32_t host, std::uint32_t len) {
  if (!len) len = 1;
  std::uint32_t first = host >> 12, last = (host + len - 1) >> 12;
  if (last < first) last = 0xFFFFF;
  CodeState& code = caller.board.code();
  auto& pages = caller.interp().pages_;
  for (std::uint32_t key = first; key <= last; key++) {
    if (!host_page_tracked(key)) continue;
    if (!code.has_code[key - kHostPageBase].load(std::memory_order_relaxed)) continue;
    code.version[key - kHostPageBase].fetch_add(1, std::memory_order_acq_rel);
    // The calling thread sees the change at once, even in the page it is running.
    auto it = pages.find(key);
    if (it != pages.end()) caller.interp().reset_page(it->second.get());
  }
}

std::uint32_t gate_key(std::uint32_t addr) {
  if (addr >= 0x80000000u && addr < 0xC0000000u) return (addr & 0x1FFFFFFFu) | 0x80000000u;
  if (addr >= kReservedEnd) return addr;
  return 0;
}

bool CodeState::gate_lookup(std::uint32_t host, hw_gate_fn* fn) {
  std::lock_guard<std::mutex> g(gate_lock_);
  auto it = gates_.find(host);
  if (it == gates_.end()) return false;
  *fn = it->second;
  return true;
}

bool CodeState::gate_bind(Cpu& caller, std::uint32_t addr, hw_gate_fn fn) {
  std::uint32_t key = gate_key(addr);
  if (!key || key == gate_key(HW_RETURN_ADDR) || key == gate_key(HW_NATIVE_EPC)) return false;
  {
    std::lock_guard<std::mutex> g(gate_lock_);
    if (fn)
      gates_[key] = fn;
    else
      gates_.erase(key);
    has_gate[(key >> 12) - kHostPageBase].store(1);
  }
  // Whatever was decoded at that word must be decoded again; the page is marked as
  // holding code so that the change reaches every thread.
  has_code[(key >> 12) - kHostPageBase].store(1);
  invalidate_code_host(caller, key, 4);
  return true;
}

void invalidate_code_phys(Cpu& caller, std::uint32_t phys, std::uint32_t len) {
  invalidate_code_host(caller, phys + kKsegBase, len);
}

// Whole-cache and index invalidations only move the colours' generations: every page
// checks its colour's generation when it is entered, so the cost does not grow with the
// decoded code a thread holds.
void invalidate_code_all(Cpu& caller) {
  for (auto& g : caller.board.code().gen) g.fetch_add(1, std::memory_order_acq_rel);
  for (unsigned colour = 0; colour < kCodeColours; colour++) caller.interp().reset_running_page(colour);
}

void invalidate_code_index(Cpu& caller, std::uint32_t addr) {
  unsigned colour = code_colour(addr >> 12);
  caller.board.code().gen[colour].fetch_add(1, std::memory_order_acq_rel);
  caller.interp().reset_running_page(colour);
}

unsigned Interp::translate(std::uint32_t va, unsigned size, Access acc, bool kernel, Xlate* x) {
  unsigned ade = acc == Access::kStore ? EXC_ADES : EXC_ADEL;
  if (va & (size - 1)) return ade;
  x->io = false;
  x->src = kNoSrc;
  std::uint64_t phys;
  if (va >= 0x80000000u) {
    if (!kernel) return ade;
    if (va < 0xC0000000u) {
      bool xks01 = (c_.cp0[C0_BRCM][3] & (1u << 12)) != 0;
      phys = (va < 0xA0000000u || xks01) ? va - 0x80000000u : va - 0xA0000000u;
      goto have_phys;
    }
  } else if (c_.cp0[C0_STATUS][0] & st::ERL) {
    phys = va;
    goto have_phys;
  }
  {
    std::uint32_t asid = c_.cp0[C0_ENTRYHI][0] & 0xFF;
    std::uint32_t grain = c_.cp0[C0_PAGEMASK][1];
    bool store = acc == Access::kStore;
    std::lock_guard<std::mutex> g(c_.tlb.lock);
    for (unsigned i = 0; i < kTlbEntries; i++) {
      const TlbEntry& e = c_.tlb.entry[i];
      std::uint32_t mask = e.pagemask | 0x1FFFu;
      if ((e.entryhi ^ va) & ~mask) continue;
      if (!(e.entrylo0 & e.entrylo1 & 1) && (e.entryhi & 0xFF) != asid) continue;
      std::uint32_t half = (mask + 1) >> 1;  // the page size
      std::uint32_t lo = (va & half) ? e.entrylo1 : e.entrylo0;
      if (!(lo & 2)) return store ? EXC_TLBS : EXC_TLBL;
      if (store && !(lo & 4)) return EXC_MOD;
      if (acc == Access::kLoad && (lo & (1u << 31)) && (grain & pg::RIE)) return EXC_TLBL;
      if (acc == Access::kFetch && (lo & (1u << 30)) && (grain & pg::XIE)) return EXC_TLBL;
      phys = ((static_cast<std::uint64_t>((lo >> 6) & 0xFFFFFFu) << 12) & ~static_cast<std::uint64_t>(half - 1)) |
             (va & (half - 1));
      x->src = i;
      goto have_phys;
    }
  }
  if (kernel && va >= kReservedEnd && host_direct(va, size, acc)) {
    x->host = va;
    x->phys = va;
    return 0;
  }
  return (acc == Access::kStore ? EXC_TLBS : EXC_TLBL) | kRefill;

have_phys:
  x->phys = static_cast<std::uint32_t>(phys);
  if (phys + size <= 0x100000000ull && c_.board.is_ram(x->phys, size)) {
    x->host = x->phys + kKsegBase;
    return 0;
  }
  if (phys >= kRegBase && phys < kRegEnd) {
    x->io = true;
    x->host = 0;
    return 0;
  }
  return acc == Access::kFetch ? EXC_IBE : EXC_DBE;
}

void Interp::fault_regs(std::uint32_t va, unsigned fault) {
  switch (fault & 0x1F) {
    case EXC_TLBL:
    case EXC_TLBS:
    case EXC_MOD:
      c_.tlb_fault_regs(va);
      break;
    case EXC_ADEL:
    case EXC_ADES:
      c_.cp0[C0_BADVADDR][0] = va;
      break;
    default:
      break;
  }
}

unsigned Interp::load_slow(std::uint32_t va, unsigned size, std::uint32_t* out) {
  bool kernel = c_.kernel_mode();
  Xlate x;
  unsigned f = translate(va, size, Access::kLoad, kernel, &x);
  if (!f) f = c_.watch_match(va, Cpu::kWatchR);
  if (!f && x.io) {
    *out = c_.board.bus().read(x.phys, size);
    return 0;
  }
  if (f) {
    fault_regs(va, f);
    return f;
  }
  const void* p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(x.host));
  switch (size) {
    case 1: *out = *static_cast<const std::uint8_t*>(p); break;
    case 2: *out = *static_cast<const std::uint16_t*>(p); break;
    default: *out = *static_cast<const std::uint32_t*>(p); break;
  }
  remember(kernel, va, x, false);
  return 0;
}

unsigned Interp::store_slow(std::uint32_t va, unsigned size, std::uint32_t value) {
  bool kernel = c_.kernel_mode();
  Xlate x;
  unsigned f = translate(va, size, Access::kStore, kernel, &x);
  if (!f) f = c_.watch_match(va, Cpu::kWatchW);
  if (!f && x.io) {
    c_.board.bus().write(x.phys, size, value);
    return 0;
  }
  if (f) {
    fault_regs(va, f);
    return f;
  }
  void* p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(x.host));
  switch (size) {
    case 1: *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(value); break;
    case 2: *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(value); break;
    default: *static_cast<std::uint32_t*>(p) = value; break;
  }
  note_store(x.host, size);
  std::uint32_t key = x.host >> 12;
  if (host_page_tracked(key) && code_.has_code[key - kHostPageBase].load(std::memory_order_relaxed))
    return 0;  // stores into decoded code keep going this way
  remember(kernel, va, x, true);
  return 0;
}

void Interp::remember(bool kernel, std::uint32_t va, const Xlate& x, bool write) {
  // Accesses to a watched page keep taking the slow path, which checks the watch.
  // (WatchHi's mask reaches no further than the 4 KB page of WatchLo's address.)
  std::uint32_t watch = c_.cp0[C0_WATCHLO][0];
  if ((watch & (write ? Cpu::kWatchW : Cpu::kWatchR)) && ((va ^ watch) & ~0xFFFu) == 0) return;
  StlbEntry& e = stlb[kernel][(va >> 12) & (kStlbSize - 1)];
  std::uint32_t vpage = va & ~0xFFFu;
  std::uint32_t addend = (x.host & ~0xFFFu) - vpage;
  // An entry serves one page: a different page (or translation) replaces both tags.
  if ((e.rtag != vpage && e.wtag != vpage) || e.addend != addend) e.rtag = e.wtag = kBadTag;
  (write ? e.wtag : e.rtag) = vpage;
  e.addend = addend;
  e.src = x.src;
}

void Interp::note_store(std::uint32_t host, std::uint32_t len) {
  std::uint32_t key = host >> 12;
  if (host_page_tracked(key) && code_.has_code[key - kHostPageBase].load(std::memory_order_relaxed))
    invalidate_code_host(c_, host, len);
  std::uint32_t mask = code_.ll_mask.load(std::memory_order_relaxed) & ~(1u << c_.id);
  if (!mask) return;
  for (unsigned n = 0; n < c_.board.ncpus(); n++) {
    if (!((mask >> n) & 1)) continue;
    Cpu& o = c_.board.cpu(n);
    if (o.ll_bit.load(std::memory_order_relaxed) && o.ll_host + 4 > host && o.ll_host < host + len)
      o.clear_ll();
  }
}

}  // namespace sim
