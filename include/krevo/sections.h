// Bounds of the kernel image's sections as the link lays them out.
#pragma once
#include <krevo/types.h>

// The image's read-only data: after the text, up to the writable data.
extern "C" const char __start_rodata[] __asm__("etext");
extern "C" const char __end_rodata[] __asm__("__data_start");
// The whole image: its first byte to the end of its zero-filled statics.
extern "C" const char __image_start[] __asm__("__executable_start");
extern "C" const char __image_end[] __asm__("_end");
// The static per-CPU section (DEFINE_PER_CPU): the image every processor's unit of the
// first chunk is copied from. Page aligned (mm/percpu.cc).
extern "C" char __per_cpu_start[] __asm__("__start_krevo_percpu");
extern "C" char __per_cpu_end[] __asm__("__stop_krevo_percpu");

namespace krevo {

inline bool in_range(const void* p, const char* lo, const char* hi) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= reinterpret_cast<uintptr_t>(lo) && a < reinterpret_cast<uintptr_t>(hi);
}
inline bool is_kernel_rodata(const void* p) { return in_range(p, __start_rodata, __end_rodata); }

}  // namespace krevo
