// memcpy, memmove, memset and the user-memory copies that share their bodies:
// __copy_user, __copy_user_inatomic and __bzero.
//
// The copy moves 32 bytes per round when source and destination are word-aligned and
// 16 when only the destination is; the first partial word is done with one source word
// and a store of its leading bytes, the last one with a store of just the trailing
// bytes. The fill stores 64 bytes per round and finishes the whole words by entering
// its unrolled sequence part-way through.
//
// Kernel memory is reached natively. User memory is reached page by page through the
// processor (uaccess_site.h); a fault ends in the fix-up of its site, which turns it
// into the count of bytes not copied or cleared exactly as the box's fix-ups do:
// everything from the first byte that could not be read (source fault: the rest of
// the destination is then cleared, except in the in-atomic form) or written
// (destination fault) to the end of the range.

// Keep the compiler from turning these loops back into calls of the host's routines.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

#include <krevo/kernel.h>
#include <krevo/string.h>
#include "asm/uaccess.h"
#include "uaccess_site.h"

namespace krevo {

namespace {

using uaccess::addr;
using uaccess::mapped;
using uaccess::ptr;
using uaccess::room;

__always_inline u32 load_word(const u8* p) { return *reinterpret_cast<const u32*>(p); }
__always_inline u32 load_unaligned(const u8* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
__always_inline void store_word(u8* p, u32 v) { *reinterpret_cast<u32*>(p) = v; }
// Four words moved as one host vector (the hosted processor's widest plain move).
using words4 = u32 __attribute__((vector_size(16)));
__always_inline words4 load4(const u8* p) {
  words4 v;
  __builtin_memcpy(&v, p, 16);
  return v;
}
__always_inline void store4(u8* p, words4 v) { __builtin_memcpy(p, &v, 16); }
// The partial-word store: the low n bytes of w (little-endian) at p.
__always_inline void store_partial(u8* p, u32 w, size_t n) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<u8>(w >> (8 * i));
}

// The one copy body.
__always_inline void copy_body(u8* d, const u8* s, size_t len) {
  if (len < 4) {
    while (len--) *d++ = *s++;
    return;
  }
  if (size_t head = (0u - reinterpret_cast<uintptr_t>(d)) & 3) {
    // One (possibly unaligned) source word; its leading bytes up to dst's boundary.
    store_partial(d, load_unaligned(s), head);
    d += head;
    s += head;
    len -= head;
  }
  if (!(reinterpret_cast<uintptr_t>(s) & 3)) {
    // Both aligned: 32-byte blocks, loads ahead of stores.
    for (; len >= 32; len -= 32, s += 32, d += 32) {
      words4 t0 = load4(s), t1 = load4(s + 16);
      store4(d, t0);
      store4(d + 16, t1);
    }
    if (len >= 16) {
      store4(d, load4(s));
      len -= 16;
      s += 16;
      d += 16;
    }
    for (; len >= 4; len -= 4, s += 4, d += 4) store_word(d, load_word(s));
    // The last 1 to 3 bytes: one partial store. (The box loads the whole word; here the
    // bytes past the end are not read, so the address checker sees no over-read.)
    if (len) {
      u32 w = 0;
      for (size_t i = 0; i < len; i++) w |= static_cast<u32>(s[i]) << (8 * i);
      store_partial(d, w, len);
    }
    return;
  }
  // Source unaligned: 16-byte blocks of unaligned loads and aligned stores.
#pragma GCC unroll 4
  for (; len >= 16; len -= 16, s += 16, d += 16) store4(d, load4(s));
  for (; len >= 4; len -= 4, s += 4, d += 4) store_word(d, load_unaligned(s));
  while (len--) *d++ = *s++;
}

// The one fill body (fill = the byte replicated into a word).
__always_inline void fill_body(u8* d, u32 fill, size_t len) {
  if (len < 4) {
    while (len--) *d++ = static_cast<u8>(fill);
    return;
  }
  if (size_t head = (0u - reinterpret_cast<uintptr_t>(d)) & 3) {
    store_partial(d, fill, head);
    d += head;
    len -= head;
  }
  const words4 fill4 = {fill, fill, fill, fill};
  for (; len >= 64; len -= 64, d += 64) {
    store4(d, fill4);
    store4(d + 16, fill4);
    store4(d + 32, fill4);
    store4(d + 48, fill4);
  }
  // The remaining whole words: into the unrolled sequence part-way through.
  size_t words = len >> 2;
  d += words * 4;
  switch (words) {
    case 15: store_word(d - 60, fill); [[fallthrough]];
    case 14: store_word(d - 56, fill); [[fallthrough]];
    case 13: store_word(d - 52, fill); [[fallthrough]];
    case 12: store_word(d - 48, fill); [[fallthrough]];
    case 11: store_word(d - 44, fill); [[fallthrough]];
    case 10: store_word(d - 40, fill); [[fallthrough]];
    case 9: store_word(d - 36, fill); [[fallthrough]];
    case 8: store_word(d - 32, fill); [[fallthrough]];
    case 7: store_word(d - 28, fill); [[fallthrough]];
    case 6: store_word(d - 24, fill); [[fallthrough]];
    case 5: store_word(d - 20, fill); [[fallthrough]];
    case 4: store_word(d - 16, fill); [[fallthrough]];
    case 3: store_word(d - 12, fill); [[fallthrough]];
    case 2: store_word(d - 8, fill); [[fallthrough]];
    case 1: store_word(d - 4, fill); [[fallthrough]];
    default: break;
  }
  // The last 1 to 3 bytes: one partial store.
  store_partial(d, fill, len & 3);
}

// The sites of one copy variant.
struct CopySites {
  uaccess::Site load, byte_load, store;
  bool zero_fill;
};

constexpr u32 BOUNCE = 256;

// Clears [a, a + n) after a source fault; a fault while clearing ends the clearing.
void clear_rest(u32 a, u32 n) {
  static const u8 zeros[BOUNCE] = {};
  while (n) {
    u32 m = min(n, room(a));
    if (!mapped(a)) {
      fill_body(ptr(a), 0, m);
    } else {
      for (u32 k = 0; k < m;) {
        u32 piece = min(m - k, BOUNCE);
        if (!uaccess::access(a + k, const_cast<u8*>(zeros), piece, true, UACCESS_SITE(__copy_user_clear)))
          return;
        k += piece;
      }
    }
    a += m;
    n -= m;
  }
}

// Source fault fix-up. The access of [f, f + n) faulted; `to` receives the byte at f.
size_t source_fault(const CopySites& s, u32 from, u32 len, u32 f, u32 n, u32 to) {
  u32 bad = uaccess::bad_address(f, f + n);
  // A fault beyond the start of the access: first the bytes before it, one at a time
  // (a fault among them is a first-load fault at its own address).
  while (bad > f) {
    u32 t = to + (f - from);
    if (uaccess::access(f, ptr(t), bad - f, false, s.byte_load)) break;
    bad = uaccess::bad_address(f, bad);
  }
  u32 left = from + len - bad;
  if (s.zero_fill) clear_rest(to + (bad - from), left);
  return left;
}

size_t copy_user(void* dst, const void* src, size_t len, const CopySites& s) {
  u32 to = addr(dst), from = addr(src);
  for (u32 done = 0; done < len;) {
    u32 f = from + done, t = to + done;
    u32 n = min(static_cast<u32>(len) - done, min(room(f), room(t)));
    bool fm = mapped(f), tm = mapped(t);
    if (!fm && !tm) {
      copy_body(ptr(t), ptr(f), n);
    } else if (!tm) {
      if (!uaccess::access(f, ptr(t), n, false, s.load)) return source_fault(s, from, len, f, n, to);
    } else if (!fm) {
      if (!uaccess::access(t, ptr(f), n, true, s.store))
        return to + len - uaccess::bad_address(t, t + n);
    } else {
      // User to user: through a small buffer.
      u8 buf[BOUNCE];
      for (u32 k = 0; k < n;) {
        u32 piece = min(n - k, BOUNCE);
        if (!uaccess::access(f + k, buf, piece, false, s.load)) {
          // The bytes before the fault still reach the destination, one piece at a time.
          u32 fk = f + k, tk = t + k;
          u32 bad = uaccess::bad_address(fk, fk + piece);
          if (bad > fk) {
            if (!uaccess::access(fk, buf, bad - fk, false, s.byte_load))
              bad = uaccess::bad_address(fk, bad);
            else if (!uaccess::access(tk, buf, bad - fk, true, s.store))
              return to + len - uaccess::bad_address(tk, tk + (bad - fk));
          }
          size_t left = from + len - bad;
          if (s.zero_fill) clear_rest(to + (bad - from), left);
          return left;
        }
        if (!uaccess::access(t + k, buf, piece, true, s.store))
          return to + len - uaccess::bad_address(t + k, t + k + piece);
        k += piece;
      }
    }
    done += n;
  }
  return 0;
}

const CopySites copy_sites{UACCESS_SITE(__copy_user_load), UACCESS_SITE(__copy_user_byte_load),
                           UACCESS_SITE(__copy_user_store), true};
const CopySites inatomic_sites{UACCESS_SITE(__copy_user_inatomic_load),
                               UACCESS_SITE(__copy_user_inatomic_byte_load),
                               UACCESS_SITE(__copy_user_inatomic_store), false};

}  // namespace

void* memcpy(void* dst, const void* src, size_t len) {
  copy_body(static_cast<u8*>(dst), static_cast<const u8*>(src), len);
  return dst;
}

void* __rmemcpy(void* dst, const void* src, size_t len) {
  auto* d = static_cast<u8*>(dst);
  auto* s = static_cast<const u8*>(src);
  if (reinterpret_cast<uintptr_t>(s) < reinterpret_cast<uintptr_t>(d)) {
    while (len--) d[len] = s[len];
  } else {
    for (size_t i = 0; i < len; i++) d[i] = s[i];
  }
  return dst;
}

void* memmove(void* dst, const void* src, size_t len) {
  uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  if (s >= d + len || d >= s + len) return memcpy(dst, src, len);
  return __rmemcpy(dst, src, len);
}

void* memset(void* dst, int c, size_t len) {
  u32 b = static_cast<u8>(c);
  if (!b) {
    (void)__bzero(dst, len);  // kernel memory: cleared in full
    return dst;
  }
  fill_body(static_cast<u8*>(dst), b * 0x01010101u, len);
  return dst;
}

size_t __bzero(void* dst, size_t len) {
  static const u8 zeros[uaccess::PAGE] = {};
  u32 a0 = addr(dst);
  for (u32 done = 0; done < len;) {
    u32 a = a0 + done;
    u32 n = min(static_cast<u32>(len) - done, room(a));
    if (!mapped(a)) {
      fill_body(ptr(a), 0, n);
    } else if (!uaccess::access(a, const_cast<u8*>(zeros), n, true, UACCESS_SITE(__bzero_store))) {
      return a0 + len - uaccess::bad_address(a, a + n);
    }
    done += n;
  }
  return 0;
}

size_t __copy_user(void* to, const void* from, size_t n) { return copy_user(to, from, n, copy_sites); }

size_t __copy_user_inatomic(void* to, const void* from, size_t n) {
  return copy_user(to, from, n, inatomic_sites);
}

}  // namespace krevo
