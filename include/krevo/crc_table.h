// Byte-indexed CRC tables built at compile time.
#pragma once
#include <krevo/types.h>

namespace krevo {

template <typename T>
struct crc_table {
  T entry[256];
  constexpr T operator[](size_t i) const { return entry[i]; }
};

// Reflected polynomial: entry i is i shifted right eight times, with the polynomial
// XORed in after each shift that drops a 1.
template <typename T>
constexpr crc_table<T> make_reflected_crc_table(T poly) {
  crc_table<T> t{};
  for (unsigned i = 0; i < 256; i++) {
    T c = static_cast<T>(i);
    for (int k = 0; k < 8; k++) c = static_cast<T>((c & 1) ? (c >> 1) ^ poly : c >> 1);
    t.entry[i] = c;
  }
  return t;
}

// Polynomial with the most significant bit first: entry i is i in the top byte shifted
// left eight times, with the polynomial XORed in after each shift that drops a 1.
template <typename T>
constexpr crc_table<T> make_msb_crc_table(T poly) {
  constexpr unsigned bits = sizeof(T) * 8;
  constexpr T top = static_cast<T>(T(1) << (bits - 1));
  crc_table<T> t{};
  for (unsigned i = 0; i < 256; i++) {
    T c = static_cast<T>(static_cast<T>(i) << (bits - 8));
    for (int k = 0; k < 8; k++) c = static_cast<T>((c & top) ? static_cast<T>(c << 1) ^ poly : c << 1);
    t.entry[i] = c;
  }
  return t;
}

}  // namespace krevo
