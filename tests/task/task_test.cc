// Task records and process ids: the record's references and stack marker, its release a
// grace period after the task is reaped, the thread limit, the pid bitmap's order, wrap
// and bounds, the look-ups, task work, the name-space proxy and execution domains.
#include <gtest/gtest.h>

#include <string>

#include "task_support.h"
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/mm.h>
#include <krevo/nsproxy.h>
#include <krevo/proc_fs.h>
#include <krevo/syscalls.h>
#include <krevo/sysctl.h>
#include <krevo/task_work.h>
#include "asm/uaccess.h"

namespace {

using namespace task_test;
using namespace krevo;

class Task : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

int sleeper_fn(void* started) {
  *static_cast<volatile int*>(started) = 1;
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 7;
}

TEST_F(Task, ARecordStartsWithTwoReferencesAndItsStackMarkerAndGoesAfterAGracePeriod) {
  with_kthreadd(env, [] {
    volatile int started = 0;
    task_struct* t = kthread_run(sleeper_fn, const_cast<int*>(&started), "rec");
    ASSERT_FALSE(IS_ERR(t));
    run_until([&] { return started; });
    EXPECT_EQ(atomic_read(&t->usage), 2);
    EXPECT_EQ(*end_of_stack(t), STACK_END_MAGIC);
    EXPECT_EQ(*end_of_stack(&init_task), 0u) << "the initial task's marker is start-up's to write";
    EXPECT_GT(t->pid, 2);
    EXPECT_EQ(t->tgid, t->pid);
    EXPECT_EQ(t->group_leader, t);
    EXPECT_EQ(t->exit_signal, SIGCHLD);
    EXPECT_TRUE(t->flags & PF_FORKNOEXEC);
    EXPECT_FALSE(t->flags & PF_IDLE);
    EXPECT_EQ(t->mm, nullptr);
    rcu_read_lock();
    EXPECT_EQ(find_task_by_vpid(t->pid), t);
    rcu_read_unlock();
    EXPECT_EQ(task_pid_vnr(t), t->pid);
    EXPECT_EQ(pid_task(find_vpid(kthreadd_task->pid), PIDTYPE_PID), kthreadd_task);

    // Hold a reference across the exit: the record outlives its release.
    get_task_struct(t);
    int nr = t->pid;
    EXPECT_EQ(kthread_stop(t), 7);
    run_until([&] { return t->exit_state == EXIT_DEAD && !t->on_cpu; });
    rcu_read_lock();
    EXPECT_EQ(find_task_by_vpid(nr), nullptr);  // its pid is gone with the release
    rcu_read_unlock();
    EXPECT_FALSE(pid_alive(t));
    EXPECT_EQ(__task_pid_nr_ns(t, PIDTYPE_PID, nullptr), 0);
    rcu_barrier();
    EXPECT_EQ(atomic_read(&t->usage), 1);  // the list's reference went after the grace period
    put_task_struct(t);
  });
}

TEST_F(Task, TheThreadLimitKeepsAnEighthOfMemoryForEightKilobyteStacks) {
  env.run([] {
    unsigned long saved = totalram_pages;
    struct Row {
      unsigned long pages;
      unsigned suggested;
      int limit;
    };
    const Row rows[] = {
        {65536, MAX_THREADS, 4096},    // 256 MB
        {65536, 1000, 1000},           // a smaller suggestion wins
        {65536, 5, MIN_THREADS},       // never below 20
        {100, MAX_THREADS, MIN_THREADS},
        {262144, MAX_THREADS, 16384},  // 1 GB
        {0xFFFFFFFF, MAX_THREADS, 268435455},
    };
    for (const Row& r : rows) {
      totalram_pages = r.pages;
      set_max_threads(r.suggested);
      EXPECT_EQ(max_threads, r.limit) << r.pages << " pages, " << r.suggested;
    }
    totalram_pages = 65536;
    fork_init();
    EXPECT_EQ(max_threads, 4096);
    EXPECT_EQ(init_task.signal->rlim[RLIMIT_NPROC].rlim_cur, 2048u);
    EXPECT_EQ(init_task.signal->rlim[RLIMIT_NPROC].rlim_max, 2048u);
    EXPECT_EQ(init_task.signal->rlim[RLIMIT_SIGPENDING].rlim_cur, 2048u);

    // "threads-max": 20 .. 0x3FFFFFFF; above the memory bound the bound is stored.
    ctl_table entry{"threads-max", nullptr, 4, 0644, nullptr, sysctl_max_threads, nullptr, nullptr, nullptr};
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    auto write = [&](const char* text) {
      krevo_test::kstring buf = krevo_test::kstr(text);
      size_t len = buf.size();
      loff_t pos = 0;
      return sysctl_max_threads(&entry, 1, buf.data(), &len, &pos);
    };
    EXPECT_EQ(write("10"), -EINVAL);
    EXPECT_EQ(write("2147483647"), -EINVAL);
    EXPECT_EQ(max_threads, 4096);
    EXPECT_EQ(write("100"), 0);
    EXPECT_EQ(max_threads, 100);
    EXPECT_EQ(write("100000"), 0);
    EXPECT_EQ(max_threads, 4096);
    set_fs(old);
    totalram_pages = saved;
  });
}

TEST_F(Task, TheCoreDumpFilterOptionShiftsTheUserBitsIntoPlace) {
  env.run([] {
    unsigned long saved = default_dump_filter;
    EXPECT_EQ(saved, 0x8Cul);
    const std::pair<const char*, unsigned long> rows[] = {{"0x23", 0x8C}, {"0x1ff", 0x7FC}, {"043", 0x8C}, {"3", 0xC}};
    for (auto& [text, filter] : rows) {
      krevo_test::kstring arg = krevo_test::kstr(text);
      EXPECT_EQ(coredump_filter_setup(arg.data()), 1);
      EXPECT_EQ(default_dump_filter, filter) << text;
    }
    default_dump_filter = saved;
  });
}

// --- Process ids ---------------------------------------------------------------------------

TEST_F(Task, PidsCountUpFromOneThenWrapTo300) {
  env.run([] {
    krevo_test::bring_up_tasks();
    EXPECT_EQ(pid_max, 32768);
    EXPECT_EQ(pid_max_min, 301);
    pid* p[3];
    for (int i = 0; i < 3; i++) {
      p[i] = alloc_pid(&init_pid_ns);
      ASSERT_FALSE(IS_ERR(p[i]));
      EXPECT_EQ(pid_nr(p[i]), i + 1);
    }
    EXPECT_EQ(find_pid_ns(2, &init_pid_ns), p[1]);
    EXPECT_EQ(find_pid_ns(4, &init_pid_ns), nullptr);
    EXPECT_EQ(find_ge_pid(2, &init_pid_ns), p[1]);
    EXPECT_EQ(find_ge_pid(4, &init_pid_ns), nullptr);
    EXPECT_EQ(next_pidmap(&init_pid_ns, 1), 2);
    EXPECT_EQ(next_pidmap(&init_pid_ns, 40000), -1);
    EXPECT_EQ(pid_nr_ns(p[0], &init_pid_ns), 1);
    pid_namespace other{};
    EXPECT_EQ(pid_nr_ns(p[0], &other), 0);

    // At pid_max - 1 the next number is the lowest free one from 300 up.
    init_pid_ns.last_pid = pid_max - 1;
    pid* w = alloc_pid(&init_pid_ns);
    ASSERT_FALSE(IS_ERR(w));
    EXPECT_EQ(pid_nr(w), 300);
    pid* w2 = alloc_pid(&init_pid_ns);
    EXPECT_EQ(pid_nr(w2), 301);
    free_pid(w);
    free_pid(w2);
    for (pid* q : p) free_pid(q);
    rcu_barrier();
  });
}

TEST_F(Task, AfterAWrapNumbersBelow300AreNotHandedOutAgain) {
  env.run([] {
    krevo_test::bring_up_tasks();
    int saved_max = pid_max;
    pid_max = 310;  // numbers 300-309 after the wrap
    pid* low = alloc_pid(&init_pid_ns);
    ASSERT_EQ(pid_nr(low), 1);
    free_pid(low);  // 1 is free again, but below 300
    init_pid_ns.last_pid = 309;
    pid* taken[10];
    for (int i = 0; i < 10; i++) {
      taken[i] = alloc_pid(&init_pid_ns);
      ASSERT_FALSE(IS_ERR(taken[i]));
      EXPECT_EQ(pid_nr(taken[i]), 300 + i);
    }
    EXPECT_EQ(PTR_ERR(alloc_pid(&init_pid_ns)), -EAGAIN);
    free_pid(taken[4]);
    pid* again = alloc_pid(&init_pid_ns);
    EXPECT_EQ(pid_nr(again), 304);
    // Lowering pid_max leaves higher numbers valid; new ones wrap at the new limit.
    pid_max = saved_max;
    EXPECT_EQ(pid_nr(alloc_pid(&init_pid_ns)), 310);
    pid_max = 305;
    init_pid_ns.last_pid = 304;
    EXPECT_EQ(PTR_ERR(alloc_pid(&init_pid_ns)), -EAGAIN);
    EXPECT_NE(find_pid_ns(309, &init_pid_ns), nullptr);
    pid_max = saved_max;
    rcu_barrier();
  });
}

TEST_F(Task, TheHashMixesNumberAndNameSpaceWithTheGoldenRatio) {
  env.run([] {
    krevo_test::bring_up_tasks();
    EXPECT_GE(pidhash_shift, 4u);
    EXPECT_LE(pidhash_shift, 12u);
    u32 ns = static_cast<u32>(reinterpret_cast<uintptr_t>(&init_pid_ns));
    for (int nr : {0, 1, 300, 32767})
      EXPECT_EQ(pid_hashfn(nr, &init_pid_ns), ((static_cast<u32>(nr) + ns) * 0x61C88647u) >> (32 - pidhash_shift));
  });
}

// --- Task work, name spaces, execution domains -------------------------------------------

struct Work {
  callback_head head;
  std::string* order;
  char name;
};
void note_work(callback_head* h) {
  Work* w = container_of(h, Work, head);
  *w->order += w->name;
}

TEST_F(Task, TaskWorksRunNewestFirstAndTheListClosesAtExit) {
  env.run([] {
    static std::string order;
    order.clear();
    task_struct* me = current;
    me->task_works = nullptr;
    Work a{{nullptr, note_work}, &order, 'A'}, b{{nullptr, note_work}, &order, 'B'}, c{{nullptr, note_work}, &order, 'C'};
    EXPECT_EQ(task_work_add(me, &a.head, false), 0);
    EXPECT_EQ(task_work_add(me, &b.head, false), 0);
    EXPECT_EQ(task_work_add(me, &c.head, false), 0);
    EXPECT_TRUE(task_work_pending(me));
    EXPECT_EQ(task_work_cancel(me, [](callback_head*) {}), nullptr);  // no such function
    EXPECT_EQ(task_work_cancel(me, note_work), &c.head);               // the newest
    task_work_run();
    EXPECT_EQ(order, "BA");
    EXPECT_FALSE(task_work_pending(me));
    EXPECT_EQ(task_work_cancel(me, note_work), nullptr);

    // The exit's last run closes the list.
    me->flags |= PF_EXITING;
    task_work_run();
    EXPECT_EQ(task_work_add(me, &a.head, false), -ESRCH);
    EXPECT_FALSE(task_work_pending(me));
    me->flags &= ~PF_EXITING;
    me->task_works = nullptr;
  });
}

}  // namespace
