// The deadline class (interim: queued tasks run earliest deadline first; no budgets,
// replenishment, bandwidth or pushing between processors).
#include "sched.h"

namespace krevo {

void init_dl_rq(dl_rq* dl) {
  INIT_LIST_HEAD(&dl->queue);
  dl->dl_nr_running = 0;
}

namespace {

task_struct* dl_task_of(list_head* l) { return container_of(l, task_struct, dl.run_list); }

void enqueue_task_dl(rq* rq, task_struct* p, int) {
  list_head* it;
  for (it = rq->dl.queue.next; it != &rq->dl.queue; it = it->next)
    if (static_cast<s64>(dl_task_of(it)->dl.deadline - p->dl.deadline) > 0) break;
  list_add_tail(&p->dl.run_list, it);
  rq->dl.dl_nr_running++;
  rq->nr_running++;
}

void dequeue_task_dl(rq* rq, task_struct* p, int) {
  list_del_init(&p->dl.run_list);
  rq->dl.dl_nr_running--;
  rq->nr_running--;
}

void yield_task_dl(rq*) {}

void check_preempt_curr_dl(rq* rq, task_struct* p, int) {
  if (static_cast<s64>(p->dl.deadline - rq->curr->dl.deadline) < 0) resched_curr(rq);
}

task_struct* pick_next_task_dl(rq* rq, task_struct* prev) {
  if (!rq->dl.dl_nr_running) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  task_struct* p = dl_task_of(rq->dl.queue.next);
  p->se.exec_start = rq->clock_task;
  return p;
}

void put_prev_task_dl(rq* rq, task_struct* p) { charge_exec_runtime(rq, p); }
int select_task_rq_dl(task_struct*, int cpu, int, int) { return cpu; }
void set_curr_task_dl(rq* rq) { rq->curr->se.exec_start = rq->clock_task; }
void task_tick_dl(rq* rq, task_struct* p, int) { charge_exec_runtime(rq, p); }
void switched_to_dl(rq* rq, task_struct* p) {
  if (task_on_rq_queued(p) && rq->curr != p) check_preempt_curr(rq, p, 0);
}
void prio_changed_dl(rq*, task_struct*, int) {}
void update_curr_dl(rq* rq) { charge_exec_runtime(rq, rq->curr); }

}  // namespace

const sched_class dl_sched_class = {
    &rt_sched_class,          // next
    enqueue_task_dl,          // enqueue_task
    dequeue_task_dl,          // dequeue_task
    yield_task_dl,            // yield_task
    nullptr,                  // yield_to_task
    check_preempt_curr_dl,    // check_preempt_curr
    pick_next_task_dl,        // pick_next_task
    put_prev_task_dl,         // put_prev_task
    select_task_rq_dl,        // select_task_rq
    nullptr,                  // migrate_task_rq
    nullptr,                  // task_woken
    set_cpus_allowed_common,  // set_cpus_allowed
    nullptr,                  // rq_online
    nullptr,                  // rq_offline
    set_curr_task_dl,         // set_curr_task
    task_tick_dl,             // task_tick
    nullptr,                  // task_fork
    nullptr,                  // task_dead
    nullptr,                  // switched_from
    switched_to_dl,           // switched_to
    prio_changed_dl,          // prio_changed
    nullptr,                  // get_rr_interval
    update_curr_dl,           // update_curr
};

}  // namespace krevo
