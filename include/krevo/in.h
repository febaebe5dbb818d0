// IPv4 socket addresses (the o32 ABI layout).
#pragma once
#include <krevo/types.h>

namespace krevo {

using sa_family_t = u16;
constexpr sa_family_t AF_UNSPEC = 0, AF_UNIX = 1, AF_INET = 2, AF_INET6 = 10;

struct sockaddr {
  sa_family_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

// In network byte order.
struct in_addr {
  u32 s_addr;
};

struct sockaddr_in {
  sa_family_t sin_family;
  u16 sin_port;  // network byte order
  in_addr sin_addr;
  unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16 && __builtin_offsetof(sockaddr_in, sin_addr) == 4);

// Byte-order conversion between this little-endian processor and the network.
constexpr u16 htons(u16 v) { return __builtin_bswap16(v); }
constexpr u16 ntohs(u16 v) { return __builtin_bswap16(v); }
constexpr u32 htonl(u32 v) { return __builtin_bswap32(v); }
constexpr u32 ntohl(u32 v) { return __builtin_bswap32(v); }

}  // namespace krevo
