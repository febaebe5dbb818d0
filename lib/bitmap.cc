// Out-of-line bitmap operations: word-wise logic, runs, shifts, regions, remapping, the
// conversions to and from 32-bit word arrays, and the two text forms with their parsers.
#include <krevo/bitmap.h>
#include <krevo/ctype.h>
#include <krevo/errno.h>
#include <krevo/hexdump.h>
#include <krevo/kernel.h>
#include <krevo/uaccess.h>

namespace krevo {

namespace {

constexpr unsigned int full_words(unsigned int nbits) { return nbits / BITS_PER_LONG; }
constexpr bool has_tail(unsigned int nbits) { return nbits % BITS_PER_LONG != 0; }

}  // namespace

int __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  for (k = 0; k < lim; k++)
    if (a[k] != b[k]) return 0;
  if (has_tail(nbits) && ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))) return 0;
  return 1;
}

void __bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits) {
  unsigned int lim = BITS_TO_LONGS(nbits);
  for (unsigned int k = 0; k < lim; k++) dst[k] = ~src[k];
}

void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift,
                          unsigned int nbits) {
  unsigned int lim = BITS_TO_LONGS(nbits);
  unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
  unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
  // The source's last word is masked before it is moved down.
  auto word = [&](unsigned int i) { return i == lim - 1 ? src[i] & mask : src[i]; };
  for (unsigned int k = 0; off + k < lim; k++) {
    unsigned long lower = word(off + k) >> rem;
    unsigned long upper = 0;
    if (rem && off + k + 1 < lim) upper = word(off + k + 1) << (BITS_PER_LONG - rem);
    dst[k] = lower | upper;
  }
  if (off) memset(&dst[lim - min(off, lim)], 0, min(off, lim) * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift,
                         unsigned int nbits) {
  int lim = static_cast<int>(BITS_TO_LONGS(nbits));
  unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
  // From the top down, so that dst may be src. Bits moved past nbits stay in the last word.
  for (int k = lim - static_cast<int>(off) - 1; k >= 0; k--) {
    unsigned long upper = src[k] << rem;
    unsigned long lower = rem && k ? src[k - 1] >> (BITS_PER_LONG - rem) : 0;
    dst[k + off] = upper | lower;
  }
  if (off) memset(dst, 0, min(off, static_cast<unsigned int>(lim)) * sizeof(unsigned long));
}

int __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  unsigned long any = 0;
  for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & b[k]);
  if (has_tail(nbits)) any |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return any != 0;
}

void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  unsigned int lim = BITS_TO_LONGS(nbits);
  for (unsigned int k = 0; k < lim; k++) dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  unsigned int lim = BITS_TO_LONGS(nbits);
  for (unsigned int k = 0; k < lim; k++) dst[k] = a[k] ^ b[k];
}

int __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  unsigned long any = 0;
  for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & ~b[k]);
  if (has_tail(nbits)) any |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return any != 0;
}

int __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  for (k = 0; k < lim; k++)
    if (a[k] & b[k]) return 1;
  if (has_tail(nbits) && (a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits))) return 1;
  return 0;
}

int __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  for (k = 0; k < lim; k++)
    if (a[k] & ~b[k]) return 0;
  if (has_tail(nbits) && (a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits))) return 0;
  return 1;
}

int __bitmap_weight(const unsigned long* map, unsigned int nbits) {
  unsigned int k, lim = full_words(nbits);
  int w = 0;
  for (k = 0; k < lim; k++) w += static_cast<int>(hweight_long(map[k]));
  if (has_tail(nbits)) w += static_cast<int>(hweight_long(map[k] & BITMAP_LAST_WORD_MASK(nbits)));
  return w;
}

namespace {

// Applies op(word, mask) to bits start to start + len - 1 with plain word writes: the
// first word from bit start % 32 up, whole words in between, the last word below
// (start + len) % 32.
template <typename Op>
void for_run(unsigned long* map, unsigned int start, int len, Op op) {
  if (len <= 0) return;
  unsigned long* p = map + BIT_WORD(start);
  const unsigned int size = start + static_cast<unsigned int>(len);
  int bits_in_word = static_cast<int>(BITS_PER_LONG - start % BITS_PER_LONG);
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (len - bits_in_word >= 0) {
    op(*p++, mask);
    len -= bits_in_word;
    bits_in_word = BITS_PER_LONG;
    mask = ~0ul;
  }
  if (len) op(*p, mask & BITMAP_LAST_WORD_MASK(size));
}

}  // namespace

void bitmap_set(unsigned long* map, unsigned int start, int len) {
  for_run(map, start, len, [](unsigned long& w, unsigned long m) { w |= m; });
}

void bitmap_clear(unsigned long* map, unsigned int start, int len) {
  for_run(map, start, len, [](unsigned long& w, unsigned long m) { w &= ~m; });
}

unsigned long bitmap_find_next_zero_area_off(unsigned long* map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset) {
  for (;;) {
    unsigned long index = find_next_zero_bit(map, size, start);
    index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
    unsigned long end = index + nr;
    if (end > size) return end;
    unsigned long i = find_next_bit(map, end, index);
    if (i >= end) return index;
    start = i + 1;
  }
}

// ---- Text forms ----

namespace {

// Reads the text a byte at a time, from kernel memory or (with user set) from user
// memory through the faulting load.
struct TextReader {
  const char* p;
  bool user;
  // 0, or -EFAULT when a user byte faults.
  int next(int* c) {
    if (!user) {
      *c = static_cast<unsigned char>(*p++);
      return 0;
    }
    unsigned char b;
    if (__copy_from_user(&b, p++, 1)) return -EFAULT;
    *c = b;
    return 0;
  }
};

constexpr unsigned int CHUNKSZ = 32;

}  // namespace

int __bitmap_parse(const char* buf, unsigned int buflen, int is_user, unsigned long* maskp, int nmaskbits) {
  TextReader in{buf, is_user != 0};
  int c, old_c, totaldigits = 0, nchunks = 0, nbits = 0;
  bitmap_zero(maskp, static_cast<unsigned int>(nmaskbits));
  if (!buflen) return -EINVAL;
  do {
    u32 chunk = 0;
    int ndigits = totaldigits;
    c = 0;
    while (buflen) {
      old_c = c;
      if (in.next(&c)) return -EFAULT;
      buflen--;
      if (isspace(c)) continue;
      // White space may only lead the first digit or end the text.
      if (totaldigits && c && isspace(old_c)) return -EINVAL;
      if (c == 0 || c == ',') break;
      if (!isxdigit(c)) return -EINVAL;
      if (chunk > 0x0FFFFFFFu) return -EOVERFLOW;
      chunk = (chunk << 4) | static_cast<u32>(hex_to_bin(static_cast<char>(c)));
      totaldigits++;
    }
    if (ndigits == totaldigits) return -EINVAL;
    if (nchunks == 0 && chunk == 0) continue;  // leading zero chunks are dropped
    __bitmap_shift_left(maskp, maskp, CHUNKSZ, static_cast<unsigned int>(nmaskbits));
    *maskp |= chunk;
    nchunks++;
    nbits += nchunks == 1 ? fls(chunk) : static_cast<int>(CHUNKSZ);
    if (nbits > nmaskbits) return -EOVERFLOW;
  } while (buflen && c == ',');
  return 0;
}

int bitmap_parse_user(const char* ubuf, unsigned int ulen, unsigned long* maskp, int nmaskbits) {
  if (!access_ok(ubuf, ulen)) return -EFAULT;
  return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

namespace {

int bitmap_parselist_text(const char* buf, unsigned int buflen, bool is_user, unsigned long* maskp,
                          int nmaskbits) {
  TextReader in{buf, is_user};
  unsigned int old_a = 0, old_b = 0, group_size = 0, used_size = 0;
  int c = 0, old_c, totaldigits = 0;
  bitmap_zero(maskp, static_cast<unsigned int>(nmaskbits));
  do {
    bool at_start = true, in_range = false, grouped = false;
    unsigned int a = 0, b = 0;
    int ndigits = totaldigits;
    while (buflen) {
      old_c = c;
      if (in.next(&c)) return -EFAULT;
      buflen--;
      if (isspace(c)) continue;
      if (c == 0 || c == ',') break;
      // White space may lead or end an item, not stand between its characters.
      if (totaldigits != ndigits && isspace(old_c)) return -EINVAL;
      if (c == '/') {
        used_size = a;
        at_start = true;
        in_range = false;
        a = b = 0;
        continue;
      }
      if (c == ':') {
        old_a = a;
        old_b = b;
        at_start = true;
        in_range = false;
        grouped = true;
        a = b = 0;
        continue;
      }
      if (c == '-') {
        if (at_start || in_range) return -EINVAL;
        b = 0;
        in_range = true;
        at_start = true;
        continue;
      }
      if (!isdigit(c)) return -EINVAL;
      b = b * 10 + static_cast<unsigned int>(c - '0');
      if (!in_range) a = b;
      at_start = false;
      totaldigits++;
    }
    if (ndigits == totaldigits) continue;  // an empty item
    if (grouped) {
      group_size = a;
      a = old_a;
      b = old_b;
      old_a = old_b = 0;
    }
    if (at_start && in_range) return -EINVAL;  // nothing after '-'
    if (a > b || used_size > group_size) return -EINVAL;
    if (b >= static_cast<unsigned int>(nmaskbits)) return -ERANGE;
    // The position inside the group belongs to this call, so parses may run at once.
    unsigned int pos_in_group = 1;
    for (;;) {
      if (!grouped || pos_in_group <= used_size) set_bit(a, maskp);
      if (grouped && (a == b || ++pos_in_group > group_size)) pos_in_group = 1;
      if (a == b) break;
      a++;
    }
  } while (buflen && c == ',');
  return 0;
}

}  // namespace

int bitmap_parselist(const char* buf, unsigned long* maskp, int nmaskbits) {
  // Only the text before the first newline.
  const char* nl = strchrnul(buf, '\n');
  return bitmap_parselist_text(buf, static_cast<unsigned int>(nl - buf), false, maskp, nmaskbits);
}

int bitmap_parselist_user(const char* ubuf, unsigned int ulen, unsigned long* maskp, int nmaskbits) {
  if (!access_ok(ubuf, ulen)) return -EFAULT;
  return bitmap_parselist_text(ubuf, ulen, true, maskp, nmaskbits);
}

int bitmap_print_to_pagebuf(bool list, char* buf, const unsigned long* maskp, int nmaskbits) {
  constexpr uintptr_t PAGE = 4096;
  uintptr_t b = reinterpret_cast<uintptr_t>(buf);
  ptrdiff_t len = static_cast<ptrdiff_t>(((b + PAGE - 1 + PAGE - 1) & ~(PAGE - 1)) - b);
  if (len <= 1) return 0;
  return list ? scnprintf(buf, static_cast<size_t>(len), "%*pbl\n", nmaskbits, maskp)
              : scnprintf(buf, static_cast<size_t>(len), "%*pb\n", nmaskbits, maskp);
}

// ---- Remapping ----

namespace {

// The number of set bits of buf below pos, or -1 when pos is not set (or beyond nbits).
int bitmap_pos_to_ord(const unsigned long* buf, unsigned int pos, unsigned int nbits) {
  if (pos >= nbits || !test_bit(pos, buf)) return -1;
  return __bitmap_weight(buf, pos);
}

}  // namespace

unsigned int bitmap_ord_to_pos(const unsigned long* buf, unsigned int ord, unsigned int nbits) {
  unsigned int pos;
  for (pos = static_cast<unsigned int>(find_first_bit(buf, nbits)); pos < nbits && ord;
       pos = static_cast<unsigned int>(find_next_bit(buf, nbits, pos + 1)))
    ord--;
  return pos < nbits ? pos : nbits;
}

void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old_map,
                  const unsigned long* new_map, unsigned int nbits) {
  if (dst == src) return;
  bitmap_zero(dst, nbits);
  int w = bitmap_weight(new_map, nbits);
  unsigned int b;
  for_each_set_bit(b, src, nbits) {
    int n = bitmap_pos_to_ord(old_map, b, nbits);
    if (n < 0 || w == 0)
      set_bit(b, dst);
    else
      set_bit(bitmap_ord_to_pos(new_map, static_cast<unsigned int>(n % w), nbits), dst);
  }
}

int bitmap_bitremap(int oldbit, const unsigned long* old_map, const unsigned long* new_map, int bits) {
  int w = bitmap_weight(new_map, static_cast<unsigned int>(bits));
  if (oldbit < 0) return oldbit;
  int n = bitmap_pos_to_ord(old_map, static_cast<unsigned int>(oldbit), static_cast<unsigned int>(bits));
  if (n < 0 || w == 0) return oldbit;
  return static_cast<int>(bitmap_ord_to_pos(new_map, static_cast<unsigned int>(n % w), static_cast<unsigned int>(bits)));
}

void bitmap_onto(unsigned long* dst, const unsigned long* orig, const unsigned long* relmap, unsigned int bits) {
  if (dst == orig) return;
  bitmap_zero(dst, bits);
  unsigned int m = 0, n;
  for_each_set_bit(n, relmap, bits) {
    if (test_bit(m, orig)) set_bit(n, dst);
    m++;
  }
}

void bitmap_fold(unsigned long* dst, const unsigned long* orig, unsigned int sz, unsigned int nbits) {
  if (dst == orig) return;
  bitmap_zero(dst, nbits);
  unsigned int n;
  for_each_set_bit(n, orig, nbits) set_bit(n % sz, dst);
}

// ---- Regions ----

namespace {

enum class RegOp { isfree, alloc, release };

// One mask per word: the 2^order low bits moved to the position inside the word when the
// block is below a word, else whole words.
bool reg_op(unsigned long* bitmap, unsigned int pos, int order, RegOp op) {
  unsigned int nbits_reg = 1u << order;
  unsigned int index = pos / BITS_PER_LONG;
  unsigned int offset = pos % BITS_PER_LONG;
  unsigned int nlongs_reg = static_cast<unsigned int>(BITS_TO_LONGS(nbits_reg));
  unsigned int nbits_in_long = min(nbits_reg, BITS_PER_LONG);
  unsigned long mask = (nbits_in_long == BITS_PER_LONG ? ~0ul : (1ul << nbits_in_long) - 1) << offset;
  for (unsigned int i = 0; i < nlongs_reg; i++) {
    switch (op) {
      case RegOp::isfree:
        if (bitmap[index + i] & mask) return false;
        break;
      case RegOp::alloc: bitmap[index + i] |= mask; break;
      case RegOp::release: bitmap[index + i] &= ~mask; break;
    }
  }
  return true;
}

}  // namespace

int bitmap_find_free_region(unsigned long* bitmap, unsigned int bits, int order) {
  for (unsigned int pos = 0, end; (end = pos + (1u << order)) <= bits; pos = end) {
    if (!reg_op(bitmap, pos, order, RegOp::isfree)) continue;
    reg_op(bitmap, pos, order, RegOp::alloc);
    return static_cast<int>(pos);
  }
  return -ENOMEM;
}

void bitmap_release_region(unsigned long* bitmap, unsigned int pos, int order) {
  reg_op(bitmap, pos, order, RegOp::release);
}

int bitmap_allocate_region(unsigned long* bitmap, unsigned int pos, int order) {
  if (!reg_op(bitmap, pos, order, RegOp::isfree)) return -EBUSY;
  reg_op(bitmap, pos, order, RegOp::alloc);
  return 0;
}

// ---- 32-bit word arrays ----

namespace {

unsigned int bits_covered(unsigned int nbits, unsigned int nwords) {
  u64 words_bits = static_cast<u64>(nwords) * 32;
  return words_bits < nbits ? static_cast<unsigned int>(words_bits) : nbits;
}

}  // namespace

unsigned int bitmap_from_u32array(unsigned long* bitmap, unsigned int nbits, const u32* buf,
                                  unsigned int nwords) {
  unsigned int lim = static_cast<unsigned int>(BITS_TO_LONGS(nbits));
  for (unsigned int k = 0; k < lim; k++) {
    unsigned long part = k < nwords ? buf[k] : 0;
    if (k == lim - 1 && has_tail(nbits)) {
      unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
      part = (bitmap[k] & ~mask) | (part & mask);
    }
    bitmap[k] = part;
  }
  return bits_covered(nbits, nwords);
}

unsigned int bitmap_to_u32array(u32* buf, unsigned int nwords, const unsigned long* bitmap,
                                unsigned int nbits) {
  unsigned int lim = static_cast<unsigned int>(BITS_TO_LONGS(nbits));
  for (unsigned int k = 0; k < nwords; k++) {
    unsigned long part = k < lim ? bitmap[k] : 0;
    if (k == lim - 1 && has_tail(nbits)) part &= BITMAP_LAST_WORD_MASK(nbits);
    buf[k] = static_cast<u32>(part);
  }
  return bits_covered(nbits, nwords);
}

size_t memweight(const void* ptr, size_t bytes) {
  size_t ret = 0;
  const unsigned char* bitmap = static_cast<const unsigned char*>(ptr);
  for (; bytes > 0 && (reinterpret_cast<uintptr_t>(bitmap) % sizeof(long)); bytes--, bitmap++)
    ret += hweight8(*bitmap);
  size_t longs = bytes / sizeof(long);
  if (longs) {
    ret += static_cast<size_t>(__bitmap_weight(reinterpret_cast<const unsigned long*>(bitmap),
                                               static_cast<unsigned int>(longs * BITS_PER_LONG)));
    bytes -= longs * sizeof(long);
    bitmap += longs * sizeof(long);
  }
  for (; bytes > 0; bytes--, bitmap++) ret += hweight8(*bitmap);
  return ret;
}

}  // namespace krevo
