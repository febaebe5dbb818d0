// Interrupt descriptors, controller operations and flow handlers.
#pragma once
#include <krevo/compiler.h>
#include <krevo/cpumask.h>
#include <krevo/interrupt.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct irq_desc;
struct irq_data;

// A controller's operations on one interrupt; null entries are not offered.
struct irq_chip {
  const char* name;
  unsigned (*irq_startup)(irq_data* d);
  void (*irq_shutdown)(irq_data* d);
  void (*irq_enable)(irq_data* d);
  void (*irq_disable)(irq_data* d);
  void (*irq_ack)(irq_data* d);
  void (*irq_mask)(irq_data* d);
  void (*irq_mask_ack)(irq_data* d);
  void (*irq_unmask)(irq_data* d);
  void (*irq_eoi)(irq_data* d);
  int (*irq_set_affinity)(irq_data* d, const cpumask* dest, bool force);
};

// What set_affinity operations return besides a negative error.
constexpr int IRQ_SET_MASK_OK = 0, IRQ_SET_MASK_OK_NOCOPY = 1;

struct irq_common_data {
  cpumask_t affinity;  // the processors the interrupt may be handled on
  void* handler_data;
};

// State bits of irq_data.
constexpr u32 IRQD_AFFINITY_SET = 1u << 12, IRQD_IRQ_DISABLED = 1u << 16,
              IRQD_IRQ_MASKED = 1u << 17, IRQD_IRQ_INPROGRESS = 1u << 18;

struct irq_data {
  unsigned irq;
  unsigned long hwirq;
  irq_chip* chip;
  void* chip_data;
  u32 state;
};

// Settings of a descriptor (irq_modify_status).
constexpr unsigned long IRQ_LEVEL = 1u << 8, IRQ_PER_CPU = 1u << 9, IRQ_NOPROBE = 1u << 10,
                        IRQ_NOREQUEST = 1u << 11, IRQ_NOAUTOEN = 1u << 12;

using irq_flow_handler_t = void (*)(irq_desc* desc);

struct irq_desc {
  struct irq_common_data irq_common_data;
  struct irq_data irq_data;
  irq_flow_handler_t handle_irq;
  irqaction* action;
  unsigned long status_use_accessors;  // IRQ_* settings
  unsigned depth;                      // nested disables
  unsigned long threads_oneshot;       // one-shot threads still to run (none here)
  bool pending;                        // came while disabled
  unsigned kstat_irqs[NR_CPUS];
  raw_spinlock_t lock;
  irq_affinity_notify* affinity_notify;
  const char* name;
};

// The descriptor of irq, or null past the last one.
irq_desc* irq_to_desc(unsigned irq);
irq_data* irq_get_irq_data(unsigned irq);
inline irq_desc* irq_data_to_desc(irq_data* d) { return container_of(d, irq_desc, irq_data); }
inline const cpumask* irq_data_get_affinity_mask(irq_data* d) {
  return &irq_data_to_desc(d)->irq_common_data.affinity;
}
inline bool irqd_irq_disabled(const irq_data* d) { return d->state & IRQD_IRQ_DISABLED; }
inline bool irqd_irq_masked(const irq_data* d) { return d->state & IRQD_IRQ_MASKED; }
inline bool irqd_irq_inprogress(const irq_data* d) { return d->state & IRQD_IRQ_INPROGRESS; }

// The mask new interrupts are steered by.
extern cpumask_t irq_default_affinity;

// Puts every descriptor in its start state: no controller, no action, the default
// affinity, a handler that reports the interrupt as unexpected.
void early_irq_init();

// Runs irq's flow handler; 0, or -EINVAL for an unknown interrupt.
int generic_handle_irq(unsigned irq);

void irq_set_chip_and_handler_name(unsigned irq, irq_chip* chip, irq_flow_handler_t handle,
                                   const char* name);
inline void irq_set_chip_and_handler(unsigned irq, irq_chip* chip, irq_flow_handler_t handle) {
  irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
int irq_set_chip_data(unsigned irq, void* data);
void irq_modify_status(unsigned irq, unsigned long clr, unsigned long set);

// Flow handlers.
void handle_level_irq(irq_desc* desc);   // mask and ack, run, unmask unless disabled
void handle_percpu_irq(irq_desc* desc);  // ack, run, end of interrupt
void handle_bad_irq(irq_desc* desc);     // an interrupt nobody set up

// The processor's report of an interrupt nobody set up (arch code).
void ack_bad_irq(unsigned irq);

}  // namespace krevo
