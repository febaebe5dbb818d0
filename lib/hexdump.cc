// Hexadecimal conversion and hex dumps.
#include <krevo/ctype.h>
#include <krevo/hexdump.h>
#include <krevo/kernel.h>

namespace krevo {

int hex_to_bin(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  ch = static_cast<char>(ch | 0x20);  // fold ASCII letters
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

int hex2bin(u8* dst, const char* src, size_t count) {
  while (count--) {
    int hi = hex_to_bin(*src++);
    if (hi < 0) return -1;
    int lo = hex_to_bin(*src++);
    if (lo < 0) return -1;
    *dst++ = static_cast<u8>((hi << 4) | lo);
  }
  return 0;
}

char* bin2hex(char* dst, const void* src, size_t count) {
  const u8* s = static_cast<const u8*>(src);
  while (count--) dst = hex_byte_pack(dst, *s++);
  return dst;
}

namespace {

// Loads a little-endian group of n bytes that may be unaligned.
u64 load_group(const u8* p, int n) {
  u64 v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                       size_t linebuflen, bool ascii) {
  const u8* ptr = static_cast<const u8*>(buf);
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  if (len > static_cast<size_t>(rowsize)) len = static_cast<size_t>(rowsize);
  if ((groupsize != 2 && groupsize != 4 && groupsize != 8) || len % static_cast<size_t>(groupsize))
    groupsize = 1;
  int ngroups = static_cast<int>(len) / groupsize;
  int ascii_column = rowsize * 2 + rowsize / groupsize + 1;
  int needed = ascii ? ascii_column + static_cast<int>(len) : max((groupsize * 2 + 1) * ngroups - 1, 0);
  if (!linebuflen) return needed;

  size_t lx = 0;
  // Appends one character when it and the NUL fit; false when the line is cut there.
  auto put = [&](char c) {
    if (linebuflen < lx + 2) {
      linebuf[lx] = 0;
      return false;
    }
    linebuf[lx++] = c;
    return true;
  };

  if (groupsize == 1) {
    for (size_t j = 0; j < len; j++) {
      if (j && !put(' ')) return needed;
      if (!put(hex_asc_hi(ptr[j])) || !put(hex_asc_lo(ptr[j]))) return needed;
    }
  } else {
    for (int j = 0; j < ngroups; j++) {
      u64 v = load_group(ptr + j * groupsize, groupsize);
      const char* sep = j ? " " : "";
      size_t room = linebuflen - lx;
      int ret = groupsize == 8 ? snprintf(linebuf + lx, room, "%s%16.16llx", sep, static_cast<unsigned long long>(v))
                : groupsize == 4 ? snprintf(linebuf + lx, room, "%s%8.8x", sep, static_cast<unsigned>(v))
                                 : snprintf(linebuf + lx, room, "%s%4.4x", sep, static_cast<unsigned>(v));
      if (static_cast<size_t>(ret) >= room) return needed;
      lx += static_cast<size_t>(ret);
    }
  }
  if (ascii) {
    while (lx < static_cast<size_t>(ascii_column))
      if (!put(' ')) return needed;
    for (size_t j = 0; j < len; j++) {
      u8 ch = ptr[j];
      if (!put(isascii(ch) && isprint(ch) ? static_cast<char>(ch) : '.')) return needed;
    }
  }
  linebuf[lx] = 0;
  return static_cast<int>(lx);
}

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii) {
  const u8* ptr = static_cast<const u8*>(buf);
  char linebuf[32 * 3 + 2 + 32 + 1];
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  for (size_t i = 0; i < len; i += static_cast<size_t>(rowsize)) {
    size_t linelen = min(len - i, static_cast<size_t>(rowsize));
    hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
    switch (prefix_type) {
      case DUMP_PREFIX_ADDRESS:
        printk("%s%s%p: %s\n", level, prefix_str, static_cast<const void*>(ptr + i), linebuf);
        break;
      case DUMP_PREFIX_OFFSET:
        printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned>(i), linebuf);
        break;
      default:
        printk("%s%s%s\n", level, prefix_str, linebuf);
        break;
    }
  }
}

void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len) {
  print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

}  // namespace krevo
