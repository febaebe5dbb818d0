// What the parts of the interrupt core share: the line primitives (each with the
// descriptor's lock held) and the descriptor defaults.
#pragma once
#include <krevo/irqdesc.h>

namespace krevo {

unsigned irq_startup(irq_desc* desc, bool resend);
void irq_shutdown(irq_desc* desc);
void irq_enable(irq_desc* desc);
void irq_disable(irq_desc* desc);
void irq_percpu_enable(irq_desc* desc, unsigned cpu);
void irq_percpu_disable(irq_desc* desc, unsigned cpu);
void mask_irq(irq_desc* desc);
void unmask_irq(irq_desc* desc);
void unmask_threaded_irq(irq_desc* desc);
void check_irq_resend(irq_desc* desc);
int __irq_set_trigger(irq_desc* desc, unsigned type);
// As handle_irq_event, without the random pool and the unhandled-interrupt detector.
irqreturn_t handle_irq_event_untracked(irq_desc* desc);
// Removes one disable level (the caller reports an unknown line).
void __enable_irq(irq_desc* desc);
// The descriptor's dump, as an unexpected event shows it.
void print_irq_desc(unsigned irq, irq_desc* desc);
// Resets desc to the defaults of number irq (the action chain is left alone).
void desc_set_defaults(unsigned irq, irq_desc* desc);

// The unhandled-interrupt detector, after each event's chain ran (lock not held), and the
// wait of a flow that meets a line under poll (lock held): whether it may run the chain.
void note_interrupt(irq_desc* desc, irqreturn_t result);
bool irq_wait_for_poll(irq_desc* desc);

// Empties the domain list (start-up).
void irq_domain_init_list();

inline void irq_state_set(irq_desc* desc, u32 bits) { desc->irq_common.state |= bits; }
inline void irq_state_clr(irq_desc* desc, u32 bits) { desc->irq_common.state &= ~bits; }
inline bool irq_state_test(const irq_desc* desc, u32 bits) { return desc->irq_common.state & bits; }

// A descriptor locked for process-context changes, unlocked when it goes out of scope.
class DescLock {
 public:
  DescLock(unsigned irq, bool bus, unsigned check)
      : bus_(bus), desc_(__irq_get_desc_lock(irq, &flags_, bus, check)) {}
  ~DescLock() {
    if (desc_) __irq_put_desc_unlock(desc_, flags_, bus_);
  }
  DescLock(const DescLock&) = delete;
  DescLock& operator=(const DescLock&) = delete;
  irq_desc* get() const { return desc_; }
  explicit operator bool() const { return desc_ != nullptr; }
  irq_desc* operator->() const { return desc_; }

 private:
  unsigned long flags_ = 0;
  bool bus_;
  irq_desc* desc_;
};

}  // namespace krevo
