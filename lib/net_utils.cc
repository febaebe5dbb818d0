// Hardware-address text form.
#include <krevo/ctype.h>
#include <krevo/hexdump.h>
#include <krevo/net_utils.h>
#include <krevo/string.h>

namespace krevo {

bool mac_pton(const char* s, u8* mac) {
  constexpr size_t LEN = 3 * ETH_ALEN - 1;
  if (strnlen(s, LEN) < LEN) return false;
  for (unsigned i = 0; i < ETH_ALEN; i++) {
    if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1])) return false;
    if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':') return false;
  }
  for (unsigned i = 0; i < ETH_ALEN; i++)
    mac[i] = static_cast<u8>((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
  return true;
}

}  // namespace krevo
