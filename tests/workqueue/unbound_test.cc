// Unbound pools shared by attributes and their release, the workqueue bus's attribute
// files, rescuers called by the mayday timer when a pool cannot make workers, and the
// diagnostic dumps.
#include <gtest/gtest.h>

#include <string>

#include "wq_support.h"
#include "log_capture.h"
#include <krevo/errno.h>
#include <krevo/idr.h>
#include <krevo/slab.h>

namespace {

using namespace wq_test;
using namespace krevo;

class WorkqueueUnbound : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

struct Gate {
  completion c;
  Gate() { init_completion(&c); }
};

// An attribute file's text, or "error N".
std::string show_file(device* dev, const char* name) {
  const device_attribute* attr = device_find_file(dev, name);
  if (!attr) return "(none)";
  char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  krevo::ssize_t n = attr->show(dev, const_cast<device_attribute*>(attr), buf);
  std::string text = n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
  kfree(buf);
  return text;
}

// What writing text to the file returns.
krevo::ssize_t store_file(device* dev, const char* name, const char* text) {
  const device_attribute* attr = device_find_file(dev, name);
  if (!attr || !attr->store) return -9999;
  return attr->store(dev, const_cast<device_attribute*>(attr), text, std::strlen(text));
}

device* dev_of(workqueue_struct* wq) { return &wq->wq_dev->dev; }

int pool_id_of(workqueue_struct* wq) { return unbound_pwq_by_node(wq, 0)->pool->id; }

TEST_F(WorkqueueUnbound, AttributeFilesOfTheWorkqueueBus) {
  with_workers(env, [] {
    BUG_ON(wq_sysfs_init() != 0);
    workqueue_struct* percpu = alloc_workqueue("pc", WQ_SYSFS, 16);
    workqueue_struct* unbound = alloc_workqueue("ub", WQ_UNBOUND | WQ_SYSFS, 0);
    ASSERT_NE(percpu, nullptr);
    ASSERT_NE(unbound, nullptr);
    ASSERT_NE(percpu->wq_dev, nullptr);
    EXPECT_STREQ(dev_of(percpu)->init_name, "pc");
    EXPECT_EQ(show_file(dev_of(percpu), "per_cpu"), "1\n");
    EXPECT_EQ(show_file(dev_of(percpu), "max_active"), "16\n");
    EXPECT_EQ(show_file(dev_of(percpu), "nice"), "(none)");  // unbound workqueues only
    EXPECT_EQ(show_file(dev_of(unbound), "per_cpu"), "0\n");
    EXPECT_EQ(show_file(dev_of(unbound), "max_active"), "256\n");
    EXPECT_EQ(show_file(dev_of(unbound), "pool_ids"), "0:4\n");  // the standard unbound pool
    EXPECT_EQ(show_file(dev_of(unbound), "nice"), "0\n");
    EXPECT_EQ(show_file(dev_of(unbound), "cpumask"), "3\n");
    EXPECT_EQ(show_file(dev_of(unbound), "numa"), "1\n");

    struct Write {
      const char* file;
      const char* text;
      krevo::ssize_t result;
      const char* after;
    };
    const Write writes[] = {
        {"max_active", "0", -EINVAL, "16\n"},
        {"max_active", "many", -EINVAL, "16\n"},
        {"max_active", "8\n", 2, "8\n"},
    };
    for (const Write& w : writes) {
      EXPECT_EQ(store_file(dev_of(percpu), w.file, w.text), w.result) << w.file << " " << w.text;
      EXPECT_EQ(show_file(dev_of(percpu), w.file), w.after) << w.file << " " << w.text;
    }
    EXPECT_EQ(per_cpu_pwq(percpu, 1)->max_active, 8);
    const Write unbound_writes[] = {
        {"nice", "20", -EINVAL, "0\n"},
        {"nice", "-21", -EINVAL, "0\n"},
        {"nice", "-20", 3, "-20\n"},
        {"cpumask", "zz", -EINVAL, "3\n"},
        {"cpumask", "1\n", 2, "1\n"},
        {"numa", "x", -EINVAL, "1\n"},
        {"numa", "0", 1, "0\n"},
    };
    for (const Write& w : unbound_writes) {
      EXPECT_EQ(store_file(dev_of(unbound), w.file, w.text), w.result) << w.file << " " << w.text;
      EXPECT_EQ(show_file(dev_of(unbound), w.file), w.after) << w.file << " " << w.text;
    }
    // The workqueue now has a pool of its own attributes.
    worker_pool* pool = unbound_pwq_by_node(unbound, 0)->pool;
    EXPECT_EQ(pool->attrs->nice, -20);
    EXPECT_EQ(cpumask_bits(&pool->attrs->cpumask)[0], 1ul);
    EXPECT_EQ(show_file(dev_of(unbound), "pool_ids"), "0:" + std::to_string(pool->id) + "\n");
    Probe p;
    EXPECT_TRUE(queue_work(unbound, &p.work));
    run_until([&] { return p.runs; });
    EXPECT_EQ(task_nice(p.task), -20);

    // The global mask: no possible processor is refused, a processor past the last one
    // does not parse, and neither changes anything.
    device* root = &wq_subsys_root;
    EXPECT_EQ(show_file(root, "cpumask"), "3\n");
    EXPECT_EQ(store_file(root, "cpumask", "0"), -EINVAL);
    EXPECT_EQ(store_file(root, "cpumask", "4"), -EOVERFLOW);
    EXPECT_EQ(show_file(root, "cpumask"), "3\n");
    EXPECT_EQ(store_file(root, "cpumask", "2\n"), 2);
    EXPECT_EQ(show_file(root, "cpumask"), "2\n");
    // Unbound workqueues follow it; ordered ones keep their pools.
    EXPECT_EQ(cpumask_bits(&unbound_pwq_by_node(system_unbound_wq, 0)->pool->attrs->cpumask)[0], 2ul);
    EXPECT_EQ(store_file(root, "cpumask", "3"), 1);
    EXPECT_EQ(cpumask_bits(&unbound_pwq_by_node(system_unbound_wq, 0)->pool->attrs->cpumask)[0], 3ul);

    // Ordered workqueues have no device: their limit must stay 1.
    {
      LogCapture log;
      EXPECT_EQ(alloc_ordered_workqueue("ordered", WQ_SYSFS), nullptr);
      EXPECT_NE(log.text().find("WARNING: CPU: 0"), std::string::npos);
    }
    destroy_workqueue(percpu);
    destroy_workqueue(unbound);
  });
}

// Unbound workqueues of equal nice and mask share one pool; a pool goes when its last
// pool-workqueue has been released, and a destroyed workqueue goes with its last one.
TEST_F(WorkqueueUnbound, PoolsAreSharedByAttributesAndReleasedWithTheirLastUser) {
  with_workers(env, [] {
    workqueue_struct* a = alloc_workqueue("a", WQ_UNBOUND, 0);
    workqueue_struct* b = alloc_workqueue("b", WQ_UNBOUND, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool_id_of(a), 4);
    EXPECT_EQ(pool_id_of(b), 4);

    workqueue_attrs* attrs = alloc_workqueue_attrs(GFP_KERNEL);
    ASSERT_NE(attrs, nullptr);
    attrs->nice = 3;
    EXPECT_EQ(apply_workqueue_attrs(a, attrs), 0);
    EXPECT_EQ(apply_workqueue_attrs(b, attrs), 0);
    worker_pool* shared = unbound_pwq_by_node(a, 0)->pool;
    const int shared_id = shared->id;
    EXPECT_EQ(unbound_pwq_by_node(b, 0)->pool, shared);
    EXPECT_NE(shared_id, 4);
    EXPECT_EQ(shared->refcnt, 2);
    EXPECT_EQ(worker_names(shared), "kworker/u" + std::to_string(shared_id) + ":0");
    // The replaced pool-workqueues are released by the system workqueue.
    run_until([&] { return unbound_pwq_by_node(system_unbound_wq, 0)->pool->refcnt == 1; });

    attrs->nice = 4;
    EXPECT_EQ(apply_workqueue_attrs(a, attrs), 0);
    EXPECT_NE(pool_id_of(a), shared_id);
    run_until([&] { return shared->refcnt == 1; });
    EXPECT_EQ(idr_find(&worker_pool_idr, shared_id), shared);
    EXPECT_EQ(apply_workqueue_attrs(b, attrs), 0);
    EXPECT_EQ(pool_id_of(b), pool_id_of(a));
    run_until([&] { return idr_find(&worker_pool_idr, shared_id) == nullptr; });

    // Per-CPU workqueues take no attributes.
    workqueue_struct* percpu = alloc_workqueue("percpu", 0, 0);
    ASSERT_NE(percpu, nullptr);
    {
      LogCapture log;
      EXPECT_EQ(apply_workqueue_attrs(percpu, attrs), -EINVAL);
    }
    destroy_workqueue(percpu);
    free_workqueue_attrs(attrs);

    // Destroyed with an item still running: the destroyer waits for it.
    Gate gate;
    Probe p;
    p.gate = &gate.c;
    EXPECT_TRUE(queue_work(a, &p.work));
    run_until([&] { return p.running; });
    {
      Helper destroyer([a] { destroy_workqueue(a); });
      run_until([&] { return destroyer.sleeping(); });
      EXPECT_FALSE(destroyer.done());
      complete(&gate.c);
      run_until([&] { return destroyer.done(); });
    }
    EXPECT_EQ(p.runs, 1);
    const int last_id = pool_id_of(b);
    destroy_workqueue(b);
    run_until([&] { return idr_find(&worker_pool_idr, last_id) == nullptr; });
  });
}

// A pool that cannot make a worker calls for help 10 jiffies after its manager started
// and every 100 after that: the rescuers of the workqueues whose items wait there run
// them; items of workqueues without one wait for the manager's next try (1000 later).
TEST_F(WorkqueueUnbound, RescuerServesAPoolThatCannotMakeWorkers) {
  with_workers(env, [] {
    // One pool on CPU 0 (where the test ticks), shared by both workqueues.
    workqueue_attrs* attrs = alloc_workqueue_attrs(GFP_KERNEL);
    ASSERT_NE(attrs, nullptr);
    attrs->nice = 5;
    cpumask_clear(&attrs->cpumask);
    cpumask_set_cpu(0, &attrs->cpumask);
    workqueue_struct* reclaim = alloc_workqueue("reclaim", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
    workqueue_struct* plain = alloc_workqueue("plain", WQ_UNBOUND, 0);
    ASSERT_NE(reclaim, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(apply_workqueue_attrs(reclaim, attrs), 0);
    EXPECT_EQ(apply_workqueue_attrs(plain, attrs), 0);
    free_workqueue_attrs(attrs);
    pool_workqueue* pwq = unbound_pwq_by_node(reclaim, 0);
    worker_pool* pool = pwq->pool;
    ASSERT_EQ(unbound_pwq_by_node(plain, 0)->pool, pool);
    ASSERT_NE(reclaim->rescuer, nullptr);
    EXPECT_EQ(plain->rescuer, nullptr);
    EXPECT_STREQ(reclaim->rescuer->task->comm, "reclaim");
    run_until([&] { return pool->nr_idle == 1 && reclaim->rescuer->task->state == TASK_INTERRUPTIBLE; });
    EXPECT_EQ(task_nice(reclaim->rescuer->task), -20);

    // The only worker takes the first item, finds itself the last idle one and fails to
    // make another.
    kthreadd_task->fail_nth = 1;
    Gate gate;
    Probe a, b, c;
    a.gate = &gate.c;
    EXPECT_TRUE(queue_work(plain, &c.work));
    EXPECT_TRUE(queue_work(reclaim, &a.work));
    EXPECT_TRUE(queue_work(reclaim, &b.work));
    run_until([&] { return kthreadd_task->fail_nth == 0 && pool->manager && timer_pending(&pool->mayday_timer); });
    const unsigned long started = jiffies;  // no tick since the manager started
    EXPECT_EQ(pool->mayday_timer.expires, started + 10);

    // The wheel runs a timer in the tick after it ran out.
    tick_until([&] { return pool->mayday_timer.expires != started + 10; });
    const unsigned long fired = jiffies;
    EXPECT_EQ(fired - started, 11ul);
    // It calls again every 100 jiffies while the pool is stuck.
    EXPECT_EQ(pool->mayday_timer.expires, fired + 100);
    run_until([&] { return a.running; });
    EXPECT_EQ(a.task, reclaim->rescuer->task);
    {
      SpinLockIrq g(wq_mayday_lock);
      EXPECT_TRUE(list_empty(&reclaim->maydays));  // one entry for both items, taken
      EXPECT_TRUE(list_empty(&pwq->mayday_node));
    }
    {
      SpinLockIrq g(pool->lock);
      // b waits behind a on the rescuer; c (no rescuer) is still on the pool's list.
      EXPECT_EQ(list_first_entry(&reclaim->rescuer->scheduled, work_struct, entry), &b.work);
      EXPECT_EQ(list_first_entry(&pool->worklist, work_struct, entry), &c.work);
    }
    complete(&gate.c);
    run_until([&] { return b.runs; });
    EXPECT_EQ(b.task, reclaim->rescuer->task);
    EXPECT_EQ(c.runs, 0);

    // The manager's next try, 1000 jiffies on, makes the worker that runs c.
    tick_until([&] { return c.runs; });
    EXPECT_TRUE(time_after_eq(jiffies, started + 1000));
    EXPECT_NE(c.task, reclaim->rescuer->task);
    EXPECT_FALSE(timer_pending(&pool->mayday_timer));

    destroy_workqueue(reclaim);  // stops the rescuer
    destroy_workqueue(plain);
  });
}

struct Described {
  work_struct work;
  completion gate;
  volatile int running = 0;
  task_struct* volatile task = nullptr;
  Described() {
    init_completion(&gate);
    INIT_WORK(&work, [](work_struct* w) {
      auto* self = container_of(w, Described, work);
      set_worker_desc("disk %d", 7);
      self->task = current;
      self->running = 1;
      wait_for_completion(&self->gate);
    });
  }
};

TEST_F(WorkqueueUnbound, DumpsShowBusyWorkqueuesPoolsAndWorkers) {
  with_workers(env, [] {
    Described d;
    EXPECT_TRUE(queue_work_on(0, system_wq, &d.work));
    run_until([&] { return d.running; });
    char fn[32];
    std::snprintf(fn, sizeof fn, "0x%lx", reinterpret_cast<unsigned long>(d.work.func));
    const int pid = task_pid_nr(d.task);
    {
      LogCapture log;
      show_workqueue_state();
      const std::string text = log.text();
      EXPECT_EQ(text.find("Showing busy workqueues and worker pools:\n"), 0u) << text;
      const std::string pwq_lines = "workqueue events: flags=0x0\n  pwq 0: cpus=0 node=0 flags=0x0 nice=0 active=1/256\n"
                                    "    in-flight: " +
                                    std::to_string(pid) + ":" + fn + "\n";
      EXPECT_NE(text.find(pwq_lines), std::string::npos) << text;
      EXPECT_NE(text.find("pool 0: cpus=0 node=0 flags=0x0 nice=0 hung=0s workers="), std::string::npos) << text;
      EXPECT_EQ(text.find("workqueue events_unbound"), std::string::npos) << text;  // idle ones are left out
    }
    {
      LogCapture log;
      print_worker_info(KERN_INFO, d.task);
      EXPECT_EQ(log.text(), std::string("Workqueue: events ") + fn + " (disk 7)\n");
      log.clear();
      print_worker_info(KERN_INFO, current);  // not a worker
      EXPECT_EQ(log.text(), "");
    }
    complete(&d.gate);
    flush_work(&d.work);
    // The flush returns from inside the worker's barrier item: wait until it is idle.
    run_until([] { return cpu_pool(0)->nr_running.load() == 0; });
    {
      LogCapture log;
      print_worker_info(KERN_INFO, d.task);  // idle: nothing to tell
      EXPECT_EQ(log.text(), "");
    }
  });
}

}  // namespace
