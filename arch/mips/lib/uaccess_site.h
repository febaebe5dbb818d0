// The mapped-access sites of the user-memory routines (shared by memcpy.cc and the
// user-string routines).
//
// A user address is reached page by page through the processor's mapped-access call,
// which names the access by the instruction address of its site (a slot of
// __uaccess_sites, see uaccess_sites.S and asm/extable.h). On a fault the processor
// takes the exception; the fault path finds the site's exception-table entry, records
// the faulting address in the task's thread record and resumes at the fix-up slot. The
// call then returns false and the routine runs that fix-up here.
#pragma once
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/types.h>
#include "asm/hosted.h"

#define KREVO_UACCESS_SITE(name) \
  extern "C" const krevo::u8 name[4]; \
  extern "C" const krevo::u8 name##_fixup[4];
KREVO_UACCESS_SITE(__copy_user_load)
KREVO_UACCESS_SITE(__copy_user_byte_load)
KREVO_UACCESS_SITE(__copy_user_store)
KREVO_UACCESS_SITE(__copy_user_clear)
KREVO_UACCESS_SITE(__copy_user_inatomic_load)
KREVO_UACCESS_SITE(__copy_user_inatomic_byte_load)
KREVO_UACCESS_SITE(__copy_user_inatomic_store)
KREVO_UACCESS_SITE(__bzero_store)
KREVO_UACCESS_SITE(__strncpy_from_user_load)
KREVO_UACCESS_SITE(__strlen_user_load)
KREVO_UACCESS_SITE(__strnlen_user_load)
KREVO_UACCESS_SITE(__protected_cache_op)  // hit operations on user lines (c-r4k.cc)
#undef KREVO_UACCESS_SITE

namespace krevo::uaccess {

constexpr u32 PAGE = 4096;

inline u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
template <typename T = u8>
inline T* ptr(u32 a) { return reinterpret_cast<T*>(static_cast<uintptr_t>(a)); }

// Whether an address goes through the processor's translation. The user segment does;
// the kernel's own memory (the unmapped windows, the image, kmalloc and the stacks) is
// reached natively in the hosted build.
inline bool mapped(u32 a) { return a < 0x80000000u; }

// Bytes from a to the end of its unit of access: its page when mapped, else the end
// of the kernel half (a is then at or above 0x80000000, so the result is not 0).
inline u32 room(u32 a) { return mapped(a) ? PAGE - (a & (PAGE - 1)) : 0u - a; }

struct Site {
  const u8* insn;
  const u8* fixup;
};
#define UACCESS_SITE(name) (::krevo::uaccess::Site{name, name##_fixup})

// One access of len bytes (1 to PAGE, within one page) at a mapped address. True when
// it was made; false when it faulted and was resumed at the site's fix-up.
inline bool access(u32 vaddr, void* kbuf, u32 len, bool write, Site site) {
  u32 resumed = 0;
  if (likely(hw_mapped_access(vaddr, kbuf, len, write, addr(site.insn), &resumed))) return true;
  // Resumed anywhere else, the box would have jumped into unrelated code; here the
  // access is simply treated as faulted.
  WARN_ONCE(resumed != addr(site.fixup), "user access at %08x resumed at %08x, not its fix-up %08x\n",
       vaddr, resumed, addr(site.fixup));
  return false;
}

// The faulting address the fault path recorded, taken within the access that faulted
// ([lo, hi)); a missing or stale record counts as the start of that access.
inline u32 bad_address(u32 lo, u32 hi) {
  task_struct* t = current;
  u32 bad = t ? t->thread.cp0_baduaddr : lo;
  return (bad - lo < hi - lo) ? bad : lo;
}

}  // namespace krevo::uaccess
