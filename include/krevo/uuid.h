// UUIDs: 16 bytes; the text form is 8-4-4-4-12 hexadecimal digits. The big-endian order
// stores the bytes in text order, the little-endian order stores the first three fields
// byte-reversed.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct uuid_le {
  u8 b[16];
};
struct uuid_be {
  u8 b[16];
};

constexpr unsigned UUID_STRING_LEN = 36;

// Text byte i goes to stored byte index[i].
extern const u8 uuid_le_index[16];
extern const u8 uuid_be_index[16];

// Whether the first 36 characters have the text form.
bool uuid_is_valid(const char* uuid);
// 0, or -EINVAL (output untouched) for invalid text.
[[nodiscard]] int uuid_le_to_bin(const char* uuid, uuid_le* u);
[[nodiscard]] int uuid_be_to_bin(const char* uuid, uuid_be* u);

// Version 4, RFC 4122 variant: from the cryptographic source, or from the fast
// pseudo-random generator (the version nibble in byte 6, or byte 7 for uuid_le_gen).
void generate_random_uuid(unsigned char uuid[16]);
void uuid_le_gen(uuid_le* u);
void uuid_be_gen(uuid_be* u);

}  // namespace krevo
