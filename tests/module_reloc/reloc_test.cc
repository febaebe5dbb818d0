// Module relocations against the linker: objects compiled for the box are loaded into
// kernel memory section by section, relocated there by apply_relocate, and every word is
// compared with what ld.lld writes linking the same object at the same addresses. Then
// the refusals, on hand-made relocation tables.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host_command.h"
#include "host_errno_off.h"
#include "kernel_memory.h"
#include "krevo_test.h"
#include "log_capture.h"
#include <krevo/elf.h>
#include <krevo/errno.h>
#include <krevo/module.h>

namespace {

using krevo::Elf32_Ehdr;
using krevo::Elf32_Rel;
using krevo::Elf32_Shdr;
using krevo::Elf32_Sym;
using krevo_test::arena_alloc;

constexpr uint32_t SHT_SYMTAB = 2, SHT_NOBITS = 8, SHT_REL = 9, SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0, SHN_LORESERVE = 0xff00;

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  return {std::istreambuf_iterator<char>(f), {}};
}

template <class T>
T read_at(const std::vector<unsigned char>& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

struct ElfFile {
  std::vector<unsigned char> bytes;
  Elf32_Ehdr eh;
  std::vector<Elf32_Shdr> sh;
  explicit ElfFile(const std::string& path) : bytes(read_file(path)) {
    eh = read_at<Elf32_Ehdr>(bytes, 0);
    for (unsigned i = 0; i < eh.e_shnum; i++)
      sh.push_back(read_at<Elf32_Shdr>(bytes, eh.e_shoff + i * sizeof(Elf32_Shdr)));
  }
  std::string name(unsigned i) const {
    return reinterpret_cast<const char*>(bytes.data() + sh[eh.e_shstrndx].sh_offset + sh[i].sh_name);
  }
  int find(const std::string& n) const {
    for (unsigned i = 0; i < sh.size(); i++)
      if (name(i) == n) return static_cast<int>(i);
    return -1;
  }
};

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The object as the module loader lays it out: each allocated section in kernel memory,
// every header's sh_addr its place, the symbols' values final addresses (undefined ones
// from `externs`), then every REL section of an allocated section applied.
struct LoadedModule {
  ElfFile obj;
  Elf32_Shdr* sechdrs;
  std::map<std::string, uint32_t> placed;  // section name -> address
  krevo::module* mod;
  int result = 0;

  LoadedModule(const std::string& path, const std::map<std::string, uint32_t>& externs)
      : obj(path) {
    unsigned n = obj.sh.size();
    sechdrs = static_cast<Elf32_Shdr*>(arena_alloc(n * sizeof(Elf32_Shdr)));
    std::memcpy(sechdrs, obj.sh.data(), n * sizeof(Elf32_Shdr));
    for (unsigned i = 1; i < n; i++) {
      Elf32_Shdr& s = sechdrs[i];
      bool alloc = s.sh_flags & SHF_ALLOC;
      if (!alloc && s.sh_type != SHT_SYMTAB && s.sh_type != SHT_REL && i != obj.eh.e_shstrndx &&
          obj.name(i) != ".strtab")
        continue;
      auto* mem = static_cast<unsigned char*>(arena_alloc(s.sh_size ? s.sh_size : 4, 4096));
      if (s.sh_type == SHT_NOBITS)
        std::memset(mem, 0, s.sh_size);
      else
        std::memcpy(mem, obj.bytes.data() + s.sh_offset, s.sh_size);
      s.sh_addr = addr(mem);
      // The linker makes the ABI records itself; only the module's own sections compare.
      std::string nm = obj.name(i);
      if (alloc && nm.rfind(".MIPS.", 0) != 0 && nm != ".reginfo") placed[nm] = s.sh_addr;
    }
    unsigned symindex = 0;
    for (unsigned i = 1; i < n; i++)
      if (sechdrs[i].sh_type == SHT_SYMTAB) symindex = i;
    const char* strtab = reinterpret_cast<const char*>(
        static_cast<uintptr_t>(sechdrs[sechdrs[symindex].sh_link].sh_addr));
    auto* syms = reinterpret_cast<Elf32_Sym*>(static_cast<uintptr_t>(sechdrs[symindex].sh_addr));
    for (unsigned i = 1; i < sechdrs[symindex].sh_size / sizeof(Elf32_Sym); i++) {
      Elf32_Sym& s = syms[i];
      if (s.st_shndx == SHN_UNDEF) {
        auto e = externs.find(strtab + s.st_name);
        EXPECT_NE(e, externs.end()) << strtab + s.st_name;
        if (e != externs.end()) s.st_value = e->second;
      } else if (s.st_shndx < SHN_LORESERVE) {
        s.st_value += sechdrs[s.st_shndx].sh_addr;
      }
    }
    mod = static_cast<krevo::module*>(arena_alloc(sizeof(krevo::module)));
    std::memset(mod, 0, sizeof *mod);
    std::strcpy(mod->name, "reloc_test");
    for (unsigned i = 1; i < n && !result; i++)
      if (sechdrs[i].sh_type == SHT_REL && (sechdrs[sechdrs[i].sh_info].sh_flags & SHF_ALLOC))
        result = krevo::apply_relocate(sechdrs, strtab, symindex, i, mod);
  }
};

// Links the object with ld.lld at the loaded sections' addresses and the same externs,
// and compares every allocated section with contents.
void expect_words_as_linked(const LoadedModule& m, const std::string& obj,
                            const std::map<std::string, uint32_t>& externs) {
  std::string out = obj + ".linked." + std::to_string(::getpid());
  std::string cmd = "ld.lld -o " + out + " " + obj + " -e 0 --no-gc-sections";
  char buf[64];
  for (const auto& [name, at] : m.placed) {
    std::snprintf(buf, sizeof buf, "0x%x", at);
    cmd += " --section-start=" + name + "=" + buf;
  }
  for (const auto& [name, at] : externs) {
    std::snprintf(buf, sizeof buf, "0x%x", at);
    cmd += " --defsym=" + name + "=" + buf;
  }
  (void)krevo_test::host_tool_output(cmd + " 2>&1");
  ElfFile linked(out);
  std::remove(out.c_str());
  for (const auto& [name, at] : m.placed) {
    int li = linked.find(name);
    ASSERT_GE(li, 0) << name;
    const Elf32_Shdr& ls = linked.sh[li];
    ASSERT_EQ(ls.sh_addr, at) << name;
    if (ls.sh_type == SHT_NOBITS) continue;
    const auto* ours = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(at));
    for (uint32_t off = 0; off + 4 <= ls.sh_size; off += 4)
      EXPECT_EQ(ours[off / 4], read_at<uint32_t>(linked.bytes, ls.sh_offset + off))
          << name << "+0x" << std::hex << off;
  }
}

std::string object(const char* name) { return std::string(KREVO_RELOC_OBJDIR) + "/" + name; }

// External addresses near the module's (the box's calls reach 256 MB regions), with low
// halves on both sides of 0x8000 so that some HI16s take the carry of their LO16.
std::map<std::string, uint32_t> externs_near(uint32_t base) {
  return {{"ext_data", (base & 0xff000000) + 0x00237ff8},
          {"ext_far", (base & 0xff000000) + 0x004a8010},
          {"ext_fn", (base & ~0xfffu) + 0x40000},
          {"ext_branch", (base & ~0xfffu) - 0x8000}};
}

// The compiled module (calls, HI16/LO16 pairs, data pointers, a branch out of the section)
// and the assembled one (two HI16s before one LO16, the release-6 compact branches).
KERNEL_TEST(ModuleReloc, ObjectsMatchLinker) {
  auto probe = static_cast<unsigned char*>(arena_alloc(16));
  auto ext = externs_near(addr(probe));
  for (const char* name : {"reloc_module.o", "reloc_asm.o"}) {
    LoadedModule m(object(name), ext);
    ASSERT_EQ(m.result, 0) << name;
    expect_words_as_linked(m, object(name), ext);
  }
}

// One-section modules built by hand: a word array as the target section, a symbol table
// and a relocation table.
struct HandReloc {
  uint32_t type;
  uint32_t sym_value;
  uint8_t sym_bind = krevo::STB_GLOBAL;
  uint32_t word = 0;
  int32_t target_offset = 0;  // the symbol's distance from the word (when sym_value is 0)
};

struct HandOutcome {
  int result;
  std::vector<uint32_t> words;
  std::string log;
};

HandOutcome run_hand(const std::vector<HandReloc>& relocs) {
  unsigned n = relocs.size();
  auto* words = static_cast<uint32_t*>(arena_alloc(4 * n));
  auto* syms = static_cast<Elf32_Sym*>(arena_alloc(sizeof(Elf32_Sym) * (n + 1)));
  auto* rel = static_cast<Elf32_Rel*>(arena_alloc(sizeof(Elf32_Rel) * n));
  auto* strtab = static_cast<char*>(arena_alloc(16));
  std::strcpy(strtab + 1, "missing_sym");
  std::memset(syms, 0, sizeof(Elf32_Sym) * (n + 1));
  for (unsigned i = 0; i < n; i++) {
    words[i] = relocs[i].word;
    syms[i + 1].st_name = 1;
    syms[i + 1].st_value = relocs[i].sym_value ? relocs[i].sym_value
                                               : addr(&words[i]) + relocs[i].target_offset;
    syms[i + 1].st_info = static_cast<uint8_t>(relocs[i].sym_bind << 4);
    rel[i] = {4 * i, ((i + 1) << 8) | relocs[i].type};
  }
  auto* sh = static_cast<Elf32_Shdr*>(arena_alloc(sizeof(Elf32_Shdr) * 3));
  std::memset(sh, 0, sizeof(Elf32_Shdr) * 3);
  sh[0].sh_addr = addr(words);
  sh[0].sh_size = 4 * n;
  sh[1].sh_addr = addr(syms);
  sh[1].sh_size = sizeof(Elf32_Sym) * (n + 1);
  sh[2].sh_addr = addr(rel);
  sh[2].sh_size = sizeof(Elf32_Rel) * n;
  sh[2].sh_info = 0;
  auto* mod = static_cast<krevo::module*>(arena_alloc(sizeof(krevo::module)));
  std::memset(mod, 0, sizeof *mod);
  std::strcpy(mod->name, "handmade");
  LogCapture log;
  HandOutcome o;
  o.result = krevo::apply_relocate(sh, strtab, 1, 2, mod);
  o.words.assign(words, words + n);
  o.log = log.text();
  return o;
}

constexpr uint32_t NONE = 0, R32 = 2, R26 = 4, HI16 = 5, LO16 = 6, PC16 = 10, PC21 = 60;
constexpr uint32_t JAL = 0x0c000000, LUI = 0x3c080000, ADDIU = 0x25080000, BEQ = 0x10000000,
                   BEQZC = 0xd8000000;

KERNEL_TEST(ModuleReloc, RefusedRelocations) {
  struct Case {
    const char* what;
    std::vector<HandReloc> relocs;
    int result;
    const char* message;  // the message logged, or "" for none
  };
  const uint32_t unresolved = 0xFFFFF001;
  const std::vector<Case> cases = {
      {"misaligned jump target", {{R26, 0, krevo::STB_GLOBAL, JAL, 2}}, -krevo::ENOEXEC,
       "module handmade: dangerous R_MIPS_26 REL relocation\n"},
      {"jump 300 MB away", {{R26, 0, krevo::STB_GLOBAL, JAL, 300 << 20}}, -krevo::ENOEXEC,
       "module handmade: relocation overflow\n"},
      {"misaligned branch target", {{PC16, 0, krevo::STB_GLOBAL, BEQ, 6}}, -krevo::ENOEXEC,
       "module handmade: dangerous R_MIPS_PC16 REL relocation\n"},
      {"branch 128 KB ahead", {{PC16, 0, krevo::STB_GLOBAL, BEQ, 0x20000}}, -krevo::ENOEXEC,
       "module handmade: relocation overflow\n"},
      {"compact branch 4 MB ahead", {{PC21, 0, krevo::STB_GLOBAL, BEQZC, 0x400000}}, -krevo::ENOEXEC,
       "module handmade: relocation overflow\n"},
      {"type 3 has no handler", {{3, 0, krevo::STB_GLOBAL, 0, 0}}, -krevo::EINVAL,
       "handmade: Unknown relocation type 3\n"},
      {"type beyond the table", {{62, 0, krevo::STB_GLOBAL, 0, 0}}, -krevo::EINVAL,
       "handmade: Unknown relocation type 62\n"},
      {"HI16 with no LO16 after it", {{R32, 0, krevo::STB_GLOBAL, 0, 0}, {HI16, 0, krevo::STB_GLOBAL, LUI, 0}},
       -krevo::ENOEXEC, ""},
      {"LO16 of another symbol", {{HI16, 0, krevo::STB_GLOBAL, LUI, 0}, {LO16, 0, krevo::STB_GLOBAL, ADDIU, 0}},
       -krevo::ENOEXEC, "module handmade: dangerous R_MIPS_LO16 REL relocation\n"},
      {"unresolved symbol", {{R32, unresolved, krevo::STB_GLOBAL, 0, 0}}, -krevo::ENOENT,
       "handmade: Unknown symbol missing_sym\n"},
  };
  for (const Case& c : cases) {
    HandOutcome o = run_hand(c.relocs);
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.log, c.message) << c.what;
  }
}

KERNEL_TEST(ModuleReloc, UnresolvedWeakSymbolIsSkipped) {
  HandOutcome o = run_hand({{R32, 0xFFFFFFFF, krevo::STB_WEAK, 0x1234, 0},
                            {NONE, 0, krevo::STB_GLOBAL, 0x5678, 0},
                            {R32, 0x10000000, krevo::STB_GLOBAL, 0x10, 0}});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(o.words, (std::vector<uint32_t>{0x1234, 0x5678, 0x10000010}));
}

}  // namespace

namespace {

// A module's "__dbe_table" section (the last of that name) is searched while the module
// is listed, and no more after its clean-up.
KERNEL_TEST(ModuleReloc, BusErrorTableListedUntilCleanup) {
  auto* names = static_cast<char*>(arena_alloc(32));
  std::memcpy(names, "\0__dbe_table\0.text\0", 20);
  auto* early = static_cast<krevo::exception_table_entry*>(arena_alloc(8));
  auto* table = static_cast<krevo::exception_table_entry*>(arena_alloc(16));
  early[0] = {0x500, 0x504};
  table[0] = {0x1000, 0x2000};
  table[1] = {0x1010, 0x2010};
  auto* sh = static_cast<Elf32_Shdr*>(arena_alloc(sizeof(Elf32_Shdr) * 4));
  std::memset(sh, 0, sizeof(Elf32_Shdr) * 4);
  sh[0] = {.sh_name = 1, .sh_addr = addr(early), .sh_size = 8};
  sh[1] = {.sh_name = 13, .sh_addr = addr(names)};
  sh[2] = {.sh_name = 1, .sh_addr = addr(table), .sh_size = 16};
  sh[3] = {.sh_addr = addr(names), .sh_size = 20};
  auto* eh = static_cast<Elf32_Ehdr*>(arena_alloc(sizeof(Elf32_Ehdr)));
  std::memset(eh, 0, sizeof *eh);
  eh->e_shnum = 4;
  eh->e_shstrndx = 3;
  auto* mod = static_cast<krevo::module*>(arena_alloc(sizeof(krevo::module)));
  std::memset(mod, 0, sizeof *mod);
  ASSERT_EQ(krevo::module_finalize(eh, sh, mod), 0);
  EXPECT_EQ(krevo::search_module_dbetables(0x1010), &table[1]);
  EXPECT_EQ(krevo::search_module_dbetables(0x500), nullptr);
  EXPECT_EQ(krevo::search_module_dbetables(0x1004), nullptr);
  krevo::module_arch_cleanup(mod);
  EXPECT_EQ(krevo::search_module_dbetables(0x1010), nullptr);
  // A module without the table is never listed; its clean-up is harmless.
  sh[0].sh_name = sh[2].sh_name = 14;
  ASSERT_EQ(krevo::module_finalize(eh, sh, mod), 0);
  EXPECT_EQ(krevo::search_module_dbetables(0x1010), nullptr);
  krevo::module_arch_cleanup(mod);
}

}  // namespace
