// The pointer extensions of the formatting engine, through snprintf.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <string>

#include "host_net.h"
#include "krevo_test.h"
#include "log_capture.h"
#include "text_fixtures.h"
#include "host_errno_off.h"
#include "test_fs.h"
#undef PATH_MAX

#include <krevo/bitmap.h>
#include <krevo/clk.h>
#include <krevo/cpumask.h>
#include <krevo/cred.h>
#include <krevo/fs.h>
#include <krevo/in6.h>
#include <krevo/ioport.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>

namespace k = krevo;

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  std::memset(buf, 'X', sizeof(buf));
  va_list ap;
  va_start(ap, f);
  int n = k::vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
  return buf;
}

std::string hex8(const void* p) {
  char b[16];
  std::snprintf(b, sizeof(b), "%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return b;
}

KERNEL_TEST(Pointer, PlainAndNull) {
  int x;
  EXPECT_EQ(fmt("%p", static_cast<void*>(&x)), hex8(&x));
  EXPECT_EQ(fmt("%p", nullptr), "  (null)");
  EXPECT_EQ(fmt("%-10p|", nullptr), "(null)    |");
  EXPECT_EQ(fmt("%pK", nullptr), "00000000");
  EXPECT_EQ(fmt("%12p|", reinterpret_cast<void*>(0xc0ffee)), "      c0ffee|");
  EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(0xc0ffee)), "00c0ffee");
  // Unknown letters print the pointer; every letter after the p is consumed.
  EXPECT_EQ(fmt("%pZz9|", reinterpret_cast<void*>(0x1234)), "00001234|");
  EXPECT_EQ(fmt("%pI5x|", reinterpret_cast<void*>(0x1234)), "00001234|");
}

KERNEL_TEST(Pointer, Symbols) {
  // No symbol table yet: the text is the address.
  EXPECT_EQ(fmt("%pS", reinterpret_cast<void*>(0x80001234)), "0x80001234");
  EXPECT_EQ(fmt("%ps", reinterpret_cast<void*>(0x80001234)), "0x80001234");
  EXPECT_EQ(fmt("%pSR", reinterpret_cast<void*>(0x80001235)), "0x80001234");
  EXPECT_EQ(fmt("%pB", reinterpret_cast<void*>(0x80001234)), "0x80001234");
  EXPECT_EQ(fmt("%14pf|", reinterpret_cast<void*>(0x80001234)), "    0x80001234|");
}

KERNEL_TEST(Pointer, Resources) {
  k::resource mem{};
  mem.start = 0x10000000;
  mem.end = 0x1000FFFF;
  mem.flags = 0x200 | 0x2000;
  EXPECT_EQ(fmt("%pR", &mem), "[mem 0x10000000-0x1000ffff pref]");
  EXPECT_EQ(fmt("%pr", &mem), "[mem 0x10000000-0x1000ffff flags 0x2200]");
  mem.flags = 0x200 | 0x100000 | 0x2000 | 0x200000 | 0x10000000;
  EXPECT_EQ(fmt("%pR", &mem), "[mem 0x10000000-0x1000ffff 64bit pref window disabled]");
  mem.flags = 0x200 | 0x20000000;
  EXPECT_EQ(fmt("%pR", &mem), "[mem size 0x00010000]");
  k::resource io{};
  io.start = io.end = 0x3f8;
  io.flags = 0x100;
  EXPECT_EQ(fmt("%pR", &io), "[io  0x03f8]");
  k::resource irq{};
  irq.start = 10;
  irq.end = 12;
  irq.flags = 0x400;
  EXPECT_EQ(fmt("%pR", &irq), "[irq 10-12]");
  irq.flags = 0x800;
  EXPECT_EQ(fmt("%pR", &irq), "[dma 10-12]");
  k::resource bus{};
  bus.start = 0;
  bus.end = 0xff;
  bus.flags = 0x1000;
  EXPECT_EQ(fmt("%pR", &bus), "[bus 00-ff]");
  k::resource none{};
  none.start = 1;
  none.end = 2;
  none.flags = 0x20000000;
  EXPECT_EQ(fmt("%pR", &none), "[??? 0x00000001-0x00000002 flags 0x20000000]");
  // The caller's width applies to the whole text.
  EXPECT_EQ(fmt("%-14pR|", &io), "[io  0x03f8]  |");
}

KERNEL_TEST(Pointer, HardwareAddresses) {
  const unsigned char mac[6] = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(fmt("%pM", mac), "00:01:02:03:04:05");
  EXPECT_EQ(fmt("%pMF", mac), "00-01-02-03-04-05");
  EXPECT_EQ(fmt("%pMR", mac), "05:04:03:02:01:00");
  EXPECT_EQ(fmt("%pm", mac), "000102030405");
  EXPECT_EQ(fmt("%pmR", mac), "050403020100");
}

KERNEL_TEST(Pointer, IPv4) {
  const unsigned char a[4] = {192, 168, 0, 1};
  EXPECT_EQ(fmt("%pI4", a), "192.168.0.1");
  EXPECT_EQ(fmt("%pi4", a), "192.168.000.001");
  EXPECT_EQ(fmt("%pI4h", a), "1.0.168.192");
  EXPECT_EQ(fmt("%pI4l", a), "1.0.168.192");
  EXPECT_EQ(fmt("%pI4n", a), "192.168.0.1");
  EXPECT_EQ(fmt("%pI4b", a), "192.168.0.1");
  EXPECT_EQ(fmt("%16pI4|", a), "     192.168.0.1|");
  // Against the host's inet_ntop.
  std::mt19937 rng(11);
  for (int i = 0; i < 200; i++) {
    unsigned char b[4];
    for (auto& x : b) x = static_cast<unsigned char>(rng() % 3 == 0 ? rng() % 10 : rng());
    ASSERT_EQ(fmt("%pI4", b), host_ntop(4, b));
  }
}

KERNEL_TEST(Pointer, IPv6) {
  k::in6_addr a{};
  EXPECT_EQ(fmt("%pI6c", &a), "::");
  a.s6_addr[15] = 1;
  EXPECT_EQ(fmt("%pI6c", &a), "::1");
  EXPECT_EQ(fmt("%pI6", &a), "0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(fmt("%pi6", &a), "00000000000000000000000000000001");
  const unsigned char two_runs[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(fmt("%pI6c", two_runs), "2001:db8::1:0:0:1");
  const unsigned char single[16] = {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
  EXPECT_EQ(fmt("%pI6c", single), "1:0:2:3:4:5:6:7");
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(fmt("%pI6c", mapped), "::ffff:192.0.2.1");
  const unsigned char isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x5e, 0xfe, 10, 0, 0, 7};
  EXPECT_EQ(fmt("%pI6c", isatap), "fe80::200:5efe:10.0.0.7");
  const unsigned char tail[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(fmt("%pI6c", tail), "2001:db8:1::");
  // Against the host's inet_ntop on addresses with many zero groups (the forms agree
  // except for the ISATAP tail and the IPv4-compatible ::a.b.c.d, which are avoided).
  std::mt19937 rng(5);
  for (int i = 0; i < 500; i++) {
    unsigned char b[16];
    for (int g = 0; g < 8; g++) {
      unsigned v = rng() % 3 ? 0 : (rng() % 2 ? rng() & 0xffff : rng() & 0xf);
      b[2 * g] = static_cast<unsigned char>(v >> 8);
      b[2 * g + 1] = static_cast<unsigned char>(v);
    }
    b[0] |= 0x20;  // not ::/96 or ::ffff:0:0/96
    if ((b[8] | 0x02) == 0x02 && b[9] == 0 && b[10] == 0x5e && b[11] == 0xfe) continue;
    ASSERT_EQ(fmt("%pI6c", b), host_ntop(6, b));
  }
}

KERNEL_TEST(Pointer, SocketAddresses) {
  k::sockaddr_in6 s6{};
  s6.sin6_family = k::AF_INET6;
  s6.sin6_port = k::htons(80);
  s6.sin6_addr.s6_addr[0] = 0x20;
  s6.sin6_addr.s6_addr[1] = 0x01;
  s6.sin6_addr.s6_addr[15] = 0x05;
  s6.sin6_flowinfo = k::htonl(0xF0012345);
  s6.sin6_scope_id = 3;
  EXPECT_EQ(fmt("%pISpc", &s6), "[2001::5]:80");
  EXPECT_EQ(fmt("%pISc", &s6), "2001::5");
  EXPECT_EQ(fmt("%pIS", &s6), "2001:0000:0000:0000:0000:0000:0000:0005");
  EXPECT_EQ(fmt("%piS", &s6), "20010000000000000000000000000005");
  EXPECT_EQ(fmt("%pISpfsc", &s6), "[2001::5]:80/74565%3");
  EXPECT_EQ(fmt("%pISsc", &s6), "[2001::5]%3");
  k::sockaddr_in s4{};
  s4.sin_family = k::AF_INET;
  s4.sin_port = k::htons(8080);
  const unsigned char ip[4] = {10, 1, 2, 3};
  std::memcpy(&s4.sin_addr, ip, 4);
  EXPECT_EQ(fmt("%pIS", &s4), "10.1.2.3");
  EXPECT_EQ(fmt("%pISp", &s4), "10.1.2.3:8080");
  EXPECT_EQ(fmt("%piSp", &s4), "010.001.002.003:8080");
  EXPECT_EQ(fmt("%pISph", &s4), "3.2.1.10:8080");
  k::sockaddr bad{};
  bad.sa_family = 1;
  EXPECT_EQ(fmt("%pISpc", &bad), "(invalid address)");
}

KERNEL_TEST(Pointer, EscapedAndHexBuffers) {
  const char text[] = "a\tb\x01";
  EXPECT_EQ(fmt("%*pE", 4, text), "a\\tb\\001");
  EXPECT_EQ(fmt("%*pEs", 4, text), "a\\tb\x01");
  EXPECT_EQ(fmt("%*pEh", 2, text), "\\x61\\x09");
  EXPECT_EQ(fmt("%*pEhp", 4, text), "a\\x09b\\x01");
  EXPECT_EQ(fmt("%pE", text), "a");  // no width: one byte
  EXPECT_EQ(fmt("%*pE|", 0, text), "|");
  EXPECT_EQ(fmt("%*pE", 3, reinterpret_cast<void*>(16)), "(null)");

  const unsigned char bytes[3] = {1, 2, 255};
  EXPECT_EQ(fmt("%*ph", 3, bytes), "01 02 ff");
  EXPECT_EQ(fmt("%*phN", 3, bytes), "0102ff");
  EXPECT_EQ(fmt("%*phC", 3, bytes), "01:02:ff");
  EXPECT_EQ(fmt("%*phD", 3, bytes), "01-02-ff");
  EXPECT_EQ(fmt("%ph", bytes), "01");
  EXPECT_EQ(fmt("%*ph|", 0, bytes), "|");
  EXPECT_EQ(fmt("%*ph", 3, reinterpret_cast<void*>(8)), "(null)");
  unsigned char many[100];
  for (int i = 0; i < 100; i++) many[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(fmt("%*phN", 100, many).size(), 128u);  // capped at 64 bytes
  // Cut at the buffer: the result still counts everything.
  char small[5];
  EXPECT_EQ(k::snprintf(small, sizeof(small), "%*ph", 3, bytes), 8);
  EXPECT_STREQ(small, "01 0");
  EXPECT_EQ(k::snprintf(small, sizeof(small), "%*pE", 4, text), 8);
  EXPECT_STREQ(small, "a\\tb");
}

KERNEL_TEST(Pointer, Uuids) {
  for (const UuidFixture& f : uuid_fixtures) {
    EXPECT_EQ(fmt("%pUb", f.be), f.text);
    EXPECT_EQ(fmt("%pU", f.be), f.text);
    EXPECT_EQ(fmt("%pUB", f.be), f.upper);
    EXPECT_EQ(fmt("%pUl", f.le), f.text);
    EXPECT_EQ(fmt("%pUL", f.le), f.upper);
  }
}

std::string nested(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  k::va_format vaf{f, &ap};
  std::string s = fmt("<%pV>", &vaf);
  va_end(ap);
  return s;
}

KERNEL_TEST(Pointer, NestedFormat) {
  EXPECT_EQ(nested("%d-%s", 5, "x"), "<5-x>");
  va_list dummy;
  k::va_format vaf{"0123456789", &dummy};
  char small[6];
  EXPECT_EQ(k::snprintf(small, sizeof(small), "ab%pV-cd", &vaf), 15);
  EXPECT_STREQ(small, "ab012");
  EXPECT_EQ(k::snprintf(small, sizeof(small), "ab%pVcd", &vaf), 12);  // the letters after p are consumed
}

TEST(Pointer, RestrictedPointers) {
  krevo_test::KernelEnv env;
  env.run([] {
    void* p = reinterpret_cast<void*>(0x8001abcd);
    k::kptr_restrict = 0;
    EXPECT_EQ(fmt("%pK", p), "8001abcd");
    k::kptr_restrict = 1;
    EXPECT_EQ(fmt("%pK", p), "8001abcd");
    k::init_cred.euid = 5;
    EXPECT_EQ(fmt("%pK", p), "00000000");  // changed ids
    k::init_cred.euid = 0;
    k::init_cred.egid = 7;
    EXPECT_EQ(fmt("%pK", p), "00000000");
    k::init_cred.egid = 0;
    k::cap_lower(k::init_cred.cap_effective, k::CAP_SYSLOG);
    EXPECT_EQ(fmt("%pK", p), "00000000");
    k::init_cred.cap_effective = k::CAP_FULL_SET;
    for (k::s32 ctx : {k::HARDIRQ_OFFSET, k::SOFTIRQ_OFFSET, k::NMI_OFFSET}) {
      k::preempt_count_add(ctx);
      EXPECT_EQ(fmt("%pK", p), "pK-error");
      EXPECT_EQ(fmt("%10pK|", p), "  pK-error|");
      k::preempt_count_sub(ctx);
    }
    // Bottom halves disabled (not serving a softirq) is no interrupt context.
    k::preempt_count_add(2 * k::SOFTIRQ_OFFSET);
    EXPECT_EQ(fmt("%pK", p), "8001abcd");
    k::preempt_count_sub(2 * k::SOFTIRQ_OFFSET);
    k::kptr_restrict = 2;
    EXPECT_EQ(fmt("%pK", p), "00000000");
    k::kptr_restrict = 0;
  });
}

KERNEL_TEST(Pointer, FeatureWordsAndAddresses) {
  const k::u64 features = 0x0000001200000034ull;
  EXPECT_EQ(fmt("%pNF", &features), "0x0000001200000034");
  EXPECT_EQ(fmt("%pN", reinterpret_cast<void*>(0xab)), "0x000000ab");
  const k::phys_addr_t pa = 0x1f000;
  const k::dma_addr_t da = 0x2000;
  EXPECT_EQ(fmt("%pa", &pa), "0x0001f000");
  EXPECT_EQ(fmt("%pap", &pa), "0x0001f000");
  EXPECT_EQ(fmt("%pad", &da), "0x00002000");
}

TEST(Pointer, DirectoryEntriesAndFiles) {
  // The walk runs under the RCU read lock: kernel context.
  krevo_test::KernelEnv env;
  env.run([] {
    krevo_test::bring_up_vfs();
    krevo_test::TestFs fs = krevo_test::make_test_fs();
    k::dentry& root = *fs.root();
    k::dentry& a = *krevo_test::add_entry(fs, &root, "a", S_IFDIR | 0755);
    k::dentry& b = *krevo_test::add_entry(fs, &a, "b", S_IFREG | 0644);
    EXPECT_EQ(fmt("%pd", &b), "b");
    EXPECT_EQ(fmt("%pd2", &b), "a/b");
    EXPECT_EQ(fmt("%pd3", &b), "/a/b");
    EXPECT_EQ(fmt("%pd4", &b), "/a/b");
    EXPECT_EQ(fmt("%pd", &root), "/");
    EXPECT_EQ(fmt("%pd2", &a), "/a");
    const char* precise = "%.3pd3|";  // a precision with %p, which the compiler's check refuses
    EXPECT_EQ(fmt(precise, &b), "/a/|");
    EXPECT_EQ(fmt("%6pd2|", &b), "   a/b|");
    EXPECT_EQ(fmt("%-6pd2|", &b), "a/b   |");
    k::filp* f = krevo_test::open_entry(fs, &b, k::FM_READ, &k::empty_fops);
    EXPECT_EQ(fmt("%pD2", f), "a/b");
    EXPECT_EQ(fmt("%pD", f), "b");
    krevo_test::tear_down_vfs();
  });
}

KERNEL_TEST(Pointer, BlockDevices) {
  k::gendisk sda{"sda"}, mmc{"mmcblk0"};
  k::hd_struct whole{0}, part{3};
  k::block_device d1{&whole, &sda}, d2{&part, &sda}, d3{&part, &mmc};
  EXPECT_EQ(fmt("%pg", &d1), "sda");
  EXPECT_EQ(fmt("%pg", &d2), "sda3");
  EXPECT_EQ(fmt("%pg", &d3), "mmcblk0p3");
}

TEST(Pointer, FlagSets) {
  krevo_test::KernelEnv env;
  env.run([] {
    unsigned long pf = 0x29;
    EXPECT_EQ(fmt("%pGp", &pf), "locked|uptodate|lru");
    pf = 0x29 | (1ul << 25);
    EXPECT_EQ(fmt("%pGp", &pf), "locked|uptodate|lru");  // only the low 21 bits
    unsigned long vf = 0x800003;
    EXPECT_EQ(fmt("%pGv", &vf), "read|write|0x800000");
    vf = 0;
    EXPECT_EQ(fmt("[%pGv]", &vf), "[]");
    k::gfp_t g = k::GFP_KERNEL;
    EXPECT_EQ(fmt("%pGg", &g), "GFP_KERNEL");
    g = k::GFP_KERNEL | k::__GFP_ZERO | k::__GFP_NOWARN;
    EXPECT_EQ(fmt("%pGg", &g), "GFP_KERNEL|__GFP_NOWARN|__GFP_ZERO");
    g = k::GFP_ATOMIC | 0x4000000;
    EXPECT_EQ(fmt("%pGg", &g), "GFP_ATOMIC|0x4000000");
    LogCapture cap;
    EXPECT_EQ(fmt("[%pGx]", &g), "[]");
    EXPECT_EQ(fmt("[%pGy]", &g), "[]");
    EXPECT_EQ(cap.text().find("Unsupported flags modifier: x\n") != std::string::npos, true) << cap.text();
    EXPECT_EQ(cap.text().find("Unsupported flags modifier: y"), std::string::npos);  // once
  });
}

KERNEL_TEST(Pointer, Bitmaps) {
  unsigned long m[2] = {0x1, 0x80};  // bits 0 and 39
  EXPECT_EQ(fmt("%*pb", 40, m), "80,00000001");
  EXPECT_EQ(fmt("%*pbl", 40, m), "0,39");
  unsigned long r[1] = {0xE};
  EXPECT_EQ(fmt("%*pbl", 32, r), "1-3");
  EXPECT_EQ(fmt("%*pb", 32, r), "0000000e");
  EXPECT_EQ(fmt("%*pb", 5, r), "0e");
  EXPECT_EQ(fmt("%*pb", 4, r), "e");
  EXPECT_EQ(fmt("[%*pb]", 0, r), "[]");
  unsigned long runs[3] = {0xF0F0000Ful, 0xFFFFFFFFul, 0x1ul};
  EXPECT_EQ(fmt("%*pbl", 96, runs), "0-3,20-23,28-64");
  EXPECT_EQ(fmt("%*pb", 65, runs), "1,ffffffff,f0f0000f");
  EXPECT_EQ(fmt("%*pbl", 64, runs), "0-3,20-23,28-63");
  // Processor masks.
  k::cpumask cm{};
  k::cpumask_set_cpu(1, &cm);
  EXPECT_EQ(fmt("%*pb", cpumask_pr_args(&cm)), "2");
  k::cpumask_set_cpu(0, &cm);
  EXPECT_EQ(fmt("%*pbl", cpumask_pr_args(&cm)), "0-1");
}

alignas(4096) char page_buf[2 * 4096];

KERNEL_TEST(Pointer, BitmapPrintToPagebuf) {
  unsigned long m[2] = {0x5, 0x1};
  EXPECT_EQ(k::bitmap_print_to_pagebuf(true, page_buf, m, 40), 7);
  EXPECT_STREQ(page_buf, "0,2,32\n");
  EXPECT_EQ(k::bitmap_print_to_pagebuf(false, page_buf, m, 40), 12);
  EXPECT_STREQ(page_buf, "01,00000005\n");
  // A page holds at most 4095 characters and the NUL.
  static unsigned long alt[2048 / 32];
  for (auto& w : alt) w = 0x55555555ul;  // every even bit: about 4.9 KB as a list
  std::memset(page_buf, 'X', sizeof(page_buf));
  EXPECT_EQ(k::bitmap_print_to_pagebuf(true, page_buf, alt, 2048), 4095);
  EXPECT_EQ(page_buf[4095], 0);
  EXPECT_EQ(page_buf[4096], 'X');
  // The room reaches to the first page boundary at or above buf + 4095.
  std::memset(page_buf, 'X', sizeof(page_buf));
  EXPECT_EQ(k::bitmap_print_to_pagebuf(true, page_buf + 1, alt, 2048), 4094);
  EXPECT_EQ(page_buf[4095], 0);
  EXPECT_EQ(page_buf[4096], 'X');
}

KERNEL_TEST(Pointer, Clocks) {
  k::clk c{"sata", 0, 27000000};
  EXPECT_EQ(fmt("%pCr", &c), "27000000");
  EXPECT_EQ(fmt("%pC", &c), "0x" + hex8(&c));
  EXPECT_EQ(fmt("%pCn", &c), "0x" + hex8(&c));
  EXPECT_EQ(fmt("%pCr", nullptr), "  (null)");
}

}  // namespace
