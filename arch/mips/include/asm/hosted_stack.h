// Stack switching for native kernel code on the hosted board: the entry stub's move to
// the initial task's stack and the register-level task switch. The board's sanitizers
// are told about every switch.
#pragma once
#include <krevo/types.h>

extern "C" {
// Continues on `sp` with fn(arg); never returns to the caller.
[[noreturn]] void krevo_call_on_stack(krevo::uintptr_t sp, void (*fn)(void*), void* arg);
// Saves the callee-saved registers on the current stack, stores its pointer in *save_sp,
// and continues on new_sp (a stack saved the same way or made by krevo_init_stack).
void krevo_switch_stack(krevo::uintptr_t* save_sp, krevo::uintptr_t new_sp);
}

namespace krevo {

// Prepares a stack whose first switch-to runs fn(arg); fn must not return.
uintptr_t krevo_init_stack(uintptr_t top, void (*fn)(void*), void* arg);

// Sanitizer bookkeeping around a switch from the current stack to [bottom, bottom+size).
// `leaving_for_good` drops the state of the stack being left.
void hosted_stack_switch_begin(void** save, const void* bottom, size_t size);
void hosted_stack_switch_end(void* save);
// Forgets the frames left on [bottom, bottom+size) by code that switched away from there
// for good, so the next use of that memory (as a stack again, or as data) starts clean.
void hosted_stack_release(const void* bottom, size_t size);

}  // namespace krevo
