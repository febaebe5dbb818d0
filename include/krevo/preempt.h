// Preemption and interrupt-context counts, kept in the thread information.
#pragma once
#include "asm/thread_info.h"

namespace krevo {

constexpr s32 PREEMPT_OFFSET = 1, SOFTIRQ_OFFSET = 0x100, HARDIRQ_OFFSET = 0x10000,
              NMI_OFFSET = 0x100000;
constexpr s32 SOFTIRQ_MASK = 0xFF00, HARDIRQ_MASK = 0xF0000, NMI_MASK = 0x100000;

inline s32 preempt_count() { return current_thread_info()->preempt_count; }
inline void preempt_count_add(s32 v) { current_thread_info()->preempt_count += v; }
inline void preempt_count_sub(s32 v) { current_thread_info()->preempt_count -= v; }
inline void preempt_disable() { preempt_count_add(1); }
inline void preempt_enable() { preempt_count_sub(1); }
inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
inline bool in_nmi() { return preempt_count() & NMI_MASK; }

}  // namespace krevo
