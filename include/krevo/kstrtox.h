// Strict number parsing: the whole text is one number, optionally followed by one
// newline. 0 on success; -EINVAL for anything else, -ERANGE for a number that does not
// fit; the output is written only on success.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

// The scan result's overflow bit (the count of characters is in the other bits).
constexpr unsigned KSTRTOX_OVERFLOW = 1u << 31;

// Base 0: 16 for a 0x/0X prefix followed by a hexadecimal digit, 8 for a leading 0,
// else 10. Base 16 skips a 0x prefix (even with no digit after it).
const char* _parse_integer_fixup_radix(const char* s, unsigned int* base);
// Scans digits below the base into *res (64-bit multiply-add); returns the count, with
// KSTRTOX_OVERFLOW set when the value passed 2^64 - 1.
[[nodiscard]] unsigned int _parse_integer(const char* s, unsigned int base,
                                          unsigned long long* res);

[[nodiscard]] int kstrtoull(const char* s, unsigned int base, unsigned long long* res);
[[nodiscard]] int kstrtoll(const char* s, unsigned int base, long long* res);
[[nodiscard]] int _kstrtoul(const char* s, unsigned int base, unsigned long* res);
[[nodiscard]] int _kstrtol(const char* s, unsigned int base, long* res);
[[nodiscard]] int kstrtouint(const char* s, unsigned int base, unsigned int* res);
[[nodiscard]] int kstrtoint(const char* s, unsigned int base, int* res);
[[nodiscard]] int kstrtou16(const char* s, unsigned int base, u16* res);
[[nodiscard]] int kstrtos16(const char* s, unsigned int base, s16* res);
[[nodiscard]] int kstrtou8(const char* s, unsigned int base, u8* res);
[[nodiscard]] int kstrtos8(const char* s, unsigned int base, s8* res);
[[nodiscard]] int kstrtobool(const char* s, bool* res);

[[nodiscard]] inline int kstrtoul(const char* s, unsigned int base, unsigned long* res) {
  return _kstrtoul(s, base, res);
}
[[nodiscard]] inline int kstrtol(const char* s, unsigned int base, long* res) {
  return _kstrtol(s, base, res);
}
[[nodiscard]] inline int kstrtou64(const char* s, unsigned int base, u64* res) {
  return kstrtoull(s, base, res);
}
[[nodiscard]] inline int kstrtos64(const char* s, unsigned int base, s64* res) {
  return kstrtoll(s, base, res);
}
[[nodiscard]] inline int kstrtou32(const char* s, unsigned int base, u32* res) {
  return kstrtouint(s, base, res);
}
[[nodiscard]] inline int kstrtos32(const char* s, unsigned int base, s32* res) {
  return kstrtoint(s, base, res);
}

// The same on text in user memory: at most a fixed number of bytes is copied (66 for
// the 64-bit forms, 34 for the 32-bit ones, 18, 10 and 3 for 16-bit, 8-bit and bool).
[[nodiscard]] int kstrtoull_from_user(const char* s, size_t count, unsigned int base,
                                      unsigned long long* res);
[[nodiscard]] int kstrtoll_from_user(const char* s, size_t count, unsigned int base,
                                     long long* res);
[[nodiscard]] int kstrtoul_from_user(const char* s, size_t count, unsigned int base,
                                     unsigned long* res);
[[nodiscard]] int kstrtol_from_user(const char* s, size_t count, unsigned int base, long* res);
[[nodiscard]] int kstrtouint_from_user(const char* s, size_t count, unsigned int base,
                                       unsigned int* res);
[[nodiscard]] int kstrtoint_from_user(const char* s, size_t count, unsigned int base, int* res);
[[nodiscard]] int kstrtou16_from_user(const char* s, size_t count, unsigned int base, u16* res);
[[nodiscard]] int kstrtos16_from_user(const char* s, size_t count, unsigned int base, s16* res);
[[nodiscard]] int kstrtou8_from_user(const char* s, size_t count, unsigned int base, u8* res);
[[nodiscard]] int kstrtos8_from_user(const char* s, size_t count, unsigned int base, s8* res);
[[nodiscard]] int kstrtobool_from_user(const char* s, size_t count, bool* res);

}  // namespace krevo
