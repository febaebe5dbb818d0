// The first task, process 0 (the boot processor's idle task), its stack and its thread
// group's signal record.
#include <krevo/fdtable.h>
#include <krevo/fs_struct.h>
#include <krevo/nsproxy.h>
#include <krevo/sched.h>
#include <krevo/signal.h>

namespace krevo {

extern signal_struct init_signals;
extern sighand_struct init_sighand;

alignas(THREAD_SIZE) thread_union init_thread_union = {{&init_task, 0, 0, 0, 0, 0, nullptr, 0}};

signal_struct init_signals = {
    .live = {1},
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .sigcnt = {1},
    .nr_threads = 1,
};

// Every action the default.
sighand_struct init_sighand = {
    .count = {1},
    .action = {},
    .siglock = {},
    .signalfd_wqh = {},
};

task_struct init_task = {
    .state = 0,
    .stack = &init_thread_union,
    .pid = 0,
    .flags = PF_KTHREAD,
    .comm = "swapper",
    .signal = &init_signals,
    .group_leader = &init_task,
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .sighand = &init_sighand,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .pids = {{{}, &init_struct_pid}, {{}, &init_struct_pid}, {{}, &init_struct_pid}},
    .nsproxy = &init_nsproxy,
    .files = &init_files,
    .fs = &init_fs,
};

void set_task_stack_end_magic(task_struct* tsk) { *end_of_stack(tsk) = STACK_END_MAGIC; }

}  // namespace krevo
