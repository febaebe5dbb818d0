#include "asm/hosted_stack.h"

#ifdef KREVO_SANITIZE
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, krevo::size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                                krevo::size_t* size_old);

extern "C" void __asan_unpoison_memory_region(const volatile void* addr, krevo::size_t size);
#endif

extern "C" void krevo_stack_trampoline();

namespace krevo {

uintptr_t krevo_init_stack(uintptr_t top, void (*fn)(void*), void* arg) {
  // Layout popped by krevo_switch_stack: edi esi ebx ebp, return address, then what the
  // trampoline expects: fn, and fn's argument on a 16-byte boundary.
  top &= ~uintptr_t{15};
  auto* sp = reinterpret_cast<u32*>(top);
  *--sp = 0;
  *--sp = 0;
  *--sp = 0;
  *--sp = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
  *--sp = static_cast<u32>(reinterpret_cast<uintptr_t>(fn));
  *--sp = static_cast<u32>(reinterpret_cast<uintptr_t>(&krevo_stack_trampoline));
  for (int i = 0; i < 4; i++) *--sp = 0;
  return reinterpret_cast<uintptr_t>(sp);
}

void hosted_stack_switch_begin(void** save, const void* bottom, size_t size) {
#ifdef KREVO_SANITIZE
  __sanitizer_start_switch_fiber(save, bottom, size);
#else
  (void)save, (void)bottom, (void)size;
#endif
}

void hosted_stack_switch_end(void* save) {
#ifdef KREVO_SANITIZE
  __sanitizer_finish_switch_fiber(save, nullptr, nullptr);
#else
  (void)save;
#endif
}

void hosted_stack_release(const void* bottom, size_t size) {
#ifdef KREVO_SANITIZE
  __asan_unpoison_memory_region(bottom, size);
#else
  (void)bottom, (void)size;
#endif
}

}  // namespace krevo
