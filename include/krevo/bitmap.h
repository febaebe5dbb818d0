// Bitmaps: arrays of 32-bit words, bit i being bit (i % 32) of word i / 32. A bitmap
// has no header: every operation is given the bit count, the storage is the caller's.
// Bits of the last word beyond the count carry no meaning (each operation says whether
// it ignores or carries them). Nothing here locks or allocates.
#pragma once
#include <krevo/bitops.h>
#include <krevo/string.h>
#include <krevo/types.h>

namespace krevo {

#define DECLARE_BITMAP(name, bits) unsigned long name[::krevo::BITS_TO_LONGS(bits)]

// The bits of the first word from start upward, and the valid bits of the last word.
constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned long start) { return ~0ul << (start % BITS_PER_LONG); }
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned long nbits) { return ~0ul >> (-nbits % BITS_PER_LONG); }

// Out-of-line operations (bitmap.cc).
int __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits);
void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits);
int __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
int __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
int __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits);
int __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits);
int __bitmap_weight(const unsigned long* map, unsigned int nbits);

void bitmap_set(unsigned long* map, unsigned int start, int len);
void bitmap_clear(unsigned long* map, unsigned int start, int len);

unsigned long bitmap_find_next_zero_area_off(unsigned long* map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(unsigned long* map, unsigned long size, unsigned long start,
                                                unsigned int nr, unsigned long align_mask) {
  return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

// Text forms: the hexadecimal mask («ff,00000000») and the list («0-3,5»).
[[nodiscard]] int __bitmap_parse(const char* buf, unsigned int buflen, int is_user,
                                 unsigned long* maskp, int nmaskbits);
[[nodiscard]] int bitmap_parse_user(const char* ubuf, unsigned int ulen, unsigned long* maskp,
                                    int nmaskbits);
[[nodiscard]] int bitmap_parselist(const char* buf, unsigned long* maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist_user(const char* ubuf, unsigned int ulen, unsigned long* maskp,
                                        int nmaskbits);
[[nodiscard]] inline int bitmap_parse(const char* buf, unsigned int buflen, unsigned long* maskp,
                                      int nmaskbits) {
  return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
// Prints the bitmap into a sysfs page buffer ("%*pbl\n" or "%*pb\n"); returns the length.
int bitmap_print_to_pagebuf(bool list, char* buf, const unsigned long* maskp, int nmaskbits);

// Remapping of processor and node masks.
void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old_map,
                  const unsigned long* new_map, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long* old_map, const unsigned long* new_map, int bits);
void bitmap_onto(unsigned long* dst, const unsigned long* orig, const unsigned long* relmap, unsigned int bits);
void bitmap_fold(unsigned long* dst, const unsigned long* orig, unsigned int sz, unsigned int nbits);
unsigned int bitmap_ord_to_pos(const unsigned long* buf, unsigned int ord, unsigned int nbits);

// Aligned regions of 2^order bits.
[[nodiscard]] int bitmap_find_free_region(unsigned long* bitmap, unsigned int bits, int order);
void bitmap_release_region(unsigned long* bitmap, unsigned int pos, int order);
[[nodiscard]] int bitmap_allocate_region(unsigned long* bitmap, unsigned int pos, int order);

// Conversion to and from arrays of 32-bit words.
unsigned int bitmap_from_u32array(unsigned long* bitmap, unsigned int nbits, const u32* buf,
                                  unsigned int nwords);
unsigned int bitmap_to_u32array(u32* buf, unsigned int nwords, const unsigned long* bitmap,
                                unsigned int nbits);

// The number of set bits in a byte range.
size_t memweight(const void* ptr, size_t bytes);

// Whole-bitmap helpers over BITS_TO_LONGS(nbits) words.
inline void bitmap_zero(unsigned long* dst, unsigned int nbits) {
  memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_fill(unsigned long* dst, unsigned int nbits) {
  unsigned int n = BITS_TO_LONGS(nbits);
  if (n > 1) memset(dst, 0xff, (n - 1) * sizeof(unsigned long));
  if (n) dst[n - 1] = BITMAP_LAST_WORD_MASK(nbits);
}
inline void bitmap_copy(unsigned long* dst, const unsigned long* src, unsigned int nbits) {
  memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline int bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  return __bitmap_and(dst, a, b, nbits);
}
inline void bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  __bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  __bitmap_xor(dst, a, b, nbits);
}
inline int bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits) {
  __bitmap_complement(dst, src, nbits);
}
inline int bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  return __bitmap_equal(a, b, nbits);
}
inline int bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  return __bitmap_intersects(a, b, nbits);
}
inline int bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
  return __bitmap_subset(a, b, nbits);
}
inline int bitmap_empty(const unsigned long* src, unsigned int nbits) {
  return find_first_bit(src, nbits) == nbits;
}
inline int bitmap_full(const unsigned long* src, unsigned int nbits) {
  return find_first_zero_bit(src, nbits) == nbits;
}
inline int bitmap_weight(const unsigned long* src, unsigned int nbits) { return __bitmap_weight(src, nbits); }
inline void bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits) {
  __bitmap_shift_right(dst, src, shift, nbits);
}
inline void bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift, unsigned int nbits) {
  __bitmap_shift_left(dst, src, shift, nbits);
}

}  // namespace krevo
