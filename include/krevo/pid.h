// Finding tasks by process id.
#pragma once

namespace krevo {

struct task_struct;

// The task with this id in the caller's pid name space, or null; call under
// rcu_read_lock.
task_struct* find_task_by_vpid(int nr);

}  // namespace krevo
