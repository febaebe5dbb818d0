// Start-up decompressor selection by the first two bytes of the data.
#include <krevo/compiler.h>
#include <krevo/decompress/bunzip2.h>
#include <krevo/decompress/generic.h>
#include <krevo/decompress/inflate.h>
#include <krevo/decompress/unlz4.h>
#include <krevo/decompress/unlzma.h>
#include <krevo/decompress/unlzo.h>
#include <krevo/decompress/unxz.h>
#include <krevo/slab.h>
#include <krevo/vmalloc.h>
#include "decompress_mm.h"

namespace krevo {

namespace {

struct compress_format {
  unsigned char magic[2];
  const char* name;
  decompress_fn decompressor;
};

const compress_format compressed_formats[] = {
    {{0x1f, 0x8b}, "gzip", gunzip},
    {{0x1f, 0x9e}, "gzip", gunzip},
    {{0x42, 0x5a}, "bzip2", bunzip2},
    {{0x5d, 0x00}, "lzma", unlzma},
    {{0xfd, 0x37}, "xz", unxz},
    {{0x89, 0x4c}, "lzo", unlzo},
    {{0x02, 0x21}, "lz4", unlz4},
    {{0, 0}, nullptr, nullptr},
};

// Each library block starts with a 16-byte header saying where it came from.
constexpr size_t LIB_HEADER = 16;
constexpr size_t LIB_LARGE = 64u << 10;
constexpr u32 FROM_KMALLOC = 0x6b6d6c63, FROM_VMALLOC = 0x766d6c63;

}  // namespace

decompress_fn decompress_method(const unsigned char* input, long len, const char** name) {
  if (len < 2) {
    if (name) *name = nullptr;
    return nullptr;
  }
  const compress_format* cf = compressed_formats;
  for (; cf->name; cf++)
    if (cf->magic[0] == input[0] && cf->magic[1] == input[1]) break;
  if (name) *name = cf->name;
  return cf->decompressor;
}

void* decompress_lib_alloc(size_t items, size_t size) {
  if (size && items > (static_cast<size_t>(-1) - LIB_HEADER) / size) return nullptr;
  size_t n = items * size + LIB_HEADER;
  bool large = n >= LIB_LARGE;
  auto* p = static_cast<u32*>(large ? vmalloc(n) : kmalloc(n, GFP_KERNEL));
  if (!p) return nullptr;
  p[0] = large ? FROM_VMALLOC : FROM_KMALLOC;
  return reinterpret_cast<char*>(p) + LIB_HEADER;
}

void decompress_lib_free(void* q) {
  if (!q) return;
  auto* p = reinterpret_cast<u32*>(static_cast<char*>(q) - LIB_HEADER);
  if (p[0] == FROM_VMALLOC) vfree(p);
  else kfree(p);
}

}  // namespace krevo
