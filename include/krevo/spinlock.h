// Spin locks and read-write spin locks.
//
// A spin lock is a first-come-first-served ticket lock in one 32-bit word: the ticket
// now served in bits 0-15 (the half-word at the lower address), the next ticket to draw
// in bits 16-31. A locker draws a ticket by adding 0x10000 to the whole word; the holder
// releases by storing served + 1 into the served half alone. A waiter only reads the
// word, pausing in proportion to its distance from the head of the line.
//
// A read-write spin lock is one signed word: 0 free, n > 0 held by n readers, bit 31
// alone held by one writer. Readers enter whenever no writer holds it (no preference for
// waiting writers).
//
// On the box no barrier follows an acquisition; native code on the host needs one, so
// every acquisition has acquire order and every release release order, and every
// read-modify-write is one host atomic. Spinning is a poll point.
//
// The operations that are not expanded at the call site live in the lock text, between
// `__lock_text_start` and `__lock_text_end`.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/lock_guard.h>
#include <krevo/preempt.h>
#include <krevo/types.h>
#include "asm/irqflags.h"

namespace krevo {

struct spinlock_t {
  Atomic<u32> lock{0};
};
using raw_spinlock_t = spinlock_t;
static_assert(sizeof(spinlock_t) == 4);

struct rwlock_t {
  Atomic<u32> lock{0};
};
static_assert(sizeof(rwlock_t) == 4);

constexpr u32 TICKET_NEXT_INC = 0x10000;
constexpr u32 RW_LOCK_WRITER = 0x80000000u;
// The soft-interrupt-disable unit of the preemption count.
constexpr s32 SOFTIRQ_LOCK_OFFSET = 0x200;

#define DEFINE_SPINLOCK(name) ::krevo::spinlock_t name
#define DEFINE_RWLOCK(name) ::krevo::rwlock_t name

inline void cpu_relax() { hw_poll(); }

// The bounds of the lock text.
extern const char __lock_text_start[] __asm__("__start_krevo_lock_text");
extern const char __lock_text_end[] __asm__("__stop_krevo_lock_text");
// 1 when addr lies in the lock text.
int in_lock_functions(unsigned long addr);

namespace ticket {
using u16_alias = u16 __attribute__((may_alias));
__always_inline u16_alias* served_half(spinlock_t* l) { return reinterpret_cast<u16_alias*>(&l->lock.v); }
__always_inline u16 served(spinlock_t* l, int order) { return __atomic_load_n(served_half(l), order); }
}  // namespace ticket

// Waits out of line until ticket is served; old is the word seen when it was drawn.
void __raw_spin_lock_wait(spinlock_t* l, u32 old);

__always_inline void spin_lock_init(spinlock_t* l) { l->lock.store(0, mo::relaxed); }

// The lock step: draw a ticket; it is held when the word showed the ticket served.
__always_inline void arch_spin_lock(spinlock_t* l) {
  u32 old = l->lock.fetch_add(TICKET_NEXT_INC, mo::acquire);
  if (likely((old >> 16) == (old & 0xFFFF))) return;
  __raw_spin_lock_wait(l, old);
}

__always_inline int arch_spin_trylock(spinlock_t* l) {
  u32 v = l->lock.load(mo::relaxed);
  do {
    if ((v >> 16) != (v & 0xFFFF)) return 0;
  } while (!l->lock.compare_exchange(v, v + TICKET_NEXT_INC, mo::acquire));
  return 1;
}

// Only the holder writes the served half: one 16-bit store, so its wrap-around never
// touches the next-ticket half.
__always_inline void arch_spin_unlock(spinlock_t* l) {
  u16 s = ticket::served(l, __ATOMIC_RELAXED);
  __atomic_store_n(ticket::served_half(l), static_cast<u16>(s + 1), __ATOMIC_RELEASE);
}

__always_inline bool spin_is_locked(spinlock_t* l) {
  u32 v = l->lock.load(mo::relaxed);
  return (v >> 16) != (v & 0xFFFF);
}

// Waits until the critical section running now (if any) has ended: the lock is free or
// its holder at the time of the call has released it.
void spin_unlock_wait(spinlock_t* l);

void _raw_spin_lock(spinlock_t* l);
void _raw_spin_lock_bh(spinlock_t* l);
void _raw_spin_lock_irq(spinlock_t* l);
[[nodiscard]] unsigned long _raw_spin_lock_irqsave(spinlock_t* l);
[[nodiscard]] int _raw_spin_trylock(spinlock_t* l);
[[nodiscard]] int _raw_spin_trylock_bh(spinlock_t* l);
void _raw_spin_unlock_bh(spinlock_t* l);
void _raw_spin_unlock_irqrestore(spinlock_t* l, unsigned long flags);

void _raw_read_lock(rwlock_t* l);
void _raw_read_lock_bh(rwlock_t* l);
void _raw_read_lock_irq(rwlock_t* l);
[[nodiscard]] unsigned long _raw_read_lock_irqsave(rwlock_t* l);
[[nodiscard]] int _raw_read_trylock(rwlock_t* l);
void _raw_read_unlock_bh(rwlock_t* l);
void _raw_read_unlock_irqrestore(rwlock_t* l, unsigned long flags);
void _raw_write_lock(rwlock_t* l);
void _raw_write_lock_bh(rwlock_t* l);
void _raw_write_lock_irq(rwlock_t* l);
[[nodiscard]] unsigned long _raw_write_lock_irqsave(rwlock_t* l);
[[nodiscard]] int _raw_write_trylock(rwlock_t* l);
void _raw_write_unlock_bh(rwlock_t* l);
void _raw_write_unlock_irqrestore(rwlock_t* l, unsigned long flags);

// Ends a soft-interrupt-disabled stretch of cnt (the bottom-half releases pass 0x200).
void __local_bh_enable_ip(unsigned long ip, unsigned cnt);

// The call-site forms.
__always_inline void spin_lock(spinlock_t* l) { arch_spin_lock(l); }
__always_inline void spin_unlock(spinlock_t* l) { arch_spin_unlock(l); }
__always_inline int spin_trylock(spinlock_t* l) { return arch_spin_trylock(l); }
inline void spin_lock_bh(spinlock_t* l) { _raw_spin_lock_bh(l); }
inline void spin_unlock_bh(spinlock_t* l) { _raw_spin_unlock_bh(l); }
inline int spin_trylock_bh(spinlock_t* l) { return _raw_spin_trylock_bh(l); }
inline void spin_lock_irq(spinlock_t* l) { _raw_spin_lock_irq(l); }
__always_inline void spin_unlock_irq(spinlock_t* l) {
  arch_spin_unlock(l);
  local_irq_enable();
}
#define spin_lock_irqsave(l, flags) ((flags) = ::krevo::_raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) ::krevo::_raw_spin_unlock_irqrestore((l), (flags))
#define spin_trylock_irqsave(l, flags)                                              \
  ({                                                                                \
    local_irq_save(flags);                                                          \
    int taken_ = ::krevo::arch_spin_trylock(l);                                     \
    if (!taken_) local_irq_restore(flags);                                          \
    taken_;                                                                         \
  })
#define raw_spin_lock_init(l) ::krevo::spin_lock_init(l)
#define raw_spin_lock(l) ::krevo::spin_lock(l)
#define raw_spin_unlock(l) ::krevo::spin_unlock(l)
#define raw_spin_lock_irq(l) ::krevo::spin_lock_irq(l)
#define raw_spin_unlock_irq(l) ::krevo::spin_unlock_irq(l)
#define raw_spin_lock_irqsave(l, flags) spin_lock_irqsave(l, flags)
#define raw_spin_unlock_irqrestore(l, flags) spin_unlock_irqrestore(l, flags)

__always_inline void rwlock_init(rwlock_t* l) { l->lock.store(0, mo::relaxed); }
inline void read_lock(rwlock_t* l) { _raw_read_lock(l); }
inline int read_trylock(rwlock_t* l) { return _raw_read_trylock(l); }
__always_inline void read_unlock(rwlock_t* l) { l->lock.fetch_sub(1, mo::release); }
inline void write_lock(rwlock_t* l) { _raw_write_lock(l); }
inline int write_trylock(rwlock_t* l) { return _raw_write_trylock(l); }
__always_inline void write_unlock(rwlock_t* l) { l->lock.store(0, mo::release); }
inline void read_lock_bh(rwlock_t* l) { _raw_read_lock_bh(l); }
inline void read_unlock_bh(rwlock_t* l) { _raw_read_unlock_bh(l); }
inline void write_lock_bh(rwlock_t* l) { _raw_write_lock_bh(l); }
inline void write_unlock_bh(rwlock_t* l) { _raw_write_unlock_bh(l); }
inline void read_lock_irq(rwlock_t* l) { _raw_read_lock_irq(l); }
__always_inline void read_unlock_irq(rwlock_t* l) {
  read_unlock(l);
  local_irq_enable();
}
inline void write_lock_irq(rwlock_t* l) { _raw_write_lock_irq(l); }
__always_inline void write_unlock_irq(rwlock_t* l) {
  write_unlock(l);
  local_irq_enable();
}
#define read_lock_irqsave(l, flags) ((flags) = ::krevo::_raw_read_lock_irqsave(l))
#define read_unlock_irqrestore(l, flags) ::krevo::_raw_read_unlock_irqrestore((l), (flags))
#define write_lock_irqsave(l, flags) ((flags) = ::krevo::_raw_write_lock_irqsave(l))
#define write_unlock_irqrestore(l, flags) ::krevo::_raw_write_unlock_irqrestore((l), (flags))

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
struct spin_lock_irq_kind {
  using lock_type = spinlock_t;
  using state_type = no_lock_state;
  static void lock(spinlock_t& l, state_type&) { spin_lock_irq(&l); }
  static void unlock(spinlock_t& l, state_type&) { spin_unlock_irq(&l); }
};
struct spin_lock_bh_kind {
  using lock_type = spinlock_t;
  using state_type = no_lock_state;
  static void lock(spinlock_t& l, state_type&) { spin_lock_bh(&l); }
  static void unlock(spinlock_t& l, state_type&) { spin_unlock_bh(&l); }
};
struct read_lock_kind {
  using lock_type = rwlock_t;
  using state_type = no_lock_state;
  static void lock(rwlock_t& l, state_type&) { read_lock(&l); }
  static void unlock(rwlock_t& l, state_type&) { read_unlock(&l); }
};
struct write_lock_kind {
  using lock_type = rwlock_t;
  using state_type = no_lock_state;
  static void lock(rwlock_t& l, state_type&) { write_lock(&l); }
  static void unlock(rwlock_t& l, state_type&) { write_unlock(&l); }
};
struct write_lock_irq_kind {
  using lock_type = rwlock_t;
  using state_type = no_lock_state;
  static void lock(rwlock_t& l, state_type&) { write_lock_irq(&l); }
  static void unlock(rwlock_t& l, state_type&) { write_unlock_irq(&l); }
};
using SpinLockGuard = LockGuard<spin_lock_kind>;
using SpinLockIrqSave = LockGuard<spin_lock_irqsave_kind>;
using SpinLockIrq = LockGuard<spin_lock_irq_kind>;
using SpinLockBh = LockGuard<spin_lock_bh_kind>;
using ReadLockGuard = LockGuard<read_lock_kind>;
using WriteLockGuard = LockGuard<write_lock_kind>;
using WriteLockIrq = LockGuard<write_lock_irq_kind>;

}  // namespace krevo
