// The scheduling system calls made by a MIPS user program through the o32 entry: a
// kernel thread of the scheduler's runs the program's one-call entry for each case of a
// table, with the credentials and limits the case needs, and the task's scheduling state
// is checked after each call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel_memory.h"
#include "sched_support.h"
#include <krevo/sysctl.h>
#include "asm/syscall.h"

namespace {

using namespace sched_test;
using krevo::sched_attr;
using krevo::task_struct;
using krevo_test::UserExit;
using krevo_test::UserTask;

constexpr std::uint32_t kStack = 0x01F00000u;
constexpr std::uint32_t kBuf = 0x00800000u;      // a user buffer, mapped
constexpr std::uint32_t kKernelPtr = 0x80001000u;  // not a user address
constexpr std::uint32_t kUnmapped = 0x10000000u;   // a user address with no mapping
constexpr std::uint32_t kNoSuchPid = 4242;
constexpr unsigned kBreak = 9;

enum : std::uint32_t {
  kNice = 4034, kSetparam = 4158, kGetparam = 4159, kSetscheduler = 4160, kGetscheduler = 4161,
  kYield = 4162, kPrioMax = 4163, kPrioMin = 4164, kRrInterval = 4165, kSetaffinity = 4239,
  kGetaffinity = 4240, kSetattr = 4349, kGetattr = 4350, kMembarrier = 4358,
};
constexpr std::uint32_t kFifo = 1, kRr = 2, kBatch = 3, kIdle = 5, kDeadline = 6, kResetOnFork = 0x40000000;

// What the calling thread is: its credentials and limits.
struct Caller {
  bool privileged = true;
  unsigned long nice_limit = 0, rtprio_limit = 0;
};

struct Case {
  const char* what;
  Caller caller;
  std::function<void(task_struct*)> before;  // kernel-side set-up of the calling task
  std::vector<std::uint8_t> buf;             // the user buffer's first bytes
  std::uint32_t nr, a0, a1, a2, a3;
  long result;                               // the value, or -errno
  std::function<void(task_struct*, const std::uint8_t* buf)> after;
};

struct CallRun {
  UserTask* user;
  cputest::ElfImage* img;
  const std::vector<Case>* cases;
  std::vector<long> results;
  volatile int done;
  volatile int other_ran;
};
CallRun* g_run;

std::vector<std::uint8_t> word(std::uint32_t w) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &w, 4);
  return b;
}

std::vector<std::uint8_t> attr_bytes(const sched_attr& a, std::size_t total = sizeof(sched_attr)) {
  std::vector<std::uint8_t> b(total, 0);
  std::memcpy(b.data(), &a, sizeof a);
  return b;
}

sched_attr attr(std::uint32_t size, std::uint32_t policy, int nice = 0, std::uint32_t prio = 0) {
  sched_attr a{};
  a.size = size;
  a.policy = policy;
  a.nice = nice;
  a.priority = prio;
  return a;
}

sched_attr dl_attr(std::uint64_t runtime, std::uint64_t deadline, std::uint64_t period) {
  sched_attr a = attr(48, kDeadline);
  a.runtime = runtime;
  a.deadline = deadline;
  a.period = period;
  return a;
}

std::uint32_t read32(const std::uint8_t* b, unsigned at) {
  std::uint32_t w;
  std::memcpy(&w, b + at, 4);
  return w;
}

// Puts the task back to normal at nice 0 with every processor, between cases.
void reset_task(task_struct* me) {
  krevo::sched_param zero{0};
  me->sched_reset_on_fork = 0;
  BUG_ON(krevo::sched_setscheduler_nocheck(me, 0, &zero) != 0);
  krevo::set_user_nice(me, 0);
  BUG_ON(krevo::set_cpus_allowed_ptr(me, krevo::cpu_possible_mask) != 0);
}

int caller_body(void*) {
  CallRun& run = *g_run;
  task_struct* me = current;
  UserTask& user = *run.user;
  user.prepare_task();
  void* own_stack = me->stack;
  me->stack = user.ti();  // the user task's kernel stack is this task's while it runs
  krevo::cred unprivileged = krevo::init_cred;
  unprivileged.uid = unprivileged.euid = unprivileged.suid = unprivileged.fsuid = 1000;
  krevo::cap_lower(unprivileged.cap_effective, krevo::CAP_SYS_NICE);
  krevo::signal_struct sig{};
  krevo::atomic_set(&sig.live, 1);
  INIT_LIST_HEAD(&sig.thread_head);
  me->signal = &sig;
  for (const Case& c : *run.cases) {
    const krevo::cred* cr = c.caller.privileged ? nullptr : &unprivileged;
    me->cred = me->real_cred = nullptr;
    reset_task(me);
    sig.rlim[krevo::RLIMIT_NICE].rlim_cur = c.caller.nice_limit;
    sig.rlim[krevo::RLIMIT_RTPRIO].rlim_cur = c.caller.rtprio_limit;
    if (c.before) c.before(me);
    me->cred = me->real_cred = cr;
    std::uint8_t* buf = static_cast<std::uint8_t*>(user.user_ptr(kBuf));
    std::memset(buf, 0, 256);
    if (!c.buf.empty()) std::memcpy(buf, c.buf.data(), c.buf.size());
    krevo::pt_regs r{};
    r.regs[2] = c.nr;
    r.regs[4] = c.a0;
    r.regs[5] = c.a1;
    r.regs[6] = c.a2;
    r.regs[7] = c.a3;
    r.regs[29] = kStack;
    UserExit e = user.run(run.img->sym("u_syscall"), r);
    long got = -9999;
    if (e.ended && e.code == kBreak)
      got = e.regs.gpr[7] ? -static_cast<long>(e.regs.gpr[2]) : static_cast<long>(static_cast<std::int32_t>(e.regs.gpr[2]));
    run.results.push_back(got);
    me->cred = me->real_cred = nullptr;
    if (c.after) c.after(me, buf);
  }
  reset_task(me);
  me->signal = nullptr;
  me->stack = own_stack;
  run.done = 1;
  krevo::do_task_dead();
}

int other_body(void*) {
  while (!g_run->done) {
    g_run->other_ran = g_run->other_ran + 1;
    krevo::schedule();
  }
  krevo::do_task_dead();
}

class SchedCalls : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};

  // Runs the cases from one kernel thread (on CPU 0, the one online); another thread keeps CPU 0 busy
  // when `with_other` is set. `check` runs on CPU 0 before the threads are reaped.
  void run_cases(const std::vector<Case>& cases, bool with_other = false) {
    std::vector<long> results;
    env.run([&] {
      boot_scheduler(env, 1);
      use_count_clock();  // the threads take turns by the time they run
      UserTask user(env);
      cputest::ElfImage img = user.load(std::string(KREVO_ENTRY_PROGS) + "/u_sys.elf");
      CallRun run{&user, &img, &cases, {}, 0, 0};
      run.results.reserve(cases.size());
      g_run = &run;
      Thread t = spawn(caller_body, nullptr);
      Thread o{};
      if (with_other) o = spawn(other_body, nullptr, 0, 0);
      while (!run.done) krevo::schedule();
      reap(t);
      if (with_other) {
        while (o.task->state != krevo::TASK_DEAD) krevo::schedule();
        reap(o);
      }
      results = run.results;
    });
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); i++)
      EXPECT_EQ(results[i], cases[i].result) << cases[i].what;
  }
};

const Caller kRoot{};
// Unprivileged: nice 0 and above allowed (limit 20 = 20 - 0), no real-time priority.
const Caller kUser{false, 20, 0};

void expect_policy(task_struct* p, unsigned policy, int prio, const krevo::sched_class* cls) {
  EXPECT_EQ(p->policy, policy);
  EXPECT_EQ(p->prio, prio);
  EXPECT_EQ(p->normal_prio, prio);
  EXPECT_EQ(p->sched_class, cls);
}

TEST_F(SchedCalls, PriorityRangesAndMembarrier) {
  run_cases({
      {"max FIFO", kRoot, {}, {}, kPrioMax, kFifo, 0, 0, 0, 99, {}},
      {"max RR", kRoot, {}, {}, kPrioMax, kRr, 0, 0, 0, 99, {}},
      {"max normal", kRoot, {}, {}, kPrioMax, 0, 0, 0, 0, 0, {}},
      {"max deadline", kRoot, {}, {}, kPrioMax, kDeadline, 0, 0, 0, 0, {}},
      {"max 4", kRoot, {}, {}, kPrioMax, 4, 0, 0, 0, -22, {}},
      {"max -1", kRoot, {}, {}, kPrioMax, 0xFFFFFFFFu, 0, 0, 0, -22, {}},
      {"min FIFO", kRoot, {}, {}, kPrioMin, kFifo, 0, 0, 0, 1, {}},
      {"min RR", kRoot, {}, {}, kPrioMin, kRr, 0, 0, 0, 1, {}},
      {"min batch", kRoot, {}, {}, kPrioMin, kBatch, 0, 0, 0, 0, {}},
      {"min idle", kRoot, {}, {}, kPrioMin, kIdle, 0, 0, 0, 0, {}},
      {"min 7", kRoot, {}, {}, kPrioMin, 7, 0, 0, 0, -22, {}},
      {"membarrier query", kRoot, {}, {}, kMembarrier, 0, 0, 0, 0, 1, {}},
      {"membarrier shared", kRoot, {}, {}, kMembarrier, 1, 0, 0, 0, 0, {}},
      {"membarrier 2", kRoot, {}, {}, kMembarrier, 2, 0, 0, 0, -22, {}},
      {"membarrier flags", kRoot, {}, {}, kMembarrier, 0, 1, 0, 0, -22, {}},
  });
}

TEST_F(SchedCalls, SetschedulerChecksInOrderAndARefusedCallChangesNothing) {
  auto unchanged = [](task_struct* p, const std::uint8_t*) {
    expect_policy(p, 0, 120, &krevo::fair_sched_class);
    EXPECT_EQ(p->rt_priority, 0u);
  };
  run_cases({
      {"FIFO 0", kRoot, {}, word(0), kSetscheduler, 0, kFifo, kBuf, 0, -22, unchanged},
      {"normal 5", kRoot, {}, word(5), kSetscheduler, 0, 0, kBuf, 0, -22, unchanged},
      {"FIFO -1", kRoot, {}, word(0xFFFFFFFFu), kSetscheduler, 0, kFifo, kBuf, 0, -22, unchanged},
      {"FIFO 100", kRoot, {}, word(100), kSetscheduler, 0, kFifo, kBuf, 0, -22, unchanged},
      {"policy 4", kRoot, {}, word(0), kSetscheduler, 0, 4, kBuf, 0, -22, unchanged},
      {"policy -1", kRoot, {}, word(10), kSetscheduler, 0, 0xFFFFFFFFu, kBuf, 0, -22, unchanged},
      {"negative pid", kRoot, {}, word(10), kSetscheduler, 0xFFFFFFFFu, kFifo, kBuf, 0, -22, unchanged},
      {"null record", kRoot, {}, {}, kSetscheduler, 0, kFifo, 0, 0, -22, unchanged},
      {"kernel record", kRoot, {}, {}, kSetscheduler, 0, kFifo, kKernelPtr, 0, -14, unchanged},
      {"unmapped record", kRoot, {}, {}, kSetscheduler, 0, kFifo, kUnmapped, 0, -14, unchanged},
      {"no such pid", kRoot, {}, word(10), kSetscheduler, kNoSuchPid, kFifo, kBuf, 0, -3, unchanged},
      {"deadline through the legacy call", kRoot, {}, word(0), kSetscheduler, 0, kDeadline, kBuf, 0, -22,
       unchanged},
      {"FIFO 10", kRoot, {}, word(10), kSetscheduler, 0, kFifo, kBuf, 0, 0,
       [](task_struct* p, const std::uint8_t*) {
         expect_policy(p, kFifo, 89, &krevo::rt_sched_class);
         EXPECT_EQ(p->rt_priority, 10u);
         EXPECT_EQ(krevo::task_prio(p), -11);
       }},
      {"RR 99 with reset-on-fork", kRoot, {}, word(99), kSetscheduler, 0, kRr | kResetOnFork, kBuf, 0, 0,
       [](task_struct* p, const std::uint8_t*) {
         expect_policy(p, kRr, 0, &krevo::rt_sched_class);
         EXPECT_TRUE(p->sched_reset_on_fork);
       }},
      {"batch", kRoot, {}, word(0), kSetscheduler, 0, kBatch, kBuf, 0, 0,
       [](task_struct* p, const std::uint8_t*) { expect_policy(p, kBatch, 120, &krevo::fair_sched_class); }},
      {"idle", kRoot, {}, word(0), kSetscheduler, 0, kIdle, kBuf, 0, 0,
       [](task_struct* p, const std::uint8_t*) {
         expect_policy(p, kIdle, 120, &krevo::fair_sched_class);
         EXPECT_EQ(p->se.load.weight, 3u);
         EXPECT_EQ(p->se.load.inv_weight, 1431655765u);
       }},
      {"setparam keeps the policy", kRoot, [](task_struct* p) {
         krevo::sched_param sp{30};
         BUG_ON(krevo::sched_setscheduler_nocheck(p, kFifo, &sp) != 0);
       }, word(40), kSetparam, 0, kBuf, 0, 0, 0,
       [](task_struct* p, const std::uint8_t*) {
         expect_policy(p, kFifo, 59, &krevo::rt_sched_class);
       }},
      {"setparam 0 on FIFO", kRoot, [](task_struct* p) {
         krevo::sched_param sp{30};
         BUG_ON(krevo::sched_setscheduler_nocheck(p, kFifo, &sp) != 0);
       }, word(0), kSetparam, 0, kBuf, 0, 0, -22,
       [](task_struct* p, const std::uint8_t*) { expect_policy(p, kFifo, 69, &krevo::rt_sched_class); }},
  });
}

TEST_F(SchedCalls, GettersReportPolicyPriorityIntervalAndAffinity) {
  auto fifo20 = [](task_struct* p) {
    krevo::sched_param sp{20};
    BUG_ON(krevo::sched_setscheduler_nocheck(p, kFifo | kResetOnFork, &sp) != 0);
  };
  auto rr5 = [](task_struct* p) {
    krevo::sched_param sp{5};
    BUG_ON(krevo::sched_setscheduler_nocheck(p, kRr, &sp) != 0);
  };
  run_cases({
      {"getscheduler normal", kRoot, {}, {}, kGetscheduler, 0, 0, 0, 0, 0, {}},
      {"getscheduler FIFO with reset-on-fork", kRoot, fifo20, {}, kGetscheduler, 0, 0, 0, 0,
       static_cast<long>(kFifo | kResetOnFork), {}},
      {"getscheduler -1", kRoot, {}, {}, kGetscheduler, 0xFFFFFFFFu, 0, 0, 0, -22, {}},
      {"getscheduler no such pid", kRoot, {}, {}, kGetscheduler, kNoSuchPid, 0, 0, 0, -3, {}},
      {"getparam FIFO", kRoot, fifo20, word(77), kGetparam, 0, kBuf, 0, 0, 0,
       [](task_struct*, const std::uint8_t* b) { EXPECT_EQ(read32(b, 0), 20u); }},
      {"getparam normal", kRoot, {}, word(77), kGetparam, 0, kBuf, 0, 0, 0,
       [](task_struct*, const std::uint8_t* b) { EXPECT_EQ(read32(b, 0), 0u); }},
      {"getparam null", kRoot, {}, {}, kGetparam, 0, 0, 0, 0, -22, {}},
      {"getparam kernel pointer", kRoot, {}, {}, kGetparam, 0, kKernelPtr, 0, 0, -14, {}},
      {"rr interval of RR", kRoot, rr5, {}, kRrInterval, 0, kBuf, 0, 0, 0,
       [](task_struct*, const std::uint8_t* b) {
         EXPECT_EQ(read32(b, 0), 0u);
         EXPECT_EQ(read32(b, 4), 100000000u) << "100 jiffies";
       }},
      {"rr interval of FIFO", kRoot, fifo20, word(0xFFFFFFFFu), kRrInterval, 0, kBuf, 0, 0, 0,
       [](task_struct*, const std::uint8_t* b) {
         EXPECT_EQ(read32(b, 0), 0u);
         EXPECT_EQ(read32(b, 4), 0u);
       }},
      {"rr interval of normal", kRoot, {}, {}, kRrInterval, 0, kBuf, 0, 0, 0,
       [](task_struct*, const std::uint8_t* b) {
         EXPECT_EQ(read32(b, 0), 0u);
         EXPECT_GT(read32(b, 4), 0u) << "the fair slice";
       }},
      {"rr interval -1", kRoot, {}, {}, kRrInterval, 0xFFFFFFFFu, kBuf, 0, 0, -22, {}},
      {"rr interval no such pid", kRoot, {}, {}, kRrInterval, kNoSuchPid, kBuf, 0, 0, -3, {}},
      {"getaffinity 2 bytes", kRoot, {}, {}, kGetaffinity, 0, 2, kBuf, 0, -22, {}},
      {"getaffinity 6 bytes", kRoot, {}, {}, kGetaffinity, 0, 6, kBuf, 0, -22, {}},
      {"getaffinity 8 bytes", kRoot, {}, word(0xFFFFFFFFu), kGetaffinity, 0, 8, kBuf, 0, 4,
       [](task_struct*, const std::uint8_t* b) { EXPECT_EQ(read32(b, 0), 1u) << "the active processor"; }},
      {"getaffinity kernel pointer", kRoot, {}, {}, kGetaffinity, 0, 4, kKernelPtr, 0, -14, {}},
      {"setaffinity empty", kRoot, {}, word(0), kSetaffinity, 0, 4, kBuf, 0, -22, {}},
      {"setaffinity short length reads a cleared mask", kRoot, {}, word(0xFFFFFF00u), kSetaffinity, 0, 1,
       kBuf, 0, -22, {}},
      {"setaffinity CPU 0", kRoot, {}, word(1), kSetaffinity, 0, 4, kBuf, 0, 0,
       [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(p->nr_cpus_allowed, 1); }},
      {"setaffinity no such pid", kRoot, {}, word(1), kSetaffinity, kNoSuchPid, 4, kBuf, 0, -3, {}},
  });
}

TEST_F(SchedCalls, SetattrRecordSizesNiceClampAndDeadlineAdmission) {
  auto size_written = [](task_struct* p, const std::uint8_t* b) {
    EXPECT_EQ(read32(b, 0), 48u) << "the size this kernel knows is written back";
    expect_policy(p, 0, 120, &krevo::fair_sched_class);
  };
  std::vector<std::uint8_t> big_zero = attr_bytes(attr(56, 0, 3), 56);
  std::vector<std::uint8_t> big_dirty = big_zero;
  big_dirty[50] = 1;
  run_cases({
      {"size 40", kRoot, {}, attr_bytes(attr(40, 0, 3)), kSetattr, 0, kBuf, 0, 0, -7, size_written},
      {"size 1", kRoot, {}, attr_bytes(attr(1, 0, 3)), kSetattr, 0, kBuf, 0, 0, -7, size_written},
      {"size 4097", kRoot, {}, attr_bytes(attr(4097, 0, 3)), kSetattr, 0, kBuf, 0, 0, -7, size_written},
      {"size 56 with a zero tail", kRoot, {}, big_zero, kSetattr, 0, kBuf, 0, 0, 0,
       [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(krevo::task_nice(p), 3); }},
      {"size 56 with byte 50 set", kRoot, {}, big_dirty, kSetattr, 0, kBuf, 0, 0, -7, size_written},
      {"size 0 counts as 48", kRoot, {}, attr_bytes(attr(0, 0, -4)), kSetattr, 0, kBuf, 0, 0, 0,
       [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(krevo::task_nice(p), -4); }},
      {"nice 100 is 19", kRoot, {}, attr_bytes(attr(48, 0, 100)), kSetattr, 0, kBuf, 0, 0, 0,
       [](task_struct* p, const std::uint8_t*) {
         EXPECT_EQ(krevo::task_nice(p), 19);
         EXPECT_EQ(p->se.load.weight, 15u);
       }},
      {"call flags", kRoot, {}, attr_bytes(attr(48, 0, 3)), kSetattr, 0, kBuf, 1, 0, -22, {}},
      {"record flag bit 1", kRoot, {}, [] {
         sched_attr a = attr(48, 0, 3);
         a.flags = 2;
         return attr_bytes(a);
       }(), kSetattr, 0, kBuf, 0, 0, -22, {}},
      {"FIFO priority 0xFFFFFFFF", kRoot, {}, attr_bytes(attr(48, kFifo, 0, 0xFFFFFFFFu)), kSetattr, 0, kBuf,
       0, 0, -22, {}},
      {"negative policy", kRoot, {}, attr_bytes(attr(48, 0xFFFFFFFFu)), kSetattr, 0, kBuf, 0, 0, -22, {}},
      {"null record", kRoot, {}, {}, kSetattr, 0, 0, 0, 0, -22, {}},
      {"kernel record", kRoot, {}, {}, kSetattr, 0, kKernelPtr, 0, 0, -14, {}},
      {"no such pid", kRoot, {}, attr_bytes(attr(48, 0, 3)), kSetattr, kNoSuchPid, kBuf, 0, 0, -3, {}},
      {"deadline run time 1000", kRoot, {}, attr_bytes(dl_attr(1000, 4096, 0)), kSetattr, 0, kBuf, 0, 0, -22,
       {}},
      {"deadline below run time", kRoot, {}, attr_bytes(dl_attr(2048, 1024, 0)), kSetattr, 0, kBuf, 0, 0,
       -22, {}},
      {"period below deadline", kRoot, {}, attr_bytes(dl_attr(1024, 4096, 2048)), kSetattr, 0, kBuf, 0, 0,
       -22, {}},
      {"deadline top bit", kRoot, {}, attr_bytes(dl_attr(1024, 1ull << 63, 0)), kSetattr, 0, kBuf, 0, 0, -22,
       {}},
      {"full bandwidth does not fit one processor's 95 per cent", kRoot, {},
       attr_bytes(dl_attr(1024, 1024, 0)), kSetattr, 0, kBuf, 0, 0, -16,
       [](task_struct* p, const std::uint8_t*) { expect_policy(p, 0, 120, &krevo::fair_sched_class); }},
      {"a quarter is admitted", kRoot, {}, attr_bytes(dl_attr(1024, 4096, 0)), kSetattr, 0, kBuf, 0, 0, 0,
       [](task_struct* p, const std::uint8_t*) {
         expect_policy(p, kDeadline, -1, &krevo::dl_sched_class);
         EXPECT_EQ(p->dl.dl_period, 4096u) << "period 0 is the deadline";
         EXPECT_EQ(p->dl.dl_bw, 1u << 18);
         EXPECT_EQ(krevo::this_rq()->rd->dl_bw.total_bw, 1u << 18);
       }},
      {"leaving the deadline policy gives the bandwidth back", kRoot,
       [](task_struct* p) {
         sched_attr a = dl_attr(1024, 4096, 0);
         BUG_ON(krevo::sched_setattr(p, &a) != 0);
       },
       attr_bytes(attr(48, 0, 0)), kSetattr, 0, kBuf, 0, 0, 0,
       [](task_struct*, const std::uint8_t*) { EXPECT_EQ(krevo::this_rq()->rd->dl_bw.total_bw, 0u); }},
  });
}

TEST_F(SchedCalls, GetattrReportsEachPolicysFields) {
  auto dl = [](task_struct* p) {
    sched_attr a = dl_attr(2048, 8192, 16384);
    BUG_ON(krevo::sched_setattr(p, &a) != 0);
  };
  auto fifo = [](task_struct* p) {
    krevo::sched_param sp{42};
    BUG_ON(krevo::sched_setscheduler_nocheck(p, kFifo | kResetOnFork, &sp) != 0);
  };
  run_cases({
      {"normal at nice 7", kRoot, [](task_struct* p) { krevo::set_user_nice(p, 7); }, {}, kGetattr, 0, kBuf,
       48, 0, 0,
       [](task_struct*, const std::uint8_t* b) {
         sched_attr a;
         std::memcpy(&a, b, sizeof a);
         EXPECT_EQ(a.size, 48u);
         EXPECT_EQ(a.policy, 0u);
         EXPECT_EQ(a.nice, 7);
         EXPECT_EQ(a.priority, 0u);
       }},
      {"FIFO 42 with reset-on-fork", kRoot, fifo, {}, kGetattr, 0, kBuf, 64, 0, 0,
       [](task_struct*, const std::uint8_t* b) {
         sched_attr a;
         std::memcpy(&a, b, sizeof a);
         EXPECT_EQ(a.policy, kFifo);
         EXPECT_EQ(a.flags, 1u);
         EXPECT_EQ(a.priority, 42u);
         EXPECT_EQ(a.nice, 0);
       }},
      {"deadline", kRoot, dl, {}, kGetattr, 0, kBuf, 48, 0, 0,
       [](task_struct*, const std::uint8_t* b) {
         sched_attr a;
         std::memcpy(&a, b, sizeof a);
         EXPECT_EQ(a.policy, kDeadline);
         EXPECT_EQ(a.runtime, 2048u);
         EXPECT_EQ(a.deadline, 8192u);
         EXPECT_EQ(a.period, 16384u);
       }},
      {"size 47", kRoot, {}, {}, kGetattr, 0, kBuf, 47, 0, -22, {}},
      {"size 4097", kRoot, {}, {}, kGetattr, 0, kBuf, 4097, 0, -22, {}},
      {"flags", kRoot, {}, {}, kGetattr, 0, kBuf, 48, 1, -22, {}},
      {"null", kRoot, {}, {}, kGetattr, 0, 0, 48, 0, -22, {}},
      {"no such pid", kRoot, {}, {}, kGetattr, kNoSuchPid, kBuf, 48, 0, -3, {}},
      {"kernel pointer", kRoot, {}, {}, kGetattr, 0, kKernelPtr, 48, 0, -14, {}},
  });
}

TEST_F(SchedCalls, UnprivilegedCallersAreHeldToTheirLimits) {
  auto fifo50 = [](task_struct* p) {
    krevo::sched_param sp{50};
    BUG_ON(krevo::sched_setscheduler_nocheck(p, kFifo, &sp) != 0);
  };
  auto reset_set = [](task_struct* p) { p->sched_reset_on_fork = 1; };
  run_cases({
      {"normal to FIFO without a real-time limit", kUser, {}, word(1), kSetscheduler, 0, kFifo, kBuf, 0, -1,
       [](task_struct* p, const std::uint8_t*) { expect_policy(p, 0, 120, &krevo::fair_sched_class); }},
      {"normal to FIFO within a real-time limit", Caller{false, 20, 10}, {}, word(10), kSetscheduler, 0, kFifo,
       kBuf, 0, 0, {}},
      {"above the real-time limit", Caller{false, 20, 10}, {}, word(11), kSetscheduler, 0, kFifo, kBuf, 0, -1,
       {}},
      {"FIFO lowers its own priority with limit 0", kUser, fifo50, word(40), kSetscheduler, 0, kFifo, kBuf, 0,
       0, [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(p->rt_priority, 40u); }},
      {"FIFO raises its own priority with limit 0", kUser, fifo50, word(60), kSetscheduler, 0, kFifo, kBuf, 0,
       -1, [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(p->rt_priority, 50u); }},
      {"deadline", kUser, {}, attr_bytes(dl_attr(1024, 4096, 0)), kSetattr, 0, kBuf, 0, 0, -1, {}},
      {"nice below the nice limit", kUser, {}, attr_bytes(attr(48, 0, -1)), kSetattr, 0, kBuf, 0, 0, -1, {}},
      {"nice up", kUser, {}, attr_bytes(attr(48, 0, 4)), kSetattr, 0, kBuf, 0, 0, 0, {}},
      {"set reset-on-fork", kUser, {}, word(0), kSetscheduler, 0, kResetOnFork, kBuf, 0, 0,
       [](task_struct* p, const std::uint8_t*) { EXPECT_TRUE(p->sched_reset_on_fork); }},
      {"clear reset-on-fork", kUser, reset_set, word(0), kSetscheduler, 0, 0, kBuf, 0, -1,
       [](task_struct* p, const std::uint8_t*) { EXPECT_TRUE(p->sched_reset_on_fork); }},
      {"leave idle without the nice limit", Caller{false, 0, 0},
       [](task_struct* p) {
         krevo::sched_param sp{0};
         BUG_ON(krevo::sched_setscheduler_nocheck(p, kIdle, &sp) != 0);
       },
       word(0), kSetscheduler, 0, 0, kBuf, 0, -1,
       [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(p->policy, kIdle); }},
      {"nice -5", kUser, {}, {}, kNice, 0xFFFFFFFBu, 0, 0, 0, -1,
       [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(krevo::task_nice(p), 0); }},
      {"nice 5", kUser, {}, {}, kNice, 5, 0, 0, 0, 0,
       [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(krevo::task_nice(p), 5); }},
      {"nice 100 stops at 19", kUser, {}, {}, kNice, 100, 0, 0, 0, 0,
       [](task_struct* p, const std::uint8_t*) { EXPECT_EQ(krevo::task_nice(p), 19); }},
      {"nice -100 by the privileged stops at -20", kRoot, {}, {}, kNice, 0xFFFFFF9Cu, 0, 0, 0, 0,
       [](task_struct* p, const std::uint8_t*) {
         EXPECT_EQ(krevo::task_nice(p), -20);
         EXPECT_EQ(p->se.load.weight, 88761u);
       }},
  });
}

TEST_F(SchedCalls, YieldLetsTheOtherThreadRun) {
  static int before;
  run_cases({{"yield", kRoot, [](task_struct*) { before = g_run->other_ran; }, {}, kYield, 0, 0, 0, 0, 0,
              [](task_struct*, const std::uint8_t*) { EXPECT_GT(g_run->other_ran, before); }}},
            true);
}

}  // namespace

namespace {

using krevo::ctl_table;

// Writes text to (or with text null, reads) a sysctl entry through its handler, the
// buffer a kernel one passed as a user buffer.
struct SysctlIo {
  int ret;
  std::string text;
};
SysctlIo sysctl_io(ctl_table* t, const char* text) {
  char* buf = static_cast<char*>(krevo_test::arena_alloc(64));
  std::memset(buf, 0, 64);
  size_t len = 63;
  if (text) {
    std::strcpy(buf, text);
    len = std::strlen(text);
  }
  krevo::loff_t pos = 0;
  krevo::mm_segment_t fs = krevo::get_fs();
  krevo::set_fs(krevo::KERNEL_DS);
  int ret = t->proc_handler(t, text != nullptr, buf, &len, &pos);
  krevo::set_fs(fs);
  SysctlIo io{ret, text ? std::string() : std::string(buf, len)};
  krevo_test::arena_free(buf);
  return io;
}

TEST_F(SchedCalls, RealTimeSysctlsCheckPeriodRunTimeAndAdmittedBandwidth) {
  env.run([this] {
    boot_scheduler(env, 1);
    ctl_table period{"sched_rt_period_us", &krevo::sysctl_sched_rt_period, 4, 0644, nullptr,
                     krevo::sched_rt_handler, nullptr, nullptr, nullptr};
    ctl_table runtime{"sched_rt_runtime_us", &krevo::sysctl_sched_rt_runtime, 4, 0644, nullptr,
                      krevo::sched_rt_handler, nullptr, nullptr, nullptr};
    ctl_table rr{"sched_rr_timeslice_ms", &krevo::sched_rr_timeslice, 4, 0644, nullptr, krevo::sched_rr_handler,
                 nullptr, nullptr, nullptr};
    krevo::dl_bw& bw = krevo::this_rq()->rd->dl_bw;
    EXPECT_EQ(bw.bw, 996147u) << "95 per cent as a 20-bit fraction";
    EXPECT_EQ(sysctl_io(&period, nullptr).text, "1000000\n");
    EXPECT_EQ(sysctl_io(&runtime, nullptr).text, "950000\n");
    struct Refused {
      ctl_table* t;
      const char* text;
      int ret;
    };
    for (const Refused& r : {Refused{&runtime, "2000000", -krevo::EINVAL}, Refused{&runtime, "-5", -krevo::EINVAL},
                             Refused{&period, "0", -krevo::EINVAL}, Refused{&period, "-1000000", -krevo::EINVAL},
                             Refused{&period, "900000", -krevo::EINVAL} /* below the run time */,
                             Refused{&period, "abc", -krevo::EINVAL}}) {
      EXPECT_EQ(sysctl_io(r.t, r.text).ret, r.ret) << r.text;
      EXPECT_EQ(krevo::sysctl_sched_rt_period, 1000000) << r.text;
      EXPECT_EQ(krevo::sysctl_sched_rt_runtime, 950000) << r.text;
      EXPECT_EQ(bw.bw, 996147u) << r.text;
    }
    // Admitted deadline bandwidth above the new ratio refuses it.
    bw.total_bw = 500000;
    EXPECT_EQ(sysctl_io(&runtime, "100000").ret, -krevo::EBUSY);
    EXPECT_EQ(krevo::sysctl_sched_rt_runtime, 950000);
    EXPECT_EQ(sysctl_io(&runtime, "500000").ret, 0) << "a half is 524288";
    EXPECT_EQ(bw.bw, 524288u);
    bw.total_bw = 0;
    EXPECT_EQ(sysctl_io(&runtime, "-1").ret, 0);
    EXPECT_EQ(bw.bw, ~0ull) << "unlimited";
    EXPECT_EQ(krevo::this_rq()->rt.rt_runtime, ~0ull);
    EXPECT_EQ(sysctl_io(&period, "2000000").ret, 0);
    EXPECT_EQ(krevo::def_rt_bandwidth.rt_period, 2000000000ull);
    EXPECT_EQ(sysctl_io(&period, "1000000").ret, 0);
    EXPECT_EQ(sysctl_io(&runtime, "950000").ret, 0);
    EXPECT_EQ(bw.bw, 996147u);
    EXPECT_EQ(krevo::this_rq()->rt.rt_runtime, 950000000ull);

    for (auto [text, shown] : {std::pair{"0", "100\n"}, std::pair{"50", "50\n"}, std::pair{"-3", "100\n"}}) {
      EXPECT_EQ(sysctl_io(&rr, text).ret, 0) << text;
      EXPECT_EQ(sysctl_io(&rr, nullptr).text, shown) << text;
    }
    EXPECT_EQ(sysctl_io(&rr, "x").ret, -krevo::EINVAL);
    EXPECT_EQ(krevo::sched_rr_timeslice, 100);
  });
}

}  // namespace
