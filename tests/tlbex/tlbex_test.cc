// The generated TLB handlers: word for word against llvm-mc assemblies of their listings
// for the board's processor and a table of other processor records, the installed
// handlers on the board, and user programs taking refills and faults through them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_errno_off.h"
#include "log_capture.h"
#include "user_task.h"
#include "tlbex_support.h"

#include <krevo/mm.h>
#include "asm/brcmstb_memory.h"
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/mipsregs.h"
#include "asm/pgtable.h"
#include "asm/tlbex.h"
#include "asm/traps.h"
#include "tlbex/tlbex_ref.h"

namespace {

namespace k = krevo;
namespace ref = krevo::tlbex_ref;
using krevo_test::UserExit;
using krevo_test::UserTask;
using tlbextest::addr;

// The addresses the listings name.
constexpr k::tlbex_addrs kListingAddrs{0xE012C450u, 0xE0345600u, 0xE0401000u, 0xE0401040u, 0xE0355680u};

// Each listing holds five routines, one per 128-word slot.
enum Slot : unsigned { kSetupPgd, kRefill, kLoad, kStore, kModify, kSlots };
constexpr unsigned kSlotWords = 128;

// Code spaces of the image (the handlers jump within their own 256 MB region).
k::u32 space[kSlots][kSlotWords];

// Generates every routine of variant v into `space`.
void generate(const k::tlbex_variant& v, const k::tlbex_addrs& a) {
  std::memset(space, 0, sizeof space);
  k::build_setup_pgd(space[kSetupPgd], space[kSetupPgd] + k::SETUP_PGD_WORDS, v, a);
  k::build_r4000_tlb_refill_handler(space[kRefill], space[kRefill] + k::REFILL_WORDS, v, a);
  k::build_r4000_tlb_load_handler(space[kLoad], space[kLoad] + kSlotWords, v, a);
  k::build_r4000_tlb_store_handler(space[kStore], space[kStore] + kSlotWords, v, a);
  k::build_r4000_tlb_modify_handler(space[kModify], space[kModify] + kSlotWords, v, a);
}

void expect_listing(const k::u32* listing, const char* name) {
  static const char* const kRoutine[] = {"set-up", "refill", "load", "store", "modify"};
  for (unsigned s = 0; s < kSlots; s++)
    for (unsigned i = 0; i < kSlotWords; i++)
      EXPECT_EQ(space[s][i], listing[s * kSlotWords + i])
          << name << " " << kRoutine[s] << " word " << i << std::hex << " (got 0x" << space[s][i] << ")";
}

// A processor record as the probe of a BMIPS4380 leaves it, before the changes a case
// makes.
k::cpu_data_entry bmips4380() {
  k::cpu_data_entry c{};
  c.processor_id = 0x0002A044u;
  c.cputype = k::CPU_BMIPS4380;
  c.isa_level = k::MIPS_CPU_ISA_M32R1;
  c.options = k::MIPS_CPU_TLB | k::MIPS_CPU_4KEX | k::MIPS_CPU_4K_CACHE | k::MIPS_CPU_LLSC | k::MIPS_CPU_RIXI;
  return c;
}

constexpr k::u32 kBoardEntryLo = 0x3FFFFFFFu;  // what the board's EntryLo0 keeps of all ones

struct VariantCase {
  const char* name;
  void (*change)(k::cpu_data_entry&);
  k::u32 entrylo;
  bool smp;
  const k::u32* listing;
  int scratch, pgd;
};

const VariantCase kVariants[] = {
    {"board", [](k::cpu_data_entry&) {}, kBoardEntryLo, true, ref::tlbex_board, -1, -1},
    {"fill bits", [](k::cpu_data_entry&) {}, 0x000FFFFFu, true, ref::tlbex_fill, -1, -1},
    {"one KScratch", [](k::cpu_data_entry& c) { c.kscratch_mask = 0x04; }, kBoardEntryLo, true, ref::tlbex_ks1, 2,
     -1},
    {"two KScratch", [](k::cpu_data_entry& c) { c.kscratch_mask = 0x0C; }, kBoardEntryLo, true, ref::tlbex_ks2, 2,
     3},
    {"4Kc", [](k::cpu_data_entry& c) { c.processor_id = 0x00018001u; }, kBoardEntryLo, true, ref::tlbex_r4kc, -1,
     -1},
    {"release 6", [](k::cpu_data_entry& c) { c.isa_level |= k::MIPS_CPU_ISA_M32R6; }, kBoardEntryLo, true,
     ref::tlbex_r6, -1, -1},
    {"inhibit codes", [](k::cpu_data_entry& c) { c.options |= k::MIPS_CPU_RIXIEX; }, kBoardEntryLo, true,
     ref::tlbex_rixiex, -1, -1},
    {"page walker", [](k::cpu_data_entry& c) { c.options |= k::MIPS_CPU_HTW; }, kBoardEntryLo, true,
     ref::tlbex_htw, -1, -1},
    {"one CPU", [](k::cpu_data_entry&) {}, kBoardEntryLo, false, ref::tlbex_up, -1, -1},
    // Processors of their own TLB take no TLB lock.
    {"own TLBs", [](k::cpu_data_entry& c) { c.cputype = k::CPU_OTHER; }, kBoardEntryLo, true, ref::tlbex_owntlb,
     -1, -1},
    // Prefetch and create-dirty-exclusive change the page routines, never these.
    {"prefetch", [](k::cpu_data_entry& c) { c.options |= k::MIPS_CPU_PREFETCH | k::MIPS_CPU_CACHE_CDEX_P; },
     kBoardEntryLo, true, ref::tlbex_board, -1, -1},
};

TEST(TlbexGenerator, ProcessorRecordsWordForWord) {
  static_assert(KREVO_BYTES_tlbex_board == kSlots * kSlotWords * 4);
  krevo_test::KernelEnv env;
  env.run([&] {
    for (const VariantCase& vc : kVariants) {
      k::cpu_data_entry c = bmips4380();
      vc.change(c);
      k::u32 used = 0;
      const k::tlbex_variant v = k::tlbex_choose(c, vc.entrylo, vc.smp, &used);
      EXPECT_EQ(v.scratch_reg, vc.scratch) << vc.name;
      EXPECT_EQ(v.pgd_reg, vc.pgd) << vc.name;
      generate(v, kListingAddrs);
      expect_listing(vc.listing, vc.name);
    }
  });
  // The refill handler is 24 words with the two-instruction conversion, 22 with fill
  // bits; the board's threads share the TLB, which adds the lock, the probe and the
  // skip: 38.
  auto words = [](const k::u32* l) {
    unsigned n = kSlotWords;
    while (n && !l[kRefill * kSlotWords + n - 1]) n--;
    return n;
  };
  EXPECT_EQ(words(ref::tlbex_owntlb), 24u);
  EXPECT_EQ(words(ref::tlbex_board), 38u);
  EXPECT_EQ(words(ref::tlbex_fill), 36u);
}

// The EntryLo width decides the conversion: fill bits only when four software bits fit.
TEST(TlbexGenerator, FillBitsFromTheEntryLoWidth) {
  const struct {
    k::u32 readback;
    bool fill;
  } cases[] = {
      {0x3FFFFFFFu, false}, {0xFFFFFFFFu, false}, {0x03FFFFFFu, false}, {0x00FFFFFFu, false},
      {0x003FFFFFu, false}, {0x001FFFFFu, false}, {0x000FFFFFu, true},  {0x0000003Fu, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(k::entrylo_fill_includes_sw_bits(c.readback), c.fill) << std::hex << c.readback;
}

// KScratch selects: the lowest free ones, after the directory-load feature took 7.
TEST(TlbexGenerator, KScratchAllocation) {
  const struct {
    k::u32 mask;
    bool ldpte;
    int scratch, pgd;
    k::u32 used;
  } cases[] = {
      {0x00, false, -1, -1, 0x00}, {0x04, false, 2, -1, 0x04}, {0x0C, false, 2, 3, 0x0C},
      {0xFC, false, 2, 3, 0x0C},   {0x84, true, 2, -1, 0x84},  {0x80, true, -1, -1, 0x80},
  };
  for (const auto& c : cases) {
    k::cpu_data_entry d = bmips4380();
    d.kscratch_mask = c.mask;
    if (c.ldpte) d.options |= k::MIPS_CPU_LDPTE;
    k::u32 used = 0;
    const k::tlbex_variant v = k::tlbex_choose(d, kBoardEntryLo, true, &used);
    EXPECT_EQ(v.scratch_reg, c.scratch) << std::hex << c.mask;
    EXPECT_EQ(v.pgd_reg, c.pgd) << std::hex << c.mask;
    EXPECT_EQ(used, c.used) << std::hex << c.mask;
  }
}

// A listing word with the listing's addresses replaced by the kernel's.
k::u32 relocate(k::u32 w, const k::tlbex_addrs& a) {
  auto hi = [](k::u32 x) { return ((x + 0x8000u) >> 16) & 0xFFFFu; };
  const k::u32 op = w >> 26, imm = w & 0xFFFFu;
  if (op == 0x0F && imm == hi(kListingAddrs.pgd_current)) return (w & ~0xFFFFu) | hi(a.pgd_current);
  if (op == 0x0F && imm == hi(kListingAddrs.handler_reg_save)) return (w & ~0xFFFFu) | hi(a.handler_reg_save);
  if (op == 0x0F && imm == hi(kListingAddrs.tlb_lock)) return (w & ~0xFFFFu) | hi(a.tlb_lock);
  if ((op == 0x30 || op == 0x38 || op == 0x2B) && imm == (kListingAddrs.tlb_lock & 0xFFFFu))
    return (w & ~0xFFFFu) | (a.tlb_lock & 0xFFFFu);
  if ((op == 0x23 || op == 0x2B) && imm == (kListingAddrs.pgd_current & 0xFFFFu))
    return (w & ~0xFFFFu) | (a.pgd_current & 0xFFFFu);
  if (op == 0x09 && imm == (kListingAddrs.handler_reg_save & 0xFFFFu))
    return (w & ~0xFFFFu) | (a.handler_reg_save & 0xFFFFu);
  if (op == 0x02 && (w & 0x03FFFFFFu) == ((kListingAddrs.fault_0 >> 2) & 0x03FFFFFFu))
    return 0x08000000u | ((a.fault_0 >> 2) & 0x03FFFFFFu);
  if (op == 0x02 && (w & 0x03FFFFFFu) == ((kListingAddrs.fault_1 >> 2) & 0x03FFFFFFu))
    return 0x08000000u | ((a.fault_1 >> 2) & 0x03FFFFFFu);
  return w;
}


k::tlbex_addrs kernel_addrs() {
  return {addr(k::pgd_current), addr(k::handler_reg_save), addr(reinterpret_cast<const void*>(&k::tlb_do_page_fault_0)),
          addr(reinterpret_cast<const void*>(&k::tlb_do_page_fault_1)), addr(&k::tlb_shared_lock)};
}

void expect_installed(const k::u32* code, unsigned words, Slot slot, const char* name) {
  const k::tlbex_addrs a = kernel_addrs();
  ASSERT_NE(a.handler_reg_save & 0xFFFFu, 0u);  // the listing's save-slot load has its addiu
  for (unsigned i = 0; i < words; i++)
    EXPECT_EQ(code[i], relocate(ref::tlbex_board[slot * kSlotWords + i], a)) << name << " word " << i;
}

// Start-up on the board: both processors' TLB set-up generates the handlers, the refill
// handler lands at the exception base, and each processor's directory word is set.
TEST(TlbexBoard, StartUpInstallsTheHandlersOnBothCpus) {
  krevo_test::KernelEnv env;
  k::u32 refill[2][k::REFILL_WORDS] = {};
  k::u32 ebase = 0;
  auto cpu = [&](unsigned n) {
    return [&, n] {
      k::cpu_probe();
      k::brcm_tlb_init();
      k::write_c0_context(n << 25);
      k::tlbmiss_handler_setup_pgd(&k::swapper_pg_dir[n]);
      std::memcpy(refill[n], reinterpret_cast<const void*>(k::ebase), sizeof refill[n]);
      std::memset(reinterpret_cast<void*>(k::ebase), 0, sizeof refill[n]);  // the other CPU writes it anew
    };
  };
  env.run([&] {
    k::cpu_probe();
    ebase = static_cast<k::u32>(k::ebase);
  });
  env.run_on(0, cpu(0));
  env.run_on(1, cpu(1));
  EXPECT_EQ(ebase, 0x80000000u);
  for (unsigned n = 0; n < 2; n++) expect_installed(refill[n], k::REFILL_WORDS, kRefill, "refill");
  expect_installed(k::tlbmiss_handler_setup_pgd_space, k::SETUP_PGD_WORDS, kSetupPgd, "set-up");
  expect_installed(k::handle_tlbl, k::TLBCHANGE_WORDS, kLoad, "load");
  expect_installed(k::handle_tlbs, k::TLBCHANGE_WORDS, kStore, "store");
  expect_installed(k::handle_tlbm, k::TLBCHANGE_WORDS, kModify, "modify");
  EXPECT_EQ(k::pgd_current[0], addr(&k::swapper_pg_dir[0]));
  EXPECT_EQ(k::pgd_current[1], addr(&k::swapper_pg_dir[1]));
  EXPECT_EQ(k::fill_includes_sw_bits, 0);
  EXPECT_EQ(k::scratch_reg, -1);
  EXPECT_EQ(k::pgd_reg, -1);
}

// Trap set-up sends exception codes 1, 2 and 3 to the generated handlers.
KERNEL_TEST(TlbexBoard, TrapSetUpInstallsTheHandlers) {
  k::cpu_probe();
  k::trap_init();
  EXPECT_EQ(k::exception_handlers[k::EXCCODE_MOD], addr(k::handle_tlbm));
  EXPECT_EQ(k::exception_handlers[k::EXCCODE_TLBL], addr(k::handle_tlbl));
  EXPECT_EQ(k::exception_handlers[k::EXCCODE_TLBS], addr(k::handle_tlbs));
  EXPECT_NE(k::handle_tlbl[0], 0u);
  EXPECT_EQ(k::pgd_current[0], addr(k::swapper_pg_dir));
}

KERNEL_TEST(TlbexPageTables, EmptyDirectories) {
  for (unsigned i = 0; i < k::PTRS_PER_PGD; i++) k::swapper_pg_dir[i].table = nullptr;
  k::pagetable_init();
  for (unsigned i = 0; i < k::PTRS_PER_PGD; i++) ASSERT_TRUE(k::pgd_none(&k::swapper_pg_dir[i])) << i;
  // A new directory: its user half empty, the rest left as it was.
  auto* dir = reinterpret_cast<k::pgd_t*>(k::__get_free_pages(k::GFP_KERNEL, 0));
  std::memset(static_cast<void*>(dir), 0x5A, k::PAGE_SIZE);
  k::pgd_init(reinterpret_cast<unsigned long>(dir));
  for (unsigned i = 0; i < k::PTRS_PER_PGD; i++) {
    if (i < 512)
      EXPECT_EQ(dir[i].table, k::invalid_pte_table) << i;
    else
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(dir[i].table), 0x5A5A5A5Au) << i;
  }
  for (const k::pte_t& e : k::invalid_pte_table) ASSERT_EQ(e.pte, 0u);
  k::free_pages(reinterpret_cast<unsigned long>(dir), 0);
  EXPECT_EQ(k::xpa_disable(nullptr), 1);
}

// ---- user programs through the handlers ----

// What the slow-path gates of a test do with a fault: per page, an action.
enum class Fix { kMap, kGrantWrite, kSkip };
struct SlowPath {
  std::map<k::u32, Fix> fixes;
  std::map<k::u32, k::pte_t*> ptes;  // page -> its entry
  k::pte_t* map_to = nullptr;        // the table kMap hangs in the directory
  k::pgd_t* pgd = nullptr;
  k::u32 map_pte = 0;
  struct Call {
    unsigned write;
    k::u32 badvaddr, epc, at, v0;
  };
  std::vector<Call> calls;
};
SlowPath* slow;

void slow_gate(unsigned write) {
  const k::u32 bad = k::read_c0_badvaddr();
  slow->calls.push_back({write, bad, k::read_c0_epc(), hw_get_regs()->gpr[1], hw_get_regs()->gpr[2]});
  const k::u32 page = bad & ~0xFFFu;
  switch (slow->fixes.at(page)) {
    case Fix::kMap:
      slow->pgd[page >> k::PGDIR_SHIFT].table = slow->map_to;
      slow->map_to[(page >> 12) & 1023].pte = slow->map_pte;
      break;
    case Fix::kGrantWrite:
      slow->ptes.at(page)->pte |= k::_PAGE_WRITE;
      break;
    case Fix::kSkip:
      k::write_c0_epc(k::read_c0_epc() + 4);
      break;
  }
  // Returning with the PC at the gate is the handler's eret.
}
void slow_gate_0(k::u32) { slow_gate(0); }
void slow_gate_1(k::u32) { slow_gate(1); }

using tlbextest::kCached;
using tlbextest::Space;

TEST(TlbexUser, RefillsAndFaultsThroughTheHandlers) {
  krevo_test::KernelEnv env(UserTask::board());
  UserTask task(env);
  env.run([&] {
    task.install();
    cputest::ElfImage img = task.load(std::string(KREVO_TLBEX_PROGS) + "/u_touch.elf");
    tlbextest::use_generated_handlers(slow_gate_0, slow_gate_1);
    Space s = tlbextest::make_space();
    // Pages at 0x10000000 up, one table; a page in an empty directory slot at 0x10400000.
    constexpr k::u32 kBase = 0x10000000u;
    constexpr k::u32 A = kBase, B = kBase + 0x2000, C = kBase + 0x4000, D = 0x10400000u, E = kBase + 0x6000,
                     F = kBase + 0xA000;
    auto pte = [&](k::u32 va) -> k::pte_t& { return s.pte(va); };
    pte(A).pte = s.phys(0) | kCached | k::_PAGE_PRESENT;
    pte(B).pte = s.phys(1) | kCached | k::_PAGE_PRESENT | k::_PAGE_WRITE;
    pte(C).pte = s.phys(2) | kCached | k::_PAGE_PRESENT | k::_PAGE_WRITE;
    pte(E).pte = s.phys(4) | kCached | k::_PAGE_PRESENT;
    pte(F).pte = s.phys(5) | kCached | k::_PAGE_PRESENT | k::_PAGE_VALID | k::_PAGE_NO_READ;
    *s.word(0) = 0xA0A0A0A0u;
    *s.word(1) = 0xB1B1B1B1u;
    *s.word(3) = 0xD3D3D3D3u;
    *s.word(4) = 0xE4E4E4E4u;
    SlowPath sp;
    sp.pgd = s.pgd;
    sp.map_to = s.spare_table;
    sp.map_pte = s.phys(3) | kCached | k::_PAGE_PRESENT;
    sp.fixes = {{D, Fix::kMap}, {E, Fix::kGrantWrite}, {F, Fix::kSkip}};
    sp.ptes = {{E, &pte(E)}};
    slow = &sp;
    s.use(kBase);

    k::pt_regs r{};
    r.regs[1] = 0x11111111u;
    r.regs[2] = 0x22222222u;
    r.regs[4] = A;
    r.regs[5] = B;
    r.regs[6] = C;
    r.regs[7] = D;
    r.regs[12] = 0xBEEF0001u;  // t4
    r.regs[13] = 0xBEEF0002u;  // t5
    r.regs[14] = E;            // t6
    r.regs[15] = F;            // t7
    r.regs[16] = 0x5EED;       // s0: the skipped load leaves it
    r.regs[29] = 0x01F00000u;
    UserExit e = task.run(img.sym("__start"), r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, k::EXCCODE_BP);
    EXPECT_EQ(e.regs.gpr[8], 0xA0A0A0A0u);
    EXPECT_EQ(e.regs.gpr[9], 0xB1B1B1B1u);
    EXPECT_EQ(e.regs.gpr[10], 0xD3D3D3D3u);
    EXPECT_EQ(e.regs.gpr[11], 0xE4E4E4E4u);
    EXPECT_EQ(e.regs.gpr[16], 0x5EEDu);
    EXPECT_EQ(e.regs.gpr[1], 0x11111111u);
    EXPECT_EQ(e.regs.gpr[2], 0x22222222u);
    EXPECT_EQ(*s.word(1), 0xBEEF0001u);
    EXPECT_EQ(*s.word(2), 0xBEEF0002u);
    EXPECT_EQ(*s.word(4), 0xBEEF0002u);
    // A first read sets accessed and valid, a first write also modified and dirty.
    EXPECT_EQ(pte(A).pte, s.phys(0) | kCached | 0x85u);
    EXPECT_EQ(pte(B).pte, s.phys(1) | kCached | 0x18Fu);
    EXPECT_EQ(pte(C).pte, s.phys(2) | kCached | 0x18Fu);
    EXPECT_EQ(pte(E).pte, s.phys(4) | kCached | 0x18Fu);
    EXPECT_EQ(s.spare_table[(D >> 12) & 1023].pte, s.phys(3) | kCached | 0x85u);
    EXPECT_EQ(pte(F).pte, s.phys(5) | kCached | 0xA1u);  // untouched
    // The slow paths: the empty directory slot on a read, the read-only page on its
    // write (the modify handler), the no-read page; $1 and $2 given back each time.
    ASSERT_EQ(sp.calls.size(), 3u);
    const k::u32 start = img.sym("__start");
    const SlowPath::Call want[] = {{0, D, start + 16, 0x11111111u, 0x22222222u},
                                   {1, E, start + 24, 0x11111111u, 0x22222222u},
                                   {0, F, start + 28, 0x11111111u, 0x22222222u}};
    for (unsigned i = 0; i < 3; i++) {
      EXPECT_EQ(sp.calls[i].write, want[i].write) << i;
      EXPECT_EQ(sp.calls[i].badvaddr, want[i].badvaddr) << i;
      EXPECT_EQ(sp.calls[i].epc, want[i].epc) << i;
      EXPECT_EQ(sp.calls[i].at, want[i].at) << i;
      EXPECT_EQ(sp.calls[i].v0, want[i].v0) << i;
    }
    slow = nullptr;
    tlbextest::free_space(s);
  });
}

void unexpected_fault(k::u32) { std::abort(); }
// A read fault can reach the slow path when the other processor made the pair valid
// between this one's exception and its tlbr (the handler then takes the valid TLB copy
// for an inhibit violation): the slow path finds the entry valid and returns, and the
// load is tried again.
std::atomic<unsigned> spurious_reads, invalid_at_slow_path;
Space* shared_space;
void spurious_read(k::u32) {
  spurious_reads++;
  if (!(shared_space->pte(k::read_c0_badvaddr()).pte & k::_PAGE_VALID)) invalid_at_slow_path++;
}

// Both processors take faults on the same entries at once, one reading and one writing
// each page: the store-conditional update keeps both processors' bits (one that lost the
// race starts again from the entry as the other left it), and the writes land. Even
// rounds run both under ASID 0, so they share the TLB's entries too; odd rounds give
// each CPU an ASID of its own, as the kernel does, so that each CPU's refills replace
// the other's entries.
TEST(TlbexUser, BothCpusUpdateTheSameEntries) {
  krevo_test::KernelEnv env(UserTask::board());
  UserTask t0(env), t1(env);
  cputest::ElfImage img;
  Space s{};
  constexpr k::u32 kBase = 0x10000000u, kPages = 256;
  env.run([&] {
    t0.install_shared();
    img = t0.load(std::string(KREVO_TLBEX_PROGS) + "/u_touch.elf");
    tlbextest::use_generated_handlers(spurious_read, unexpected_fault);
    s = tlbextest::make_space();
    s.pgd[kBase >> k::PGDIR_SHIFT].table = s.table;
    shared_space = &s;
  });
  auto user = [&](UserTask& task, const char* entry, unsigned round) {
    if (round == 0) task.prepare_task();
    k::write_c0_entryhi(round % 2 ? k::smp_processor_id() + 1 : 0);
    // Each CPU's number in Context, as per-CPU trap set-up writes it: the handlers save
    // their work registers in the slot it selects, so two CPUs in handlers at once keep
    // theirs apart.
    k::write_c0_context(k::smp_processor_id() << 25);
    k::tlbmiss_handler_setup_pgd(s.pgd);
    k::pt_regs r{};
    r.regs[4] = kBase;
    r.regs[5] = kPages;
    r.regs[6] = 1;
    r.regs[7] = 0xC0DE0000u + k::entry_cpu_slot();
    r.regs[29] = 0x01F00000u - 0x1000u * k::entry_cpu_slot();
    UserExit e = task.run(img.sym(entry), r);
    EXPECT_EQ(e.code, k::EXCCODE_BP) << entry;
  };
  for (unsigned round = 0; round < 20; round++) {
    env.run([&] {
      for (unsigned i = 0; i < kPages; i++)
        s.pte(kBase + i * 4096).pte = s.phys(i % 8) | kCached | k::_PAGE_PRESENT | k::_PAGE_WRITE;
      for (unsigned i = 0; i < 8; i++) *s.word(i) = 0;
      k::local_flush_tlb_all();
    });
    env.run_both([&] { user(t0, "u_sweep", round); }, [&] {
      k::write_c0_wired(1);  // the shared wired entry stays
      user(t1, "u_store_sweep", round);
    });
    env.run([&] {
      for (unsigned i = 0; i < kPages; i++)
        ASSERT_EQ(s.pte(kBase + i * 4096).pte, s.phys(i % 8) | kCached | 0x18Fu) << "round " << round << " page " << i;
      for (unsigned i = 0; i < 8; i++) ASSERT_EQ(*s.word(i), 0xC0DE0001u) << i;
    });
  }
  EXPECT_EQ(invalid_at_slow_path.load(), 0u) << "of " << spurious_reads.load() << " reads at the slow path";
  env.run([&] { tlbextest::free_space(s); });
}

// ---- the two threads' TLB writes interleaved at a chosen handler instruction ----
//
// Both threads share the TLB. With Wired at 31 on both, every random write goes to entry
// 31, so a refill on one thread replaces the pair the other just loaded. A gate on one
// handler word of CPU 0 lets CPU 1 run a user access right there, as the other thread
// may; CPU 0 goes on once CPU 1 is through, or waits at the shared TLB lock.
struct Interleave {
  krevo_test::KernelEnv* env = nullptr;
  std::atomic<bool> go{false}, cpu1_done{false}, fired{false};
  void (*emulate)(hw_regs*) = nullptr;  // what that word does
  bool locked_at_gate = false;           // CPU 0 holds the TLB lock there
  std::atomic<k::u32> slow_reads[2] = {};  // the page each CPU's read slow path saw
  bool waited_at_lock = false;
};
Interleave* il;

void interleave_gate(k::u32 pc) {
  if (k::smp_processor_id() == 0 && !il->fired.exchange(true)) {
    il->go = true;
    sim::Cpu& other = il->env->board().cpu(1);
    const auto lock = addr(&k::tlb_shared_lock);
    // CPU 1 waits at the lock CPU 0 holds: it keeps its link on the lock word.
    auto at_lock = [&] {
      return il->locked_at_gate && other.ll_bit.load() && __atomic_load_n(&other.ll_host, __ATOMIC_RELAXED) == lock;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!il->cpu1_done && !at_lock()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "CPU 1 neither finished nor waited at the TLB lock";
        break;
      }
      std::this_thread::yield();
    }
    il->waited_at_lock = !il->cpu1_done;
    if (il->locked_at_gate) {
      EXPECT_EQ(__atomic_load_n(&k::tlb_shared_lock, __ATOMIC_RELAXED), 1u);
    }
  }
  il->emulate(hw_get_regs());
  hw_get_regs()->pc = pc + 4;
}

// Read slow path: notes the page and skips the load.
void skip_read(k::u32) {
  il->slow_reads[k::smp_processor_id()] = k::read_c0_badvaddr() & ~0xFFFu;
  k::write_c0_epc(k::read_c0_epc() + 4);
}

// The TLB pair that maps hi (VPN2 and ASID) now, or an empty one.
struct TlbPair {
  bool found;
  k::u32 hi, lo0, lo1;
};
TlbPair probe(k::u32 hi) {
  const k::u32 old = k::read_c0_entryhi();
  k::write_c0_entryhi(hi);
  k::tlb_probe();
  TlbPair t{false, 0, 0, 0};
  if (!(k::read_c0_index() & 0x80000000u)) {
    k::tlb_read();
    t = {true, k::read_c0_entryhi(), k::read_c0_entrylo0(), k::read_c0_entrylo1()};
  }
  k::write_c0_entryhi(old);
  k::write_c0_pagemask(0);
  return t;
}

struct InterleaveRun {
  const char* entry;  // the program each CPU runs on its one page
  k::u32 page;
};

// Two test tasks on a board with the generated handlers, a program and a space whose
// table maps A and B (two pairs).
class TlbexInterleave : public ::testing::Test {
 protected:
  static constexpr k::u32 A = 0x10000000u, B = 0x10002000u;

  TlbexInterleave() : env(UserTask::board()), t{UserTask(env), UserTask(env)} {
    state.env = &env;
    il = &state;
  }
  ~TlbexInterleave() override {
    if (s.pgd) env.run([&] { tlbextest::free_space(s); });
    il = nullptr;
  }

  // The handlers in place, the gate at `gate` doing what `emulate` does.
  void setup(k::u32 gate, void (*emulate)(hw_regs*)) {
    env.run([&] {
      t[0].install_shared();
      img = t[0].load(std::string(KREVO_TLBEX_PROGS) + "/u_touch.elf");
      tlbextest::use_generated_handlers(skip_read, unexpected_fault);
      s = tlbextest::make_space();
      s.pgd[A >> k::PGDIR_SHIFT].table = s.table;
      k::local_flush_tlb_all();
      state.emulate = emulate;
      hw_bind_gate(gate, interleave_gate);
    });
  }

  // Runs the two programs, CPU 1's from the moment CPU 0 reaches the gate word, with
  // ASID 1 on CPU 0 and 2 on CPU 1; returns CPU 0's EntryHi after its run.
  k::u32 run(const InterleaveRun (&runs)[2]) {
    k::u32 hi0 = 0;
    auto user = [&](unsigned cpu) {
      t[cpu].prepare_task();
      k::write_c0_context(cpu << 25);
      k::write_c0_entryhi(cpu + 1);
      k::write_c0_wired(31);
      k::write_c0_index(0);  // as after reset, or after writing the wired entry
      k::tlbmiss_handler_setup_pgd(s.pgd);
      if (cpu == 1)
        while (!state.go) std::this_thread::yield();
      k::pt_regs r{};
      r.regs[4] = runs[cpu].page;
      r.regs[5] = 1;
      r.regs[6] = 1;
      r.regs[7] = 0xC0DE0000u + cpu;
      r.regs[29] = 0x01F00000u - 0x1000u * cpu;
      UserExit e = t[cpu].run(img.sym(runs[cpu].entry), r);
      EXPECT_EQ(e.code, k::EXCCODE_BP) << "CPU " << cpu;
      if (cpu == 1) state.cpu1_done = true;
      if (cpu == 0) hi0 = k::read_c0_entryhi();
      k::write_c0_wired(1);
    };
    env.run_both([&] { user(0); }, [&] { user(1); });
    return hi0;
  }

  krevo_test::KernelEnv env;
  Interleave state;
  UserTask t[2];
  cputest::ElfImage img;
  Space s{};
};

// CPU 1's refill replaces the pair CPU 0's store faulted on before CPU 0's handler probes
// for it: the probe finds nothing, and the handler leaves without writing (the store
// refills again). Writing at the Index a failed probe leaves would replace entry 0, the
// wired mapping of the program itself.
TEST_F(TlbexInterleave, AProbeThatFindsNothingWritesNothing) {
  // The store handler's first word, mfc0 k0, Context.
  setup(addr(k::handle_tlbs), [](hw_regs* r) { r->gpr[26] = k::read_c0_context(); });
  TlbPair wired_before{};
  env.run([&] {
    s.pte(A).pte = s.phys(0) | kCached | k::_PAGE_PRESENT | k::_PAGE_WRITE;
    s.pte(B).pte = s.phys(1) | kCached | k::_PAGE_PRESENT | k::_PAGE_WRITE;
    wired_before = probe(0);
  });
  run({{"u_store_sweep", A}, {"u_store_sweep", B}});
  EXPECT_TRUE(state.fired);
  EXPECT_FALSE(state.waited_at_lock);
  env.run([&] {
    const TlbPair wired = probe(0);
    EXPECT_TRUE(wired.found);
    EXPECT_EQ(wired.lo0, wired_before.lo0);
    EXPECT_EQ(wired.lo1, wired_before.lo1);
    EXPECT_EQ(s.pte(A).pte, s.phys(0) | kCached | 0x18Fu);
    EXPECT_EQ(s.pte(B).pte, s.phys(1) | kCached | 0x18Fu);
    EXPECT_EQ(*s.word(0), 0xC0DE0000u);
    EXPECT_EQ(*s.word(1), 0xC0DE0001u);
  });
}

// CPU 0's load handler has probed the read-inhibited pair it faulted on and is about to
// read it back (tlbr) when CPU 1's refill of another page takes the same slot. Under the
// shared TLB lock CPU 1 waits, so CPU 0 reads its own pair (its EntryHi, ASID included,
// stays its own) and passes the inhibit violation on; CPU 1's page stays unmapped.
// Without the lock the read takes CPU 1's EntryHi, and the rewrite maps CPU 1's page in
// CPU 1's address space onto CPU 0's frame.
TEST_F(TlbexInterleave, TheOtherThreadWaitsBetweenProbeAndWrite) {
  constexpr k::u32 kTlbr = 0x42000001u;
  // The handlers are generated once per image: the load handler's tlbr is where it is.
  env.run([&] {
    k::cpu_probe();
    k::build_tlb_refill_handler();
  });
  const k::u32* tlbr = std::find(std::begin(k::handle_tlbl), std::end(k::handle_tlbl), kTlbr);
  ASSERT_NE(tlbr, std::end(k::handle_tlbl));
  setup(addr(tlbr), [](hw_regs*) { k::tlb_read(); });
  state.locked_at_gate = true;
  env.run([&] {
    s.pte(A).pte = s.phys(0) | kCached | k::_PAGE_PRESENT | k::_PAGE_VALID | k::_PAGE_NO_READ;
    s.pte(B).pte = 0;  // not present: CPU 1's load refills an invalid pair
  });
  const k::u32 hi0 = run({{"u_sweep", A}, {"u_sweep", B}});
  EXPECT_TRUE(state.fired);
  EXPECT_TRUE(state.waited_at_lock);
  EXPECT_EQ(hi0 & 0xFFu, 1u);
  EXPECT_EQ(state.slow_reads[0].load(), A);
  EXPECT_EQ(state.slow_reads[1].load(), B);
  env.run([&] {
    const TlbPair b = probe(B | 2);
    if (b.found) {
      EXPECT_EQ(b.lo0 & 2u, 0u) << std::hex << b.lo0;
      EXPECT_EQ(b.lo1 & 2u, 0u) << std::hex << b.lo1;
    }
    EXPECT_EQ(s.pte(B).pte, 0u);
  });
}

}  // namespace
