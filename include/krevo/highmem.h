// Temporary page mappings. All memory is directly mapped, so mapping a page only
// computes its address; the atomic form also disables page faults for the current task
// while the mapping is held, as the box requires.
#pragma once
#include <krevo/compiler.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/preempt.h>
#include <krevo/sched.h>

namespace krevo {

inline void pagefault_disable() {
  current->pagefault_disabled++;
  barrier();
}
inline void pagefault_enable() {
  barrier();
  current->pagefault_disabled--;
}
inline bool pagefault_disabled() { return current->pagefault_disabled != 0; }

inline void* kmap(page* p) { return page_address(p); }
inline void kunmap(page*) {}
inline void* kmap_atomic(page* p) {
  preempt_disable();
  pagefault_disable();
  return page_address(p);
}
inline void kunmap_atomic(void*) {
  pagefault_enable();
  preempt_enable();
  WARN_ON(current->pagefault_disabled < 0);
}

}  // namespace krevo
