// The cacheflush system call (4147) made by a user program through the syscall
// exception: results, the error encoding, and the operations it made.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "host_errno_off.h"
#include "user_task.h"
#include "cache_env.h"
#include <krevo/gfp.h>
#include "asm/pgtable.h"

namespace {

namespace k = krevo;
using cachetest::count;
using cachetest::logged;
using krevo_test::UserExit;
using krevo_test::UserTask;

TEST(CacheFlushSyscall, FromUserMode) {
  krevo_test::KernelEnv env(UserTask::board());
  UserTask task(env);
  env.run([&] {
    task.install();
    cputest::ElfImage img = task.load(std::string(KREVO_ENTRY_PROGS) + "/u_sys.elf");
    cachetest::init_caches();
    // The program's address space: one present page at 0x00600000 in its tables.
    k::mm_struct mm{};
    auto* pgd = reinterpret_cast<k::pgd_t*>(k::__get_free_pages(k::GFP_KERNEL, 0));
    auto* table = reinterpret_cast<k::pte_t*>(k::__get_free_pages(k::GFP_KERNEL | k::__GFP_ZERO, 0));
    for (unsigned i = 0; i < k::PTRS_PER_PGD; i++) pgd[i].table = k::invalid_pte_table;
    pgd[0x00600000 >> k::PGDIR_SHIFT].table = table;
    table[(0x00600000 >> 12) & 1023].pte = ((UserTask::kUserPhys >> 12) + 0x600) << 12 | 0x8F;
    mm.pgd = pgd;
    k::mm_struct* saved = current->mm;
    current->mm = &mm;

    auto call = [&](std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
      k::pt_regs r{};
      r.regs[2] = 4147;
      r.regs[4] = a0;
      r.regs[5] = a1;
      r.regs[6] = a2;
      r.regs[29] = 0x01F00000u;
      UserExit e = task.run(img.sym("u_syscall"), r);
      EXPECT_TRUE(e.ended);
      EXPECT_EQ(e.epc, img.sym("u_syscall") + 4);
      return e;
    };
    struct Case {
      std::uint32_t addr, bytes, cache;
      std::uint32_t v0, a3;
      std::map<unsigned, unsigned> ops;
    } cases[] = {
        {0x00600010, 0x40, k::DCACHE, 0, 0, {{k::Hit_Writeback_Inv_D, 64}}},
        {0x00600010, 0x40, k::ICACHE, 0, 0, {{k::Hit_Writeback_Inv_D, 2}, {k::Hit_Invalidate_I, 2}}},
        {0x00601000, 0x40, k::DCACHE, 14, 1, {}},
        {0x7FFFFFC0, 0x80, k::DCACHE, 14, 1, {}},
        {0x00600000, 0, k::RACACHE, 0, 0, {}},
        {0x00600000, 4, k::RACACHE, 0, 0, {{cachetest::kReadAhead, 1}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.addr << " " << c.bytes << " " << c.cache);
      UserExit e;
      auto ops = count(logged(env, [&] { e = call(c.addr, c.bytes, c.cache); }));
      EXPECT_EQ(e.regs.gpr[2], c.v0);
      EXPECT_EQ(e.regs.gpr[7], c.a3);
      EXPECT_EQ(ops, c.ops);
    }
    current->mm = saved;
    k::free_pages(reinterpret_cast<unsigned long>(table), 0);
    k::free_pages(reinterpret_cast<unsigned long>(pgd), 0);
  });
}

}  // namespace
