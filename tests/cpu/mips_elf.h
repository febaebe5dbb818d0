// A small reader of the 32-bit little-endian MIPS ELF files the processor tests and
// benchmark build: loadable segments, instruction sections and symbols.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace cputest {

struct ElfImage {
  struct Seg {
    std::uint32_t vaddr;
    std::uint32_t flags;              // PF_X 1, PF_W 2, PF_R 4
    std::vector<std::uint8_t> bytes;  // file part, then zeros up to memsz
  };
  std::vector<Seg> segs;
  std::vector<Seg> code;  // the sections holding instructions
  std::map<std::string, std::uint32_t> syms;
  std::uint32_t entry = 0;
  bool ok = false;

  // The address of a symbol, 0 when there is none.
  std::uint32_t sym(const std::string& name) const {
    auto it = syms.find(name);
    return it == syms.end() ? 0 : it->second;
  }
};

inline ElfImage read_elf(const std::string& path) {
  ElfImage img;
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t o) { return static_cast<std::uint32_t>(d[o] | d[o + 1] << 8); };
  auto u32 = [&](std::size_t o) {
    return static_cast<std::uint32_t>(d[o] | d[o + 1] << 8 | d[o + 2] << 16 | static_cast<std::uint32_t>(d[o + 3]) << 24);
  };
  if (d.size() < 52 || std::memcmp(d.data(), "\x7f" "ELF\x01\x01", 6) != 0 || u16(18) != 8) return img;
  img.entry = u32(24);
  std::uint32_t phoff = u32(28), shoff = u32(32);
  unsigned phnum = u16(44), shnum = u16(48);
  for (unsigned i = 0; i < phnum; i++) {
    std::size_t p = phoff + i * 32;
    if (u32(p) != 1) continue;  // PT_LOAD
    ElfImage::Seg s;
    s.vaddr = u32(p + 8);
    s.flags = u32(p + 24);
    std::uint32_t off = u32(p + 4), filesz = u32(p + 16), memsz = u32(p + 20);
    s.bytes.assign(d.begin() + off, d.begin() + off + filesz);
    s.bytes.resize(memsz, 0);
    img.segs.push_back(std::move(s));
  }
  for (unsigned i = 0; i < shnum; i++) {
    std::size_t sh = shoff + i * 40;
    if (u32(sh + 4) == 1 && (u32(sh + 8) & 4)) {  // SHT_PROGBITS, SHF_EXECINSTR
      std::uint32_t off = u32(sh + 16), size = u32(sh + 20);
      img.code.push_back({u32(sh + 12), 5, std::vector<std::uint8_t>(d.begin() + off, d.begin() + off + size)});
    }
    if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
    std::uint32_t off = u32(sh + 16), size = u32(sh + 20), link = u32(sh + 24);
    std::uint32_t stroff = u32(shoff + link * 40 + 16);
    for (std::uint32_t e = off; e + 16 <= off + size; e += 16) {
      std::string name(reinterpret_cast<const char*>(&d[stroff + u32(e)]));
      if (!name.empty()) img.syms[name] = u32(e + 4);
    }
  }
  img.ok = true;
  return img;
}

}  // namespace cputest
