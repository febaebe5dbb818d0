// The processor's part of module loading: applying a module's REL relocations (o32
// objects keep the addend in the patched word) and the modules' bus-error fix-up tables.
#include <krevo/elf.h>
#include <krevo/errno.h>
#include <krevo/extable.h>
#include <krevo/module.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/irqflags.h"
#include "asm/module.h"

namespace krevo {

list_head dbe_list = LIST_HEAD_INIT(dbe_list);
DEFINE_SPINLOCK(dbe_lock);

namespace {

enum : u32 {
  R_MIPS_NONE = 0,
  R_MIPS_32 = 2,
  R_MIPS_26 = 4,
  R_MIPS_HI16 = 5,
  R_MIPS_LO16 = 6,
  R_MIPS_PC16 = 10,
  R_MIPS_PC21_S2 = 60,
  R_MIPS_PC26_S2 = 61,
  R_MIPS_NUM_HANDLED = 62,
};

// The value the loader gives a symbol it could not resolve (and anything above it).
constexpr u32 UNRESOLVED_SYMBOL = 0xFFFFF001;

using reloc_handler = int (*)(module* me, u32* location, u32 v);

u32 address_of(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

int apply_r_mips_none(module*, u32*, u32) { return 0; }

int apply_r_mips_32_rel(module*, u32* location, u32 v) {
  *location += v;
  return 0;
}

int apply_r_mips_26_rel(module* me, u32* location, u32 v) {
  if (v % 4) {
    pr_err("module %s: dangerous R_MIPS_26 REL relocation\n", me->name);
    return -ENOEXEC;
  }
  if ((v & 0xf0000000) != ((address_of(location) + 4) & 0xf0000000)) {
    pr_err("module %s: relocation overflow\n", me->name);
    return -ENOEXEC;
  }
  *location = (*location & ~0x03ffffffu) | ((*location + (v >> 2)) & 0x03ffffff);
  return 0;
}

int apply_r_mips_hi16_rel(module* me, u32* location, u32 v) {
  auto* n = static_cast<mips_hi16*>(kmalloc(sizeof(mips_hi16), GFP_KERNEL));
  if (!n) return -ENOMEM;
  n->addr = location;
  n->value = v;
  n->next = me->arch.r_mips_hi16_list;
  me->arch.r_mips_hi16_list = n;
  return 0;
}

void free_relocation_chain(mips_hi16* l) {
  while (l) {
    mips_hi16* next = l->next;
    kfree(l);
    l = next;
  }
}

int apply_r_mips_lo16_rel(module* me, u32* location, u32 v) {
  u32 insnlo = *location;
  u32 addend = static_cast<u32>(static_cast<s32>(static_cast<s16>(insnlo & 0xffff)));
  mips_hi16* l = me->arch.r_mips_hi16_list;
  while (l) {
    mips_hi16* next = l->next;
    if (v != l->value) {
      free_relocation_chain(l);
      me->arch.r_mips_hi16_list = nullptr;
      pr_err("module %s: dangerous R_MIPS_LO16 REL relocation\n", me->name);
      return -ENOEXEC;
    }
    u32 insn = *l->addr;
    u32 val = ((insn & 0xffff) << 16) + addend + v;
    // The low half is added sign-extended: round the high half up when bit 15 is set.
    val = ((val >> 16) + ((val & 0x8000) != 0)) & 0xffff;
    *l->addr = (insn & ~0xffffu) | val;
    kfree(l);
    l = next;
  }
  me->arch.r_mips_hi16_list = nullptr;
  *location = (insnlo & ~0xffffu) | ((v + addend) & 0xffff);
  return 0;
}

// The PC-relative branches: an n-bit signed field counting words from the location.
template <unsigned Bits>
int apply_r_mips_pc_rel(module* me, u32* location, u32 v) {
  static_assert(Bits > 0 && Bits < 32);
  constexpr u32 mask = (1u << Bits) - 1;
  if (v % 4) {
    pr_err("module %s: dangerous R_MIPS_PC%u REL relocation\n", me->name, Bits);
    return -ENOEXEC;
  }
  u32 field = *location & mask;
  // Sign-extend the field, then add the word distance (an arithmetic shift).
  s32 offset = static_cast<s32>(field << (32 - Bits)) >> (32 - Bits);
  offset += static_cast<s32>(v - address_of(location)) >> 2;
  constexpr s32 lo = -(1 << (Bits - 1)), hi = (1 << (Bits - 1)) - 1;
  if (offset < lo || offset > hi) {
    pr_err("module %s: relocation overflow\n", me->name);
    return -ENOEXEC;
  }
  *location = (*location & ~mask) | (static_cast<u32>(offset) & mask);
  return 0;
}

constexpr auto make_handlers() {
  struct table {
    reloc_handler h[R_MIPS_NUM_HANDLED] = {};
  } t;
  t.h[R_MIPS_NONE] = apply_r_mips_none;
  t.h[R_MIPS_32] = apply_r_mips_32_rel;
  t.h[R_MIPS_26] = apply_r_mips_26_rel;
  t.h[R_MIPS_HI16] = apply_r_mips_hi16_rel;
  t.h[R_MIPS_LO16] = apply_r_mips_lo16_rel;
  t.h[R_MIPS_PC16] = apply_r_mips_pc_rel<16>;
  t.h[R_MIPS_PC21_S2] = apply_r_mips_pc_rel<21>;
  t.h[R_MIPS_PC26_S2] = apply_r_mips_pc_rel<26>;
  return t;
}

constexpr auto reloc_handlers_rel = make_handlers();

template <typename T>
T* at(u32 addr) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

}  // namespace

int apply_relocate(Elf32_Shdr* sechdrs, const char* strtab, unsigned symindex, unsigned relsec,
                   module* me) {
  const Elf32_Shdr& rs = sechdrs[relsec];
  const auto* rel = at<const Elf32_Rel>(rs.sh_addr);
  const auto* symtab = at<const Elf32_Sym>(sechdrs[symindex].sh_addr);
  u32 target = sechdrs[rs.sh_info].sh_addr;
  unsigned n = rs.sh_size / sizeof(Elf32_Rel);

  me->arch.r_mips_hi16_list = nullptr;
  for (unsigned i = 0; i < n; i++) {
    u32* location = at<u32>(target + rel[i].r_offset);
    const Elf32_Sym& sym = symtab[ELF32_R_SYM(rel[i].r_info)];
    if (sym.st_value >= UNRESOLVED_SYMBOL) {
      if (ELF32_ST_BIND(sym.st_info) == STB_WEAK) continue;
      pr_warn("%s: Unknown symbol %s\n", me->name, strtab + sym.st_name);
      return -ENOENT;
    }
    u32 type = ELF32_R_TYPE(rel[i].r_info);
    reloc_handler handler = type < R_MIPS_NUM_HANDLED ? reloc_handlers_rel.h[type] : nullptr;
    if (!handler) {
      pr_err("%s: Unknown relocation type %u\n", me->name, type);
      return -EINVAL;
    }
    if (int err = handler(me, location, sym.st_value)) return err;
  }
  // A HI16 with no LO16 after it cannot be completed.
  if (me->arch.r_mips_hi16_list) {
    free_relocation_chain(me->arch.r_mips_hi16_list);
    me->arch.r_mips_hi16_list = nullptr;
    return -ENOEXEC;
  }
  return 0;
}

int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* me) {
  const char* secstrings = at<const char>(sechdrs[hdr->e_shstrndx].sh_addr);
  INIT_LIST_HEAD(&me->arch.dbe_list);
  bool found = false;
  for (unsigned i = 0; i < hdr->e_shnum; i++) {
    const Elf32_Shdr& s = sechdrs[i];
    if (strcmp("__dbe_table", secstrings + s.sh_name)) continue;
    me->arch.dbe_start = at<const exception_table_entry>(s.sh_addr);
    me->arch.dbe_end = at<const exception_table_entry>(s.sh_addr + s.sh_size);
    found = true;
  }
  if (found) {
    SpinLockIrq g(dbe_lock);
    list_add(&me->arch.dbe_list, &dbe_list);
  }
  return 0;
}

void module_arch_cleanup(module* me) {
  SpinLockIrq g(dbe_lock);
  list_del_init(&me->arch.dbe_list);
}

const exception_table_entry* search_module_dbetables(unsigned long addr) {
  const exception_table_entry* e = nullptr;
  SpinLockIrqSave g(dbe_lock);
  mod_arch_specific* dbe;
  list_for_each_entry(dbe, &dbe_list, dbe_list) {
    if (dbe->dbe_end == dbe->dbe_start) continue;
    e = search_extable(dbe->dbe_start, dbe->dbe_end - 1, static_cast<u32>(addr));
    if (e) break;
  }
  return e;
}

}  // namespace krevo
