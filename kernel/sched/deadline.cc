// The deadline class (interim: queued tasks run earliest deadline first; no budgets,
// replenishment, bandwidth or pushing between processors). The queue is a tree by
// deadline, ties in arrival order.
#include "sched.h"

namespace krevo {

void init_dl_bandwidth(dl_bandwidth* dl_b, u64 period, u64 runtime) {
  spin_lock_init(&dl_b->dl_runtime_lock);
  dl_b->dl_period = period;
  dl_b->dl_runtime = runtime;
}

void init_dl_rq(dl_rq* dl) {
  dl->root = RB_ROOT;
  dl->rb_leftmost = nullptr;
  dl->dl_nr_running = 0;
}

void __dl_clear_params(task_struct* p) {
  sched_dl_entity* dl_se = &p->dl;
  dl_se->dl_runtime = dl_se->dl_deadline = dl_se->dl_period = dl_se->dl_bw = 0;
  dl_se->runtime = 0;
  dl_se->deadline = 0;
  dl_se->flags = 0;
  dl_se->dl_throttled = dl_se->dl_boosted = dl_se->dl_yielded = 0;
}

namespace {

task_struct* dl_task_of(rb_node* n) { return container_of(n, task_struct, dl.rb_node); }

void enqueue_task_dl(rq* rq, task_struct* p, int) {
  dl_rq* dl = &rq->dl;
  rb_node** link = &dl->root.node;
  rb_node* parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    if (dl_time_before(p->dl.deadline, dl_task_of(parent)->dl.deadline)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) dl->rb_leftmost = &p->dl.rb_node;
  rb_link_node(&p->dl.rb_node, parent, link);
  rb_insert_color(&p->dl.rb_node, &dl->root);
  dl->dl_nr_running++;
  rq->nr_running++;
}

void dequeue_task_dl(rq* rq, task_struct* p, int) {
  dl_rq* dl = &rq->dl;
  if (dl->rb_leftmost == &p->dl.rb_node) dl->rb_leftmost = rb_next(&p->dl.rb_node);
  rb_erase(&p->dl.rb_node, &dl->root);
  RB_CLEAR_NODE(&p->dl.rb_node);
  rq->dl.dl_nr_running--;
  rq->nr_running--;
}

void yield_task_dl(rq*) {}

void check_preempt_curr_dl(rq* rq, task_struct* p, int) {
  if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) resched_curr(rq);
}

task_struct* pick_next_task_dl(rq* rq, task_struct* prev) {
  if (!rq->dl.dl_nr_running) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  task_struct* p = dl_task_of(rq->dl.rb_leftmost);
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
