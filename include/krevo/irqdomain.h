// Interrupt domains: one controller's hardware numbers mapped to interrupt numbers.
#pragma once
#include <krevo/list.h>
#include <krevo/radix-tree.h>
#include <krevo/types.h>

namespace krevo {

struct device_node;
struct fwnode_handle;
struct irq_domain;
struct irq_data;
struct irq_chip;
struct cpumask;
using irq_flow_handler_t = void (*)(struct irq_desc* desc);

// Bus tokens.
constexpr u32 DOMAIN_BUS_ANY = 0, DOMAIN_BUS_WIRED = 1;

struct irq_domain_ops {
  int (*match)(irq_domain* d, device_node* node, u32 bus_token) = nullptr;
  int (*select)(irq_domain* d, struct irq_fwspec* spec, u32 bus_token) = nullptr;
  int (*map)(irq_domain* d, unsigned virq, unsigned long hw) = nullptr;
  void (*unmap)(irq_domain* d, unsigned virq) = nullptr;
  int (*xlate)(irq_domain* d, device_node* node, const u32* intspec, unsigned intsize,
               unsigned long* out_hwirq, unsigned* out_type) = nullptr;
};

constexpr unsigned IRQ_DOMAIN_MAX_PARAMS = 16;

// A firmware interrupt specifier.
struct irq_fwspec {
  fwnode_handle* fwnode;
  int param_count;
  u32 param[IRQ_DOMAIN_MAX_PARAMS];
};

// The device-tree form of a specifier.
struct of_phandle_args {
  device_node* np;
  int args_count;
  u32 args[IRQ_DOMAIN_MAX_PARAMS];
};

// A firmware handle; an irqchip handle (type 6) carries a name and a data pointer.
constexpr u32 FWNODE_IRQCHIP = 6;
struct fwnode_handle {
  u32 type;
  fwnode_handle* secondary;
};
struct irqchip_fwid {
  fwnode_handle fwnode;
  char* name;
  void* data;
};

struct irq_domain {
  list_head link;
  const char* name;
  const irq_domain_ops* ops;
  void* host_data;
  u32 flags;
  fwnode_handle* fwnode;
  u32 bus_token;
  void* generic_chips;
  unsigned long hwirq_max;
  unsigned direct_max;
  unsigned linear_size;
  radix_tree_root revmap_tree;
  unsigned linear_map[];
};

extern const irq_domain_ops irq_domain_simple_ops;

irq_domain* __irq_domain_add(fwnode_handle* fwnode, unsigned size, unsigned long hwirq_max,
                             unsigned direct_max, const irq_domain_ops* ops, void* host_data);
inline irq_domain* irq_domain_add_linear(device_node*, unsigned size, const irq_domain_ops* ops,
                                         void* host_data) {
  return __irq_domain_add(nullptr, size, size, 0, ops, host_data);
}
inline irq_domain* irq_domain_add_tree(device_node*, const irq_domain_ops* ops, void* host_data) {
  return __irq_domain_add(nullptr, 0, ~0ul, 0, ops, host_data);
}
irq_domain* irq_domain_add_simple(device_node* node, unsigned size, unsigned first_irq,
                                  const irq_domain_ops* ops, void* host_data);
// Hardware numbers first_hwirq.. are interrupts first_irq.., each mapped through
// ops->map at once. Null when it cannot be made.
irq_domain* irq_domain_add_legacy(device_node* node, unsigned size, unsigned first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops* ops,
                                  void* host_data);
void irq_domain_remove(irq_domain* d);
void irq_set_default_host(irq_domain* d);
extern irq_domain* irq_default_domain;
irq_domain* irq_find_matching_fwspec(irq_fwspec* spec, u32 bus_token);
fwnode_handle* irq_domain_alloc_fwnode(void* data);
void irq_domain_free_fwnode(fwnode_handle* fwnode);

[[nodiscard]] int irq_domain_associate(irq_domain* d, unsigned irq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain* d, unsigned irq_base, unsigned long hwirq_base,
                               unsigned count);
void irq_domain_disassociate(irq_domain* d, unsigned irq);
// Interrupt numbers, or 0 for none.
unsigned irq_create_mapping(irq_domain* d, unsigned long hwirq);
unsigned irq_create_direct_mapping(irq_domain* d);
[[nodiscard]] int irq_create_strict_mappings(irq_domain* d, unsigned irq_base,
                                             unsigned long hwirq_base, unsigned count);
unsigned irq_create_fwspec_mapping(irq_fwspec* spec);
unsigned irq_create_of_mapping(of_phandle_args* irq_data);
unsigned irq_find_mapping(irq_domain* d, unsigned long hwirq);
void irq_dispose_mapping(unsigned irq);
irq_data* irq_domain_get_irq_data(irq_domain* d, unsigned irq);
int irq_domain_alloc_descs(int virq, unsigned cnt, unsigned long hwirq, int node,
                           const cpumask* affinity);
void irq_domain_set_info(irq_domain* d, unsigned irq, unsigned long hwirq, irq_chip* chip,
                         void* chip_data, irq_flow_handler_t handler, void* handler_data,
                         const char* handler_name);

int irq_domain_xlate_onecell(irq_domain* d, device_node* node, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, unsigned* out_type);
int irq_domain_xlate_twocell(irq_domain* d, device_node* node, const u32* intspec, unsigned intsize,
                             unsigned long* out_hwirq, unsigned* out_type);
int irq_domain_xlate_onetwocell(irq_domain* d, device_node* node, const u32* intspec,
                                unsigned intsize, unsigned long* out_hwirq, unsigned* out_type);

}  // namespace krevo
