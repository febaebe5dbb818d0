// Interrupt domains: a controller's hardware numbers mapped to interrupt numbers.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct device_node;
struct irq_domain;

struct irq_domain_ops {
  int (*map)(irq_domain* d, unsigned virq, unsigned long hw);
  int (*xlate)(irq_domain* d, device_node* node, const u32* intspec, unsigned intsize,
               unsigned long* out_hwirq, unsigned* out_type);
};

struct irq_domain {
  const irq_domain_ops* ops;
  void* host_data;
  device_node* of_node;
  unsigned first_irq;
  unsigned long first_hwirq;
  unsigned size;
};

// A domain over a fixed range: hardware numbers first_hwirq.. are interrupts
// first_irq.., each mapped through ops->map at once. Null when it cannot be made.
irq_domain* irq_domain_add_legacy(device_node* node, unsigned size, unsigned first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops* ops,
                                  void* host_data);
// The interrupt number of a hardware number of the domain, or 0.
unsigned irq_find_mapping(irq_domain* d, unsigned long hwirq);
int irq_domain_xlate_onecell(irq_domain* d, device_node* node, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, unsigned* out_type);

}  // namespace krevo
