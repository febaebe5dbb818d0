// Workqueues: functions (work items) run later, in process context, by worker threads of
// shared worker pools. A work item is a small record embedded in its owner's structure;
// one data word carries its whole queueing state: the pending bit, flags, the flush
// colour, and either the pool-workqueue it is queued on or the id of the pool it last ran
// on. Each processor has a normal and a high-priority pool serving every per-CPU
// workqueue; unbound workqueues share pools keyed by their attributes.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/cpumask.h>
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/smp.h>
#include <krevo/timer.h>
#include <krevo/types.h>

namespace krevo {

struct work_struct;
struct workqueue_struct;
struct task_struct;
using work_func_t = void (*)(work_struct* work);

// The data word. While PWQ is set the bits above the flags hold the pool-workqueue's
// address (pool-workqueues are 256-byte aligned); while it is clear, bit 4 is CANCELING
// and bits 5-31 the id of the pool the item last ran on.
constexpr unsigned WORK_STRUCT_PENDING_BIT = 0, WORK_STRUCT_DELAYED_BIT = 1, WORK_STRUCT_PWQ_BIT = 2,
                   WORK_STRUCT_LINKED_BIT = 3, WORK_STRUCT_COLOR_SHIFT = 4, WORK_STRUCT_COLOR_BITS = 4,
                   WORK_STRUCT_FLAG_BITS = WORK_STRUCT_COLOR_SHIFT + WORK_STRUCT_COLOR_BITS;
constexpr unsigned long WORK_STRUCT_PENDING = 1ul << WORK_STRUCT_PENDING_BIT,
                        WORK_STRUCT_DELAYED = 1ul << WORK_STRUCT_DELAYED_BIT,
                        WORK_STRUCT_PWQ = 1ul << WORK_STRUCT_PWQ_BIT,
                        WORK_STRUCT_LINKED = 1ul << WORK_STRUCT_LINKED_BIT;
// Colours 0 to 14 take part in flushing; 15 marks barriers, which take no part.
constexpr int WORK_NR_COLORS = (1 << WORK_STRUCT_COLOR_BITS) - 1;
constexpr int WORK_NO_COLOR = WORK_NR_COLORS;
constexpr unsigned WORK_OFFQ_CANCELING_BIT = WORK_STRUCT_COLOR_SHIFT, WORK_OFFQ_FLAG_BITS = 1,
                   WORK_OFFQ_POOL_SHIFT = WORK_OFFQ_CANCELING_BIT + WORK_OFFQ_FLAG_BITS,
                   WORK_OFFQ_POOL_BITS = 32 - WORK_OFFQ_POOL_SHIFT;
constexpr unsigned long WORK_OFFQ_CANCELING = 1ul << WORK_OFFQ_CANCELING_BIT;
constexpr unsigned long WORK_OFFQ_POOL_NONE = (1ul << WORK_OFFQ_POOL_BITS) - 1;
constexpr unsigned long WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;
constexpr unsigned long WORK_STRUCT_FLAG_MASK = (1ul << WORK_STRUCT_FLAG_BITS) - 1;
constexpr unsigned long WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK;
static_assert(WORK_STRUCT_NO_POOL == 0xFFFFFFE0ul && WORK_OFFQ_POOL_NONE == 0x7FFFFFFul);
static_assert(WORK_STRUCT_WQ_DATA_MASK == 0xFFFFFF00ul && sizeof(unsigned long) == 4);

// The processor argument meaning "any processor": the queuing one.
constexpr int WORK_CPU_UNBOUND = NR_CPUS;

// work_busy's answer.
constexpr unsigned WORK_BUSY_PENDING = 1u << 0, WORK_BUSY_RUNNING = 1u << 1;

struct work_struct {
  Atomic<unsigned long> data{WORK_STRUCT_NO_POOL};
  list_head entry{&entry, &entry};
  work_func_t func = nullptr;
};

inline void INIT_WORK(work_struct* work, work_func_t func) {
  work->data.store(WORK_STRUCT_NO_POOL, mo::relaxed);
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
}
inline void INIT_WORK_ONSTACK(work_struct* work, work_func_t func) { INIT_WORK(work, func); }
inline bool work_pending(const work_struct* work) {
  return work->data.load(mo::acquire) & WORK_STRUCT_PENDING;
}

// A work item queued once its timer has run out (a delay of 0 queues it at once).
struct delayed_work {
  work_struct work;
  timer_list timer;
  workqueue_struct* wq;  // where the timer queues it
  int cpu;
};

void delayed_work_timer_fn(unsigned long data);
inline void __INIT_DELAYED_WORK(delayed_work* dwork, work_func_t func, u32 tflags) {
  INIT_WORK(&dwork->work, func);
  __setup_timer(&dwork->timer, delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork),
                tflags | TIMER_IRQSAFE);
  dwork->wq = nullptr;
  dwork->cpu = WORK_CPU_UNBOUND;
}
inline void INIT_DELAYED_WORK(delayed_work* dwork, work_func_t func) { __INIT_DELAYED_WORK(dwork, func, 0); }
// The timer does not wake an idle processor by itself.
inline void INIT_DEFERRABLE_WORK(delayed_work* dwork, work_func_t func) {
  __INIT_DELAYED_WORK(dwork, func, TIMER_DEFERRABLE);
}
inline delayed_work* to_delayed_work(work_struct* work) { return container_of(work, delayed_work, work); }
inline bool delayed_work_pending(const delayed_work* dwork) { return work_pending(&dwork->work); }

// A caller-provided record for execute_in_process_context.
struct execute_work {
  work_struct work;
};

// Attributes of unbound workqueues and pools.
struct workqueue_attrs {
  int nice;
  cpumask_t cpumask;
  bool no_numa;  // ordered workqueues; stored and shown only (one memory node)
};

// Workqueue flags.
constexpr unsigned WQ_UNBOUND = 1u << 1, WQ_FREEZABLE = 1u << 2, WQ_MEM_RECLAIM = 1u << 3, WQ_HIGHPRI = 1u << 4,
                   WQ_CPU_INTENSIVE = 1u << 5, WQ_SYSFS = 1u << 6, WQ_POWER_EFFICIENT = 1u << 7,
                   __WQ_DRAINING = 1u << 16, __WQ_ORDERED = 1u << 17, __WQ_LEGACY = 1u << 18;
constexpr int WQ_MAX_ACTIVE = 512, WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2;
constexpr int WQ_UNBOUND_MAX_ACTIVE = WQ_MAX_ACTIVE > 4 * NR_CPUS ? WQ_MAX_ACTIVE : 4 * NR_CPUS;
// The longest workqueue name, with its terminating zero.
constexpr unsigned WQ_NAME_LEN = 24;

// A new workqueue named from fmt (printf), or null when memory or a part of it could not
// be had. max_active 0 asks for the default limit; the key and lock name are ignored.
workqueue_struct* __alloc_workqueue_key(const char* fmt, unsigned flags, int max_active, void* key,
                                        const char* lock_name, ...) __printf(1, 6);
#define alloc_workqueue(fmt, flags, max_active, ...) \
  ::krevo::__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
// One item at a time, in queueing order.
#define alloc_ordered_workqueue(fmt, flags, ...)                                                     \
  alloc_workqueue(fmt, ::krevo::WQ_UNBOUND | ::krevo::__WQ_ORDERED | static_cast<unsigned>(flags), 1, \
                  ##__VA_ARGS__)
// The legacy single-thread forms.
#define create_workqueue(name) \
  alloc_workqueue("%s", ::krevo::__WQ_LEGACY | ::krevo::WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name)                                                        \
  alloc_ordered_workqueue("%s", ::krevo::__WQ_LEGACY | ::krevo::WQ_MEM_RECLAIM, (name))
// Drains and frees it; keeps it (with a warning and a state dump) if work remains.
void destroy_workqueue(workqueue_struct* wq);

// A zeroed record with every possible processor in its mask, or null.
workqueue_attrs* alloc_workqueue_attrs(gfp_t gfp);
void free_workqueue_attrs(workqueue_attrs* attrs);
// 0; -EINVAL for a per-CPU workqueue or an ordered one that has its pool-workqueue; -ENOMEM.
[[nodiscard]] int apply_workqueue_attrs(workqueue_struct* wq, const workqueue_attrs* attrs);
// The processors unbound work may use: 0, -EINVAL without a possible one, -ENOMEM.
[[nodiscard]] int workqueue_set_unbound_cpumask(const cpumask* cpumask);

// Queueing. True when the item was idle and is now queued; false when it was pending,
// or when its workqueue is being drained and the caller is not one of its items.
bool queue_work_on(int cpu, workqueue_struct* wq, work_struct* work);
bool queue_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay);
// Re-arms whether pending or not: true when it had been pending (or was being cancelled).
bool mod_delayed_work_on(int cpu, workqueue_struct* wq, delayed_work* dwork, unsigned long delay);

void flush_workqueue(workqueue_struct* wq);
void drain_workqueue(workqueue_struct* wq);
// True when it had to wait for a pending or running instance.
bool flush_work(work_struct* work);
bool flush_delayed_work(delayed_work* dwork);
// These take a pending instance off (true when there was one); the _sync forms also wait
// until no instance runs.
bool cancel_work(work_struct* work);
bool cancel_work_sync(work_struct* work);
bool cancel_delayed_work(delayed_work* dwork);
bool cancel_delayed_work_sync(delayed_work* dwork);
// WORK_BUSY_PENDING and WORK_BUSY_RUNNING (a hint: read without owning the item).
unsigned work_busy(work_struct* work);

void workqueue_set_max_active(workqueue_struct* wq, int max_active);
bool current_is_workqueue_rescuer();
// Whether the processor's pool-workqueue (cpu WORK_CPU_UNBOUND: the current one) has
// items held back by the active limit; a hint.
bool workqueue_congested(int cpu, workqueue_struct* wq);
// Describes what the current worker does, for task dumps; ignored outside workers.
void set_worker_desc(const char* fmt, ...) __printf(1, 2);
void print_worker_info(const char* log_lvl, task_struct* task);
void show_workqueue_state();

// fn(arg) on cpu's normal pool; its result.
long work_on_cpu(int cpu, long (*fn)(void* arg), void* arg);
// fn at once when not in interrupt context (0), else queued on the system workqueue (1).
int execute_in_process_context(work_func_t fn, execute_work* ew);
// func on every online processor: 0 once it has run everywhere, or -ENOMEM.
[[nodiscard]] int schedule_on_each_cpu(work_func_t func);

// System suspend.
void freeze_workqueues_begin();
bool freeze_workqueues_busy();
void thaw_workqueues();

// Processor hot-plug callbacks.
int workqueue_prepare_cpu(unsigned cpu);
int workqueue_online_cpu(unsigned cpu);
int workqueue_offline_cpu(unsigned cpu);

// Start-up: the pools and system workqueues (before interrupts are on), then the first
// workers (once kernel threads can be made); the sysfs bus (core initcall).
int workqueue_init_early();
int workqueue_init();
int wq_sysfs_init();
[[nodiscard]] int workqueue_sysfs_register(workqueue_struct* wq);

// Boot parameters "workqueue.debug_force_rr_cpu", "workqueue.power_efficient",
// "workqueue.disable_numa".
extern bool wq_debug_force_rr_cpu;
extern bool wq_power_efficient;
extern bool wq_disable_numa;

// The system workqueues.
extern workqueue_struct* system_wq;
extern workqueue_struct* system_highpri_wq;
extern workqueue_struct* system_long_wq;
extern workqueue_struct* system_unbound_wq;
extern workqueue_struct* system_freezable_wq;
extern workqueue_struct* system_power_efficient_wq;
extern workqueue_struct* system_freezable_power_efficient_wq;

inline bool queue_work(workqueue_struct* wq, work_struct* work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
inline bool queue_delayed_work(workqueue_struct* wq, delayed_work* dwork, unsigned long delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool mod_delayed_work(workqueue_struct* wq, delayed_work* dwork, unsigned long delay) {
  return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool schedule_work_on(int cpu, work_struct* work) { return queue_work_on(cpu, system_wq, work); }
inline bool schedule_work(work_struct* work) { return queue_work(system_wq, work); }
inline bool schedule_delayed_work_on(int cpu, delayed_work* dwork, unsigned long delay) {
  return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
inline bool schedule_delayed_work(delayed_work* dwork, unsigned long delay) {
  return queue_delayed_work(system_wq, dwork, delay);
}
inline void flush_scheduled_work() { flush_workqueue(system_wq); }

}  // namespace krevo
