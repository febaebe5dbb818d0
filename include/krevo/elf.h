// The ELF file format's 32-bit headers, as executables and modules carry them.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr unsigned EI_NIDENT = 16, EI_CLASS = 4;
constexpr u8 ELFCLASS32 = 1, ELFCLASS64 = 2;
constexpr u32 PT_LOAD = 1, PT_INTERP = 3;

struct Elf32_Ehdr {
  u8 e_ident[EI_NIDENT];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u32 e_entry;
  u32 e_phoff;
  u32 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(Elf32_Ehdr) == 52 && offsetof(Elf32_Ehdr, e_flags) == 36 &&
              offsetof(Elf32_Ehdr, e_phnum) == 44);

struct Elf32_Phdr {
  u32 p_type;
  u32 p_offset;
  u32 p_vaddr;
  u32 p_paddr;
  u32 p_filesz;
  u32 p_memsz;
  u32 p_flags;
  u32 p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32 && offsetof(Elf32_Phdr, p_filesz) == 16);

// Section headers, symbols and REL relocations of relocatable objects (modules).
struct Elf32_Shdr {
  u32 sh_name;
  u32 sh_type;
  u32 sh_flags;
  u32 sh_addr;
  u32 sh_offset;
  u32 sh_size;
  u32 sh_link;
  u32 sh_info;
  u32 sh_addralign;
  u32 sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40 && offsetof(Elf32_Shdr, sh_addr) == 12 &&
              offsetof(Elf32_Shdr, sh_info) == 28);

struct Elf32_Sym {
  u32 st_name;
  u32 st_value;
  u32 st_size;
  u8 st_info;
  u8 st_other;
  u16 st_shndx;
};
static_assert(sizeof(Elf32_Sym) == 16 && offsetof(Elf32_Sym, st_info) == 12);

constexpr u8 STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
constexpr u8 ELF32_ST_BIND(u8 info) { return info >> 4; }

struct Elf32_Rel {
  u32 r_offset;
  u32 r_info;
};
static_assert(sizeof(Elf32_Rel) == 8);

constexpr u32 ELF32_R_SYM(u32 info) { return info >> 8; }
constexpr u32 ELF32_R_TYPE(u32 info) { return info & 0xff; }

}  // namespace krevo
