// Spin locks: 32-bit ticket locks (low half-word: ticket being served; high half-word:
// next ticket), with scope guards over the named lock calls.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/lock_guard.h>
#include <krevo/types.h>
#include "asm/irqflags.h"

namespace krevo {

struct spinlock_t {
  Atomic<u32> lock{0};
};
using raw_spinlock_t = spinlock_t;

#define DEFINE_SPINLOCK(name) ::krevo::spinlock_t name

inline void cpu_relax() { hw_poll(); }

inline void spin_lock_init(spinlock_t* l) { l->lock.store(0, mo::relaxed); }

inline void spin_lock(spinlock_t* l) {
  u32 t = l->lock.fetch_add(0x10000, mo::acquire) >> 16;
  while ((l->lock.load(mo::acquire) & 0xFFFF) != t) cpu_relax();
}

inline bool spin_trylock(spinlock_t* l) {
  u32 v = l->lock.load(mo::relaxed);
  if ((v >> 16) != (v & 0xFFFF)) return false;
  return l->lock.compare_exchange(v, v + 0x10000, mo::acquire);
}

inline void spin_unlock(spinlock_t* l) {
  u32 v = l->lock.load(mo::relaxed);
  for (;;) {
    u32 nv = (v & 0xFFFF0000u) | ((v + 1) & 0xFFFF);
    if (l->lock.compare_exchange(v, nv, mo::release)) break;
  }
}

inline bool spin_is_locked(spinlock_t* l) {
  u32 v = l->lock.load(mo::relaxed);
  return (v >> 16) != (v & 0xFFFF);
}

#define spin_lock_irqsave(l, flags) do { local_irq_save(flags); ::krevo::spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { ::krevo::spin_unlock(l); local_irq_restore(flags); } while (0)
inline void spin_lock_irq(spinlock_t* l) { local_irq_disable(); spin_lock(l); }
inline void spin_unlock_irq(spinlock_t* l) { spin_unlock(l); local_irq_enable(); }

// Scope guards (include/krevo/lock_guard.h).
struct spin_lock_kind {
  using lock_type = spinlock_t;
  using state_type = no_lock_state;
  static void lock(spinlock_t& l, state_type&) { spin_lock(&l); }
  static void unlock(spinlock_t& l, state_type&) { spin_unlock(&l); }
};
struct spin_lock_irqsave_kind {
  using lock_type = spinlock_t;
  using state_type = unsigned long;  // the interrupt state before
  static void lock(spinlock_t& l, unsigned long& flags) { spin_lock_irqsave(&l, flags); }
  static void unlock(spinlock_t& l, unsigned long& flags) { spin_unlock_irqrestore(&l, flags); }
};
using SpinLockGuard = LockGuard<spin_lock_kind>;
using SpinLockIrqSave = LockGuard<spin_lock_irqsave_kind>;

}  // namespace krevo
