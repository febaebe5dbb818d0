// The first task and its stack.
#include <krevo/sched.h>

namespace krevo {

alignas(THREAD_SIZE) thread_union init_thread_union = {{&init_task, 0, 0, 0, 0, 0, nullptr, 0}};
task_struct init_task = {0, &init_thread_union, 0, 0, "swapper", {}, nullptr, nullptr, &init_task,
                         LIST_HEAD_INIT(init_task.tasks)};

void set_task_stack_end_magic(task_struct* tsk) { *end_of_stack(tsk) = STACK_END_MAGIC; }

}  // namespace krevo
