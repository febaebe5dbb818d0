// Per-processor kernel threads (each bound to its processor, parked while it is away)
// and the start of the secondary processors.
#pragma once
#include <krevo/list.h>
#include <krevo/smp.h>

namespace krevo {

struct task_struct;

// A kind of per-processor thread: where its tasks are kept, whether it has work, the
// work, and the hooks around its life; the name takes the processor number.
struct smp_hotplug_thread {
  percpu_var<task_struct*>* store;
  list_head list;
  int (*thread_should_run)(unsigned cpu);
  void (*thread_fn)(unsigned cpu);
  void (*create)(unsigned cpu);
  void (*setup)(unsigned cpu);
  void (*cleanup)(unsigned cpu, bool online);
  void (*park)(unsigned cpu);
  void (*unpark)(unsigned cpu);
  bool selfparking;
  const char* thread_comm;
};

// Starts the kind's thread on every processor online now and on each brought up later.
[[nodiscard]] int smpboot_register_percpu_thread(smp_hotplug_thread* plug_thread);

// The idle tasks of the secondary processors, made once.
void idle_threads_init();
task_struct* idle_thread_get(unsigned cpu);
// Brings the secondary processors up with their idle tasks and per-processor threads.
void smp_init();

}  // namespace krevo
