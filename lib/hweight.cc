// Population counts by shifts and adds (no multiplication, no table).
#include <krevo/bitops.h>

namespace krevo {

unsigned int __sw_hweight32(unsigned int w) {
  w -= (w >> 1) & 0x55555555u;
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  w = (w + (w >> 4)) & 0x0F0F0F0Fu;
  w += w >> 8;
  w += w >> 16;
  return w & 0xff;
}

unsigned int __sw_hweight16(unsigned int w) {
  unsigned int res = w - ((w >> 1) & 0x5555);
  res = (res & 0x3333) + ((res >> 2) & 0x3333);
  res = (res + (res >> 4)) & 0x0F0F;
  return (res + (res >> 8)) & 0x00FF;
}

unsigned int __sw_hweight8(unsigned int w) {
  unsigned int res = w - ((w >> 1) & 0x55);
  res = (res & 0x33) + ((res >> 2) & 0x33);
  return (res + (res >> 4)) & 0x0F;
}

unsigned long __sw_hweight64(u64 w) {
  return __sw_hweight32(static_cast<unsigned int>(w >> 32)) + __sw_hweight32(static_cast<unsigned int>(w));
}

}  // namespace krevo
