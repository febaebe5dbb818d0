// The real-time class (interim: queued tasks run in priority order, first come first
// served within a priority; no time slices, throttling or pushing between processors).
#include "sched.h"

namespace krevo {

int sched_rr_timeslice = RR_TIMESLICE;  // jiffies

void init_rt_rq(rt_rq* rt) {
  INIT_LIST_HEAD(&rt->queue);
  rt->rt_nr_running = 0;
  rt->rt_runtime = global_rt_runtime();
  spin_lock_init(&rt->rt_runtime_lock);
}

namespace {

task_struct* rt_task_of(list_head* l) { return container_of(l, task_struct, rt.run_list); }

void enqueue_task_rt(rq* rq, task_struct* p, int flags) {
  list_head* it;
  for (it = rq->rt.queue.next; it != &rq->rt.queue; it = it->next) {
    task_struct* t = rt_task_of(it);
    if ((flags & ENQUEUE_HEAD) ? t->prio >= p->prio : t->prio > p->prio) break;
  }
  list_add_tail(&p->rt.run_list, it);
  p->rt.on_rq = 1;
  rq->rt.rt_nr_running++;
  rq->nr_running++;
}

void dequeue_task_rt(rq* rq, task_struct* p, int) {
  list_del_init(&p->rt.run_list);
  p->rt.on_rq = 0;
  rq->rt.rt_nr_running--;
  rq->nr_running--;
}

void requeue_tail(rq* rq, task_struct* p) {
  list_del(&p->rt.run_list);
  list_head* it;
  for (it = rq->rt.queue.next; it != &rq->rt.queue; it = it->next)
    if (rt_task_of(it)->prio > p->prio) break;
  list_add_tail(&p->rt.run_list, it);
}

void yield_task_rt(rq* rq) { requeue_tail(rq, rq->curr); }

void check_preempt_curr_rt(rq* rq, task_struct* p, int) {
  if (p->prio < rq->curr->prio) resched_curr(rq);
}

task_struct* pick_next_task_rt(rq* rq, task_struct* prev) {
  if (!rq->rt.rt_nr_running) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  task_struct* p = rt_task_of(rq->rt.queue.next);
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
