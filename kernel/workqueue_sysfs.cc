// Workqueues: the bus "workqueue" with a device per WQ_SYSFS workqueue (its active limit
// and, for unbound ones, its attributes) and the global mask of processors for unbound
// work; and the diagnostic dumps of workers, workqueues and pools.
//
// No file system shows devices yet: the bus's root device and each workqueue's device
// record their attribute files, whose read and write routines are the interface.
#include <new>

#include <krevo/cpuhotplug.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/kstrtox.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/rculist.h>
#include <krevo/slab.h>
#include <krevo/uaccess.h>
#include "asm/page.h"
#include "workqueue_internal.h"

namespace krevo {

device wq_subsys_root;

namespace {

workqueue_struct* dev_to_wq(device* dev) { return container_of(dev, wq_device, dev)->wq; }

// Attribute writes hold off hot-plug and attribute changes around their copy and apply.
struct WqAttrsLock {
  WqAttrsLock() {
    get_online_cpus();
    mutex_lock(&wq_pool_mutex);
  }
  ~WqAttrsLock() {
    mutex_unlock(&wq_pool_mutex);
    put_online_cpus();
  }
};

ssize_t per_cpu_show(device* dev, device_attribute*, char* buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

ssize_t max_active_show(device* dev, device_attribute*, char* buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

ssize_t max_active_store(device* dev, device_attribute*, const char* buf, size_t count) {
  int val;
  if (kstrtoint(buf, 10, &val) || val <= 0) return -EINVAL;
  workqueue_set_max_active(dev_to_wq(dev), val);
  return static_cast<ssize_t>(count);
}

ssize_t pool_ids_show(device* dev, device_attribute*, char* buf) {
  workqueue_struct* wq = dev_to_wq(dev);
  int written = 0;
  rcu_read_lock_sched();
  for (int node = 0; node < MAX_NUMNODES; node++)
    written += scnprintf(buf + written, PAGE_SIZE - static_cast<size_t>(written), "%s%d:%d", node ? " " : "", node,
                         unbound_pwq_by_node(wq, node)->pool->id);
  written += scnprintf(buf + written, PAGE_SIZE - static_cast<size_t>(written), "\n");
  rcu_read_unlock_sched();
  return written;
}

ssize_t nice_show(device* dev, device_attribute*, char* buf) {
  workqueue_struct* wq = dev_to_wq(dev);
  MutexGuard g(wq->mutex);
  return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

// Applies the workqueue's attributes with one field changed by `edit`, which answers 0
// or the error to return.
template <typename Edit>
ssize_t store_attrs(device* dev, size_t count, Edit edit) {
  workqueue_struct* wq = dev_to_wq(dev);
  int ret;
  {
    WqAttrsLock g;
    workqueue_attrs* attrs = wq_sysfs_prep_attrs(wq);
    if (!attrs) return -ENOMEM;
    ret = edit(attrs);
    if (!ret) ret = apply_workqueue_attrs_locked(wq, attrs);
    free_workqueue_attrs(attrs);
  }
  return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t nice_store(device* dev, device_attribute*, const char* buf, size_t count) {
  return store_attrs(dev, count, [buf](workqueue_attrs* attrs) {
    int nice;
    if (kstrtoint(buf, 10, &nice) || nice < -20 || nice > 19) return -EINVAL;
    attrs->nice = nice;
    return 0;
  });
}

ssize_t cpumask_show(device* dev, device_attribute*, char* buf) {
  workqueue_struct* wq = dev_to_wq(dev);
  MutexGuard g(wq->mutex);
  return scnprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpumask_bits, cpumask_bits(&wq->unbound_attrs->cpumask));
}

ssize_t cpumask_store(device* dev, device_attribute*, const char* buf, size_t count) {
  return store_attrs(dev, count, [buf](workqueue_attrs* attrs) { return cpumask_parse(buf, &attrs->cpumask); });
}

ssize_t numa_show(device* dev, device_attribute*, char* buf) {
  workqueue_struct* wq = dev_to_wq(dev);
  MutexGuard g(wq->mutex);
  return scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
}

ssize_t numa_store(device* dev, device_attribute*, const char* buf, size_t count) {
  return store_attrs(dev, count, [buf](workqueue_attrs* attrs) {
    int v;
    if (kstrtoint(buf, 10, &v)) return -EINVAL;
    attrs->no_numa = !v;
    return 0;
  });
}

ssize_t unbound_cpumask_show(device*, device_attribute*, char* buf) {
  MutexGuard g(wq_pool_mutex);
  return scnprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpumask_bits, cpumask_bits(&wq_unbound_cpumask));
}

ssize_t unbound_cpumask_store(device*, device_attribute*, const char* buf, size_t count) {
  cpumask mask;
  int ret = cpumask_parse(buf, &mask);
  if (!ret) ret = workqueue_set_unbound_cpumask(&mask);
  return ret ? ret : static_cast<ssize_t>(count);
}

// The group of every workqueue device, then the unbound workqueues' files.
const device_attribute wq_sysfs_attrs[] = {
    {"per_cpu", 0444, per_cpu_show},
    {"max_active", 0644, max_active_show, max_active_store},
};
const device_attribute wq_sysfs_unbound_attrs[] = {
    {"pool_ids", 0444, pool_ids_show},
    {"nice", 0644, nice_show, nice_store},
    {"cpumask", 0644, cpumask_show, cpumask_store},
    {"numa", 0644, numa_show, numa_store},
};
const device_attribute wq_sysfs_cpumask_attr = {"cpumask", 0644, unbound_cpumask_show, unbound_cpumask_store};

void wq_device_release(wq_device* wq_dev) { kfree(wq_dev); }

// --- Diagnostics -----------------------------------------------------------------------------

void pr_cont_pool_info(worker_pool* pool) {
  pr_cont(" cpus=%*pbl", nr_cpumask_bits, cpumask_bits(&pool->attrs->cpumask));
  if (pool->node != NUMA_NO_NODE) pr_cont(" node=%d", pool->node);
  pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void pr_cont_work(bool comma, work_struct* work) {
  if (work->func == wq_barrier_func) {
    auto* barr = container_of(work, wq_barrier, work);
    pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
  } else {
    pr_cont("%s %pf", comma ? "," : "", reinterpret_cast<void*>(work->func));
  }
}

// Items of a list, a comma between them except after a linked one.
void pr_cont_works(list_head* list, pool_workqueue* only) {
  bool comma = false;
  work_struct* work;
  list_for_each_entry(work, list, entry) {
    if (only && get_work_pwq(work) != only) continue;
    pr_cont_work(comma, work);
    comma = !(work->data.load(mo::relaxed) & WORK_STRUCT_LINKED);
  }
  pr_cont("\n");
}

template <typename Fn>
void for_each_busy_worker(worker_pool* pool, Fn fn) {
  for (hlist_head& bucket : pool->busy_hash)
    for (hlist_node* n = bucket.first; n; n = n->next) fn(hlist_entry(n, worker, hentry));
}

// A pool-workqueue with work (its pool lock held).
void show_pwq(pool_workqueue* pwq) {
  worker_pool* pool = pwq->pool;
  pr_info("  pwq %d:", pool->id);
  pr_cont_pool_info(pool);
  pr_cont(" active=%d/%d%s\n", pwq->nr_active, pwq->max_active, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

  bool in_flight = false;
  for_each_busy_worker(pool, [&](worker* w) { in_flight |= w->current_pwq == pwq; });
  if (in_flight) {
    bool comma = false;
    pr_info("    in-flight:");
    for_each_busy_worker(pool, [&](worker* w) {
      if (w->current_pwq != pwq) return;
      pr_cont("%s %d%s:%pf", comma ? "," : "", task_pid_nr(w->task), w == pwq->wq->rescuer ? "(RESCUER)" : "",
              reinterpret_cast<void*>(w->current_func));
      work_struct* work;
      list_for_each_entry(work, &w->scheduled, entry) pr_cont_work(false, work);
      comma = true;
    });
    pr_cont("\n");
  }

  bool pending = false;
  work_struct* work;
  list_for_each_entry(work, &pool->worklist, entry) pending |= get_work_pwq(work) == pwq;
  if (pending) {
    pr_info("    pending:");
    pr_cont_works(&pool->worklist, pwq);
  }
  if (!list_empty(&pwq->delayed_works)) {
    pr_info("    delayed:");
    pr_cont_works(&pwq->delayed_works, nullptr);
  }
}

}  // namespace

workqueue_attrs* wq_sysfs_prep_attrs(workqueue_struct* wq) {
  workqueue_attrs* attrs = alloc_workqueue_attrs(GFP_KERNEL);
  if (attrs) copy_workqueue_attrs(attrs, wq->unbound_attrs);
  return attrs;
}

int workqueue_sysfs_register(workqueue_struct* wq) {
  // An ordered workqueue's limit and attributes must stay as they are.
  if (WARN_ON(wq->flags & __WQ_ORDERED)) return -EINVAL;
  void* mem = kzalloc(sizeof(wq_device), GFP_KERNEL);
  if (!mem) return -ENOMEM;
  auto* wq_dev = new (mem) wq_device{};
  wq_dev->wq = wq;
  wq_dev->dev.init_name = wq->name;
  for (const device_attribute& attr : wq_sysfs_attrs) {
    int ret = device_create_file(&wq_dev->dev, &attr);
    if (ret) {
      wq_device_release(wq_dev);
      return ret;
    }
  }
  if (wq->flags & WQ_UNBOUND) {
    for (const device_attribute& attr : wq_sysfs_unbound_attrs) {
      int ret = device_create_file(&wq_dev->dev, &attr);
      if (ret) {
        wq_device_release(wq_dev);
        return ret;
      }
    }
  }
  wq->wq_dev = wq_dev;
  return 0;
}

void workqueue_sysfs_unregister(workqueue_struct* wq) {
  wq_device* wq_dev = wq->wq_dev;
  if (!wq_dev) return;
  wq->wq_dev = nullptr;
  wq_device_release(wq_dev);
}

int wq_sysfs_init() {
  new (&wq_subsys_root) device{};
  wq_subsys_root.init_name = "workqueue";
  return device_create_file(&wq_subsys_root, &wq_sysfs_cpumask_attr);
}
core_initcall(wq_sysfs_init);

void set_worker_desc(const char* fmt, ...) {
  worker* worker = current_wq_worker();
  if (!worker) return;
  va_list args;
  va_start(args, fmt);
  (void)vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
  va_end(args);
  worker->desc_valid = true;
}

// For task dumps: the task may be in any state, so everything is read fault-tolerantly.
void print_worker_info(const char* log_lvl, task_struct* task) {
  if (!(task->flags & PF_WQ_WORKER)) return;
  auto* worker = static_cast<krevo::worker*>(kthread_probe_data(task));
  if (!worker) return;
  work_func_t fn = nullptr;
  pool_workqueue* pwq = nullptr;
  workqueue_struct* wq = nullptr;
  char name[WQ_NAME_LEN] = {};
  char desc[WORKER_DESC_LEN] = {};
  bool desc_valid = false;
  if (probe_kernel_read(&fn, &worker->current_func, sizeof(fn))) fn = nullptr;
  if (probe_kernel_read(&pwq, &worker->current_pwq, sizeof(pwq))) pwq = nullptr;
  if (pwq && probe_kernel_read(&wq, &pwq->wq, sizeof(wq))) wq = nullptr;
  if (wq && probe_kernel_read(name, wq->name, sizeof(name) - 1)) name[0] = 0;
  if (probe_kernel_read(&desc_valid, &worker->desc_valid, sizeof(desc_valid))) desc_valid = false;
  if (desc_valid && probe_kernel_read(desc, worker->desc, sizeof(desc) - 1)) desc[0] = 0;
  if (!fn && !name[0] && !desc[0]) return;
  printk("%sWorkqueue: %s %pf", log_lvl, name, reinterpret_cast<void*>(fn));
  if (desc[0]) pr_cont(" (%s)", desc);
  pr_cont("\n");
}

void show_workqueue_state() {
  rcu_read_lock_sched();
  pr_info("Showing busy workqueues and worker pools:\n");
  workqueue_struct* wq;
  list_for_each_entry_rcu(wq, &workqueues, list) {
    bool idle = true;
    pool_workqueue* pwq;
    list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node) {
      if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
        idle = false;
        break;
      }
    }
    if (idle) continue;
    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node) {
      SpinLockIrqSave g(pwq->pool->lock);
      if (pwq->nr_active || !list_empty(&pwq->delayed_works)) show_pwq(pwq);
    }
  }
  for_each_pool([](worker_pool* pool) {
    SpinLockIrqSave g(pool->lock);
    if (pool->nr_workers == pool->nr_idle) return;
    pr_info("pool %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" hung=%us workers=%d", jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000, pool->nr_workers);
    if (pool->manager) pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
    bool first = true;
    worker* w;
    list_for_each_entry(w, &pool->idle_list, entry) {
      pr_cont(" %s%d", first ? "idle: " : "", task_pid_nr(w->task));
      first = false;
    }
    pr_cont("\n");
  });
  rcu_read_unlock_sched();
}

}  // namespace krevo
