// Bit search over bitmaps, a word at a time.
#include <krevo/bitmap.h>
#include <krevo/kernel.h>

namespace krevo {

namespace {

// The first bit at or after start of the words XORed with invert (0 finds set bits,
// all ones clear ones), or nbits when there is none.
unsigned long find_next(const unsigned long* addr, unsigned long nbits, unsigned long start,
                        unsigned long invert) {
  if (!nbits || start >= nbits) return nbits;
  unsigned long tmp = (addr[BIT_WORD(start)] ^ invert) & BITMAP_FIRST_WORD_MASK(start);
  start -= start % BITS_PER_LONG;
  while (!tmp) {
    start += BITS_PER_LONG;
    if (start >= nbits) return nbits;
    tmp = addr[BIT_WORD(start)] ^ invert;
  }
  return min(start + __ffs(tmp), nbits);
}

}  // namespace

unsigned long find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, 0);
}

unsigned long find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, ~0ul);
}

unsigned long find_last_bit(const unsigned long* addr, unsigned long size) {
  if (!size) return 0;
  unsigned long idx = (size - 1) / BITS_PER_LONG;
  unsigned long val = addr[idx] & BITMAP_LAST_WORD_MASK(size);
  for (;;) {
    if (val) return idx * BITS_PER_LONG + __fls(val);
    if (!idx) return size;
    val = addr[--idx];
  }
}

}  // namespace krevo
