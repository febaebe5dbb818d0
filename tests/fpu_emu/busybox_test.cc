// Debian's static busybox (mipsel, hard-float) on the board through the FP emulator: a
// table of applet invocations, each loaded afresh with its arguments on the stack, the
// system calls answered here (no file system or process calls exist yet), and every
// gated SIGILL recorded with its site. The binary holds sites of MFHC1/MTHC1, which this
// processor refuses: the table below says which invocations reach one.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fp_program.h"
#include "../support/queued_signals.h"

using namespace krevo;
using namespace fpuemu_test;
using krevo_test::KernelEnv;
using krevo_test::UserExit;
using krevo_test::UserTask;

namespace {

constexpr u32 kStackTop = 0x01FF0000u, kMmapBase = 0x01000000u, kMmapEnd = 0x01E00000u;
constexpr u32 kEnosys = 89, kEnoent = 2, kEnotty = 25, kEbadf = 9, kEinval = 22;

// One invocation and what it did.
struct Invocation {
  std::vector<std::string> argv;
  std::string stdin_text;
};
struct Outcome {
  std::string out;
  bool exited = false;
  int status = -1;
  int signal = 0;
  u32 site = 0, site_insn = 0;
  std::map<u32, unsigned> unknown_calls;
};

// The system calls of the runs, answered from the test.
struct Calls {
  FpProgram* prog = nullptr;
  Outcome* outcome = nullptr;
  const std::string* in = nullptr;
  size_t in_pos = 0;
  u32 brk = 0, brk_start = 0, mmap_next = kMmapBase;

  static Calls& the() {
    static Calls c;
    return c;
  }
  void* user(u32 va) { return prog->user_ptr(va); }
  u32 stack_arg(const hw_regs& r, unsigned n) {  // the fifth argument is n = 4
    u32 v;
    std::memcpy(&v, user(r.gpr[29] + 4 * n), 4);
    return v;
  }

  // The result of call nr (a negative error number for a failure), or false when the
  // program ends here.
  bool answer(hw_regs& r, u32 nr, s32* ret) {
    u32 a0 = r.gpr[4], a1 = r.gpr[5], a2 = r.gpr[6];
    switch (nr) {
      case 4001: case 4246:  // exit, exit_group
        outcome->exited = true;
        outcome->status = static_cast<int>(a0 & 0xFF);
        return false;
      case 4003: {  // read
        if (a0 != 0) { *ret = -static_cast<s32>(kEbadf); return true; }
        size_t n = std::min<size_t>(a2, in->size() - in_pos);
        std::memcpy(user(a1), in->data() + in_pos, n);
        in_pos += n;
        *ret = static_cast<s32>(n);
        return true;
      }
      case 4004:  // write
        if (a0 == 1 || a0 == 2) outcome->out.append(static_cast<const char*>(user(a1)), a2);
        *ret = static_cast<s32>(a2);
        return true;
      case 4146: {  // writev
        s32 total = 0;
        for (u32 i = 0; i < a2; i++) {
          u32 iov[2];
          std::memcpy(iov, user(a1 + 8 * i), 8);
          if (a0 == 1 || a0 == 2) outcome->out.append(static_cast<const char*>(user(iov[0])), iov[1]);
          total += static_cast<s32>(iov[1]);
        }
        *ret = total;
        return true;
      }
      case 4045:  // brk
        if (a0 >= brk_start && a0 < kMmapBase) brk = a0;
        *ret = static_cast<s32>(brk);
        return true;
      case 4090: case 4210: {  // mmap, mmap2: anonymous memory only
        u32 len = (a1 + 0xFFF) & ~0xFFFu;
        if (static_cast<s32>(stack_arg(r, 4)) != -1 || mmap_next + len > kMmapEnd) {
          *ret = -12;
          return true;
        }
        std::memset(user(mmap_next), 0, len);
        *ret = static_cast<s32>(mmap_next);
        mmap_next += len;
        return true;
      }
      case 4091: case 4125: case 4167: case 4218:  // munmap, mprotect, mremap, madvise
        *ret = nr == 4167 ? -12 : 0;
        return true;
      case 4283:  // set_thread_area
        current_thread_info()->tp_value = a0;
        *ret = 0;
        return true;
      case 4054:  // ioctl: no terminals
        *ret = -static_cast<s32>(kEnotty);
        return true;
      case 4005: case 4288:  // open, openat: no files
        *ret = -static_cast<s32>(kEnoent);
        return true;
      case 4006:  // close
        *ret = 0;
        return true;
      case 4215: case 4213: case 4214: case 4106: case 4107: case 4108:  // stat64 and kin
        *ret = -static_cast<s32>(kEnoent);
        return true;
      case 4122: {  // uname
        char* u = static_cast<char*>(user(a0));
        std::memset(u, 0, 6 * 65);
        std::strcpy(u, "Linux");
        std::strcpy(u + 65, "krevo");
        std::strcpy(u + 130, "4.10.12");
        std::strcpy(u + 195, "#1");
        std::strcpy(u + 260, "mips");
        *ret = 0;
        return true;
      }
      case 4020: case 4024: case 4047: case 4049: case 4050: case 4064: case 4132:
        *ret = 1000;  // getpid, getuid, getgid, geteuid, getegid, getppid, getpgid
        return true;
      case 4194: case 4195: case 4206: case 4060: case 4029:  // signals, umask, pause
        *ret = 0;
        return true;
      case 4166: case 4265:  // nanosleep, clock_nanosleep: time passes at once
        *ret = 0;
        return true;
      case 4263: case 4078: {  // clock_gettime, gettimeofday
        u32 t[2] = {1700000000u, 0};
        std::memcpy(user(nr == 4263 ? a1 : a0), t, 8);
        *ret = 0;
        return true;
      }
      case 4013:  // time
        if (a0) std::memcpy(user(a0), "\x00\xF1\x53\x65", 4);
        *ret = 0x6553F100;
        return true;
      case 4203: {  // getcwd
        std::memcpy(user(a0), "/", 2);
        *ret = 2;
        return true;
      }
      case 4076:  // getrlimit
        *ret = -static_cast<s32>(kEinval);
        return true;
      default:
        outcome->unknown_calls[nr]++;
        *ret = -static_cast<s32>(kEnosys);
        return true;
    }
  }

  static void syscall_gate(u32) {
    Calls& c = the();
    hw_regs& r = *hw_get_regs();
    s32 ret = 0;
    if (!c.answer(r, r.gpr[2], &ret)) {
      c.prog->stop();
      return;
    }
    r.gpr[2] = static_cast<u32>(ret < 0 && ret > -4096 ? -ret : ret);
    r.gpr[7] = ret < 0 && ret > -4096 ? 1 : 0;
    write_c0_epc(read_c0_epc() + 4);
    hw_eret();
  }
};

// The program's initial stack: argc, argv, an empty environment and the auxiliary vector.
u32 build_stack(FpProgram& prog, const cputest::ElfImage& img, const std::vector<std::string>& argv) {
  u32 strings = kStackTop;
  std::vector<u32> ptrs;
  for (const std::string& a : argv) {
    strings -= static_cast<u32>(a.size() + 1);
    std::memcpy(prog.user_ptr(strings), a.c_str(), a.size() + 1);
    ptrs.push_back(strings);
  }
  strings -= 16;
  u32 random = strings &= ~15u;
  std::memset(prog.user_ptr(random), 0x5A, 16);
  std::vector<u32> words = {static_cast<u32>(argv.size())};
  words.insert(words.end(), ptrs.begin(), ptrs.end());
  words.push_back(0);  // end of argv
  words.push_back(0);  // no environment
  const u32 aux[][2] = {{3, 0x00400034u}, {4, 32}, {5, 8}, {6, 4096}, {9, img.entry}, {11, 1000}, {12, 1000},
                        {13, 1000}, {14, 1000}, {16, 0}, {23, 0}, {25, random}, {0, 0}};
  for (auto& a : aux) {
    words.push_back(a[0]);
    words.push_back(a[1]);
  }
  u32 sp = (strings - static_cast<u32>(words.size()) * 4 - 16) & ~15u;
  std::memcpy(prog.user_ptr(sp), words.data(), words.size() * 4);
  return sp;
}

std::string busybox_path() { return std::string(KREVO_FPU_EMU_PROGS) + "/busybox"; }

TEST(Busybox, AppletsReachingGatedSites) {
  struct stat sb;
  ASSERT_EQ(stat(busybox_path().c_str(), &sb), 0)
      << "Debian's busybox-static:mipsel could not be fetched into " << busybox_path();
  const std::vector<Invocation> table = {
      {{"busybox", "echo", "hello"}, ""},
      {{"busybox", "true"}, ""},
      {{"busybox", "sh", "-c", "echo $((6 * 7))"}, ""},
      {{"busybox", "ls"}, ""},
      {{"busybox", "cat"}, "line one\nline two\n"},
      {{"busybox", "seq", "3"}, ""},
      {{"busybox", "seq", "1", "0.5", "3"}, ""},
      {{"busybox", "sort"}, "pear\napple\nfig\n"},
      {{"busybox", "sort", "-g"}, "2.5\n-1e3\n10\n0.125\n"},
      {{"busybox", "head", "-n", "1"}, "first\nsecond\n"},
      {{"busybox", "wc"}, "a b c\nd e\n"},
      {{"busybox", "md5sum"}, "abc"},
      {{"busybox", "dd", "bs=4", "count=1"}, "abcdefgh"},
      {{"busybox", "stty"}, ""},
      {{"busybox", "awk", "BEGIN { printf \"%.6f\\n\", 1 / 3 }"}, ""},
      {{"busybox", "awk", "{ s += $1 } END { print s / NR }"}, "1.5\n2.5\n"},
      {{"busybox", "dc", "-e", "2 k 10 3 / p"}, ""},
      {{"busybox", "printf", "%f %e\\n", "3.25", "1e-3"}, ""},
      {{"busybox", "sleep", "0.01"}, ""},
      {{"busybox", "sleep", "1.5"}, ""},
  };
  KernelEnv env(UserTask::board());
  FpProgram prog(env);
  std::vector<Outcome> outcomes(table.size());
  env.run([&] {
    for (size_t i = 0; i < table.size(); i++) {
      prog.install();
      FpProgram::bind(8, Calls::syscall_gate);
      cputest::ElfImage img = prog.load("busybox");
      Calls& c = Calls::the();
      c = Calls{};
      c.prog = &prog;
      c.outcome = &outcomes[i];
      c.in = &table[i].stdin_text;
      u32 end = 0;
      for (auto& s : img.segs) end = std::max<u32>(end, s.vaddr + static_cast<u32>(s.bytes.size()));
      c.brk = c.brk_start = (end + 0x10000 + 0xFFF) & ~0xFFFu;
      pt_regs r{};
      r.regs[29] = build_stack(prog, img, table[i].argv);
      UserExit e = prog.run(img.entry, r);
      ASSERT_TRUE(e.ended) << table[i].argv[1];
      Outcome& o = outcomes[i];
      if (krevo_test::queued_count(prog.task())) {
        o.signal = krevo_test::last_queued(prog.task()).si_signo;
        // The trap's EPC; an FP instruction in a branch's delay slot traps with EPC at
        // the branch.
        o.site = prog.signal_epc();
        std::memcpy(&o.site_insn, prog.user_ptr(o.site), 4);
        if (o.site_insn >> 26 != 0x11) {
          o.site += 4;
          std::memcpy(&o.site_insn, prog.user_ptr(o.site), 4);
        }
      }
      prog.uninstall();
    }
  });

  // The record: every invocation ends by exiting or at a gated site.
  std::printf("busybox applets on the FP emulator:\n");
  unsigned gated = 0;
  for (size_t i = 0; i < table.size(); i++) {
    const Outcome& o = outcomes[i];
    std::string cmd;
    for (size_t k = 1; k < table[i].argv.size(); k++) cmd += (k > 1 ? " " : "") + table[i].argv[k];
    std::string out = o.out.substr(0, 40);
    for (char& ch : out)
      if (ch == '\n') ch = '|';
    if (o.signal)
      std::printf("  %-40s SIGNAL %d at %08x (%08x) after \"%s\"\n", cmd.c_str(), o.signal, o.site, o.site_insn,
                  out.c_str());
    else
      std::printf("  %-40s exit %d: \"%s\"\n", cmd.c_str(), o.status, out.c_str());
    if (!o.unknown_calls.empty()) {
      std::string calls;
      for (auto& kv : o.unknown_calls) calls += " " + std::to_string(kv.first);
      std::printf("      unanswered system calls:%s\n", calls.c_str());
    }
    if (o.signal) {
      EXPECT_EQ(o.signal, SIGILL) << cmd;
      u32 rs = (o.site_insn >> 21) & 31;
      EXPECT_TRUE(o.site_insn >> 26 == 0x11 && (rs == 3 || rs == 7))
          << cmd << ": a refused half move, not " << std::hex << o.site_insn;
      gated++;
    } else {
      EXPECT_TRUE(o.exited) << cmd;
    }
  }
  std::printf("  %u of %zu invocations reach a gated site\n", gated, table.size());
  // Applets without FP work run to their end.
  EXPECT_TRUE(outcomes[0].exited);
  EXPECT_EQ(outcomes[0].out, "hello\n");
  EXPECT_EQ(outcomes[2].out, "42\n");
  EXPECT_EQ(outcomes[11].out, "900150983cd24fb0d6963f7d28e17f72  -\n");
}

}  // namespace
