// Running a function with a processor to itself, or while every processor is stopped
// with interrupts off.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/list.h>

namespace krevo {

using cpu_stop_fn_t = int (*)(void* arg);

// A queued stop work: the caller's record, valid until the work has run.
struct cpu_stop_work {
  list_head list;
  cpu_stop_fn_t fn;
  void* arg;
};

// Runs fn(arg) on cpu's stopper and waits for it: fn's result.
int stop_one_cpu(unsigned cpu, cpu_stop_fn_t fn, void* arg);
// Queues fn(arg) on cpu's stopper in the caller's record and returns without waiting;
// false when the stopper takes no work.
bool stop_one_cpu_nowait(unsigned cpu, cpu_stop_fn_t fn, void* arg, cpu_stop_work* work_buf);
// Runs fn(data) with the machine stopped; fn's result.
int stop_machine(int (*fn)(void*), void* data, const cpumask* cpus);

}  // namespace krevo
