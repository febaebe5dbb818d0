// Netlink attributes: type-length-value records, 4-byte aligned, that may nest. Read
// against a per-message policy and split by type; written at a socket buffer's tail
// with their padding.
#pragma once
#include <krevo/skbuff.h>
#include <krevo/types.h>

namespace krevo {

struct nlattr {
  u16 nla_len;   // header and payload, without trailing padding
  u16 nla_type;  // bits 0-13 the type; 0x4000 network byte order, 0x8000 nested
};
static_assert(sizeof(nlattr) == 4);

constexpr u16 NLA_F_NESTED = 0x8000, NLA_F_NET_BYTEORDER = 0x4000, NLA_TYPE_MASK = 0x3FFF;
constexpr int NLA_ALIGNTO = 4;
constexpr int NLA_ALIGN(int n) { return (n + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
constexpr int NLA_HDRLEN = NLA_ALIGN(sizeof(nlattr));

// Policy classes.
enum : u16 {
  nla_kind_any = 0, nla_kind_u8 = 1, nla_kind_u16 = 2, nla_kind_u32 = 3, nla_kind_u64 = 4,
  nla_kind_string = 5, nla_kind_flag = 6, nla_kind_u64_alt = 7, nla_kind_nested = 8,
  nla_kind_struct_nested = 9, nla_kind_nul_string = 10, nla_kind_binary = 11,
  nla_kind_s8 = 12, nla_kind_s16 = 13, nla_kind_s32 = 14, nla_kind_s64 = 15,
};
constexpr u16 nla_kind_max = nla_kind_s64;

struct nla_policy {
  u16 type;  // policy class
  u16 len;   // length bound (its meaning depends on the class)
};

// Sizes: of an attribute with payload bytes (length field), with its padding, and of
// the padding alone.
constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
constexpr int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
constexpr int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
// The size with the padding attribute that may go before a 64-bit-aligned payload.
constexpr int nla_total_size_64bit(int payload) { return nla_total_size(payload) + nla_total_size(0); }

inline int nla_type(const nlattr* nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void* nla_data(const nlattr* nla) { return reinterpret_cast<char*>(const_cast<nlattr*>(nla)) + NLA_HDRLEN; }
inline int nla_len(const nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }
// Whether an attribute starts in the remaining bytes and fits them.
inline bool nla_ok(const nlattr* nla, int remaining) {
  return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
inline nlattr* nla_next(const nlattr* nla, int* remaining) {
  int totlen = NLA_ALIGN(nla->nla_len);
  *remaining -= totlen;
  return reinterpret_cast<nlattr*>(reinterpret_cast<char*>(const_cast<nlattr*>(nla)) + totlen);
}
#define nla_for_each_attr(pos, head, len, rem) \
  for (pos = (head), rem = (len); ::krevo::nla_ok(pos, rem); pos = ::krevo::nla_next(pos, &(rem)))

// Reading.
[[nodiscard]] int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy);
[[nodiscard]] int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len,
                            const nla_policy* policy);
int nla_policy_len(const nla_policy* p, int n);
nlattr* nla_find(const nlattr* head, int len, int attrtype);
int nla_memcpy(void* dest, const nlattr* src, int count);
size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize);
int nla_memcmp(const nlattr* nla, const void* data, size_t size);
int nla_strcmp(const nlattr* nla, const char* str);

// Writing at the buffer's tail. The forms beginning with two underscores rely on the
// caller having checked the room; the others return null or -EMSGSIZE and write nothing
// when it is short.
nlattr* __nla_reserve(sk_buff* skb, int attrtype, int attrlen);
nlattr* nla_reserve(sk_buff* skb, int attrtype, int attrlen);
void* __nla_reserve_nohdr(sk_buff* skb, int attrlen);
void* nla_reserve_nohdr(sk_buff* skb, int attrlen);
void __nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data);
[[nodiscard]] int nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data);
void __nla_put_nohdr(sk_buff* skb, int attrlen, const void* data);
[[nodiscard]] int nla_put_nohdr(sk_buff* skb, int attrlen, const void* data);
[[nodiscard]] int nla_append(sk_buff* skb, int attrlen, const void* data);
// Attributes whose payload must start at a multiple of 8: a header-only padding
// attribute of type padattr goes first when the payload would otherwise not.
nlattr* __nla_reserve_64bit(sk_buff* skb, int attrtype, int attrlen, int padattr);
nlattr* nla_reserve_64bit(sk_buff* skb, int attrtype, int attrlen, int padattr);
void __nla_put_64bit(sk_buff* skb, int attrtype, int attrlen, const void* data, int padattr);
[[nodiscard]] int nla_put_64bit(sk_buff* skb, int attrtype, int attrlen, const void* data,
                                int padattr);

}  // namespace krevo
