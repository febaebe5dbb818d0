// The out-of-line spin-lock and read-write-lock operations, all in the lock text.
#include <krevo/spinlock.h>

namespace krevo {

namespace {

__always_inline unsigned long caller_ip() {
  return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

// A pause proportional to the distance d from the head of the line.
__always_inline void ticket_backoff(u32 d) {
  for (u32 i = 32 * d + 1; i; --i) asm volatile("");
  cpu_relax();
}

__always_inline void arch_read_lock(rwlock_t* l) {
  for (;;) {
    u32 v = l->lock.load(mo::relaxed);
    if (static_cast<s32>(v) < 0) {
      cpu_relax();
      continue;
    }
    if (l->lock.compare_exchange(v, v + 1, mo::acquire)) return;
  }
}

__always_inline int arch_read_trylock(rwlock_t* l) {
  u32 v = l->lock.load(mo::relaxed);
  do {
    if (static_cast<s32>(v) < 0) return 0;
  } while (!l->lock.compare_exchange(v, v + 1, mo::acquire));
  return 1;
}

__always_inline void arch_write_lock(rwlock_t* l) {
  for (;;) {
    u32 v = 0;
    if (l->lock.compare_exchange(v, RW_LOCK_WRITER, mo::acquire)) return;
    while (l->lock.load(mo::relaxed) != 0) cpu_relax();
  }
}

__always_inline int arch_write_trylock(rwlock_t* l) {
  u32 v = 0;
  return l->lock.compare_exchange(v, RW_LOCK_WRITER, mo::acquire) ? 1 : 0;
}

__always_inline void arch_read_unlock(rwlock_t* l) { read_unlock(l); }
__always_inline void arch_write_unlock(rwlock_t* l) { write_unlock(l); }

// The prologues and epilogues of the variants, one for every kind of lock.
template <typename L, void (*Take)(L*)>
__always_inline void take_bh(L* l) {
  preempt_count_add(SOFTIRQ_LOCK_OFFSET);
  barrier();
  Take(l);
}
template <typename L, void (*Take)(L*)>
__always_inline void take_irq(L* l) {
  arch_local_irq_disable();
  Take(l);
}
template <typename L, void (*Take)(L*)>
__always_inline unsigned long take_irqsave(L* l) {
  unsigned long flags = arch_local_irq_save();
  Take(l);
  return flags;
}
template <typename L, void (*Drop)(L*)>
__always_inline void drop_bh(L* l, unsigned long ip) {
  Drop(l);
  __local_bh_enable_ip(ip, SOFTIRQ_LOCK_OFFSET);
}
template <typename L, void (*Drop)(L*)>
__always_inline void drop_irqrestore(L* l, unsigned long flags) {
  Drop(l);
  arch_local_irq_restore(flags);
}

}  // namespace

int in_lock_functions(unsigned long addr) {
  return addr >= reinterpret_cast<unsigned long>(__lock_text_start) &&
         addr < reinterpret_cast<unsigned long>(__lock_text_end);
}

__lockfunc void _raw_spin_lock(spinlock_t* l) { arch_spin_lock(l); }
__lockfunc void _raw_spin_lock_bh(spinlock_t* l) { take_bh<spinlock_t, arch_spin_lock>(l); }
__lockfunc void _raw_spin_lock_irq(spinlock_t* l) { take_irq<spinlock_t, arch_spin_lock>(l); }
__lockfunc unsigned long _raw_spin_lock_irqsave(spinlock_t* l) {
  return take_irqsave<spinlock_t, arch_spin_lock>(l);
}
__lockfunc int _raw_spin_trylock(spinlock_t* l) { return arch_spin_trylock(l); }
__lockfunc int _raw_spin_trylock_bh(spinlock_t* l) {
  preempt_count_add(SOFTIRQ_LOCK_OFFSET);
  barrier();
  if (arch_spin_trylock(l)) return 1;
  __local_bh_enable_ip(caller_ip(), SOFTIRQ_LOCK_OFFSET);
  return 0;
}
__lockfunc void _raw_spin_unlock_bh(spinlock_t* l) {
  drop_bh<spinlock_t, arch_spin_unlock>(l, caller_ip());
}
__lockfunc void _raw_spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
  drop_irqrestore<spinlock_t, arch_spin_unlock>(l, flags);
}

__lockfunc void _raw_read_lock(rwlock_t* l) { arch_read_lock(l); }
__lockfunc void _raw_read_lock_bh(rwlock_t* l) { take_bh<rwlock_t, arch_read_lock>(l); }
__lockfunc void _raw_read_lock_irq(rwlock_t* l) { take_irq<rwlock_t, arch_read_lock>(l); }
__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t* l) {
  return take_irqsave<rwlock_t, arch_read_lock>(l);
}
__lockfunc int _raw_read_trylock(rwlock_t* l) { return arch_read_trylock(l); }
__lockfunc void _raw_read_unlock_bh(rwlock_t* l) { drop_bh<rwlock_t, arch_read_unlock>(l, caller_ip()); }
__lockfunc void _raw_read_unlock_irqrestore(rwlock_t* l, unsigned long flags) {
  drop_irqrestore<rwlock_t, arch_read_unlock>(l, flags);
}

__lockfunc void _raw_write_lock(rwlock_t* l) { arch_write_lock(l); }
__lockfunc void _raw_write_lock_bh(rwlock_t* l) { take_bh<rwlock_t, arch_write_lock>(l); }
__lockfunc void _raw_write_lock_irq(rwlock_t* l) { take_irq<rwlock_t, arch_write_lock>(l); }
__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t* l) {
  return take_irqsave<rwlock_t, arch_write_lock>(l);
}
__lockfunc int _raw_write_trylock(rwlock_t* l) { return arch_write_trylock(l); }
__lockfunc void _raw_write_unlock_bh(rwlock_t* l) { drop_bh<rwlock_t, arch_write_unlock>(l, caller_ip()); }
__lockfunc void _raw_write_unlock_irqrestore(rwlock_t* l, unsigned long flags) {
  drop_irqrestore<rwlock_t, arch_write_unlock>(l, flags);
}

void spin_unlock_wait(spinlock_t* l) {
  u16 owner = ticket::served(l, __ATOMIC_SEQ_CST);
  for (;;) {
    u32 v = l->lock.load(mo::acquire);
    if ((v >> 16) == (v & 0xFFFF) || (v & 0xFFFF) != owner) break;
    cpu_relax();
  }
  smp_mb();
}

// The spinning part of the ticket lock, last in the lock text: the word is only read.
__lockfunc void __raw_spin_lock_wait(spinlock_t* l, u32 old) {
  u16 my = static_cast<u16>(old >> 16);
  u32 d = static_cast<u16>(my - static_cast<u16>(old));
  for (;;) {
    ticket_backoff(d);
    u16 s = ticket::served(l, __ATOMIC_ACQUIRE);
    if (s == my) return;
    d = static_cast<u16>(my - s) - 1;
  }
}

}  // namespace krevo
