// The pointer conversion of the formatting engine: "%p" prints a pointer in hexadecimal;
// followed by letters it formats the object the pointer refers to (symbols, resources,
// hardware and IP addresses, escaped buffers, UUIDs, nested formats, restricted
// pointers, names of directory entries, files and block devices, flag sets, bitmaps,
// clocks). Every formatter writes only below end and always advances the position.
#include <cstdarg>

#include <krevo/bitmap.h>
#include <krevo/clk.h>
#include <krevo/cred.h>
#include <krevo/ctype.h>
#include <krevo/fs.h>
#include <krevo/hexdump.h>
#include <krevo/in6.h>
#include <krevo/ioport.h>
#include <krevo/kallsyms.h>
#include <krevo/kernel.h>
#include <krevo/mmdebug.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/string.h>
#include <krevo/string_helpers.h>
#include <krevo/uuid.h>

#include "vsprintf.h"

namespace krevo {

int kptr_restrict;

namespace {

constexpr printf_spec make_spec(unsigned base, int width, unsigned flags, int precision) {
  printf_spec s{};
  s.type = 0;
  s.base = base;
  s.field_width = width;
  s.flags = flags;
  s.precision = precision;
  return s;
}

// The fixed number forms.
constexpr printf_spec io_spec = make_spec(16, 6, SPECIAL | SMALL | ZEROPAD, -1);
constexpr printf_spec mem_spec = make_spec(16, 10, SPECIAL | SMALL | ZEROPAD, -1);
constexpr printf_spec bus_spec = make_spec(16, 2, SMALL | ZEROPAD, -1);
constexpr printf_spec dec_spec = make_spec(10, -1, 0, -1);
constexpr printf_spec flag_spec = make_spec(16, -1, SPECIAL | SMALL, -1);
constexpr printf_spec name_spec = make_spec(10, -1, LEFT, 10);
constexpr printf_spec plain_str_spec = make_spec(10, -1, 0, -1);

void put(char*& buf, const char* end, char c) {
  if (buf < end) *buf = c;
  ++buf;
}

// 0x followed by 2 * size lower-case digits.
char* special_hex_number(char* buf, char* end, unsigned long long num, int size) {
  return number(buf, end, num, make_spec(16, 2 + 2 * size, SPECIAL | SMALL | ZEROPAD, -1));
}

// The plain pointer: lower-case hexadecimal, zero-padded to 8 digits unless a width is given.
char* pointer_string(char* buf, char* end, const void* ptr, printf_spec spec) {
  spec.base = 16;
  spec.flags |= SMALL;
  if (spec.field_width == -1) {
    spec.field_width = 2 * sizeof(ptr);
    spec.flags |= ZEROPAD;
  }
  return number(buf, end, reinterpret_cast<uintptr_t>(ptr), spec);
}

// Pointers at or below 16 are the zero-size allocation or NULL.
bool zero_or_null(const void* p) { return reinterpret_cast<uintptr_t>(p) <= 16; }

// ---- Symbols ----

char* symbol_string(char* buf, char* end, void* ptr, printf_spec spec, const char* fmt) {
  char sym[KSYM_SYMBOL_LEN];
  unsigned long value = reinterpret_cast<unsigned long>(ptr);
  if (fmt[1] == 'R') value &= ~1ul;
  if (*fmt == 'B')
    sprint_backtrace(sym, value);
  else if (*fmt == 'f' || *fmt == 's')
    sprint_symbol_no_offset(sym, value);
  else
    sprint_symbol(sym, value);
  return string(buf, end, sym, spec);
}

// ---- Resources ----

constexpr unsigned long IORESOURCE_PREFETCH = 0x2000, IORESOURCE_MEM_64 = 0x100000,
                        IORESOURCE_WINDOW = 0x200000, IORESOURCE_DISABLED = 0x10000000,
                        IORESOURCE_UNSET = 0x20000000;

char* resource_string(char* buf, char* end, const resource* res, printf_spec spec, const char* fmt) {
  // Two numbers with their 0x, '-', '[', ']', the NUL and the longest decoded suffix.
  constexpr size_t RSRC = 2 * sizeof(u32) + 4;
  constexpr size_t DECODED = sizeof("[mem - 64bit pref window disabled]");
  constexpr size_t RAW = 2 * sizeof(unsigned long) + sizeof("[mem - flags 0x]");
  char sym[2 * RSRC + (DECODED > RAW ? DECODED : RAW)];
  static_assert(sizeof(sym) == 59);
  char* p = sym;
  char* pend = sym + sizeof(sym);
  bool decode = fmt[0] == 'R';
  const printf_spec* specp;

  *p++ = '[';
  if (res->flags & IORESOURCE_IO) {
    p = string(p, pend, "io  ", name_spec);
    specp = &io_spec;
  } else if (res->flags & IORESOURCE_MEM) {
    p = string(p, pend, "mem ", name_spec);
    specp = &mem_spec;
  } else if (res->flags & IORESOURCE_IRQ) {
    p = string(p, pend, "irq ", name_spec);
    specp = &dec_spec;
  } else if (res->flags & IORESOURCE_DMA) {
    p = string(p, pend, "dma ", name_spec);
    specp = &dec_spec;
  } else if (res->flags & IORESOURCE_BUS) {
    p = string(p, pend, "bus ", name_spec);
    specp = &bus_spec;
  } else {
    p = string(p, pend, "??? ", name_spec);
    specp = &mem_spec;
    decode = false;
  }
  if (decode && (res->flags & IORESOURCE_UNSET)) {
    p = string(p, pend, "size ", name_spec);
    p = number(p, pend, static_cast<unsigned long long>(res->end) - res->start + 1, *specp);
  } else {
    p = number(p, pend, res->start, *specp);
    if (res->start != res->end) {
      put(p, pend, '-');
      p = number(p, pend, res->end, *specp);
    }
  }
  if (decode) {
    if (res->flags & IORESOURCE_MEM_64) p = string(p, pend, " 64bit", name_spec);
    if (res->flags & IORESOURCE_PREFETCH) p = string(p, pend, " pref", name_spec);
    if (res->flags & IORESOURCE_WINDOW) p = string(p, pend, " window", name_spec);
    if (res->flags & IORESOURCE_DISABLED) p = string(p, pend, " disabled", name_spec);
  } else {
    p = string(p, pend, " flags ", name_spec);
    p = number(p, pend, res->flags, flag_spec);
  }
  put(p, pend, ']');
  if (p >= pend) p = pend - 1;
  *p = 0;
  return string(buf, end, sym, spec);
}

// ---- Hardware addresses ----

char* mac_address_string(char* buf, char* end, const u8* addr, printf_spec spec, const char* fmt) {
  char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
  char* p = mac_addr;
  bool reversed = fmt[1] == 'R';
  char separator = fmt[1] == 'F' ? '-' : ':';
  for (int i = 0; i < 6; i++) {
    p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
    if (fmt[0] == 'M' && i != 5) *p++ = separator;
  }
  *p = 0;
  return string(buf, end, mac_addr, spec);
}

// ---- IP addresses ----

// A dotted quad at p; fmt[0] 'i' pads each byte to three digits, fmt[2] 'h' or 'l'
// reads the bytes in reverse order.
char* ip4_string(char* p, const u8* addr, const char* fmt) {
  bool leading_zeros = fmt[0] == 'i';
  int index = 0, step = 1;
  if (fmt[1] && (fmt[2] == 'h' || fmt[2] == 'l')) {
    index = 3;
    step = -1;
  }
  for (int i = 0; i < 4; i++, index += step) {
    unsigned v = addr[index];
    if (leading_zeros || v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (leading_zeros || v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    if (i < 3) *p++ = '.';
  }
  *p = 0;
  return p;
}

// Eight groups of four digits joined by ':' (fmt[0] 'I') or 32 digits (fmt[0] 'i').
char* ip6_string(char* p, const u8* addr, const char* fmt) {
  for (int i = 0; i < 8; i++) {
    p = hex_byte_pack(p, *addr++);
    p = hex_byte_pack(p, *addr++);
    if (fmt[0] == 'I' && i != 7) *p++ = ':';
  }
  *p = 0;
  return p;
}

// The compressed form: the longest run of two or more zero groups (the first of equal
// runs) becomes "::", groups lose their leading zeros, and an IPv4-mapped or ISATAP
// address ends in a dotted quad.
char* ip6_compressed_string(char* p, const u8* addr) {
  in6_addr in6;
  memcpy(&in6, addr, sizeof(in6));
  bool use_ipv4 = ipv6_addr_v4mapped(&in6) || ipv6_addr_is_isatap(&in6);
  int range = use_ipv4 ? 6 : 8;
  int longest = 1, colonpos = -1;
  for (int i = 0; i < range; i++) {
    int run = 0;
    for (int j = i; j < range && in6.s6_addr16[j] == 0; j++) run++;
    if (run > longest) {
      longest = run;
      colonpos = i;
    }
  }
  bool needcolon = false;
  for (int i = 0; i < range; i++) {
    if (i == colonpos) {
      if (needcolon || i == 0) *p++ = ':';
      *p++ = ':';
      needcolon = false;
      i += longest - 1;
      continue;
    }
    if (needcolon) *p++ = ':';
    u16 word = ntohs(in6.s6_addr16[i]);
    u8 hi = static_cast<u8>(word >> 8), lo = static_cast<u8>(word);
    if (hi) {
      if (hi > 0x0f)
        p = hex_byte_pack(p, hi);
      else
        *p++ = hex_asc_lo(hi);
      p = hex_byte_pack(p, lo);
    } else if (lo > 0x0f) {
      p = hex_byte_pack(p, lo);
    } else {
      *p++ = hex_asc_lo(lo);
    }
    needcolon = true;
  }
  if (use_ipv4) {
    if (needcolon) *p++ = ':';
    p = ip4_string(p, &in6.s6_addr[12], "I4");
  }
  *p = 0;
  return p;
}

char* ip6_addr_string(char* buf, char* end, const u8* addr, printf_spec spec, const char* fmt) {
  char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
  if (fmt[0] == 'I' && fmt[2] == 'c')
    ip6_compressed_string(ip6_addr, addr);
  else
    ip6_string(ip6_addr, addr, fmt);
  return string(buf, end, ip6_addr, spec);
}

char* ip4_addr_string(char* buf, char* end, const u8* addr, printf_spec spec, const char* fmt) {
  char ip4_addr[sizeof("255.255.255.255")];
  ip4_string(ip4_addr, addr, fmt);
  return string(buf, end, ip4_addr, spec);
}

char* ip6_addr_string_sa(char* buf, char* end, const sockaddr_in6* sa, printf_spec spec, const char* fmt) {
  bool have_p = false, have_s = false, have_f = false, have_c = false;
  char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
                sizeof("/123456789") + sizeof("%1234567890")];
  char* p = ip6_addr;
  char* pend = ip6_addr + sizeof(ip6_addr);
  const u8* addr = sa->sin6_addr.s6_addr;
  char fmt6[2] = {fmt[0], '6'};
  for (fmt += 2; isalpha(*fmt); fmt++) {
    switch (*fmt) {
      case 'p': have_p = true; break;
      case 'f': have_f = true; break;
      case 's': have_s = true; break;
      case 'c': have_c = true; break;
    }
  }
  bool bracket = have_p || have_s || have_f;
  if (bracket) *p++ = '[';
  p = fmt6[0] == 'I' && have_c ? ip6_compressed_string(p, addr) : ip6_string(p, addr, fmt6);
  if (bracket) *p++ = ']';
  if (have_p) {
    put(p, pend, ':');
    p = number(p, pend, ntohs(sa->sin6_port), spec);
  }
  if (have_f) {
    put(p, pend, '/');
    p = number(p, pend, ntohl(sa->sin6_flowinfo & IPV6_FLOWINFO_MASK), spec);
  }
  if (have_s) {
    put(p, pend, '%');
    p = number(p, pend, sa->sin6_scope_id, spec);
  }
  if (p >= pend) p = pend - 1;
  *p = 0;
  return string(buf, end, ip6_addr, spec);
}

char* ip4_addr_string_sa(char* buf, char* end, const sockaddr_in* sa, printf_spec spec, const char* fmt) {
  bool have_p = false;
  char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
  char* pend = ip4_addr + sizeof(ip4_addr);
  const u8* addr = reinterpret_cast<const u8*>(&sa->sin_addr.s_addr);
  char fmt4[3] = {fmt[0], '4', 0};
  for (fmt += 2; isalpha(*fmt); fmt++) {
    switch (*fmt) {
      case 'p': have_p = true; break;
      case 'h': case 'l': case 'n': case 'b': fmt4[2] = *fmt; break;
    }
  }
  char* p = ip4_string(ip4_addr, addr, fmt4);
  if (have_p) {
    put(p, pend, ':');
    p = number(p, pend, ntohs(sa->sin_port), spec);
  }
  if (p >= pend) p = pend - 1;
  *p = 0;
  return string(buf, end, ip4_addr, spec);
}

// Returns null when fmt[1] names no IP form (the plain pointer is printed then).
char* ip_addr_string(char* buf, char* end, const void* ptr, printf_spec spec, const char* fmt) {
  switch (fmt[1]) {
    case '6': return ip6_addr_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case '4': return ip4_addr_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'S': {
      const sockaddr* sa = static_cast<const sockaddr*>(ptr);
      switch (sa->sa_family) {
        case AF_INET: return ip4_addr_string_sa(buf, end, static_cast<const sockaddr_in*>(ptr), spec, fmt);
        case AF_INET6: return ip6_addr_string_sa(buf, end, static_cast<const sockaddr_in6*>(ptr), spec, fmt);
        default: return string(buf, end, "(invalid address)", spec);
      }
    }
  }
  return nullptr;
}

// ---- Buffers ----

char* escaped_string(char* buf, char* end, const u8* addr, printf_spec spec, const char* fmt) {
  if (spec.field_width == 0) return buf;  // nothing to print
  if (zero_or_null(addr)) return string(buf, end, nullptr, spec);
  unsigned flags = 0;
  for (int count = 1;; count++) {
    unsigned f;
    switch (fmt[count]) {
      case 'a': f = ESCAPE_ANY; break;
      case 'c': f = ESCAPE_SPECIAL; break;
      case 'h': f = ESCAPE_HEX; break;
      case 'n': f = ESCAPE_NULL; break;
      case 'o': f = ESCAPE_OCTAL; break;
      case 'p': f = ESCAPE_NP; break;
      case 's': f = ESCAPE_SPACE; break;
      default: f = 0; break;
    }
    if (!f) break;
    flags |= f;
  }
  if (!flags) flags = ESCAPE_ANY_NP;
  int len = spec.field_width < 0 ? 1 : spec.field_width;
  size_t room = buf < end ? static_cast<size_t>(end - buf) : 0;
  return buf + string_escape_mem(reinterpret_cast<const char*>(addr), static_cast<size_t>(len), buf, room, flags,
                                 nullptr);
}

// The field width is the byte count (1 when none, at most 64), not padding.
char* hex_string(char* buf, char* end, const u8* addr, printf_spec spec, const char* fmt) {
  if (spec.field_width == 0) return buf;
  if (zero_or_null(addr)) return string(buf, end, nullptr, spec);
  char separator;
  switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
  }
  int len = spec.field_width > 0 ? min(static_cast<int>(spec.field_width), 64) : 1;
  for (int i = 0; i < len; i++) {
    put(buf, end, hex_asc_hi(addr[i]));
    put(buf, end, hex_asc_lo(addr[i]));
    if (separator && i != len - 1) put(buf, end, separator);
  }
  return buf;
}

char* uuid_string(char* buf, char* end, const u8* addr, printf_spec spec, const char* fmt) {
  char uuid[UUID_STRING_LEN + 1];
  char* p = uuid;
  const u8* index = uuid_be_index;
  bool uc = fmt[1] == 'B' || fmt[1] == 'L';
  if (fmt[1] == 'l' || fmt[1] == 'L') index = uuid_le_index;
  for (int i = 0; i < 16; i++) {
    p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
    if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
  }
  *p = 0;
  return string(buf, end, uuid, spec);
}

// ---- Restricted pointers ----

char* restricted_pointer(char* buf, char* end, const void* ptr, printf_spec spec) {
  switch (kptr_restrict) {
    case 0:
      break;  // always shown
    case 1: {
      if (in_irq() || (preempt_count() & SOFTIRQ_OFFSET) || in_nmi()) {
        if (spec.field_width == -1) spec.field_width = 2 * sizeof(ptr);
        return string(buf, end, "pK-error", spec);
      }
      // Shown only to a task that may read the system log and has not changed ids.
      const cred* c = current_cred();
      if (!has_capability_noaudit(current, CAP_SYSLOG) || !uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid))
        ptr = nullptr;
      break;
    }
    default:
      ptr = nullptr;
      break;
  }
  return pointer_string(buf, end, ptr, spec);
}

// ---- Names ----

// The names of the entry and its parents up to the depth, from the outermost inwards,
// joined by '/'; a root reached after another name prints as the empty name, so that
// the output starts with '/'.
char* dentry_name(char* buf, char* end, const dentry* d, printf_spec spec, const char* fmt) {
  const char* array[4];
  int depth = fmt[1] >= '2' && fmt[1] <= '4' ? fmt[1] - '0' : 1;
  int i;
  rcu_read_lock();
  for (i = 0; i < depth; i++) {
    const dentry* p = READ_ONCE(d->d_parent);
    array[i] = reinterpret_cast<const char*>(READ_ONCE(d->d_name.name));
    if (p == d) {
      if (i) array[i] = "";
      i++;
      break;
    }
    d = p;
  }
  const char* s = array[--i];
  int n;
  for (n = 0; n != spec.precision; n++) {
    char c = *s++;
    if (!c) {
      if (!i) break;
      c = '/';
      s = array[--i];
    }
    put(buf, end, c);
  }
  rcu_read_unlock();
  return widen_string(buf, n, end, spec);
}

char* bdev_name(char* buf, char* end, const block_device* bdev, printf_spec spec) {
  const gendisk* hd = bdev->bd_disk;
  buf = string(buf, end, hd->disk_name, spec);
  if (bdev->bd_part->partno) {
    size_t len = strlen(hd->disk_name);
    if (len && isdigit(hd->disk_name[len - 1])) put(buf, end, 'p');
    buf = number(buf, end, static_cast<unsigned long long>(bdev->bd_part->partno), spec);
  }
  return buf;
}

// ---- Flag sets ----

char* format_flags(char* buf, char* end, unsigned long flags, const trace_print_flags* names) {
  for (; flags && names->name; names++) {
    unsigned long mask = names->mask;
    if ((flags & mask) != mask) continue;
    buf = string(buf, end, names->name, plain_str_spec);
    flags &= ~mask;
    if (flags) put(buf, end, '|');
  }
  if (flags) buf = number(buf, end, flags, flag_spec);
  return buf;
}

char* flags_string(char* buf, char* end, const void* flags_ptr, const char* fmt) {
  unsigned long flags;
  const trace_print_flags* names;
  switch (fmt[1]) {
    case 'p':
      flags = *static_cast<const unsigned long*>(flags_ptr) & ((1ul << NR_PAGEFLAGS) - 1);
      names = pageflag_names;
      break;
    case 'v':
      flags = *static_cast<const unsigned long*>(flags_ptr);
      names = vmaflag_names;
      break;
    case 'g':
      flags = *static_cast<const gfp_t*>(flags_ptr);
      names = gfpflag_names;
      break;
    default:
      WARN_ONCE(1, "Unsupported flags modifier: %c\n", fmt[1]);
      return buf;
  }
  return format_flags(buf, end, flags, names);
}

// ---- Bitmaps ----

// 32-bit chunks from the most significant, joined by ','; the first holds (bits mod 32,
// or 32) bits and is printed with as many digits as it needs, the others with 8.
char* bitmap_string(char* buf, char* end, const unsigned long* bitmap, printf_spec spec) {
  constexpr int CHUNKSZ = 32;
  int nr_bits = max(static_cast<int>(spec.field_width), 0);
  printf_spec num = make_spec(16, 0, SMALL | ZEROPAD, 0);
  int chunksz = nr_bits & (CHUNKSZ - 1);
  if (chunksz == 0) chunksz = CHUNKSZ;
  bool first = true;
  for (int i = ALIGN(nr_bits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
    u32 chunkmask = static_cast<u32>((1ull << chunksz) - 1);
    u32 val = static_cast<u32>(bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;
    if (!first) put(buf, end, ',');
    first = false;
    num.field_width = DIV_ROUND_UP(chunksz, 4);
    buf = number(buf, end, val, num);
    chunksz = CHUNKSZ;
  }
  return buf;
}

// The set bits as ascending decimal ranges joined by ','.
char* bitmap_list_string(char* buf, char* end, const unsigned long* bitmap, printf_spec spec) {
  int nr_bits = max(static_cast<int>(spec.field_width), 0);
  unsigned long n = static_cast<unsigned long>(nr_bits);
  printf_spec num = make_spec(10, 0, 0, 0);
  bool first = true;
  unsigned long cur = find_first_bit(bitmap, n), rbot = cur;
  while (cur < n) {
    unsigned long rtop = cur;
    cur = find_next_bit(bitmap, n, cur + 1);
    if (cur < n && cur <= rtop + 1) continue;
    if (!first) put(buf, end, ',');
    first = false;
    buf = number(buf, end, rbot, num);
    if (rbot < rtop) {
      put(buf, end, '-');
      buf = number(buf, end, rtop, num);
    }
    rbot = cur;
  }
  return buf;
}

// ---- Clocks ----

char* clock(char* buf, char* end, clk* c, printf_spec spec, const char* fmt) {
  if (fmt[1] == 'r') return number(buf, end, clk_get_rate(c), spec);
  return special_hex_number(buf, end, reinterpret_cast<unsigned long>(c), sizeof(unsigned long));
}

}  // namespace

char* pointer(const char* fmt, char* buf, char* end, void* ptr, printf_spec spec) {
  if (!ptr && *fmt != 'K') {
    // Not followed: "(null)", eight columns wide unless a width is given.
    if (spec.field_width == -1) spec.field_width = 2 * sizeof(ptr);
    return string(buf, end, "(null)", spec);
  }
  switch (*fmt) {
    case 'F': case 'f': case 'S': case 's': case 'B':
      return symbol_string(buf, end, ptr, spec, fmt);
    case 'R': case 'r':
      return resource_string(buf, end, static_cast<const resource*>(ptr), spec, fmt);
    case 'M': case 'm':
      return mac_address_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'I': case 'i': {
      char* r = ip_addr_string(buf, end, ptr, spec, fmt);
      if (r) return r;
      break;
    }
    case 'E':
      return escaped_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'U':
      return uuid_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'V': {
      const va_format* vf = static_cast<const va_format*>(ptr);
      va_list va;
      va_copy(va, *vf->va);
      buf += vsnprintf(buf, end > buf ? static_cast<size_t>(end - buf) : 0, vf->fmt, va);
      va_end(va);
      return buf;
    }
    case 'K':
      return restricted_pointer(buf, end, ptr, spec);
    case 'N': {
      if (fmt[1] == 'F')
        return special_hex_number(buf, end, *static_cast<const u64*>(ptr), sizeof(u64));
      return special_hex_number(buf, end, reinterpret_cast<unsigned long>(ptr), sizeof(unsigned long));
    }
    case 'a': {
      if (fmt[1] == 'd')
        return special_hex_number(buf, end, *static_cast<const dma_addr_t*>(ptr), sizeof(dma_addr_t));
      return special_hex_number(buf, end, *static_cast<const phys_addr_t*>(ptr), sizeof(phys_addr_t));
    }
    case 'd':
      return dentry_name(buf, end, static_cast<const dentry*>(ptr), spec, fmt);
    case 'D':
      return dentry_name(buf, end, static_cast<const filp*>(ptr)->path.dentry, spec, fmt);
    case 'g':
      return bdev_name(buf, end, static_cast<const block_device*>(ptr), spec);
    case 'G':
      return flags_string(buf, end, ptr, fmt);
    case 'h':
      return hex_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'b':
      if (fmt[1] == 'l') return bitmap_list_string(buf, end, static_cast<const unsigned long*>(ptr), spec);
      return bitmap_string(buf, end, static_cast<const unsigned long*>(ptr), spec);
    case 'C':
      return clock(buf, end, static_cast<clk*>(ptr), spec, fmt);
  }
  return pointer_string(buf, end, ptr, spec);
}

}  // namespace krevo
