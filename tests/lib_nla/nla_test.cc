// Netlink attributes: walking and parsing streams, validation against policies, the
// readers' helpers, and the writers' sizes and padding at a socket buffer's tail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include <krevo/errno.h>
#include <krevo/netlink.h>
#include <krevo/skbuff.h>
#include "krevo_test.h"
#include "log_capture.h"

using namespace krevo;

namespace {

// Builds a stream: each attribute with its header, payload and zero padding, in kernel
// memory (the parsers read it in place).
struct Stream {
  krevo_test::kvector<u8> bytes;
  Stream& add(u16 type, const std::string& payload) { return add(type, payload, 4 + payload.size()); }
  // An attribute whose length field says `len` (which may lie).
  Stream& add(u16 type, const std::string& payload, size_t len) {
    size_t at = bytes.size();
    bytes.resize(at + 4);
    u16 l = static_cast<u16>(len);
    std::memcpy(&bytes[at], &l, 2);
    std::memcpy(&bytes[at + 2], &type, 2);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    while (bytes.size() % 4) bytes.push_back(0);
    return *this;
  }
  const nlattr* head() const { return reinterpret_cast<const nlattr*>(bytes.data()); }
  int len() const { return static_cast<int>(bytes.size()); }
};

class Nla : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env;
};

TEST_F(Nla, ParseSplitsByTypeAndReportsLeftovers) {
  env.run([] {
    LogCapture log;
    nlattr* tb[5];
    const u8 three[4] = {1, 2, 3, 0};
    EXPECT_EQ(nla_parse(tb, 4, reinterpret_cast<const nlattr*>(three), 3, nullptr), 0);
    for (nlattr* p : tb) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(log.text(), "netlink: 3 bytes leftover after parsing attributes in process `ktest'.\n");

    // Later duplicates win; flag bits are masked off; types 0 and above the maximum are
    // skipped; the walk stops at the attribute that claims more than remains.
    Stream s;
    s.add(1, "aa").add(2 | NLA_F_NESTED, "bbbb").add(1, "cc").add(0, "x").add(9, "y").add(3, "zzzz", 40);
    log.clear();
    EXPECT_EQ(nla_parse(tb, 4, s.head(), s.len(), nullptr), 0);
    ASSERT_NE(tb[1], nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(nla_data(tb[1])), 2), "cc");
    ASSERT_NE(tb[2], nullptr);
    EXPECT_EQ(nla_len(tb[2]), 4);
    EXPECT_EQ(tb[0], nullptr);
    EXPECT_EQ(tb[3], nullptr);
    EXPECT_EQ(log.text(), "netlink: 8 bytes leftover after parsing attributes in process `ktest'.\n");

    EXPECT_EQ(nla_find(s.head(), s.len(), 2), tb[2]);
    EXPECT_EQ(nla_find(s.head(), s.len(), 1), s.head());  // the first of its type
    EXPECT_EQ(nla_find(s.head(), s.len(), 3), nullptr);
    // A length field below the header size ends the walk too.
    Stream bad;
    bad.add(1, "ab").add(2, "", 2);
    log.clear();
    EXPECT_EQ(nla_parse(tb, 4, bad.head(), bad.len(), nullptr), 0);
    EXPECT_NE(tb[1], nullptr);
    EXPECT_NE(log.text().find("4 bytes leftover"), std::string::npos);
  });
}

TEST_F(Nla, ValidationByPolicyClass) {
  env.run([] {
    const nla_policy policy[] = {
        {},
        {nla_kind_string, 4},        // 1
        {nla_kind_nul_string, 4},    // 2
        {nla_kind_flag, 0},          // 3
        {nla_kind_u32, 0},           // 4
        {nla_kind_nested, 0},        // 5
        {nla_kind_binary, 3},        // 6
        {nla_kind_struct_nested, 6}, // 7
        {nla_kind_any, 0},           // 8
        {nla_kind_u64_alt, 0},       // 9
        {nla_kind_s16, 0},           // 10
        {nla_kind_u8, 3},            // 11: a bound is the minimum
    };
    const std::string inner4("\x04\x00\x01\x00", 4), inner8("\x08\x00\x01\x00", 4);
    struct Case {
      u16 type;
      std::string payload;
      int want;
    } cases[] = {
        {1, std::string("abcd\0", 5), 0},
        {1, "abcde", -ERANGE},
        {1, "", -ERANGE},
        {1, "abc", 0},
        {2, std::string("abcdef"), -EINVAL},  // no NUL among the first 5 bytes
        {2, std::string("abc\0", 4), 0},
        {2, "", -EINVAL},
        {2, std::string("abcd\0", 5), 0},
        {3, "", 0},
        {3, "x", -ERANGE},
        {4, "ab", -ERANGE},
        {4, "abcd", 0},
        {5, "", 0},
        {5, "ab", -ERANGE},
        {5, "abcd", 0},
        {6, "abc", 0},
        {6, "abcd", -ERANGE},
        {7, "abcde", -ERANGE},        // shorter than the structure
        {7, "abcdef", 0},             // the structure alone
        {7, "abcdefgh", -ERANGE},     // padded structure, no room for a nested header
        {7, "abcdefgh" + std::string("xy"), -ERANGE},
        {7, "abcdefgh" + inner4, 0},
        {7, "abcdefgh" + inner8, -ERANGE},  // the nested header claims more
        {8, "", 0},
        {9, "1234567", -ERANGE},
        {9, "12345678", 0},
        {10, "1", -ERANGE},
        {11, "12", -ERANGE},
        {11, "123", 0},
        {0, "anything", 0},   // type 0: not validated
        {12, "anything", 0},  // above the maximum: not validated
    };
    for (const Case& c : cases) {
      Stream s;
      s.add(c.type, c.payload);
      EXPECT_EQ(nla_validate(s.head(), s.len(), 11, policy), c.want)
          << "type " << c.type << " payload of " << c.payload.size();
      nlattr* tb[12];
      EXPECT_EQ(nla_parse(tb, 11, s.head(), s.len(), policy), c.want);
    }

    // The first error is returned; what came before it is stored.
    Stream s;
    s.add(4, "abcd").add(3, "x").add(6, "a");
    nlattr* tb[12];
    EXPECT_EQ(nla_parse(tb, 11, s.head(), s.len(), policy), -ERANGE);
    EXPECT_NE(tb[4], nullptr);
    EXPECT_EQ(tb[6], nullptr);
    EXPECT_EQ(nla_validate(s.head(), s.len(), 11, policy), -ERANGE);

    // Room a policy allows for: strings of 4 take 8 each, a flag nothing, a u32 8.
    EXPECT_EQ(nla_policy_len(policy + 1, 4), 24);
    EXPECT_EQ(nla_policy_len(policy + 8, 1), 0);  // any, no bound
    EXPECT_EQ(nla_policy_len(policy, 0), 0);
    EXPECT_EQ(nla_policy_len(policy, -1), 0);
  });
}

TEST_F(Nla, ReadersCopyAndCompare) {
  env.run([] {
    Stream s;
    s.add(1, "0123456789").add(2, std::string("abc\0", 4)).add(3, "xyz");
    const nlattr* a = s.head();
    const nlattr* b = nla_find(s.head(), s.len(), 2);
    const nlattr* c = nla_find(s.head(), s.len(), 3);

    char buf[16];
    std::memset(buf, 'Q', sizeof buf);
    EXPECT_EQ(nla_strlcpy(buf, a, 8), 10u);  // truncated: 7 bytes and the terminator
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(buf[8], 'Q');
    EXPECT_EQ(nla_strlcpy(buf, b, sizeof buf), 3u);  // the payload's NUL does not count
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(nla_strlcpy(buf, b, 0), 3u);

    std::memset(buf, 'Q', sizeof buf);
    EXPECT_EQ(nla_memcpy(buf, c, 6), 3);
    EXPECT_EQ(std::string(buf, 7), std::string("xyz\0\0\0Q", 7));
    EXPECT_EQ(nla_memcpy(buf, a, 4), 4);
    EXPECT_EQ(nla_memcpy(buf, a, -1), 0);

    EXPECT_EQ(nla_memcmp(c, "xyz", 3), 0);
    EXPECT_EQ(nla_memcmp(c, "xy", 2), 1);  // length difference first
    EXPECT_LT(nla_memcmp(c, "xzz", 3), 0);
    EXPECT_EQ(nla_strcmp(b, "abc"), 0);
    EXPECT_EQ(nla_strcmp(c, "xyz"), 0);
    EXPECT_EQ(nla_strcmp(c, "xyzw"), -1);
    EXPECT_GT(nla_strcmp(c, "xya"), 0);
  });
}

// An empty buffer whose tail sits at the given offset modulo 8.
sk_buff* skb_at(unsigned room, unsigned mod8) {
  sk_buff* skb = alloc_skb(room + 8, GFP_KERNEL);
  unsigned shift = (mod8 - reinterpret_cast<uintptr_t>(skb->tail)) & 7;
  skb_reserve(skb, static_cast<int>(shift));
  skb->end = skb->tail + room;
  return skb;
}

TEST_F(Nla, WritersPadExactly) {
  env.run([] {
    sk_buff* skb = skb_at(64, 0);
    u8* start = skb->tail;
    EXPECT_EQ(nla_put(skb, 7, 5, "hello"), 0);
    EXPECT_EQ(skb->len, 12u);  // header, 5 bytes, 3 zero bytes of padding
    const u8 want[12] = {9, 0, 7, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    EXPECT_EQ(std::memcmp(start, want, 12), 0);

    nlattr* r = nla_reserve(skb, 3, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nla_len, 6);
    EXPECT_EQ(skb->len, 20u);
    EXPECT_EQ(nla_put_nohdr(skb, 3, "abc"), 0);  // 4 bytes, no header
    EXPECT_EQ(skb->len, 24u);
    EXPECT_EQ(start[23], 0);
    void* z = nla_reserve_nohdr(skb, 1);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(skb->len, 28u);

    // 36 bytes left: a 32-byte payload needs 36, a 33-byte one 40.
    EXPECT_EQ(nla_put(skb, 1, 33, start), -EMSGSIZE);
    EXPECT_EQ(nla_reserve(skb, 1, 33), nullptr);
    EXPECT_EQ(nla_put_nohdr(skb, 37, start), -EMSGSIZE);
    EXPECT_EQ(nla_append(skb, 37, start), -EMSGSIZE);
    EXPECT_EQ(skb->len, 28u);  // nothing written
    EXPECT_EQ(nla_put(skb, 1, 28, start), 0);
    EXPECT_EQ(skb->len, 60u);
    // Appending adds exactly its bytes, without padding, but needs their aligned size.
    EXPECT_EQ(nla_append(skb, 2, "de"), 0);
    EXPECT_EQ(skb->len, 62u);
    EXPECT_EQ(nla_append(skb, 1, "f"), -EMSGSIZE);
    kfree_skb(skb);

    // A buffer with data outside its linear area has no tail room.
    skb = skb_at(64, 0);
    skb->data_len = 1;
    EXPECT_EQ(nla_put(skb, 1, 1, "x"), -EMSGSIZE);
    EXPECT_EQ(nla_reserve_nohdr(skb, 1), nullptr);
    kfree_skb(skb);

    // A payload whose length would not fit the 16-bit length field is refused.
    skb = skb_at(70000, 0);
    EXPECT_EQ(nla_reserve(skb, 1, 65532), nullptr);
    EXPECT_NE(nla_reserve(skb, 1, 65531), nullptr);
    kfree_skb(skb);
  });
}

TEST_F(Nla, SixtyFourBitPayloadsAreAligned) {
  env.run([] {
    const u64 v = 0x1122334455667788ull;
    // Tail at a multiple of 8: a padding attribute first.
    sk_buff* skb = skb_at(32, 0);
    u8* start = skb->tail;
    EXPECT_EQ(nla_put_64bit(skb, 5, 8, &v, 99), 0);
    EXPECT_EQ(skb->len, 16u);
    const u8 pad[4] = {4, 0, 99, 0};
    EXPECT_EQ(std::memcmp(start, pad, 4), 0);
    nlattr* a = reinterpret_cast<nlattr*>(start + 4);
    EXPECT_EQ(a->nla_type, 5);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(nla_data(a)) % 8, 0u);
    kfree_skb(skb);

    // At 4 mod 8 the payload falls right without padding.
    skb = skb_at(32, 4);
    nlattr* r = nla_reserve_64bit(skb, 5, 8, 99);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<u8*>(r), skb->data);
    EXPECT_EQ(skb->len, 12u);
    kfree_skb(skb);

    // With padding due, the room must hold it too.
    skb = skb_at(12, 0);
    EXPECT_EQ(nla_put_64bit(skb, 5, 8, &v, 99), -EMSGSIZE);
    EXPECT_EQ(nla_reserve_64bit(skb, 5, 8, 99), nullptr);
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
    skb = skb_at(16, 0);
    __nla_put_64bit(skb, 5, 8, &v, 99);  // the unchecked form pads the same way
    EXPECT_EQ(skb->len, 16u);
    EXPECT_EQ(reinterpret_cast<nlattr*>(skb->data)->nla_type, 99);
    EXPECT_EQ(std::memcmp(skb->data + 8, &v, 8), 0);
    kfree_skb(skb);
  });
}

}  // namespace
