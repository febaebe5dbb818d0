// Interrupt lines as controllers see them: the chip operations, the per-line record
// handed to them, the settings and state bits, and the flow handlers.
#pragma once
#include <krevo/compiler.h>
#include <krevo/cpumask.h>
#include <krevo/interrupt.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct irq_desc;
struct irq_data;
struct irq_domain;
struct device;
struct seq_file;
struct msi_msg;
struct msi_desc;

// A controller's operations on one line; an empty slot is an operation the controller
// does not offer.
struct irq_chip {
  device* parent_device = nullptr;
  const char* name = nullptr;
  unsigned (*startup)(irq_data* d) = nullptr;
  void (*shutdown)(irq_data* d) = nullptr;
  void (*enable)(irq_data* d) = nullptr;
  void (*disable)(irq_data* d) = nullptr;
  void (*ack)(irq_data* d) = nullptr;
  void (*mask)(irq_data* d) = nullptr;
  void (*mask_ack)(irq_data* d) = nullptr;
  void (*unmask)(irq_data* d) = nullptr;
  void (*eoi)(irq_data* d) = nullptr;
  int (*set_affinity)(irq_data* d, const cpumask* dest, bool force) = nullptr;
  int (*retrigger)(irq_data* d) = nullptr;
  int (*set_type)(irq_data* d, unsigned type) = nullptr;
  int (*set_wake)(irq_data* d, unsigned on) = nullptr;
  void (*bus_lock)(irq_data* d) = nullptr;
  void (*bus_sync_unlock)(irq_data* d) = nullptr;
  void (*cpu_online)(irq_data* d) = nullptr;
  void (*cpu_offline)(irq_data* d) = nullptr;
  void (*suspend)(irq_data* d) = nullptr;
  void (*resume)(irq_data* d) = nullptr;
  void (*pm_shutdown)(irq_data* d) = nullptr;
  void (*calc_mask)(irq_data* d) = nullptr;
  void (*print_chip)(irq_data* d, seq_file* p) = nullptr;
  int (*request_resources)(irq_data* d) = nullptr;
  void (*release_resources)(irq_data* d) = nullptr;
  void (*compose_msi_msg)(irq_data* d, msi_msg* msg) = nullptr;
  void (*write_msi_msg)(irq_data* d, msi_msg* msg) = nullptr;
  int (*get_irqchip_state)(irq_data* d, unsigned which, bool* state) = nullptr;
  int (*set_irqchip_state)(irq_data* d, unsigned which, bool state) = nullptr;
  int (*set_vcpu_affinity)(irq_data* d, void* info) = nullptr;
  void (*ipi_send_single)(irq_data* d, unsigned cpu) = nullptr;
  void (*ipi_send_mask)(irq_data* d, const cpumask* dest) = nullptr;
  u32 flags = 0;
};

// Chip flags.
constexpr u32 CHIP_SET_TYPE_MASKED = 0x01, CHIP_EOI_IF_HANDLED = 0x02,
              CHIP_MASK_ON_SUSPEND = 0x04, CHIP_ONOFFLINE_ENABLED = 0x08,
              CHIP_SKIP_SET_WAKE = 0x10, CHIP_ONESHOT_SAFE = 0x20, CHIP_EOI_THREADED = 0x40;

// What set_type and set_affinity return besides an error.
constexpr int CHIP_SET_OK = 0, CHIP_SET_OK_NOCOPY = 1, CHIP_SET_OK_DONE = 2;

// Trigger types.
constexpr unsigned IRQ_TYPE_NONE = 0, IRQ_TYPE_EDGE_RISING = 1, IRQ_TYPE_EDGE_FALLING = 2,
                   IRQ_TYPE_LEVEL_HIGH = 4, IRQ_TYPE_LEVEL_LOW = 8,
                   IRQ_TYPE_SENSE_MASK = 0xf;

// Settings bits (a line's static properties).
constexpr unsigned long IRQ_TRIGGER_MASK = 0xf, IRQ_LEVEL = 0x100, IRQ_PER_CPU = 0x200,
                        IRQ_NOPROBE = 0x400, IRQ_NOREQUEST = 0x800, IRQ_NOAUTOEN = 0x1000,
                        IRQ_NOBALANCE = 0x2000, IRQ_MOVEINCTX = 0x4000,
                        IRQ_NESTEDTHREAD = 0x8000, IRQ_NOTHREAD = 0x10000,
                        IRQ_PERCPU_DEVID = 0x20000, IRQ_POLLED = 0x40000, IRQ_UNLAZY = 0x80000;
// The settings that irq_modify_status and the defaults touch.
constexpr unsigned long IRQ_SETTINGS_MASK = 0xfff0f;

// State bits (the state word of irq_common).
constexpr u32 IRQST_TRIGGER_MASK = 0xf, IRQST_PERCPU = 0x400, IRQST_NOBALANCE = 0x800,
              IRQST_AFFINITY_SET = 0x1000, IRQST_LEVEL = 0x2000, IRQST_WAKE_ENABLED = 0x4000,
              IRQST_MOVEINCTX = 0x8000, IRQST_DISABLED = 0x10000, IRQST_MASKED = 0x20000,
              IRQST_INPROGRESS = 0x40000, IRQST_WAKE_ARMED = 0x80000, IRQST_MANAGED = 0x200000;

// The part of a descriptor shared by every chip level.
struct irq_common {
  u32 state;
  void* handler_data;
  struct msi_desc* msi_desc;
  cpumask_t affinity;
};

// The record handed to every chip operation.
struct irq_data {
  u32 mask;
  unsigned irq;
  unsigned long hwirq;
  irq_common* common;
  irq_chip* chip;
  irq_domain* domain;
  void* chip_data;
};

inline u32 irqd_state(const irq_data* d) { return d->common->state; }
inline bool irqd_irq_disabled(const irq_data* d) { return irqd_state(d) & IRQST_DISABLED; }
inline bool irqd_irq_masked(const irq_data* d) { return irqd_state(d) & IRQST_MASKED; }
inline bool irqd_irq_inprogress(const irq_data* d) { return irqd_state(d) & IRQST_INPROGRESS; }
inline bool irqd_is_per_cpu(const irq_data* d) { return irqd_state(d) & IRQST_PERCPU; }
inline unsigned irqd_get_trigger_type(const irq_data* d) { return irqd_state(d) & IRQST_TRIGGER_MASK; }
inline const cpumask* irq_data_get_affinity_mask(irq_data* d) { return &d->common->affinity; }
inline void* irq_data_get_irq_chip_data(irq_data* d) { return d->chip_data; }

using irq_flow_handler_t = void (*)(irq_desc* desc);

// The mask new lines are steered by.
extern cpumask_t irq_default_affinity;

// The descriptor of irq, or null for 160 and more.
irq_desc* irq_to_desc(unsigned irq);
// irq's record for chip operations, or null.
irq_data* irq_get_irq_data(unsigned irq);

// Start-up set-up of every descriptor.
int early_irq_init();
// Runs irq's flow handler; 0, or -EINVAL (nothing runs) for a number without descriptor.
int generic_handle_irq(unsigned irq);

// Chip and flow set-up; each 0 or -EINVAL for a number without descriptor.
int irq_set_chip(unsigned irq, irq_chip* chip);
[[nodiscard]] int irq_set_irq_type(unsigned irq, unsigned type);
int irq_set_handler_data(unsigned irq, void* data);
int irq_set_chip_data(unsigned irq, void* data);
int irq_set_msi_desc_off(unsigned irq_base, unsigned irq_offset, msi_desc* entry);
int irq_set_msi_desc(unsigned irq, msi_desc* entry);
void irq_modify_status(unsigned irq, unsigned long clr, unsigned long set);
inline void irq_set_status_flags(unsigned irq, unsigned long set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
void __irq_set_handler(unsigned irq, irq_flow_handler_t handle, bool is_chained, const char* name);
inline void irq_set_handler(unsigned irq, irq_flow_handler_t handle) {
  __irq_set_handler(irq, handle, false, nullptr);
}
void irq_set_chained_handler_and_data(unsigned irq, irq_flow_handler_t handle, void* data);
void irq_set_chip_and_handler_name(unsigned irq, irq_chip* chip, irq_flow_handler_t handle,
                                   const char* name);
inline void irq_set_chip_and_handler(unsigned irq, irq_chip* chip, irq_flow_handler_t handle) {
  irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
[[nodiscard]] int irq_get_irqchip_state(unsigned irq, unsigned which, bool* state);
[[nodiscard]] int irq_set_irqchip_state(unsigned irq, unsigned which, bool val);
[[nodiscard]] int irq_set_vcpu_affinity(unsigned irq, void* info);
// Per-CPU-cookie lines: 0, -EINVAL or -ENOMEM.
[[nodiscard]] int irq_set_percpu_devid(unsigned irq);
[[nodiscard]] int irq_set_percpu_devid_partition(unsigned irq, const cpumask* affinity);
[[nodiscard]] int irq_get_percpu_devid_partition(unsigned irq, cpumask* affinity);

// Calls the chips' processor on-line and off-line operations for every allocated line.
void irq_cpu_online();
void irq_cpu_offline();
int irq_chip_compose_msi_msg(irq_data* d, msi_msg* msg);
int irq_chip_pm_get(irq_data* d);
int irq_chip_pm_put(irq_data* d);

// The generic layer's chips: "none" (every line starts on it) and "dummy".
extern irq_chip no_irq_chip;
extern irq_chip dummy_irq_chip;

// Flow handlers.
void handle_simple_irq(irq_desc* desc);
void handle_untracked_irq(irq_desc* desc);
void handle_level_irq(irq_desc* desc);
void handle_fasteoi_irq(irq_desc* desc);
void handle_edge_irq(irq_desc* desc);
void handle_percpu_irq(irq_desc* desc);
void handle_percpu_devid_irq(irq_desc* desc);
void handle_nested_irq(unsigned irq);
void handle_bad_irq(irq_desc* desc);

// The processor's report of an interrupt nobody set up (arch code).
void ack_bad_irq(unsigned irq);

}  // namespace krevo
