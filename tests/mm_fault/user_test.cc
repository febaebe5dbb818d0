// MIPS user programs taking their faults on the board: the refill and the generated
// handlers, the slow-path stub, __do_page_fault and handle_mm_fault, and back through the
// exception exit; bad accesses become SIGSEGV or SIGBUS with their codes; a native user
// copy that faults ends at its fix-up with -EFAULT; the report of unhandled SIGSEGV and
// its rate limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host_errno_off.h"
#include "fault_support.h"
#include "log_capture.h"
#include "user_task.h"
#include "user_fault.h"
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/mmu_context.h"
#include "asm/uaccess.h"

using namespace krevo;
using area_test::AreaBoard;
using area_test::kBase;
using krevo_test::UserExit;
using krevo_test::UserTask;
using namespace fault_test;

extern "C" const char vdso_image_start[], vdso_image_end[];

namespace {

constexpr unsigned long kAnon = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

// The program, its task and the fault road, on the test task's space.
struct Prog {
  UserTask user;
  cputest::ElfImage img;
  mm_struct* m;

  explicit Prog(krevo_test::KernelEnv& env) : user(env) {
    user.install();
    img = user.load(std::string(KREVO_MM_FAULT_PROGS) + "/u_fault.elf");
    colour_zero_pages();
    m = space();
    use_fault_road(m);
  }
  std::uint32_t& word(const char* name, int i = 0) { return user.user_word(img.sym(name) + 4 * i); }
  UserExit run(long mode, unsigned long at, long value = 0) {
    word("mode") = static_cast<std::uint32_t>(mode);
    word("at") = static_cast<std::uint32_t>(at);
    word("value") = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; i++) word("sig", i) = word("seen", i) = 0;
    // The handler ends the run without a signal return: nothing stays blocked.
    catch_fault_signals(img.sym("on_signal"));
    current->blocked = krevo::sigset_t{};
    task_struct* me = current;
    void* own = me->stack;
    me->stack = user.ti();
    pt_regs r{};
    r.regs[29] = 0x01F00000u;
    UserExit e = user.run(img.sym("__start"), r);
    me->stack = own;
    return e;
  }
};

}  // namespace

// A first read finds zeros (the zero page), a write then gets a page of its own; a first
// write gets a fresh page at once. Each fault is counted once.
TEST(UserFaults, ZeroPageOnFirstReadFreshPageOnFirstWrite) {
  AreaBoard board(UserTask::board());
  board.env().run([&] {
    Prog p(board.env());
    user_area(p.m, kBase, kBase + 4 * P, kAnon);
    const unsigned long flt = current->min_flt;
    UserExit e = p.run(2, kBase + 2 * P, 0x1234);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, unsigned(EXCCODE_BP));
    EXPECT_EQ(p.word("sig"), 0u);
    EXPECT_EQ(p.word("seen", 0), 0u);
    EXPECT_EQ(p.word("seen", 1), 0x1234u);
    EXPECT_EQ(p.word("seen", 2), 0u);
    EXPECT_EQ(current->min_flt - flt, 2u) << "the read, then the write to the zero page";
    pte_t pe = entry(p.m, kBase + 2 * P);
    ASSERT_FALSE(is_zero_pfn(pte_pfn(pe)));
    EXPECT_EQ(static_cast<std::uint32_t*>(page_address(pfn_to_page(pte_pfn(pe))))[1], 0x1234u);
    EXPECT_TRUE(pte_write(pe));

    e = p.run(4, kBase, 2);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(p.word("sig"), 0u);
    EXPECT_EQ(current->min_flt - flt, 4u) << "one fault per fresh page";
    EXPECT_EQ(rss(p.m, MM_ANONPAGES), 3);
  });
}

// A program's write to a page shared copy-on-write after a fork gets a copy through the
// generated copy_page; the other space keeps the page.
TEST(UserFaults, CopyOnWriteFromAProgram) {
  AreaBoard board(UserTask::board());
  board.env().run([&] {
    Prog p(board.env());
    vm_area_struct* v = user_area(p.m, kBase, kBase + 2 * P, kAnon);
    ASSERT_EQ(handle_mm_fault(v, kBase, FLT_WRITE), 0);
    page* pg = pfn_to_page(pte_pfn(entry(p.m, kBase)));
    static_cast<std::uint32_t*>(page_address(pg))[0] = 0xC0C0;
    vm_area_struct* c = share_as_fork(v, kBase, 1);
    ASSERT_NE(c, nullptr);
    local_flush_tlb_all();
    UserExit e = p.run(2, kBase, 0x77);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, unsigned(EXCCODE_BP));
    EXPECT_EQ(p.word("seen", 0), 0xC0C0u) << "read through the shared page";
    EXPECT_EQ(p.word("seen", 2), 0xC0C0u) << "the copy holds the old words";
    page* copy = pfn_to_page(pte_pfn(entry(p.m, kBase)));
    ASSERT_NE(copy, pg);
    EXPECT_EQ(static_cast<std::uint32_t*>(page_address(copy))[1], 0x77u);
    EXPECT_EQ(static_cast<std::uint32_t*>(page_address(pg))[1], 0u) << "the child's page is untouched";
    EXPECT_EQ(pfn_to_page(pte_pfn(entry(c->owner, kBase))), pg);
    EXPECT_EQ(page_mapcount(pg), 1);
  });
}

// Bad accesses: the signal, its code (1: nothing mapped, 2: not allowed) and the address.
// An instruction fetched from a readable area without execute is refused, also when it
// sits in a branch's delay slot (fetched at EPC + 4).
TEST(UserFaults, SignalsTheirCodesAndAddresses) {
  AreaBoard board(UserTask::board());
  board.env().run([&] {
    Prog p(board.env());
    constexpr unsigned long RO = kBase, X = kBase + 4 * P, N = X + P, SH = kBase + 16 * P, XO = kBase + 20 * P;
    user_area(p.m, RO, RO + P, VM_READ | VM_MAYREAD);
    vm_area_struct* x = user_area(p.m, X, X + P, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC);
    user_area(p.m, N, N + P, VM_READ | VM_MAYREAD);
    user_area(p.m, SH, SH + P, kAnon | VM_SHARED | VM_MAYSHARE);
    vm_area_struct* xo = user_area(p.m, XO, XO + P, VM_EXEC | VM_MAYEXEC);
    // X's last word branches back to its first (a break); the delay slot is N's first word.
    for (vm_area_struct* v : {x, xo}) ASSERT_EQ(handle_mm_fault(v, v->start, FLT_WRITE), 0);
    auto* code = static_cast<std::uint32_t*>(page_address(pfn_to_page(pte_pfn(entry(p.m, X)))));
    code[0] = 0x0000000Du;     // break
    code[1023] = 0x1000FC00u;  // beq $0, $0, X
    auto* xonly = static_cast<std::uint32_t*>(page_address(pfn_to_page(pte_pfn(entry(p.m, XO)))));
    xonly[0] = 0x03E00008u;  // jr ra
    xonly[1] = 0x00000000u;  // nop
    hw_icache_invalidate(X, 2 * P);
    hw_icache_invalidate(XO, P);

    const struct {
      const char* what;
      long mode;
      unsigned long at;
      int sig, code;
      unsigned long addr;
    } cases[] = {
        {"read, no area", 0, kBase + 0x100000, SIGSEGV, 1, kBase + 0x100000},
        {"write to a read-only area", 1, RO + 8, SIGSEGV, 2, RO + 8},
        {"fetch from a readable area without execute", 3, N, SIGSEGV, 2, N},
        {"fetch in a delay slot from a readable area", 3, X + P - 4, SIGSEGV, 2, N},
        {"write below the lowest area", 1, 0x02000000, SIGSEGV, 1, 0x02000000},
        {"read of a shared area without operations", 0, SH, SIGBUS, 2, SH},
    };
    for (const auto& c : cases) {
      UserExit e = p.run(c.mode, c.at, 7);
      ASSERT_TRUE(e.ended) << c.what;
      EXPECT_EQ(p.word("sig"), 1u) << c.what;
      EXPECT_EQ(p.word("sig", 1), unsigned(c.sig)) << c.what;
      EXPECT_EQ(p.word("sig", 2), unsigned(c.code)) << c.what;
      EXPECT_EQ(p.word("sig", 3), c.addr) << c.what;
      EXPECT_EQ(current->thread.cp0_badvaddr, c.addr) << c.what;
    }
    // The execute-only area runs: the fetch itself may read it.
    UserExit e = p.run(3, XO);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(p.word("sig"), 0u);
    EXPECT_EQ(e.code, unsigned(EXCCODE_BP));
  });
}

// A program's stack grows down to a write below it and keeps one unmapped page below
// the page written; it does not grow to join an area below that is no stack, nor past
// its limit. A read of a special mapping's page finds it; a read past its pages is a bus
// error at that address (code 2).
TEST(UserFaults, StackGrowthAndSpecialMappingPages) {
  AreaBoard board(UserTask::board());
  board.env().run([&] {
    Prog p(board.env());
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    constexpr unsigned long LOW = kBase, STK = kBase + 4 * P, STK2 = kBase + 32 * P, SP = kBase + 64 * P;
    user_area(p.m, LOW, LOW + P, kAnon);
    vm_area_struct* stack = user_area(p.m, STK, STK + P, kAnon | VM_GROWSDOWN);
    vm_area_struct* stack2 = user_area(p.m, STK2, STK2 + P, kAnon | VM_GROWSDOWN);
    for (vm_area_struct* v : {stack, stack2}) v->page_offset = v->start >> PAGE_SHIFT;
    static page* pages[2];
    pages[0] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    pages[1] = nullptr;
    static_cast<u32*>(page_address(pages[0]))[1] = 0x5EC1A1u;
    static vm_special_mapping sm = {"[test]", pages};
    vm_area_struct* sp = _install_special_mapping(p.m, SP, 2 * P, VM_READ | VM_MAYREAD, &sm);
    ASSERT_FALSE(IS_ERR(sp));
    sp->hw_prot = prot_of(sp->flags);

    rlimit saved = current->signal->rlim[RLIMIT_STACK];
    current->signal->rlim[RLIMIT_STACK].rlim_cur = 4 * P;
    const struct {
      const char* what;
      long mode;
      unsigned long at;
      int sig, code;  // 0: no signal
      unsigned long start, start2;  // the stacks' starts afterwards
    } cases[] = {
        {"a write a page below the stack", 1, STK - P + 12, 0, 0, STK - 2 * P, STK2},
        {"a write that would join the area below", 1, LOW + P + 4, SIGSEGV, 1, STK - 2 * P, STK2},
        {"a write past the stack limit", 1, STK2 - 5 * P, SIGSEGV, 1, STK - 2 * P, STK2},
        {"a read of the special page", 0, SP + 4, 0, 0, STK - 2 * P, STK2},
        {"a read past the special pages", 0, SP + P + 8, SIGBUS, 2, STK - 2 * P, STK2},
    };
    for (const auto& c : cases) {
      UserExit e = p.run(c.mode, c.at, 7);
      ASSERT_TRUE(e.ended) << c.what;
      EXPECT_EQ(p.word("sig"), c.sig ? 1u : 0u) << c.what;
      if (c.sig) {
        EXPECT_EQ(p.word("sig", 1), unsigned(c.sig)) << c.what;
        EXPECT_EQ(p.word("sig", 2), unsigned(c.code)) << c.what;
        EXPECT_EQ(p.word("sig", 3), c.at) << c.what;
      }
      EXPECT_EQ(stack->start, c.start) << c.what;
      EXPECT_EQ(stack2->start, c.start2) << c.what;
    }
    ASSERT_TRUE(p.run(0, SP + 4).ended);
    EXPECT_EQ(p.word("seen"), 0x5EC1A1u) << "the special page's word";
    EXPECT_FALSE(pte_present(entry(p.m, STK - 2 * P))) << "the page below stays unmapped";
    const pte_t grown = entry(p.m, STK - P);
    ASSERT_TRUE(pte_present(grown));
    EXPECT_EQ(static_cast<u32*>(page_address(pfn_to_page(pte_pfn(grown))))[3], 7u) << "the write landed";
    current->signal->rlim[RLIMIT_STACK] = saved;
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  });
}

// A program maps a page, writes it, makes it read-only: its next write is refused with
// SIGSEGV code 2 at the word's address (the writable TLB entry went with the change). The
// handler gives write access back and returns through the vDSO's trampoline; the store
// then runs again and lands.
TEST(UserFaults, WriteAfterMprotectFaultsUntilWriteIsBack) {
  AreaBoard board(UserTask::board());
  board.env().run([&] {
    Prog p(board.env());
    cpu_probe();
    cpu_cache_init();  // the protections the program's mapping gets
    activate_mm(nullptr, p.m);  // an ASID of its own, which the TLB flushes name
    constexpr std::uint32_t kVdso = 0x01800000u;
    const auto size = static_cast<std::uint32_t>(vdso_image_end - vdso_image_start);
    std::memcpy(p.user.user_ptr(kVdso), vdso_image_start, size);
    hw_icache_invalidate(kVdso, size);
    p.m->context.vdso = reinterpret_cast<void*>(static_cast<std::uintptr_t>(kVdso));
    const unsigned long at = kBase + 8 * P;
    UserExit e = p.run(6, at, 0x50);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, unsigned(EXCCODE_BP));
    EXPECT_EQ(p.word("seen", 0), at) << "the mapping";
    EXPECT_EQ(p.word("seen", 1), 0u) << "mprotect to read-only";
    EXPECT_EQ(p.word("sig"), 1u) << "one refused write";
    EXPECT_EQ(p.word("sig", 1), unsigned(SIGSEGV));
    EXPECT_EQ(p.word("sig", 2), 2u) << "SEGV_ACCERR";
    EXPECT_EQ(p.word("sig", 3), at + 4);
    EXPECT_EQ(p.word("seen", 2), 0u) << "mprotect back to read-write";
    EXPECT_EQ(p.word("seen", 3), 0x50u + 0x51u) << "the repeated store landed";
    pte_t pe = entry(p.m, at);
    ASSERT_TRUE(pte_present(pe));
    EXPECT_TRUE(pte_write(pe));
    auto* words = static_cast<std::uint32_t*>(page_address(pfn_to_page(pte_pfn(pe))));
    EXPECT_EQ(words[0], 0x50u);
    EXPECT_EQ(words[1], 0x51u);
    vm_area_struct* v = find_vma(p.m, at);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->start, at);
    EXPECT_EQ(v->flags & (VM_READ | VM_WRITE), VM_READ | VM_WRITE);
  });
}

// Native user copies take the same road: a first touch through put_user or copy_to_user
// faults the page in; an address no area covers ends at the copy's fix-up with -EFAULT,
// the address recorded for it.
TEST(UserFaults, NativeUserCopies) {
  AreaBoard board(UserTask::board());
  board.env().run([&] {
    Prog p(board.env());
    user_area(p.m, kBase, kBase + 2 * P, kAnon);
    set_fs(USER_DS);
    auto* ua = reinterpret_cast<u32 __user*>(kBase + P + 8);
    EXPECT_EQ(__put_user(0xFEEDu, ua), 0);
    u32 v = 0;
    EXPECT_EQ(__get_user(v, ua), 0);
    EXPECT_EQ(v, 0xFEEDu);
    EXPECT_EQ(static_cast<u32*>(page_address(pfn_to_page(pte_pfn(entry(p.m, kBase + P)))))[2], 0xFEEDu);
    char buf[16] = "fault road";
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(kBase + 4090), buf, 11), 0u) << "across two pages";

    auto* bad = reinterpret_cast<u32 __user*>(kBase + 0x200000);
    EXPECT_EQ(__put_user(1u, bad), -EFAULT);
    EXPECT_EQ(current->thread.cp0_baduaddr, kBase + 0x200000);
    EXPECT_EQ(copy_from_user(buf, reinterpret_cast<const void __user*>(kBase + 2 * P - 4), 8), 4u)
        << "the bytes past the area are not copied";
    set_fs(KERNEL_DS);
  });
}

// Interpreted kernel code meets a vmalloc address that the current directory was made
// without: the refill finds no table, the slow path copies the kernel's directory entry
// in, and the access is repeated and reads the page.
TEST(UserFaults, InterpretedKernelCodeRepairsTheVmallocSlot) {
  AreaBoard board(UserTask::board());
  board.env().run([&] {
    Prog p(board.env());
    auto* src = static_cast<u32*>(vmalloc(P));
    ASSERT_NE(src, nullptr);
    for (unsigned i = 0; i < P / 4; i++) src[i] = 0xA5000000u | i;
    const unsigned slot = reinterpret_cast<unsigned long>(src) >> PGDIR_SHIFT;
    ASSERT_FALSE(pgd_none(&init_mm.pgd[slot]));
    p.m->pgd[slot] = pgd_t{};  // a directory made before the kernel's table
    local_flush_tlb_all();
    page* dst = alloc_page(GFP_KERNEL | __GFP_ZERO);
    ASSERT_NE(dst, nullptr);
    copy_page(page_address(dst), src);  // the generated routine, on the interpreter
    EXPECT_EQ(p.m->pgd[slot].table, init_mm.pgd[slot].table);
    const auto* got = static_cast<const u32*>(page_address(dst));
    for (unsigned i : {0u, 1u, 511u, 1023u}) EXPECT_EQ(got[i], 0xA5000000u | i) << "word " << i;
    __free_page(dst);
    vfree(src);
  });
}

// The report of an unhandled SIGSEGV names the task, the access and the address, with
// EPC and ra; within five seconds it is logged ten times, then again once the interval
// has passed.
KERNEL_TEST_ON(AreaBoard, FaultEntry, SegvReportAndItsLimit) {
  mm_struct* m = space();
  (void)m;
  pt_regs regs{};
  regs.cp0_status = 0x10;  // user mode
  regs.cp0_epc = 0x00400010;
  regs.regs[31] = 0x00400100;
  regs.cp0_cause = EXCCODE_TLBS << 2;
  std::strcpy(current->comm, "faulty");
  // A fresh interval of the report's limit, whatever earlier boards of this program used.
  jiffies += 60 * HZ;
  LogCapture log;
  auto reports = [&] {
    std::string t = log.text();
    int n = 0;
    for (size_t at = 0; (at = t.find("do_page_fault(): sending SIGSEGV", at)) != std::string::npos; at++) n++;
    return n;
  };
  for (int i = 0; i < 11; i++) {
    __do_page_fault(&regs, 1, 0x10100000);
  }
  EXPECT_EQ(reports(), 10) << log.text();
  const std::string t = log.text();
  EXPECT_NE(t.find("do_page_fault(): sending SIGSEGV to faulty for invalid write access to 10100000\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("epc = 00400010 in\n"), std::string::npos) << t;
  EXPECT_NE(t.find("ra  = 00400100 in\n"), std::string::npos) << t;
  EXPECT_EQ(current->thread.trap_nr, unsigned(EXCCODE_TLBS));
  EXPECT_EQ(current->thread.error_code, 1u);

  jiffies += 5 * HZ + 1;
  log.clear();
  __do_page_fault(&regs, 0, 0x10200000);
  EXPECT_NE(log.text().find("for invalid read access from 10200000\n"), std::string::npos) << log.text();
  show_unhandled_signals = 0;
  log.clear();
  __do_page_fault(&regs, 0, 0x10200000);
  EXPECT_EQ(reports(), 0);
  show_unhandled_signals = 1;
  // One SIGSEGV stayed pending (a legacy signal is queued once).
  EXPECT_TRUE(sigismember(&current->pending.signal, SIGSEGV));
  flush_sigqueue(&current->pending);
  clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
}
