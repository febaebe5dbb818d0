// The ELF FP ABI and NaN checks on real executables: Debian's static mipsel busybox and
// programs clang built for each FP ABI, compared with what llvm-readelf reads from them;
// and the error cases on headers changed from real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host_command.h"
#include "host_errno_off.h"
#undef PATH_MAX  // the host's, from <limits.h>
#include <krevo/fs.h>
#include <krevo/sched.h>
#include "kernel_memory.h"
#include "krevo_test.h"
#include "test_fs.h"
#include "asm/cpu-info.h"
#include "asm/elf.h"

using namespace krevo;

namespace {

using krevo_test::host_tool_output;

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// llvm-readelf's names of the FP ABIs.
const std::map<std::string, int> kFpAbiText = {
    {"Hard or soft float", 0},
    {"Hard float (double precision)", 1},
    {"Hard float (single precision)", 2},
    {"Soft float", 3},
    {"Hard float (MIPS32r2 64-bit FPU 12 callee-saved)", 4},
    {"Hard float (32-bit CPU, Any FPU)", 5},
    {"Hard float (32-bit CPU, 64-bit FPU)", 6},
    {"Hard float compat (32-bit CPU, 64-bit FPU)", 7},
};

// The FP ABI llvm-readelf reports for the file, -1 when it reports none it knows.
int readelf_fp_abi(const std::string& path) {
  std::string out = host_tool_output(std::string(KREVO_LLVM_READELF) + " --arch-specific " + path);
  size_t at = out.find("FP ABI:");
  if (at == std::string::npos) return -1;
  size_t start = out.find_first_not_of(' ', at + 7), end = out.find('\n', at);
  auto it = kFpAbiText.find(out.substr(start, end - start));
  return it == kFpAbiText.end() ? -1 : it->second;
}

// A file's contents in kernel memory, as the loader's reads see them: its first 64 KB,
// which hold the headers and the ABI flags of every file here.
constexpr size_t kHeadBytes = 64 * 1024;
struct KernelFile {
  krevo_test::kvector<unsigned char> bytes;
  filp* f;
  KernelFile(const krevo_test::TestFs& fs, const std::vector<unsigned char>& data)
      : bytes(data.begin(), data.begin() + static_cast<long>(std::min(data.size(), kHeadBytes))),
        f(krevo_test::memory_file(fs, bytes.data(), bytes.size())) {}
  ~KernelFile() { fput(f); }
  Elf32_Ehdr* ehdr() { return reinterpret_cast<Elf32_Ehdr*>(bytes.data()); }
  Elf32_Phdr* phdr(unsigned i) { return reinterpret_cast<Elf32_Phdr*>(bytes.data() + ehdr()->e_phoff) + i; }
};

// What the program-header pass records for the file.
int recorded_fp_abi(KernelFile& kf, bool is_interp = false) {
  arch_elf_state state;
  for (unsigned i = 0; i < kf.ehdr()->e_phnum; i++)
    if (arch_elf_pt_proc(kf.ehdr(), kf.phdr(i), kf.f, is_interp, &state) != 0) return -100;
  return is_interp ? state.interp_fp_abi : state.fp_abi;
}

long bytes_of(const KernelFile& kf) { return static_cast<long>(kf.bytes.size()); }

// The files' instance, on a board whose caches are up.
krevo_test::TestFs file_system() {
  krevo_test::bring_up_vfs();
  return krevo_test::make_test_fs();
}

std::string prog(const char* name) { return std::string(KREVO_THREAD_PROGS) + "/" + name + ".elf"; }
std::string busybox() { return std::string(KREVO_CPU_PROGS) + "/busybox"; }

TEST(ElfFpAbi, RecordedAsLlvmReadelfReadsIt) {
  const std::vector<std::string> files = {prog("u_fp32"), prog("u_fpxx"), prog("u_fp64"),
                                          prog("u_soft-float"), prog("u_nan2008"), busybox()};
  std::vector<int> expected;
  std::vector<std::vector<unsigned char>> data;
  for (const std::string& path : files) {
    data.push_back(read_file(path));
    ASSERT_GT(data.back().size(), 52u) << path << " is missing (busybox: Debian's busybox-static:mipsel)";
    expected.push_back(readelf_fp_abi(path));
    ASSERT_GE(expected.back(), 0) << "llvm-readelf names no FP ABI for " << path;
  }
  // The builds cover the ABIs asked for.
  EXPECT_EQ(expected[0], MIPS_ABI_FP_DOUBLE);
  EXPECT_EQ(expected[1], MIPS_ABI_FP_XX);
  EXPECT_EQ(expected[2], MIPS_ABI_FP_64);
  EXPECT_EQ(expected[3], MIPS_ABI_FP_SOFT);
  krevo_test::KernelEnv env;
  env.run([&] {
    krevo_test::TestFs fs = file_system();
    for (size_t i = 0; i < files.size(); i++) {
      SCOPED_TRACE(files[i]);
      KernelFile kf(fs, data[i]);
      EXPECT_EQ(recorded_fp_abi(kf), expected[i]);
      EXPECT_EQ(recorded_fp_abi(kf, true), expected[i]) << "as the interpreter";
    }
  });
  env.run([] { krevo_test::tear_down_vfs(); });
}

TEST(ElfFpAbi, SegmentAndReadErrors) {
  std::vector<unsigned char> data = read_file(prog("u_fpxx"));
  ASSERT_GT(data.size(), 52u);
  krevo_test::KernelEnv env;
  env.run([&] {
    krevo_test::TestFs fs = file_system();
    KernelFile kf(fs, data);
    unsigned abiflags = kf.ehdr()->e_phnum;
    for (unsigned i = 0; i < kf.ehdr()->e_phnum; i++)
      if (kf.phdr(i)->p_type == PT_MIPS_ABIFLAGS) abiflags = i;
    ASSERT_LT(abiflags, kf.ehdr()->e_phnum);
    Elf32_Phdr ph = *kf.phdr(abiflags);
    arch_elf_state state;

    Elf32_Phdr small = ph;
    small.p_filesz = 20;
    EXPECT_EQ(arch_elf_pt_proc(kf.ehdr(), &small, kf.f, false, &state), -EINVAL);

    Elf32_Phdr at_end = ph;
    at_end.p_offset = static_cast<u32>(bytes_of(kf) - 10);
    EXPECT_EQ(arch_elf_pt_proc(kf.ehdr(), &at_end, kf.f, false, &state), -EIO);

    filp* unreadable = krevo_test::memory_file(fs, kf.bytes.data(), kf.bytes.size(), 0);
    EXPECT_EQ(arch_elf_pt_proc(kf.ehdr(), &ph, unreadable, false, &state), -EBADF);
    fput(unreadable);
    EXPECT_EQ(state.fp_abi, MIPS_ABI_FP_UNKNOWN) << "nothing recorded on an error";

    // The old 64-bit register flag alone records the old 64-bit ABI.
    kf.ehdr()->e_flags |= EF_MIPS_FP64;
    Elf32_Phdr load = *kf.phdr(0);
    load.p_type = PT_LOAD;
    EXPECT_EQ(arch_elf_pt_proc(kf.ehdr(), &load, kf.f, false, &state), 0);
    EXPECT_EQ(state.fp_abi, MIPS_ABI_FP_OLD_64);
    EXPECT_EQ(state.interp_fp_abi, MIPS_ABI_FP_UNKNOWN);
  });
  env.run([] { krevo_test::tear_down_vfs(); });
}

TEST(ElfNan, EncodingChecks) {
  std::vector<unsigned char> legacy = read_file(prog("u_fpxx")), nan2008 = read_file(prog("u_nan2008"));
  ASSERT_GT(legacy.size(), 52u);
  ASSERT_GT(nan2008.size(), 52u);
  krevo_test::KernelEnv env;
  env.run([&] {
    cpu_probe();
    krevo_test::TestFs fs = file_system();
    KernelFile l(fs, legacy), n(fs, nan2008);
    ASSERT_FALSE(l.ehdr()->e_flags & EF_MIPS_NAN2008);
    ASSERT_TRUE(n.ehdr()->e_flags & EF_MIPS_NAN2008);
    auto option = [](const char* mode) {
      krevo_test::kstring arg(mode);
      ASSERT_EQ(ieee754_setup(arg.data()), 0);
    };
    arch_elf_state s;
    // "ieee754=legacy": legacy NaNs only.
    option("legacy");
    EXPECT_EQ(arch_check_elf(l.ehdr(), false, nullptr, &s), 0);
    EXPECT_EQ(s.nan_2008, 0);
    s = {};
    EXPECT_EQ(arch_check_elf(n.ehdr(), false, nullptr, &s), -ENOEXEC);
    // "ieee754=2008": 2008 NaNs only.
    option("2008");
    s = {};
    EXPECT_EQ(arch_check_elf(l.ehdr(), false, nullptr, &s), -ENOEXEC);
    // The default on this release-2 core without an FPU: the emulator serves both.
    option("strict");
    s = {};
    EXPECT_EQ(arch_check_elf(n.ehdr(), false, nullptr, &s), 0);
    EXPECT_EQ(s.nan_2008, 1);
    s = {};
    EXPECT_EQ(arch_check_elf(n.ehdr(), true, l.ehdr(), &s), -ELIBBAD);
    s = {};
    EXPECT_EQ(arch_check_elf(l.ehdr(), true, l.ehdr(), &s), 0);

    // The new program's FCSR: the default, with the 2008 bits unless they are fixed.
    cpu_data_entry& c = boot_cpu_data();
    u32 saved_csr = c.fpu_csr31, saved_msk = c.fpu_msk31;
    c.fpu_csr31 = 0x00000003;
    c.fpu_msk31 = 0;
    current->thread.fpu.fcr31 = 0xFFFFFFFF;
    arch_elf_state st;
    st.nan_2008 = 0;
    mips_set_personality_nan(&st);
    EXPECT_EQ(current->thread.fpu.fcr31, 0x00000003u);
    st.nan_2008 = 1;
    mips_set_personality_nan(&st);
    EXPECT_EQ(current->thread.fpu.fcr31, 0x000C0003u);
    c.fpu_msk31 = FPU_CSR_NAN2008;
    mips_set_personality_nan(&st);
    EXPECT_EQ(current->thread.fpu.fcr31, 0x00080003u);
    c.fpu_csr31 = saved_csr;
    c.fpu_msk31 = saved_msk;

    EXPECT_EQ(mips_elf_read_implies_exec(l.ehdr(), EXSTACK_DEFAULT), 1);
    EXPECT_EQ(mips_elf_read_implies_exec(l.ehdr(), EXSTACK_ENABLE_X), 1);
    EXPECT_EQ(mips_elf_read_implies_exec(l.ehdr(), EXSTACK_DISABLE_X), 0);
  });
  env.run([] { krevo_test::tear_down_vfs(); });
}

}  // namespace
