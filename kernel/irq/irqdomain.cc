// Interrupt domains (interim: fixed-range domains only, no firmware lookup).
#include <krevo/errno.h>
#include <krevo/irq.h>
#include <krevo/irqdomain.h>
#include <krevo/slab.h>

namespace krevo {

irq_domain* irq_domain_add_legacy(device_node* node, unsigned size, unsigned first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops* ops,
                                  void* host_data) {
  if (!size || first_irq + size > NR_IRQS) return nullptr;
  auto* d = static_cast<irq_domain*>(kzalloc(sizeof(irq_domain), GFP_KERNEL));
  if (!d) return nullptr;
  d->ops = ops;
  d->host_data = host_data;
  d->of_node = node;
  d->first_irq = first_irq;
  d->first_hwirq = first_hwirq;
  d->size = size;
  for (unsigned i = 0; i < size; i++) {
    irq_get_irq_data(first_irq + i)->hwirq = first_hwirq + i;
    if (ops && ops->map) (void)ops->map(d, first_irq + i, first_hwirq + i);
  }
  return d;
}

unsigned irq_find_mapping(irq_domain* d, unsigned long hwirq) {
  if (!d || hwirq < d->first_hwirq || hwirq - d->first_hwirq >= d->size) return 0;
  return d->first_irq + static_cast<unsigned>(hwirq - d->first_hwirq);
}

int irq_domain_xlate_onecell(irq_domain*, device_node*, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, unsigned* out_type) {
  if (intsize < 1) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = 0;
  return 0;
}

}  // namespace krevo
