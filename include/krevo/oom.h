// The out-of-memory killer as the page allocator calls it (interim: it kills nothing;
// tests script its answer).
#pragma once
#include <krevo/mutex.h>
#include <krevo/types.h>

namespace krevo {

struct zonelist;
struct nodemask_t;
struct mem_cgroup;
struct task_struct;

struct oom_control {
  zonelist* zonelist_;
  const nodemask_t* nodemask;
  mem_cgroup* memcg;
  gfp_t gfp_mask;
  int order;
};

extern mutex oom_lock;
// True when a victim was chosen (or memory is on its way back).
bool out_of_memory(oom_control* oc);
// Whether the task was chosen as a victim.
bool tsk_is_oom_victim(task_struct* t);

// The interim killer's answers, for tests.
struct oom_script {
  bool (*answer)(oom_control* oc);  // null: false
  unsigned long calls;
};
extern oom_script interim_oom;

}  // namespace krevo
