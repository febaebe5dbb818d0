// Netlink attributes: validation, parsing, lookup and the writers.
#include <krevo/kernel.h>
#include <krevo/netlink.h>
#include <krevo/ratelimit.h>
#include <krevo/sched.h>
#include <krevo/skbuff.h>
#include <krevo/string.h>

namespace krevo {

namespace {

// The minimum payload of each class when its policy entry gives no bound.
constexpr u8 nla_attr_minlen[nla_kind_max + 1] = {
    /* any */ 0, /* u8 */ 1, /* u16 */ 2, /* u32 */ 4, /* u64 */ 8, /* string */ 0, /* flag */ 0,
    /* u64_alt */ 8, /* nested */ 4, /* struct_nested */ 0, /* nul_string */ 0, /* binary */ 0,
    /* s8 */ 1, /* s16 */ 2, /* s32 */ 4, /* s64 */ 8,
};

int validate_nla(const nlattr* nla, int maxtype, const nla_policy* policy) {
  int attrlen = nla_len(nla);
  int type = nla_type(nla);
  if (type <= 0 || type > maxtype) return 0;
  const nla_policy* pt = &policy[type];
  BUG_ON(pt->type > nla_kind_max);
  int minlen = 0;

  switch (pt->type) {
    case nla_kind_flag:
      if (attrlen > 0) return -ERANGE;
      break;

    case nla_kind_nul_string:
      minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
      if (!minlen || !memchr(nla_data(nla), '\0', static_cast<size_t>(minlen))) return -EINVAL;
      [[fallthrough]];
    case nla_kind_string:
      if (attrlen < 1) return -ERANGE;
      if (pt->len) {
        const char* buf = static_cast<const char*>(nla_data(nla));
        if (buf[attrlen - 1] == '\0') attrlen--;
        if (attrlen > pt->len) return -ERANGE;
      }
      break;

    case nla_kind_binary:
      if (pt->len && attrlen > pt->len) return -ERANGE;
      break;

    case nla_kind_struct_nested: {
      // A structure of the bound's size, then optionally nested attributes.
      int a = NLA_ALIGN(pt->len);
      if (attrlen < pt->len) return -ERANGE;
      if (attrlen < a) break;
      if (attrlen < a + NLA_HDRLEN) return -ERANGE;
      auto* inner = reinterpret_cast<const nlattr*>(static_cast<const char*>(nla_data(nla)) + a);
      if (attrlen < a + inner->nla_len) return -ERANGE;
      break;
    }

    case nla_kind_nested:
      if (attrlen == 0) break;
      [[fallthrough]];
    default:
      if (pt->len)
        minlen = pt->len;
      else if (pt->type != nla_kind_any)
        minlen = nla_attr_minlen[pt->type];
      if (attrlen < minlen) return -ERANGE;
  }
  return 0;
}

}  // namespace

int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy) {
  if (!policy) return 0;
  const nlattr* nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int err = validate_nla(nla, maxtype, policy);
    if (err < 0) return err;
  }
  return 0;
}

int nla_policy_len(const nla_policy* p, int n) {
  int len = 0;
  for (int i = 0; i < n; i++, p++) {
    BUG_ON(p->type > nla_kind_max);
    if (p->len)
      len += nla_total_size(p->len);
    else if (nla_attr_minlen[p->type])
      len += nla_total_size(nla_attr_minlen[p->type]);
  }
  return len;
}

int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy) {
  static DEFINE_RATELIMIT_STATE(nla_parse_rs, 5 * HZ, 10);
  if (maxtype >= 0) memset(tb, 0, sizeof(nlattr*) * (static_cast<size_t>(maxtype) + 1));
  const nlattr* nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int type = nla_type(nla);
    if (type > 0 && type <= maxtype) {
      if (policy) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0) return err;
      }
      tb[type] = const_cast<nlattr*>(nla);
    }
  }
  if (unlikely(rem > 0) && ___ratelimit(&nla_parse_rs, "nla_parse"))
    pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem, current->comm);
  return 0;
}

nlattr* nla_find(const nlattr* head, int len, int attrtype) {
  const nlattr* nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    if (nla_type(nla) == attrtype) return const_cast<nlattr*>(nla);
  }
  return nullptr;
}

int nla_memcpy(void* dest, const nlattr* src, int count) {
  if (count <= 0) return 0;
  int minlen = max(0, min(count, nla_len(src)));
  memcpy(dest, nla_data(src), static_cast<size_t>(minlen));
  if (count > minlen) memset(static_cast<char*>(dest) + minlen, 0, static_cast<size_t>(count - minlen));
  return minlen;
}

size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize) {
  size_t srclen = static_cast<size_t>(max(0, nla_len(nla)));
  const char* src = static_cast<const char*>(nla_data(nla));
  if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
  if (dstsize > 0) {
    size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
    memset(dst, 0, dstsize);
    memcpy(dst, src, len);
  }
  return srclen;
}

int nla_memcmp(const nlattr* nla, const void* data, size_t size) {
  int d = nla_len(nla) - static_cast<int>(size);
  if (d == 0) d = memcmp(nla_data(nla), data, size);
  return d;
}

int nla_strcmp(const nlattr* nla, const char* str) {
  int len = static_cast<int>(strlen(str));
  const char* buf = static_cast<const char*>(nla_data(nla));
  int attrlen = nla_len(nla);
  if (attrlen > 0 && buf[attrlen - 1] == '\0') attrlen--;
  int d = attrlen - len;
  if (d == 0) d = memcmp(buf, str, static_cast<size_t>(len));
  return d;
}

// Writers.

namespace {

// The largest payload whose length field fits its 16 bits.
constexpr int NLA_MAX_PAYLOAD = 0xFFFF - NLA_HDRLEN;

bool payload_ok(int attrlen) { return attrlen >= 0 && attrlen <= NLA_MAX_PAYLOAD; }

bool has_room(const sk_buff* skb, int len) { return skb_tailroom(skb) >= len; }

// On this processor a payload must be 8-byte aligned by the writer: when the tail is at
// a multiple of 8, the payload behind a header would be at 4 mod 8.
bool nla_need_padding_for_64bit(const sk_buff* skb) {
  return (reinterpret_cast<uintptr_t>(skb_tail_pointer(skb)) & 7) == 0;
}

}  // namespace

nlattr* __nla_reserve(sk_buff* skb, int attrtype, int attrlen) {
  BUG_ON(!payload_ok(attrlen));
  auto* nla = static_cast<nlattr*>(skb_put(skb, static_cast<unsigned>(nla_total_size(attrlen))));
  nla->nla_type = static_cast<u16>(attrtype);
  nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
  memset(reinterpret_cast<char*>(nla) + nla->nla_len, 0, static_cast<size_t>(nla_padlen(attrlen)));
  return nla;
}

nlattr* nla_reserve(sk_buff* skb, int attrtype, int attrlen) {
  if (unlikely(!payload_ok(attrlen) || !has_room(skb, nla_total_size(attrlen)))) return nullptr;
  return __nla_reserve(skb, attrtype, attrlen);
}

void* __nla_reserve_nohdr(sk_buff* skb, int attrlen) {
  BUG_ON(attrlen < 0);
  void* start = skb_put(skb, static_cast<unsigned>(NLA_ALIGN(attrlen)));
  memset(start, 0, static_cast<size_t>(NLA_ALIGN(attrlen)));
  return start;
}

void* nla_reserve_nohdr(sk_buff* skb, int attrlen) {
  if (unlikely(attrlen < 0 || !has_room(skb, NLA_ALIGN(attrlen)))) return nullptr;
  return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data) {
  nlattr* nla = __nla_reserve(skb, attrtype, attrlen);
  memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

int nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data) {
  if (unlikely(!payload_ok(attrlen) || !has_room(skb, nla_total_size(attrlen)))) return -EMSGSIZE;
  __nla_put(skb, attrtype, attrlen, data);
  return 0;
}

void __nla_put_nohdr(sk_buff* skb, int attrlen, const void* data) {
  void* start = __nla_reserve_nohdr(skb, attrlen);
  memcpy(start, data, static_cast<size_t>(attrlen));
}

int nla_put_nohdr(sk_buff* skb, int attrlen, const void* data) {
  if (unlikely(attrlen < 0 || !has_room(skb, NLA_ALIGN(attrlen)))) return -EMSGSIZE;
  __nla_put_nohdr(skb, attrlen, data);
  return 0;
}

int nla_append(sk_buff* skb, int attrlen, const void* data) {
  if (unlikely(attrlen < 0 || !has_room(skb, NLA_ALIGN(attrlen)))) return -EMSGSIZE;
  memcpy(skb_put(skb, static_cast<unsigned>(attrlen)), data, static_cast<size_t>(attrlen));
  return 0;
}

nlattr* __nla_reserve_64bit(sk_buff* skb, int attrtype, int attrlen, int padattr) {
  if (nla_need_padding_for_64bit(skb)) nla_reserve(skb, padattr, 0);
  return __nla_reserve(skb, attrtype, attrlen);
}

nlattr* nla_reserve_64bit(sk_buff* skb, int attrtype, int attrlen, int padattr) {
  if (unlikely(!payload_ok(attrlen))) return nullptr;
  int len = nla_need_padding_for_64bit(skb) ? nla_total_size_64bit(attrlen) : nla_total_size(attrlen);
  if (unlikely(!has_room(skb, len))) return nullptr;
  return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void __nla_put_64bit(sk_buff* skb, int attrtype, int attrlen, const void* data, int padattr) {
  nlattr* nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
  memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

int nla_put_64bit(sk_buff* skb, int attrtype, int attrlen, const void* data, int padattr) {
  if (unlikely(!payload_ok(attrlen))) return -EMSGSIZE;
  int len = nla_need_padding_for_64bit(skb) ? nla_total_size_64bit(attrlen) : nla_total_size(attrlen);
  if (unlikely(!has_room(skb, len))) return -EMSGSIZE;
  __nla_put_64bit(skb, attrtype, attrlen, data, padattr);
  return 0;
}

}  // namespace krevo
