// The real-time class (interim: queued tasks run in priority order, first come first
// served within a priority; no time slices, throttling or pushing between processors).
// The queue is a list per priority with a bitmap of the occupied ones.
#include "sched.h"

namespace krevo {

int sched_rr_timeslice = RR_TIMESLICE;  // jiffies

void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime) {
  spin_lock_init(&rt_b->rt_runtime_lock);
  rt_b->rt_period = period;
  rt_b->rt_runtime = runtime;
}

void init_rt_rq(rt_rq* rt) {
  rt_prio_array* array = &rt->active;
  for (int i = 0; i < MAX_RT_PRIO; i++) {
    INIT_LIST_HEAD(&array->queue[i]);
    __clear_bit(static_cast<unsigned long>(i), array->bitmap);
  }
  __set_bit(MAX_RT_PRIO, array->bitmap);  // the delimiter a search of the whole map stops at
  rt->rt_nr_running = 0;
  rt->rt_runtime = global_rt_runtime();
  spin_lock_init(&rt->rt_runtime_lock);
}

namespace {

task_struct* rt_task_of(list_head* l) { return container_of(l, task_struct, rt.run_list); }

void enqueue_task_rt(rq* rq, task_struct* p, int flags) {
  rt_prio_array* array = &rq->rt.active;
  list_head* queue = &array->queue[p->prio];
  if (flags & ENQUEUE_HEAD) list_add(&p->rt.run_list, queue);
  else list_add_tail(&p->rt.run_list, queue);
  __set_bit(static_cast<unsigned long>(p->prio), array->bitmap);
  p->rt.on_rq = 1;
  rq->rt.rt_nr_running++;
  rq->nr_running++;
}

void dequeue_task_rt(rq* rq, task_struct* p, int) {
  list_del_init(&p->rt.run_list);
  if (list_empty(&rq->rt.active.queue[p->prio])) __clear_bit(static_cast<unsigned long>(p->prio), rq->rt.active.bitmap);
  p->rt.on_rq = 0;
  rq->rt.rt_nr_running--;
  rq->nr_running--;
}

void requeue_tail(rq* rq, task_struct* p) { list_move_tail(&p->rt.run_list, &rq->rt.active.queue[p->prio]); }

void yield_task_rt(rq* rq) { requeue_tail(rq, rq->curr); }

void check_preempt_curr_rt(rq* rq, task_struct* p, int) {
  if (p->prio < rq->curr->prio) resched_curr(rq);
}

task_struct* pick_next_task_rt(rq* rq, task_struct* prev) {
  if (!rq->rt.rt_nr_running) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  unsigned long idx = find_first_bit(rq->rt.active.bitmap, MAX_RT_PRIO);
  task_struct* p = rt_task_of(rq->rt.active.queue[idx].next);
  p->se.exec_start = rq->clock_task;
  return p;
}

void put_prev_task_rt(rq* rq, task_struct* p) { charge_exec_runtime(rq, p); }

int select_task_rq_rt(task_struct*, int cpu, int, int) { return cpu; }
void set_curr_task_rt(rq* rq) { rq->curr->se.exec_start = rq->clock_task; }
void task_tick_rt(rq* rq, task_struct* p, int) { put_prev_task_rt(rq, p); }
void switched_to_rt(rq* rq, task_struct* p) {
  if (task_on_rq_queued(p) && rq->curr != p) check_preempt_curr_rt(rq, p, 0);
}
void prio_changed_rt(rq* rq, task_struct* p, int) {
  if (task_on_rq_queued(p) && rq->curr != p) check_preempt_curr_rt(rq, p, 0);
}
unsigned get_rr_interval_rt(rq*, task_struct* p) { return p->policy == SCHED_RR ? static_cast<unsigned>(sched_rr_timeslice) : 0; }
void update_curr_rt(rq* rq) { put_prev_task_rt(rq, rq->curr); }

}  // namespace

const sched_class rt_sched_class = {
    &fair_sched_class,        // next
    enqueue_task_rt,          // enqueue_task
    dequeue_task_rt,          // dequeue_task
    yield_task_rt,            // yield_task
    nullptr,                  // yield_to_task
    check_preempt_curr_rt,    // check_preempt_curr
    pick_next_task_rt,        // pick_next_task
    put_prev_task_rt,         // put_prev_task
    select_task_rq_rt,        // select_task_rq
    nullptr,                  // migrate_task_rq
    nullptr,                  // task_woken
    set_cpus_allowed_common,  // set_cpus_allowed
    nullptr,                  // rq_online
    nullptr,                  // rq_offline
    set_curr_task_rt,         // set_curr_task
    task_tick_rt,             // task_tick
    nullptr,                  // task_fork
    nullptr,                  // task_dead
    nullptr,                  // switched_from
    switched_to_rt,           // switched_to
    prio_changed_rt,          // prio_changed
    get_rr_interval_rt,       // get_rr_interval
    update_curr_rt,           // update_curr
};

}  // namespace krevo
