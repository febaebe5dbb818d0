// Walking a kernel stack's frames.
#pragma once

namespace krevo {

struct task_struct;

// The return address of the frame at *sp running pc; moves *sp and *ra to the caller's
// frame. 0 when there is no further frame.
unsigned long unwind_stack(task_struct* task, unsigned long* sp, unsigned long pc,
                           unsigned long* ra);

}  // namespace krevo
