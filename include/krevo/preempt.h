// The preemption count of the running task (a word of its thread information): bits
// 0-7 the preemption-disable depth, bits 8-15 the soft-interrupt count (0x100 while a
// soft interrupt is served, 0x200 per bottom-half disable), bits 16-19 hard-interrupt
// nesting, bit 20 a non-maskable interrupt. Interrupt context is any of bits 8-20.
#pragma once
#include "asm/thread_info.h"
#include <krevo/compiler.h>

namespace krevo {

constexpr s32 PREEMPT_OFFSET = 1, SOFTIRQ_OFFSET = 0x100, HARDIRQ_OFFSET = 0x10000,
              NMI_OFFSET = 0x100000;
constexpr s32 PREEMPT_MASK = 0xFF, SOFTIRQ_MASK = 0xFF00, HARDIRQ_MASK = 0xF0000,
              NMI_MASK = 0x100000;
constexpr s32 SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;
constexpr s32 INTERRUPT_MASK = SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK;
static_assert(INTERRUPT_MASK == 0x1FFF00);

inline s32 preempt_count() { return READ_ONCE(current_thread_info()->preempt_count); }
inline void preempt_count_set(s32 v) { WRITE_ONCE(current_thread_info()->preempt_count, v); }
inline void preempt_count_add(s32 v) { current_thread_info()->preempt_count += v; }
inline void preempt_count_sub(s32 v) { current_thread_info()->preempt_count -= v; }
inline void preempt_disable() { preempt_count_add(1); }
inline void preempt_enable() { preempt_count_sub(1); }

inline s32 hardirq_count() { return preempt_count() & HARDIRQ_MASK; }
inline s32 softirq_count() { return preempt_count() & SOFTIRQ_MASK; }
inline s32 irq_count() { return preempt_count() & INTERRUPT_MASK; }
inline bool in_irq() { return hardirq_count(); }
inline bool in_softirq() { return softirq_count(); }
inline bool in_serving_softirq() { return softirq_count() & SOFTIRQ_OFFSET; }
inline bool in_interrupt() { return irq_count(); }
inline bool in_nmi() { return preempt_count() & NMI_MASK; }
inline bool in_task() { return !in_interrupt(); }

}  // namespace krevo
