// Workqueues: the unbound pools, shared by workqueues with equal attributes and released
// with their last pool-workqueue; the attributes of unbound workqueues and the mask of
// processors unbound work may use; and the rescuers, which run the items of a
// WQ_MEM_RECLAIM workqueue themselves when its pool cannot make a worker.
#include <new>

#include <krevo/cpuhotplug.h>
#include <krevo/errno.h>
#include <krevo/hash.h>
#include <krevo/jhash.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/rculist.h>
#include <krevo/slab.h>
#include "workqueue_internal.h"

namespace krevo {

namespace {

// The pool hash's key: the nice value, then the CPU mask word.
u32 wqattrs_hash(const workqueue_attrs* attrs) {
  u32 nice = static_cast<u32>(attrs->nice);
  u32 hash = jhash2(&nice, 1, 0);
  return jhash(cpumask_bits(&attrs->cpumask), sizeof(unsigned long), hash);
}

// no_numa is not compared.
bool wqattrs_equal(const workqueue_attrs* a, const workqueue_attrs* b) {
  return a->nice == b->nice && cpumask_equal(&a->cpumask, &b->cpumask);
}

void rcu_free_pool(rcu_head* rcu) {
  auto* pool = container_of(rcu, worker_pool, rcu);
  ida_destroy(&pool->worker_ida);
  free_workqueue_attrs(pool->attrs);
  kfree(pool);
}

void rcu_free_pwq(rcu_head* rcu) { kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu)); }

// The shared pool for these attributes, made if there is none (wq_pool_mutex held).
worker_pool* get_unbound_pool(const workqueue_attrs* attrs) {
  u32 hash = wqattrs_hash(attrs);
  hlist_head* bucket = &unbound_pool_hash[hash_32(hash, UNBOUND_POOL_HASH_ORDER)];
  for (hlist_node* n = bucket->first; n; n = n->next) {
    worker_pool* pool = hlist_entry(n, worker_pool, hash_node);
    if (wqattrs_equal(pool->attrs, attrs)) {
      pool->refcnt++;
      return pool;
    }
  }
  auto* pool = static_cast<worker_pool*>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
  if (!pool) return nullptr;
  bool ok = init_worker_pool(pool) == 0;
  if (ok) {
    copy_workqueue_attrs(pool->attrs, attrs);
    pool->attrs->no_numa = false;
    int id = idr_alloc(&worker_pool_idr, pool, 0, static_cast<int>(WORK_OFFQ_POOL_NONE), GFP_KERNEL);
    if (id >= 0) pool->id = id;
    ok = id >= 0 && (!wq_online || create_worker(pool));
  }
  if (!ok) {
    put_unbound_pool(pool);
    return nullptr;
  }
  hlist_add_head(&pool->hash_node, bucket);
  return pool;
}

// Attribute changes in three steps: prepare (allocate everything), commit (install),
// cleanup (drop what was replaced, or everything after a failure).
struct apply_wqattrs_ctx {
  workqueue_struct* wq;
  workqueue_attrs* attrs;  // as passed in, mask limited to possible processors
  list_head list;          // in a batch of changes
  pool_workqueue* dfl_pwq;
  pool_workqueue* pwq_tbl[MAX_NUMNODES];
};

void apply_wqattrs_cleanup(apply_wqattrs_ctx* ctx) {
  if (!ctx) return;
  for (pool_workqueue* pwq : ctx->pwq_tbl) put_pwq_unlocked(pwq);
  put_pwq_unlocked(ctx->dfl_pwq);
  free_workqueue_attrs(ctx->attrs);
  kfree(ctx);
}

apply_wqattrs_ctx* apply_wqattrs_prepare(workqueue_struct* wq, const workqueue_attrs* attrs) {
  auto* ctx = static_cast<apply_wqattrs_ctx*>(kzalloc(sizeof(apply_wqattrs_ctx), GFP_KERNEL));
  workqueue_attrs* new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
  if (!ctx || !new_attrs) {
    free_workqueue_attrs(new_attrs);
    apply_wqattrs_cleanup(ctx);
    return nullptr;
  }
  INIT_LIST_HEAD(&ctx->list);
  // The pool serves the processors unbound work may use (all of them if none is left).
  copy_workqueue_attrs(new_attrs, attrs);
  cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, &wq_unbound_cpumask);
  if (unlikely(cpumask_empty(&new_attrs->cpumask))) cpumask_copy(&new_attrs->cpumask, &wq_unbound_cpumask);
  ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
  if (!ctx->dfl_pwq) {
    free_workqueue_attrs(new_attrs);
    apply_wqattrs_cleanup(ctx);
    return nullptr;
  }
  // One memory node: its entry is the default pool-workqueue.
  for (pool_workqueue*& pwq : ctx->pwq_tbl) {
    ctx->dfl_pwq->refcnt++;
    pwq = ctx->dfl_pwq;
  }
  // What the workqueue keeps is what was asked for.
  copy_workqueue_attrs(new_attrs, attrs);
  cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
  ctx->attrs = new_attrs;
  ctx->wq = wq;
  return ctx;
}

void apply_wqattrs_commit(apply_wqattrs_ctx* ctx) {
  workqueue_struct* wq = ctx->wq;
  MutexGuard g(wq->mutex);
  copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
  for (int node = 0; node < MAX_NUMNODES; node++) {
    link_pwq(ctx->pwq_tbl[node]);
    pool_workqueue* old = wq->numa_pwq_tbl[node];
    rcu_assign_pointer(wq->numa_pwq_tbl[node], ctx->pwq_tbl[node]);
    ctx->pwq_tbl[node] = old;
  }
  link_pwq(ctx->dfl_pwq);
  pool_workqueue* old = wq->dfl_pwq;
  wq->dfl_pwq = ctx->dfl_pwq;
  ctx->dfl_pwq = old;
}

// Asks the rescuer of the item's workqueue for help (pool lock and wq_mayday_lock held).
void send_mayday(work_struct* work) {
  pool_workqueue* pwq = get_work_pwq(work);
  workqueue_struct* wq = pwq->wq;
  if (!wq->rescuer) return;
  // One request per pool-workqueue at a time.
  if (list_empty(&pwq->mayday_node)) {
    get_pwq(pwq);
    list_add_tail(&pwq->mayday_node, &wq->maydays);
    wake_up_process(wq->rescuer->task);
  }
}

}  // namespace

void copy_workqueue_attrs(workqueue_attrs* to, const workqueue_attrs* from) {
  to->nice = from->nice;
  cpumask_copy(&to->cpumask, &from->cpumask);
  to->no_numa = from->no_numa;
}

workqueue_attrs* alloc_workqueue_attrs(gfp_t gfp) {
  auto* attrs = static_cast<workqueue_attrs*>(kzalloc(sizeof(workqueue_attrs), gfp));
  if (attrs) cpumask_copy(&attrs->cpumask, cpu_possible_mask);
  return attrs;
}

void free_workqueue_attrs(workqueue_attrs* attrs) { kfree(attrs); }

// Drops a use of an unbound pool; the last one takes its workers down and frees it after
// a grace period (wq_pool_mutex held).
void put_unbound_pool(worker_pool* pool) {
  if (--pool->refcnt) return;
  if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist))) return;
  if (pool->id >= 0) idr_remove(&worker_pool_idr, pool->id);
  hlist_del_init(&pool->hash_node);

  // Nobody manages while the workers go; the ones still attached (busy ones finishing,
  // a rescuer inside) detach before the pool is freed.
  mutex_lock(&pool->manager_arb);
  {
    SpinLockIrq g(pool->lock);
    while (worker* w = list_first_entry_or_null(&pool->idle_list, worker, entry)) destroy_worker(w);
    WARN_ON(pool->nr_workers || pool->nr_idle);
  }
  completion detach_completion;
  init_completion(&detach_completion);
  bool wait;
  {
    MutexGuard g(pool->attach_mutex);
    wait = !list_empty(&pool->workers);
    if (wait) pool->detach_completion = &detach_completion;
  }
  if (wait) wait_for_completion(&detach_completion);
  mutex_unlock(&pool->manager_arb);

  (void)del_timer_sync(&pool->idle_timer);
  (void)del_timer_sync(&pool->mayday_timer);
  call_rcu_sched(&pool->rcu, rcu_free_pool);
}

// A pool-workqueue on the shared pool for these attributes, not yet linked
// (wq_pool_mutex held).
pool_workqueue* alloc_unbound_pwq(workqueue_struct* wq, const workqueue_attrs* attrs) {
  worker_pool* pool = get_unbound_pool(attrs);
  if (!pool) return nullptr;
  void* mem = kmem_cache_alloc(pwq_cache, GFP_KERNEL);
  if (!mem) {
    put_unbound_pool(pool);
    return nullptr;
  }
  auto* pwq = static_cast<pool_workqueue*>(mem);
  init_pwq(pwq, wq, pool);
  return pwq;
}

// The release of an unbound pool-workqueue whose last reference went; the workqueue's
// last one also frees the workqueue, which has been destroyed then.
void pwq_unbound_release_workfn(work_struct* work) {
  auto* pwq = container_of(work, pool_workqueue, unbound_release_work);
  workqueue_struct* wq = pwq->wq;
  worker_pool* pool = pwq->pool;
  if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND))) return;
  bool is_last;
  {
    MutexGuard g(wq->mutex);
    list_del_rcu(&pwq->pwqs_node);
    is_last = list_empty(&wq->pwqs);
  }
  {
    MutexGuard g(wq_pool_mutex);
    put_unbound_pool(pool);
  }
  call_rcu_sched(&pwq->rcu, rcu_free_pwq);
  if (is_last) call_rcu_sched(&wq->rcu, rcu_free_wq);
}

int apply_workqueue_attrs_locked(workqueue_struct* wq, const workqueue_attrs* attrs) {
  if (WARN_ON(!(wq->flags & WQ_UNBOUND))) return -EINVAL;
  // An ordered workqueue keeps its one pool-workqueue.
  if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs))) return -EINVAL;
  apply_wqattrs_ctx* ctx = apply_wqattrs_prepare(wq, attrs);
  if (!ctx) return -ENOMEM;
  apply_wqattrs_commit(ctx);
  apply_wqattrs_cleanup(ctx);
  return 0;
}

int apply_workqueue_attrs(workqueue_struct* wq, const workqueue_attrs* attrs) {
  get_online_cpus();
  int ret;
  {
    MutexGuard g(wq_pool_mutex);
    ret = apply_workqueue_attrs_locked(wq, attrs);
  }
  put_online_cpus();
  return ret;
}

int workqueue_set_unbound_cpumask(const cpumask* mask) {
  cpumask wanted;
  cpumask_and(&wanted, mask, cpu_possible_mask);
  if (cpumask_empty(&wanted)) return -EINVAL;
  int ret = 0;
  get_online_cpus();
  {
    MutexGuard g(wq_pool_mutex);
    cpumask saved = wq_unbound_cpumask;
    wq_unbound_cpumask = wanted;
    // Every unbound workqueue (but the ordered ones) is prepared first; all or none change.
    LIST_HEAD(ctxs);
    workqueue_struct* wq;
    list_for_each_entry(wq, &workqueues, list) {
      if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED)) continue;
      apply_wqattrs_ctx* ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
      if (!ctx) {
        ret = -ENOMEM;
        break;
      }
      list_add_tail(&ctx->list, &ctxs);
    }
    apply_wqattrs_ctx *ctx, *n;
    list_for_each_entry_safe(ctx, n, &ctxs, list) {
      if (!ret) apply_wqattrs_commit(ctx);
      apply_wqattrs_cleanup(ctx);
    }
    if (ret < 0) wq_unbound_cpumask = saved;
  }
  put_online_cpus();
  return ret;
}

// Every 100 jiffies while the pool cannot make a worker: a mayday for the workqueue of
// every waiting item that has a rescuer.
void pool_mayday_timeout(unsigned long data) {
  auto* pool = reinterpret_cast<worker_pool*>(data);
  {
    SpinLockIrq g(pool->lock);
    SpinLockGuard m(wq_mayday_lock);
    if (need_to_create_worker(pool)) {
      work_struct* work;
      list_for_each_entry(work, &pool->worklist, entry) send_mayday(work);
    }
  }
  (void)mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// The rescuer of a WQ_MEM_RECLAIM workqueue, named like it. It never counts in a pool's
// nr_running (PREP stays set) and stops only when asked, with no mayday left.
int rescuer_thread(void* arg) {
  auto* rescuer = static_cast<worker*>(arg);
  workqueue_struct* wq = rescuer->rescue_wq;
  list_head* scheduled = &rescuer->scheduled;
  set_user_nice(current, RESCUER_NICE_LEVEL);
  rescuer->task->flags |= PF_WQ_WORKER;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    bool should_stop = kthread_should_stop();
    spin_lock_irq(&wq_mayday_lock);
    while (!list_empty(&wq->maydays)) {
      auto* pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
      worker_pool* pool = pwq->pool;
      __set_current_state(TASK_RUNNING);
      list_del_init(&pwq->mayday_node);
      spin_unlock_irq(&wq_mayday_lock);

      worker_attach_to_pool(rescuer, pool);
      spin_lock_irq(&pool->lock);
      rescuer->pool = pool;
      // This pool-workqueue's items, with what is linked behind them.
      WARN_ON_ONCE(!list_empty(scheduled));
      bool first = true;
      for (work_struct* work = list_first_entry(&pool->worklist, work_struct, entry); &work->entry != &pool->worklist;) {
        work_struct* n = list_next_entry(work, entry);
        if (get_work_pwq(work) == pwq) {
          if (first) pool->watchdog_ts = jiffies;
          move_linked_works(work, scheduled, &n);
        }
        first = false;
        work = n;
      }
      if (!list_empty(scheduled)) {
        process_scheduled_works(rescuer);
        // Still stuck: serve it again in this pass.
        if (need_to_create_worker(pool)) {
          SpinLockGuard m(wq_mayday_lock);
          get_pwq(pwq);
          list_move_tail(&pwq->mayday_node, &wq->maydays);
        }
      }
      // The mayday's reference.
      put_pwq(pwq);
      if (need_more_worker(pool)) wake_up_worker(pool);
      rescuer->pool = nullptr;
      spin_unlock_irq(&pool->lock);
      worker_detach_from_pool(rescuer, pool);
      spin_lock_irq(&wq_mayday_lock);
    }
    spin_unlock_irq(&wq_mayday_lock);
    if (should_stop) {
      __set_current_state(TASK_RUNNING);
      rescuer->task->flags &= ~PF_WQ_WORKER;
      return 0;
    }
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
  }
}

}  // namespace krevo
