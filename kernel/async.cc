// Asynchronous function calls. Each call is an entry on its domain's pending list (and,
// for a registered domain, on the global list), appended under async_lock as its cookie
// is given, so every list is in cookie order and its first entry holds the lowest cookie
// still in progress. An entry stays on its lists while it runs, so a waiter for a later
// cookie waits for it too; it is unlinked and freed when its function has returned.
#include <krevo/async.h>
#include <krevo/atomic.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>
#include <krevo/workqueue.h>
#include "workqueue_internal.h"

namespace krevo {

namespace {

struct async_entry {
  list_head domain_list;
  list_head global_list;
  work_struct work;
  async_cookie_t cookie;
  async_func_t func;
  void* data;
  async_domain* domain;
};

ASYNC_DOMAIN(async_dfl_domain);
LIST_HEAD(async_global_pending);
DEFINE_SPINLOCK(async_lock);
DECLARE_WAIT_QUEUE_HEAD(async_done);
async_cookie_t next_cookie = 1;
Atomic<int> entry_count{0};

// The lowest cookie in progress on a domain (every registered one without), or the
// infinite cookie when none is.
async_cookie_t lowest_in_progress(async_domain* domain) {
  list_head* pending = domain ? &domain->pending : &async_global_pending;
  SpinLockIrqSave g(async_lock);
  if (list_empty(pending)) return ASYNC_COOKIE_MAX;
  if (domain) return list_first_entry(pending, async_entry, domain_list)->cookie;
  return list_first_entry(pending, async_entry, global_list)->cookie;
}

void async_run_entry_fn(work_struct* work) {
  auto* entry = container_of(work, async_entry, work);
  entry->func(entry->data, entry->cookie);
  {
    SpinLockIrqSave g(async_lock);
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    entry_count.fetch_sub(1);
  }
  wake_up_all(&async_done);
}

}  // namespace

async_cookie_t async_schedule_domain(async_func_t func, void* data, async_domain* domain) {
  // Callers may have interrupts off.
  auto* entry = static_cast<async_entry*>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
  async_cookie_t newcookie;
  // Without memory, or with too many queued, the call runs now in the caller.
  if (!entry || entry_count.load() > MAX_ASYNC_WORK) {
    kfree(entry);
    {
      SpinLockIrqSave g(async_lock);
      newcookie = next_cookie++;
    }
    func(data, newcookie);
    return newcookie;
  }
  INIT_LIST_HEAD(&entry->domain_list);
  INIT_LIST_HEAD(&entry->global_list);
  INIT_WORK(&entry->work, async_run_entry_fn);
  entry->func = func;
  entry->data = data;
  entry->domain = domain;
  {
    SpinLockIrqSave g(async_lock);
    newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered) list_add_tail(&entry->global_list, &async_global_pending);
    entry_count.fetch_add(1);
  }
  // The module loader waits for the calls of a module's start-up that set this.
  current->flags |= PF_USED_ASYNC;
  (void)queue_work(system_unbound_wq, &entry->work);
  return newcookie;
}

async_cookie_t async_schedule(async_func_t func, void* data) {
  return async_schedule_domain(func, data, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain) {
  wait_event(async_done, [&] { return lowest_in_progress(domain) >= cookie; });
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(async_domain* domain) {
  async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_unregister_domain(async_domain* domain) {
  SpinLockIrqSave g(async_lock);
  WARN_ON(!domain->registered || !list_empty(&domain->pending));
  domain->registered = false;
}

bool current_is_async() {
  worker* worker = current_wq_worker();
  return worker && worker->current_func == async_run_entry_fn;
}

}  // namespace krevo
