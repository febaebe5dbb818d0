// UUID text forms, binary orders and generation.
#include <krevo/ctype.h>
#include <krevo/errno.h>
#include <krevo/hexdump.h>
#include <krevo/random.h>
#include <krevo/uuid.h>

namespace krevo {

extern const u8 uuid_le_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
extern const u8 uuid_be_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

// Text offsets of the 16 digit pairs.
constexpr u8 text_offset[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int uuid_to_bin(const char* uuid, u8 b[16], const u8 index[16]) {
  if (!uuid_is_valid(uuid)) return -EINVAL;
  for (unsigned i = 0; i < 16; i++) {
    int hi = hex_to_bin(uuid[text_offset[i]]);
    int lo = hex_to_bin(uuid[text_offset[i] + 1]);
    b[index[i]] = static_cast<u8>((hi << 4) | lo);
  }
  return 0;
}

void uuid_gen_common(u8 b[16]) {
  prandom_bytes(b, 16);
  b[8] = static_cast<u8>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
}

}  // namespace

bool uuid_is_valid(const char* uuid) {
  for (unsigned i = 0; i < UUID_STRING_LEN; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (uuid[i] != '-') return false;
    } else if (!isxdigit(uuid[i])) {
      return false;
    }
  }
  return true;
}

int uuid_le_to_bin(const char* uuid, uuid_le* u) { return uuid_to_bin(uuid, u->b, uuid_le_index); }
int uuid_be_to_bin(const char* uuid, uuid_be* u) { return uuid_to_bin(uuid, u->b, uuid_be_index); }

void generate_random_uuid(unsigned char uuid[16]) {
  get_random_bytes(uuid, 16);
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
}

void uuid_le_gen(uuid_le* u) {
  uuid_gen_common(u->b);
  u->b[7] = static_cast<u8>((u->b[7] & 0x0F) | 0x40);
}

void uuid_be_gen(uuid_be* u) {
  uuid_gen_common(u->b);
  u->b[6] = static_cast<u8>((u->b[6] & 0x0F) | 0x40);
}

}  // namespace krevo
