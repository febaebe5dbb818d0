// Interrupt domains: the domain list and default domain, association of interrupt
// numbers with a controller's hardware numbers through the direct, linear and tree
// reverse maps, mappings made on demand, and the standard specifier translations.
#include <krevo/errno.h>
#include <krevo/irqdesc.h>
#include <krevo/irqdomain.h>
#include <krevo/kernel.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/slab.h>
#include "internals.h"

namespace krevo {

irq_domain* irq_default_domain;
const irq_domain_ops irq_domain_simple_ops = {.xlate = irq_domain_xlate_onetwocell};

namespace {

LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(irq_domain_mutex);
DEFINE_MUTEX(revmap_trees_mutex);

// This system has no device tree: a node has no firmware handle.
fwnode_handle* of_node_to_fwnode(device_node*) { return nullptr; }

const char* domain_name(irq_domain* d) { return d->name ? d->name : ""; }

}  // namespace

void irq_domain_init_list() {
  INIT_LIST_HEAD(&irq_domain_list);
  irq_default_domain = nullptr;
}

irq_domain* __irq_domain_add(fwnode_handle* fwnode, unsigned size, unsigned long hwirq_max,
                             unsigned direct_max, const irq_domain_ops* ops, void* host_data) {
  auto* d = static_cast<irq_domain*>(
      kzalloc(sizeof(irq_domain) + sizeof(unsigned) * size, GFP_KERNEL));
  if (WARN(!d, "irq domain: no memory\n")) return nullptr;
  INIT_RADIX_TREE(&d->revmap_tree, GFP_KERNEL);
  d->ops = ops;
  d->host_data = host_data;
  d->fwnode = fwnode;
  d->hwirq_max = hwirq_max;
  d->linear_size = size;
  d->direct_max = direct_max;
  MutexGuard g(irq_domain_mutex);
  list_add(&d->link, &irq_domain_list);
  return d;
}

void irq_domain_remove(irq_domain* d) {
  {
    MutexGuard g(irq_domain_mutex);
    WARN(!radix_tree_empty(&d->revmap_tree), "irq domain %s: reverse tree not empty\n",
         domain_name(d));
    list_del(&d->link);
    if (irq_default_domain == d) irq_default_domain = nullptr;
  }
  kfree(d);
}

void irq_set_default_host(irq_domain* d) {
  MutexGuard g(irq_domain_mutex);
  irq_default_domain = d;
}

irq_domain* irq_domain_add_simple(device_node* node, unsigned size, unsigned first_irq,
                                  const irq_domain_ops* ops, void* host_data) {
  irq_domain* d = __irq_domain_add(of_node_to_fwnode(node), size, size, 0, ops, host_data);
  if (d && first_irq > 0) irq_domain_associate_many(d, first_irq, 0, size);
  return d;
}

irq_domain* irq_domain_add_legacy(device_node* node, unsigned size, unsigned first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops* ops,
                                  void* host_data) {
  unsigned n = static_cast<unsigned>(first_hwirq) + size;
  irq_domain* d = __irq_domain_add(of_node_to_fwnode(node), n, n, 0, ops, host_data);
  if (d) irq_domain_associate_many(d, first_irq, first_hwirq, size);
  return d;
}

irq_domain* irq_find_matching_fwspec(irq_fwspec* spec, u32 bus_token) {
  fwnode_handle* fwnode = spec->fwnode;
  MutexGuard g(irq_domain_mutex);
  list_head* pos;
  list_for_each(pos, &irq_domain_list) {
    irq_domain* h = container_of(pos, irq_domain, link);
    bool rc;
    if (h->ops->select && spec->param_count)
      rc = h->ops->select(h, spec, bus_token);
    else if (h->ops->match)
      rc = h->ops->match(h, nullptr, bus_token);
    else
      rc = fwnode && h->fwnode == fwnode &&
           (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
    if (rc) return h;
  }
  return nullptr;
}

fwnode_handle* irq_domain_alloc_fwnode(void* data) {
  auto* fwid = static_cast<irqchip_fwid*>(kzalloc(sizeof(irqchip_fwid), GFP_KERNEL));
  if (!fwid) return nullptr;
  fwid->name = kasprintf(GFP_KERNEL, "irqchip@%p", data);
  if (!fwid->name) {
    kfree(fwid);
    return nullptr;
  }
  fwid->data = data;
  fwid->fwnode.type = FWNODE_IRQCHIP;
  return &fwid->fwnode;
}

void irq_domain_free_fwnode(fwnode_handle* fwnode) {
  if (WARN(!fwnode || fwnode->type != FWNODE_IRQCHIP, "not an irqchip firmware handle\n")) return;
  irqchip_fwid* fwid = container_of(fwnode, irqchip_fwid, fwnode);
  kfree(fwid->name);
  kfree(fwid);
}

int irq_domain_associate(irq_domain* d, unsigned irq, unsigned long hwirq) {
  irq_data* data = irq_get_irq_data(irq);
  if (WARN(hwirq >= d->hwirq_max, "error: hwirq 0x%x is too large for %s\n",
           static_cast<unsigned>(hwirq), domain_name(d)))
    return -EINVAL;
  if (WARN(!data, "error: virq%i is not allocated", irq)) return -EINVAL;
  if (WARN(data->domain, "error: virq%i is already associated", irq)) return -EINVAL;
  {
    MutexGuard g(irq_domain_mutex);
    data->hwirq = hwirq;
    data->domain = d;
    if (d->ops->map) {
      int ret = d->ops->map(d, irq, hwirq);
      if (ret) {
        if (ret != -EPERM)
          pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain_name(d),
                  hwirq, irq, ret);
        data->domain = nullptr;
        data->hwirq = 0;
        return ret;
      }
      if (!d->name && data->chip) d->name = data->chip->name;
    }
    if (hwirq < d->linear_size) {
      d->linear_map[hwirq] = irq;
    } else {
      MutexGuard t(revmap_trees_mutex);
      if (radix_tree_insert(&d->revmap_tree, hwirq, data)) {
        data->domain = nullptr;
        data->hwirq = 0;
        return -ENOMEM;
      }
    }
  }
  irq_clear_status_flags(irq, IRQ_NOREQUEST);
  return 0;
}

void irq_domain_associate_many(irq_domain* d, unsigned irq_base, unsigned long hwirq_base,
                               unsigned count) {
  for (unsigned i = 0; i < count; i++) (void)irq_domain_associate(d, irq_base + i, hwirq_base + i);
}

void irq_domain_disassociate(irq_domain* d, unsigned irq) {
  irq_data* data = irq_get_irq_data(irq);
  if (WARN(!data || data->domain != d, "virq%i doesn't exist; cannot disassociate\n", irq)) return;
  unsigned long hwirq = data->hwirq;
  irq_set_status_flags(irq, IRQ_NOREQUEST);
  irq_set_chip_and_handler(irq, nullptr, nullptr);
  synchronize_irq(irq);
  if (d->ops->unmap) d->ops->unmap(d, irq);
  smp_mb();
  data->domain = nullptr;
  data->hwirq = 0;
  if (hwirq < d->linear_size) {
    d->linear_map[hwirq] = 0;
  } else {
    MutexGuard t(revmap_trees_mutex);
    (void)radix_tree_delete(&d->revmap_tree, hwirq);
  }
}

int irq_domain_alloc_descs(int virq, unsigned cnt, unsigned long hwirq, int node,
                           const cpumask* affinity) {
  if (virq >= 0) return __irq_alloc_descs(virq, static_cast<unsigned>(virq), cnt, node, nullptr, affinity);
  unsigned hint = static_cast<unsigned>(hwirq % nr_irqs);
  if (hint == 0) hint++;
  int ret = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
  if (ret <= 0 && hint > 1) ret = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
  return ret;
}

unsigned irq_find_mapping(irq_domain* d, unsigned long hwirq) {
  if (!d) d = irq_default_domain;
  if (!d) return 0;
  if (hwirq < d->direct_max) {
    irq_data* data = irq_domain_get_irq_data(d, static_cast<unsigned>(hwirq));
    if (data && data->hwirq == hwirq) return static_cast<unsigned>(hwirq);
  }
  if (hwirq < d->linear_size) return d->linear_map[hwirq];
  rcu_read_lock();
  auto* data = static_cast<irq_data*>(radix_tree_lookup(&d->revmap_tree, hwirq));
  rcu_read_unlock();
  return data ? data->irq : 0;
}

unsigned irq_create_mapping(irq_domain* d, unsigned long hwirq) {
  if (!d) d = irq_default_domain;
  if (!d) {
    WARN(true, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
    return 0;
  }
  if (unsigned virq = irq_find_mapping(d, hwirq)) return virq;
  int virq = irq_domain_alloc_descs(-1, 1, hwirq, 0, nullptr);
  if (virq <= 0) return 0;
  if (irq_domain_associate(d, static_cast<unsigned>(virq), hwirq)) {
    irq_free_descs(static_cast<unsigned>(virq), 1);
    return 0;
  }
  return static_cast<unsigned>(virq);
}

unsigned irq_create_direct_mapping(irq_domain* d) {
  if (!d) d = irq_default_domain;
  if (!d) return 0;
  int virq = irq_domain_alloc_descs(-1, 1, 0, 0, nullptr);
  if (virq == 0) return 0;
  if (static_cast<unsigned>(virq) >= d->direct_max) {
    pr_err("irq: ERROR: no free irqs available below %i maximum\n", d->direct_max);
    if (virq > 0) irq_free_descs(static_cast<unsigned>(virq), 1);
    return 0;
  }
  if (irq_domain_associate(d, static_cast<unsigned>(virq), static_cast<unsigned>(virq))) {
    irq_free_descs(static_cast<unsigned>(virq), 1);
    return 0;
  }
  return static_cast<unsigned>(virq);
}

int irq_create_strict_mappings(irq_domain* d, unsigned irq_base, unsigned long hwirq_base,
                               unsigned count) {
  int ret = __irq_alloc_descs(static_cast<int>(irq_base), irq_base, count, 0, nullptr, nullptr);
  if (ret < 0) return ret;
  irq_domain_associate_many(d, irq_base, hwirq_base, count);
  return 0;
}

unsigned irq_create_fwspec_mapping(irq_fwspec* spec) {
  irq_domain* d;
  if (spec->fwnode) {
    d = irq_find_matching_fwspec(spec, DOMAIN_BUS_WIRED);
    if (!d) d = irq_find_matching_fwspec(spec, DOMAIN_BUS_ANY);
  } else {
    d = irq_default_domain;
  }
  if (!d) {
    pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
    return 0;
  }
  unsigned long hwirq;
  unsigned type = IRQ_TYPE_NONE;
  if (d->ops->xlate) {
    if (d->ops->xlate(d, nullptr, spec->param, static_cast<unsigned>(spec->param_count), &hwirq,
                      &type))
      return 0;
  } else {
    hwirq = spec->param[0];
  }
  if (WARN(type & ~IRQ_TYPE_SENSE_MASK, "irq: trigger type %#x out of range\n", type))
    type &= IRQ_TYPE_SENSE_MASK;

  if (unsigned virq = irq_find_mapping(d, hwirq)) {
    irq_data* data = irq_get_irq_data(virq);
    unsigned cur = irqd_get_trigger_type(data);
    if (type == IRQ_TYPE_NONE || type == cur) return virq;
    if (cur == IRQ_TYPE_NONE) {
      data->common->state = (data->common->state & ~IRQST_TRIGGER_MASK) | type;
      return virq;
    }
    pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
    return 0;
  }
  unsigned virq = irq_create_mapping(d, hwirq);
  if (!virq) return 0;
  irq_data* data = irq_get_irq_data(virq);
  if (!data) {
    irq_dispose_mapping(virq);
    return 0;
  }
  data->common->state = (data->common->state & ~IRQST_TRIGGER_MASK) | type;
  return virq;
}

unsigned irq_create_of_mapping(of_phandle_args* irq_data) {
  irq_fwspec spec = {};
  spec.fwnode = of_node_to_fwnode(irq_data->np);
  spec.param_count = irq_data->args_count;
  for (int i = 0; i < irq_data->args_count && i < static_cast<int>(IRQ_DOMAIN_MAX_PARAMS); i++)
    spec.param[i] = irq_data->args[i];
  return irq_create_fwspec_mapping(&spec);
}

void irq_dispose_mapping(unsigned irq) {
  irq_data* data = irq_get_irq_data(irq);
  if (!irq || !data) return;
  irq_domain* d = data->domain;
  if (WARN(!d, "irq %u: no domain\n", irq)) return;
  irq_domain_disassociate(d, irq);
  irq_free_descs(irq, 1);
}

irq_data* irq_domain_get_irq_data(irq_domain* d, unsigned irq) {
  irq_data* data = irq_get_irq_data(irq);
  return data && data->domain == d ? data : nullptr;
}

void irq_domain_set_info(irq_domain* d, unsigned irq, unsigned long hwirq, irq_chip* chip,
                         void* chip_data, irq_flow_handler_t handler, void* handler_data,
                         const char* handler_name) {
  if (irq_data* data = irq_domain_get_irq_data(d, irq)) {
    data->hwirq = hwirq;
    data->chip = chip ? chip : &no_irq_chip;
    data->chip_data = chip_data;
  }
  __irq_set_handler(irq, handler, false, handler_name);
  (void)irq_set_handler_data(irq, handler_data);
}

namespace {

// The standard translations: the first cell is the hardware number, the second (when
// there is one and the form takes it) the trigger type.
int xlate_cells(const u32* intspec, unsigned intsize, unsigned need, bool type_cell,
                unsigned long* out_hwirq, unsigned* out_type) {
  if (WARN_ON(intsize < need)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = type_cell && intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
  return 0;
}

}  // namespace

int irq_domain_xlate_onecell(irq_domain*, device_node*, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, unsigned* out_type) {
  return xlate_cells(intspec, intsize, 1, false, out_hwirq, out_type);
}

int irq_domain_xlate_twocell(irq_domain*, device_node*, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, unsigned* out_type) {
  return xlate_cells(intspec, intsize, 2, true, out_hwirq, out_type);
}

int irq_domain_xlate_onetwocell(irq_domain*, device_node*, const u32* intspec, unsigned intsize,
                                unsigned long* out_hwirq, unsigned* out_type) {
  return xlate_cells(intspec, intsize, 1, true, out_hwirq, out_type);
}

}  // namespace krevo
