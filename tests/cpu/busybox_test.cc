// A real reference: the static busybox of Debian's mipsel port (fetched into the build
// directory at build time). Every word of its code must be an instruction the
// interpreter carries out, an FPU instruction (emulated by the kernel), or rdhwr of the
// TLS register (emulated by the kernel too).
#include <sys/stat.h>

#include "cpu_test.h"

namespace cputest {
namespace {

std::string busybox_path() { return std::string(KREVO_CPU_PROGS) + "/busybox"; }

TEST(Busybox, WholeTextDecodes) {
  struct stat sb;
  ASSERT_EQ(stat(busybox_path().c_str(), &sb), 0)
      << "Debian's busybox-static:mipsel could not be fetched into " << busybox_path()
      << " (apt-get download busybox-static:mipsel failed at build time)";
  ElfImage img = read_elf(busybox_path());
  ASSERT_TRUE(img.ok);
  std::size_t words = 0, fpu = 0, tls = 0;
  std::map<std::uint32_t, std::uint32_t> refused;  // word -> first address
  for (const auto& s : img.code) {
    for (std::size_t off = 0; off + 4 <= s.bytes.size(); off += 4) {
      std::uint32_t w;
      std::memcpy(&w, &s.bytes[off], 4);
      words++;
      switch (sim::classify(w)) {
        case sim::InsnClass::kImplemented: break;
        case sim::InsnClass::kCoprocessor: fpu++; break;
        case sim::InsnClass::kReserved:
          if (w == 0x7C03E83Bu) {
            tls++;
          } else {
            refused.emplace(w, s.vaddr + static_cast<std::uint32_t>(off));
          }
          break;
      }
    }
  }
  EXPECT_GT(words, 100000u);
  EXPECT_GT(tls, 0u);
  std::string list;
  for (auto& kv : refused) {
    char b[40];
    std::snprintf(b, sizeof b, " %08x@%08x", kv.first, kv.second);
    list += b;
  }
  EXPECT_TRUE(refused.empty()) << refused.size() << " words refused:" << list.substr(0, 2000);
  std::printf("busybox: %zu words, %zu FPU instructions, %zu rdhwr\n", words, fpu, tls);
}

}  // namespace
}  // namespace cputest
