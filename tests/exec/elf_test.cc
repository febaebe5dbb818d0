// The ELF format on a real program: clang's MIPS build of progs/u_stack.c is run after
// its exec and dumps its initial stack, which must match, byte for byte, the image the
// layout rules give (randomisation off) with AT_PHDR, AT_PHNUM and AT_ENTRY as
// llvm-readelf reads them; and one table of damaged copies of it, each refused with its
// error before the point of no return (the caller carries on, nothing is left behind)
// or, past it, with SIGSEGV.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host_command.h"
#include "krevo_test.h"
#include "host_errno_off.h"
#include "exec_board.h"
#include "user_task.h"
#include <krevo/binfmts.h>
#include <krevo/elf.h>
#include <krevo/fdtable.h>
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/mm.h>
#include <krevo/namei.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/swap.h>
#include <krevo/vmstat.h>
#include "asm/cpu-info.h"
#include "asm/elf.h"
#include "asm/kmap_coherent.h"
#include "asm/mipsregs.h"
#include "asm/pgtable.h"
#include "asm/tlbex.h"
#include "asm/tlbflush.h"
#include "asm/traps.h"
#include "asm/uaccess.h"
#include "asm/vdso.h"
#include "../../mm/slab.h"

namespace {

using namespace krevo;
using exec_test::ExecBoard;
using exec_test::exec;
using exec_test::put_file;
using krevo_test::host_tool_output;
using krevo_test::UserTask;
using Bytes = std::vector<unsigned char>;

const std::string kProg = std::string(KREVO_EXEC_PROGS) + "/u_stack.elf";

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The number after `key` in the tool's output.
unsigned long field(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return ~0ul;
  return std::stoul(text.substr(at + key.size()), nullptr, 0);
}

struct Readelf {
  unsigned long entry, phnum, phdr;
};
Readelf readelf(const std::string& path) {
  std::string h = host_tool_output(std::string(KREVO_LLVM_READELF) + " -h -l " + path);
  Readelf r{field(h, "Entry point address:"), field(h, "Number of program headers:"), ~0ul};
  size_t at = h.find("\n  PHDR ");
  if (at != std::string::npos) {
    unsigned long off = 0, va = 0;
    std::sscanf(h.c_str() + at + 8, "%lx %lx", &off, &va);
    r.phdr = va;
  }
  return r;
}

unsigned long symbol(const std::string& path, const std::string& name) {
  std::string out = host_tool_output(std::string(KREVO_LLVM_NM) + " " + path);
  size_t at = out.find(" " + name + "\n");
  if (at == std::string::npos) return 0;
  return std::stoul(out.substr(out.rfind('\n', at) + 1, 8), nullptr, 16);
}

// The vectors and stubs of a user task, the user window unwired, the TLB's start-up with
// the generated refill, load, store and modify handlers and their page-fault stubs (so
// the program and the kernel's accesses to its memory take the whole fault road), and
// the vDSO for the new programs. The test task's stack becomes the user
// task's, whose top holds the user frame the loader fills (the test's own stack has no
// room reserved there).
// The test task as it was before its execs: the board's test tasks outlive the board.
struct UserSide {
  explicit UserSide(krevo_test::KernelEnv& env)
      : ut(env), stack(current->stack), mm(current->mm), active_mm(current->active_mm),
        real_cred(current->real_cred), cred_(current->cred), flags(current->flags),
        personality(current->personality) {}
  ~UserSide() {
    current->stack = stack;
    current->mm = mm;
    current->active_mm = active_mm;
    current->real_cred = real_cred;
    current->cred = cred_;
    current->flags = flags;
    current->personality = personality;
  }
  UserTask ut;
  void* stack;
  mm_struct *mm, *active_mm;
  const cred *real_cred, *cred_;
  unsigned flags, personality;
};

void start_user_side(UserTask& ut) {
  ut.install();
  current->stack = ut.ti();
  tlb_init();
  kmap_coherent_init();
  bind_tlb_fault_gates();
  hw_unbind_gate(0x80000000u);
  exception_handlers[EXCCODE_MOD] = UserTask::addr(handle_tlbm);
  exception_handlers[EXCCODE_TLBL] = UserTask::addr(handle_tlbl);
  exception_handlers[EXCCODE_TLBS] = UserTask::addr(handle_tlbs);
  ASSERT_EQ(init_vdso(), 0);
  randomize_va_space = 0;
}

void put_u32(Bytes& b, size_t at, u32 v) { std::memcpy(&b[at], &v, 4); }

TEST(ElfStack, TheProgramSeesTheImageTheRulesGive) {
  const Bytes file = read_file(kProg);
  ASSERT_GT(file.size(), 512u) << kProg;
  const Readelf re = readelf(kProg);
  ASSERT_EQ(re.phnum, 7u);
  const unsigned long image_at = symbol(kProg, "image"), len_at = symbol(kProg, "image_len"),
                      seen_at = symbol(kProg, "data_seen");
  ASSERT_TRUE(image_at && len_at && seen_at);
  const std::vector<std::string> argv = {"u_stack", "one", "two words", ""};
  const std::vector<std::string> envp = {"HOME=/", "TERM=vt100"};
  const std::string name = "/u_stack";

  ExecBoard b(UserTask::board());
  b.env().run([&] {
    UserSide side(b.env());
    UserTask& ut = side.ut;
    start_user_side(ut);
    put_file("u_stack", std::string(file.begin(), file.end()));
    ASSERT_EQ(exec(name.c_str(), argv, envp), 0);
    pt_regs regs = *stack_pt_regs(current->stack);
    EXPECT_EQ(regs.cp0_epc, re.entry);
    krevo_test::UserExit out = ut.run(regs.cp0_epc, regs);
    ASSERT_TRUE(out.ended);
    ASSERT_EQ(out.code, static_cast<u32>(EXCCODE_BP)) << std::hex << out.epc << " " << out.badvaddr;

    u32 len = 0, seen = 0;
    ASSERT_EQ(copy_from_user(&len, reinterpret_cast<const void __user*>(len_at), 4), 0u);
    ASSERT_EQ(copy_from_user(&seen, reinterpret_cast<const void __user*>(seen_at), 4), 0u);
    EXPECT_EQ(seen, 0x5EED1234u);  // the data segment came from the file
    ASSERT_GT(len, 0u);
    ASSERT_LT(len, 16384u);
    Bytes got(16384);
    auto* kbuf = static_cast<unsigned char*>(kmalloc(got.size(), GFP_KERNEL));
    ASSERT_EQ(copy_from_user(kbuf, reinterpret_cast<const void __user*>(image_at), got.size()), 0u);
    got.assign(kbuf, kbuf + got.size());
    kfree(kbuf);
    for (size_t i = len; i < got.size(); i++) ASSERT_EQ(got[i], 0) << "bss at " << i;
    got.resize(len);

    // The image the rules give: the strings ending four bytes below the stack top, the
    // platform name and 16 random bytes below them, then argc, the vectors and the
    // auxiliary vector on a 16-byte boundary.
    const u32 top = 0x7FFFF000u;
    std::string strings;
    for (const std::string& s : argv) strings += s + '\0';
    for (const std::string& s : envp) strings += s + '\0';
    strings += name + '\0';
    const u32 str_top = top - 4 - static_cast<u32>(strings.size());
    u32 p = str_top & ~7u;
    u32 u_platform = 0;
    if (__elf_platform) {
      p -= static_cast<u32>(std::strlen(__elf_platform) + 1);
      u_platform = p;
    }
    const u32 u_rand = p - 16;
    p = u_rand;
    std::vector<u32> aux = {33, static_cast<u32>(reinterpret_cast<uintptr_t>(current->mm->context.vdso)),
                            16, 0, 6, 4096, 17, 100, 3, static_cast<u32>(re.phdr), 4, 32, 5,
                            static_cast<u32>(re.phnum), 7, 0, 8, 0, 9, static_cast<u32>(re.entry),
                            11, 0, 12, 0, 13, 0, 14, 0, 23, 0, 25, u_rand, 31, top - 4 - static_cast<u32>(name.size() + 1)};
    if (u_platform) aux.insert(aux.end(), {15, u_platform});
    aux.insert(aux.end(), {0, 0});
    const u32 items = static_cast<u32>(argv.size() + 1 + envp.size() + 1 + 1);
    const u32 sp = (p - static_cast<u32>(aux.size()) * 4 - items * 4) & ~15u;
    EXPECT_EQ(regs.regs[29], sp);
    Bytes want(top - sp, 0);
    size_t at = 0;
    put_u32(want, at, static_cast<u32>(argv.size()));
    u32 s = str_top;
    for (const std::string& a : argv) {
      put_u32(want, at += 4, s);
      s += static_cast<u32>(a.size() + 1);
    }
    put_u32(want, at += 4, 0);
    for (const std::string& e : envp) {
      put_u32(want, at += 4, s);
      s += static_cast<u32>(e.size() + 1);
    }
    put_u32(want, at += 4, 0);
    for (u32 w : aux) put_u32(want, at += 4, w);
    std::memcpy(&want[str_top - sp], strings.data(), strings.size());
    if (u_platform) std::memcpy(&want[u_platform - sp], __elf_platform, std::strlen(__elf_platform) + 1);
    ASSERT_EQ(got.size(), want.size());
    std::memcpy(&want[u_rand - sp], &got[u_rand - sp], 16);  // whatever the pool gave
    for (size_t i = 0; i < want.size(); i += 4) {
      u32 g, w;
      std::memcpy(&g, &got[i], 4);
      std::memcpy(&w, &want[i], 4);
      EXPECT_EQ(g, w) << "at sp + " << i;
    }
    // What the address space records of the layout.
    EXPECT_EQ(current->mm->arg_start, str_top);
    EXPECT_EQ(current->mm->env_end, top - 4 - name.size() - 1);
    EXPECT_EQ(current->mm->start_stack, sp);
    EXPECT_STREQ(current->comm, "u_stack");
    EXPECT_EQ(current->mm->saved_auxv[18], 9u);  // AT_ENTRY in its place
    EXPECT_EQ(current->mm->saved_auxv[19], re.entry);
  });
}

TEST(ElfStack, FiveScriptsThenTheProgram) {
  const Bytes file = read_file(kProg);
  ASSERT_GT(file.size(), 512u);
  const unsigned long image_at = symbol(kProg, "image"), len_at = symbol(kProg, "image_len");
  ExecBoard b(UserTask::board());
  b.env().run([&] {
    UserSide side(b.env());
    UserTask& ut = side.ut;
    start_user_side(ut);
    put_file("u_stack", std::string(file.begin(), file.end()));
    for (int i = 1; i <= 5; i++)
      put_file("s" + std::to_string(i), "#!" + (i == 5 ? std::string("/u_stack") : "/s" + std::to_string(i + 1)) + "\n");
    ASSERT_EQ(exec("/s1", {"s1", "x"}), 0);
    pt_regs regs = *stack_pt_regs(current->stack);
    const u32 sp = regs.regs[29];
    krevo_test::UserExit out = ut.run(regs.cp0_epc, regs);
    ASSERT_TRUE(out.ended);
    ASSERT_EQ(out.code, static_cast<u32>(EXCCODE_BP));
    u32 len = 0;
    ASSERT_EQ(copy_from_user(&len, reinterpret_cast<const void __user*>(len_at), 4), 0u);
    ASSERT_GT(len, 8u);
    ASSERT_LT(len, 16384u);
    std::vector<char> img(len);
    auto* kbuf = static_cast<char*>(kmalloc(len, GFP_KERNEL));
    ASSERT_EQ(copy_from_user(kbuf, reinterpret_cast<const void __user*>(image_at), len), 0u);
    img.assign(kbuf, kbuf + len);
    kfree(kbuf);
    u32 argc;
    std::memcpy(&argc, img.data(), 4);
    std::vector<std::string> args;
    for (u32 i = 0; i < argc; i++) {
      u32 ptr;
      std::memcpy(&ptr, img.data() + 4 + 4 * i, 4);
      ASSERT_LT(ptr - sp, len);
      args.emplace_back(img.data() + (ptr - sp));
    }
    EXPECT_EQ(args, (std::vector<std::string>{"/u_stack", "/s5", "/s4", "/s3", "/s2", "/s1", "x"}));
    EXPECT_STREQ(current->comm, "s1");
  });
}

TEST(ElfCommit, TheNewIdentity) {
  const Bytes file = read_file(kProg);
  ASSERT_GT(file.size(), 512u);
  ExecBoard b(UserTask::board());
  b.env().run([&] {
    UserSide side(b.env());
    UserTask& ut = side.ut;
    start_user_side(ut);
    put_file("a_program_of_a_long_name", std::string(file.begin(), file.end()));
    sighand_struct* sh = current->sighand;
    sh->action[SIGUSR1 - 1].sa_handler = 0x400100;
    sh->action[SIGUSR1 - 1].sa_flags = 0x8;
    sh->action[SIGUSR2 - 1].sa_handler = SIG_IGN;
    int keep = fs_test::install(filp_open("/a_program_of_a_long_name", O_RDONLY, 0));
    int shut = fs_test::install(filp_open("/a_program_of_a_long_name", O_RDONLY, 0), O_CLOEXEC);
    ASSERT_GE(keep, 0);
    ASSERT_GE(shut, 0);
    u32 execs = current->self_exec_id;
    current->sas_ss_sp = 0x7000000;
    ASSERT_EQ(exec("/a_program_of_a_long_name", {"p"}), 0);
    EXPECT_STREQ(current->comm, "a_program_of_a_");
    EXPECT_EQ(get_dumpable(current->mm), SUID_DUMP_USER);
    EXPECT_EQ(current->sighand->action[SIGUSR1 - 1].sa_handler, SIG_DFL);
    EXPECT_EQ(current->sighand->action[SIGUSR1 - 1].sa_flags, 0u);
    EXPECT_EQ(current->sighand->action[SIGUSR2 - 1].sa_handler, SIG_IGN);
    EXPECT_EQ(current->self_exec_id, execs + 1);
    EXPECT_EQ(current->sas_ss_sp, 0u);
    EXPECT_EQ(current->exit_signal, SIGCHLD);
    EXPECT_FALSE(mutex_is_locked(&current->signal->cred_guard_mutex));
    filp* kept = fget(static_cast<unsigned>(keep));
    EXPECT_NE(kept, nullptr);
    if (kept) fput(kept);
    EXPECT_EQ(fget(static_cast<unsigned>(shut)), nullptr);  // closed on exec
    ASSERT_NE(current->mm->exe_file, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(current->mm->exe_file->path.dentry->d_name.name)), "a_program_of_a_long_name");
  });
}

// One damaged copy of the program.
struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  int result;
};

Elf32_Ehdr& ehdr(Bytes& b) { return *reinterpret_cast<Elf32_Ehdr*>(b.data()); }
Elf32_Phdr& phdr(Bytes& b, unsigned i) {
  return *reinterpret_cast<Elf32_Phdr*>(b.data() + ehdr(b).e_phoff + i * sizeof(Elf32_Phdr));
}
// Header 0 (the program-header table's own) becomes a PT_INTERP of the text at the end.
std::function<void(Bytes&)> interp(const std::string& text, long size_change = 0, long offset = 0) {
  return [=](Bytes& b) {
    Elf32_Phdr& ph = phdr(b, 0);
    ph.p_type = PT_INTERP;
    ph.p_offset = static_cast<u32>(b.size() + static_cast<size_t>(offset));
    ph.p_filesz = static_cast<u32>(static_cast<long>(text.size()) + size_change);
    b.insert(b.end(), text.begin(), text.end());
  };
}

TEST(ElfDamaged, RefusedBeforeThePointOfNoReturn) {
  const Bytes file = read_file(kProg);
  ASSERT_GT(file.size(), 512u);
  const std::vector<Damage> cases = {
      {"cut header", [](Bytes& b) { b.resize(40); }, -ENOEXEC},
      {"no program headers", [](Bytes& b) { ehdr(b).e_phnum = 0; }, -ENOEXEC},
      {"129 program headers", [](Bytes& b) { ehdr(b).e_phnum = 129; }, -ENOEXEC},
      {"56-byte program headers", [](Bytes& b) { ehdr(b).e_phentsize = 56; }, -ENOEXEC},
      {"headers past the end", [](Bytes& b) { ehdr(b).e_phoff = static_cast<u32>(b.size() - 16); }, -ENOEXEC},
      {"n32", [](Bytes& b) { ehdr(b).e_flags |= 0x20; }, -ENOEXEC},
      {"64-bit FP registers", [](Bytes& b) { ehdr(b).e_flags |= EF_MIPS_FP64; }, -ENOEXEC},
      {"64-bit class", [](Bytes& b) { ehdr(b).e_ident[EI_CLASS] = ELFCLASS64; }, -ENOEXEC},
      {"another machine", [](Bytes& b) { ehdr(b).e_machine = 3; }, -ENOEXEC},
      {"relocatable", [](Bytes& b) { ehdr(b).e_type = 1; }, -ENOEXEC},
      {"interpreter name unterminated", interp("/lib/ld.so"), -ENOEXEC},
      {"interpreter name of one byte", interp(std::string(1, '\0')), -ENOEXEC},
      {"interpreter name of 4097 bytes", interp(std::string(4096, 'a') + '\0'), -ENOEXEC},
      {"interpreter name past the end", interp(std::string("/t") + '\0', 0, 64), -EIO},
      {"missing interpreter", interp(std::string("/nothing") + '\0'), -ENOENT},
      {"text interpreter", interp(std::string("/text") + '\0'), -ELIBBAD},
  };
  ExecBoard b(UserTask::board());
  b.env().run([&] {
    UserSide side(b.env());
    UserTask& ut = side.ut;
    start_user_side(ut);
    std::vector<dentry*> files = {
        put_file("text", "just some text, long enough for an ELF header's 52 bytes to be read in full\n")};
    for (size_t i = 0; i < cases.size(); i++) {
      Bytes damaged = file;
      cases[i].apply(damaged);
      files.push_back(put_file("d" + std::to_string(i), std::string(damaged.begin(), damaged.end())));
    }
    auto run_table = [&] {
      for (size_t i = 0; i < cases.size(); i++) {
        std::string path = "/d" + std::to_string(i);
        EXPECT_EQ(exec(path.c_str(), {"d"}, {"E=1"}), cases[i].result) << cases[i].what;
        // The caller carries on as it was.
        EXPECT_EQ(current->mm, nullptr) << cases[i].what;
        EXPECT_FALSE(sigismember(&current->pending.signal, SIGSEGV)) << cases[i].what;
        EXPECT_EQ(current->in_execve, 0u);
        EXPECT_EQ(mutex_is_locked(&current->signal->cred_guard_mutex), false);
      }
    };
    run_table();  // the caches warm up
    // Before each count, pages still held by the LRU's per-processor vectors, empty slabs
    // and pages parked on this processor's free list are given back, so that only what
    // the execs kept counts.
    auto free_pages = [] {
      rcu_barrier();
      lru_add_drain();
      kmem_cache* c;
      list_for_each_entry(c, &slab_caches, list) (void)kmem_cache_shrink(c);
      drain_local_pages(nullptr);
      return global_page_state(NR_FREE_PAGES);
    };
    unsigned long free_before = free_pages();
    run_table();
    EXPECT_EQ(free_pages(), free_before);
    // Neither the programs nor the interpreter stay write-denied.
    for (dentry* d : files) {
      EXPECT_EQ(get_write_access(d->d_inode), 0);
      put_write_access(d->d_inode);
    }
  });
}

TEST(ElfDamaged, PastThePointOfNoReturnTheProcessGetsSIGSEGV) {
  const Bytes file = read_file(kProg);
  const std::vector<Damage> cases = {
      {"file size above memory size", [](Bytes& b) { phdr(b, 3).p_filesz = phdr(b, 3).p_memsz + 1; }, -EINVAL},
      {"segment past the top", [](Bytes& b) { phdr(b, 3).p_vaddr = 0x40000260u; phdr(b, 3).p_memsz = 0x40000000u; },
       -EINVAL},
  };
  ExecBoard b(UserTask::board());
  b.env().run([&] {
    UserSide side(b.env());
    UserTask& ut = side.ut;
    start_user_side(ut);
    for (size_t i = 0; i < cases.size(); i++) {
      const Damage& c = cases[i];
      Bytes damaged = file;
      c.apply(damaged);
      std::string name = "d" + std::to_string(i);
      put_file(name, std::string(damaged.begin(), damaged.end()));
      mm_struct* before = current->mm;
      EXPECT_EQ(exec(("/" + name).c_str(), {"d"}), c.result) << c.what;
      EXPECT_NE(current->mm, before) << c.what;  // the old program is gone
      EXPECT_TRUE(sigismember(&current->pending.signal, SIGSEGV)) << c.what;
      EXPECT_FALSE(mutex_is_locked(&current->signal->cred_guard_mutex));
      // The process would die here; the test task takes the next case instead.
      flush_signals(current);
    }
  });
}

}  // namespace
