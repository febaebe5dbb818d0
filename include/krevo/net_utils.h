// Hardware-address text form: six pairs of hexadecimal digits joined by ':'.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr unsigned ETH_ALEN = 6;

// True, with mac filled, when s starts with the 17-character form; false, with mac
// untouched, otherwise.
bool mac_pton(const char* s, u8* mac);

}  // namespace krevo
