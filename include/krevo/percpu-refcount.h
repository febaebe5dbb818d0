// Per-processor reference counts: gets and puts count per processor while the object
// is live; killing the reference turns it into one atomic count, after a grace period,
// so that the last put can be seen.
#pragma once
#include <krevo/atomic.h>
#include <krevo/gfp.h>
#include <krevo/percpu.h>
#include <krevo/rcupdate.h>
#include <krevo/types.h>
#include "asm/irqflags.h"

namespace krevo {

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref* ref);

// Flag bits in the low bits of the per-processor word.
constexpr unsigned long __PERCPU_REF_ATOMIC = 1ul << 0;
constexpr unsigned long __PERCPU_REF_DEAD = 1ul << 1;
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
// Init flags.
constexpr unsigned PERCPU_REF_INIT_ATOMIC = 1u << 0;
constexpr unsigned PERCPU_REF_INIT_DEAD = 1u << 1;
// The bias the atomic count carries in per-processor mode.
constexpr unsigned long PERCPU_COUNT_BIAS = 1ul << 31;

struct percpu_ref {
  atomic_t count;
  unsigned long percpu_count_ptr;  // per-processor counts | flag bits
  percpu_ref_func_t release;
  percpu_ref_func_t confirm_switch;  // not null while a switch to atomic mode is pending
  bool force_atomic : 1;
  rcu_head rcu;
};

[[nodiscard]] int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned flags,
                                  gfp_t gfp);
void percpu_ref_exit(percpu_ref* ref);
void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch);
void percpu_ref_switch_to_percpu(percpu_ref* ref);
void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm_kill);
void percpu_ref_reinit(percpu_ref* ref);
void percpu_ref_noop_confirm_switch(percpu_ref* ref);

inline void percpu_ref_kill(percpu_ref* ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-processor counts when the reference is in per-processor mode.
inline bool __ref_is_percpu(percpu_ref* ref, u32** percpu_count) {
  unsigned long v = __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_ACQUIRE);
  if (v & __PERCPU_REF_ATOMIC_DEAD) return false;
  *percpu_count = reinterpret_cast<u32*>(v);
  return true;
}

// Adds to this processor's count with interrupts off.
inline void __percpu_count_add(u32* percpu_count, u32 nr) {
  unsigned long flags;
  local_irq_save(flags);
  *this_cpu_ptr(percpu_count) += nr;
  local_irq_restore(flags);
}

inline void percpu_ref_get_many(percpu_ref* ref, unsigned long nr) {
  u32* pc;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &pc))
    __percpu_count_add(pc, static_cast<u32>(nr));
  else
    atomic_add(static_cast<int>(nr), &ref->count);
  rcu_read_unlock_sched();
}
inline void percpu_ref_get(percpu_ref* ref) { percpu_ref_get_many(ref, 1); }

inline void percpu_ref_put_many(percpu_ref* ref, unsigned long nr) {
  u32* pc;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &pc))
    __percpu_count_add(pc, -static_cast<u32>(nr));
  else if (unlikely(atomic_sub_return(static_cast<int>(nr), &ref->count) == 0))
    ref->release(ref);
  rcu_read_unlock_sched();
}
inline void percpu_ref_put(percpu_ref* ref) { percpu_ref_put_many(ref, 1); }

// Takes a reference in per-processor mode, or in atomic mode unless the count is zero
// (and, with live, unless the reference is dead).
inline bool __percpu_ref_tryget(percpu_ref* ref, bool live) {
  u32* pc;
  bool ret = false;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &pc)) {
    __percpu_count_add(pc, 1);
    ret = true;
  } else if (!live || !(READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
    int c = atomic_read(&ref->count);
    while (c != 0) {
      int seen = atomic_cmpxchg(&ref->count, c, c + 1);
      if (seen == c) break;
      c = seen;
    }
    ret = c != 0;
  }
  rcu_read_unlock_sched();
  return ret;
}
inline bool percpu_ref_tryget(percpu_ref* ref) { return __percpu_ref_tryget(ref, false); }
// Only while the reference is live.
inline bool percpu_ref_tryget_live(percpu_ref* ref) { return __percpu_ref_tryget(ref, true); }

inline bool percpu_ref_is_dying(percpu_ref* ref) { return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD; }
inline bool percpu_ref_is_zero(percpu_ref* ref) {
  u32* pc;
  if (__ref_is_percpu(ref, &pc)) return false;
  return atomic_read(&ref->count) == 0;
}

}  // namespace krevo
