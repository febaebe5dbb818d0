// Register sets: a task's registers in the layouts a debugger's register-set requests
// and core dumps use, each set copied out and in by byte range.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct user_regset;

// Copies bytes [pos, pos + count) of the set out of (get) or into (set) the target:
// through kbuf when it is non-null, else through the user buffer ubuf; 0 or a negative
// error.
using user_regset_get_fn = int (*)(task_struct* target, const user_regset* regset, unsigned int pos,
                                   unsigned int count, void* kbuf, void __user* ubuf);
using user_regset_set_fn = int (*)(task_struct* target, const user_regset* regset, unsigned int pos,
                                   unsigned int count, const void* kbuf, const void __user* ubuf);

// One set: its note type, the number, size and alignment of its items, its callbacks
// (no activity or write-back hooks here).
struct user_regset {
  unsigned int core_note_type;
  unsigned int n, size, align;
  user_regset_get_fn get;
  user_regset_set_fn set;
};

// The sets of a machine: its name, ELF machine number and sets.
struct user_regset_view {
  const char* name;
  u16 e_machine;
  const user_regset* regsets;
  unsigned int n;
};

// The view of a task's registers.
const user_regset_view* task_user_regset_view(task_struct* task);

}  // namespace krevo
