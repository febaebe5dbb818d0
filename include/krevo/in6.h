// IPv6 addresses and socket addresses (the o32 ABI layout).
#pragma once
#include <krevo/in.h>
#include <krevo/types.h>

namespace krevo {

struct in6_addr {
  union {
    u8 s6_addr[16];
    u16 s6_addr16[8];
    u32 s6_addr32[4];
  };
};
static_assert(sizeof(in6_addr) == 16);

struct sockaddr_in6 {
  sa_family_t sin6_family;
  u16 sin6_port;      // network byte order
  u32 sin6_flowinfo;  // network byte order
  in6_addr sin6_addr;
  u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28 && __builtin_offsetof(sockaddr_in6, sin6_addr) == 8);

// The flow label and traffic class of sin6_flowinfo (network order).
constexpr u32 IPV6_FLOWINFO_MASK = htonl(0x0FFFFFFF);

// ::ffff:a.b.c.d
inline bool ipv6_addr_v4mapped(const in6_addr* a) {
  return (a->s6_addr32[0] | a->s6_addr32[1] | (a->s6_addr32[2] ^ htonl(0x0000ffff))) == 0;
}
// An ISATAP interface identifier: 0000:5efe or 0200:5efe in the third word.
inline bool ipv6_addr_is_isatap(const in6_addr* a) {
  return (a->s6_addr32[2] | htonl(0x02000000)) == htonl(0x02005EFE);
}

}  // namespace krevo
