// The kernel's side of the boot firmware's call interface, against the board's firmware
// and against a recording stand-in entry point.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asm/fw/cfe/cfe_api.h"
#include "krevo_test.h"
#include "sim/firmware.h"

using namespace krevo;

namespace {

struct Recorded {
  std::vector<cfe_xiocb> blocks;
  s64 status = 0;
  u64 handle_out = 0;
  u64 value_out = 0;
};
Recorded rec;

int recording_entry(u32 handle, u32 xiocb) {
  auto* x = reinterpret_cast<cfe_xiocb*>(static_cast<uintptr_t>(xiocb));
  rec.blocks.push_back(*x);
  x->xiocb_status = rec.status;
  x->xiocb_handle = rec.handle_out;
  x->plist[0] = rec.value_out;
  x->plist[3] = rec.value_out;
  return static_cast<int>(rec.status);
}

class Firmware : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env;
  void connect_board() {
    u32 w[4];
    env.board().firmware().entry_words(w);
    cfe_init(w[0], 0, w[2]);
  }
  void connect_recorder() {
    rec = Recorded{};
    cfe_init(0x1234, 0, static_cast<u32>(reinterpret_cast<uintptr_t>(&recording_entry)));
  }
  void TearDown() override {
    env.run([] { cfe_dispfunc = nullptr; });
  }
};

TEST_F(Firmware, GetEnvironmentFromBoardSettings) {
  env.run([&] {
    connect_board();
    char buf[4096];
    EXPECT_EQ(cfe_getenv("CFE_BOARDNAME", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "BCM97584SFF");
    EXPECT_EQ(cfe_getenv("DRAM0_SIZE", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "128");
    // A missing variable: non-zero status and an empty string left behind.
    std::strcpy(buf, "stale");
    EXPECT_NE(cfe_getenv("NO_SUCH_VARIABLE", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
  });
}

TEST_F(Firmware, ConsoleHandleAndWrite) {
  env.run([&] {
    connect_board();
    int h = cfe_getstdhandle(CFE_STDHANDLE_CONSOLE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(cfe_write(h, "hello\r\n", 7), 7);
    EXPECT_LT(cfe_write(h + 100, "x", 1), 0);
  });
  EXPECT_EQ(env.uart0_output(), "hello\r\n");
}

TEST_F(Firmware, ExitReachesTheBoard) {
  int status = -1;
  env.board().exit_hook = [&](int s) { status = s; };
  env.run([&] {
    connect_board();
    cfe_exit(0, 3);
  });
  EXPECT_EQ(status, 3);
}

TEST_F(Firmware, UnsupportedRequestsAnswerAnError) {
  env.run([&] {
    connect_board();
    EXPECT_LT(cfe_open("flash0"), 0);
    u64 start, len, type;
    EXPECT_LT(cfe_enummem(0, 0, &start, &len, &type), 0);
    EXPECT_LT(cfe_setenv("X", "y"), 0);
  });
}

TEST_F(Firmware, BlockLayoutAndSignExtension) {
  env.run([&] {
    connect_recorder();
    char buf[16];
    cfe_getenv("BOOT_FLAGS", buf, 16);
    ASSERT_EQ(rec.blocks.size(), 1u);
    const cfe_xiocb& x = rec.blocks[0];
    EXPECT_EQ(x.xiocb_fcode, 22u);
    EXPECT_EQ(x.xiocb_psize, 40u);
    EXPECT_EQ(x.xiocb_handle, 0u);
    EXPECT_EQ(x.plist[0], 0u);                              // enumeration index
    EXPECT_EQ(x.plist[2], 10u);                             // name length, no terminator
    EXPECT_EQ(x.plist[4], 16u);                             // value buffer length
    // Kernel addresses have bit 31 set and travel sign-extended.
    u32 name = static_cast<u32>(x.plist[1]);
    EXPECT_EQ(x.plist[1], 0xFFFFFFFF00000000ull | name);
    EXPECT_GE(name, 0x80000000u);

    rec.blocks.clear();
    cfe_exit(1, -2);
    ASSERT_EQ(rec.blocks.size(), 1u);
    EXPECT_EQ(rec.blocks[0].xiocb_fcode, 1u);
    EXPECT_EQ(rec.blocks[0].xiocb_flags, 1u);
    EXPECT_EQ(rec.blocks[0].xiocb_psize, 8u);
    EXPECT_EQ(rec.blocks[0].plist[0], 0xFFFFFFFFFFFFFFFEull);
  });
}

TEST_F(Firmware, NegativeStatusComesBackUnchanged) {
  env.run([&] {
    connect_recorder();
    // An error from get-console-handle is told apart from a valid handle 0.
    rec.status = -5;
    rec.handle_out = 0;
    EXPECT_EQ(cfe_getstdhandle(0), -5);
    rec.status = 0;
    EXPECT_EQ(cfe_getstdhandle(0), 0);
    rec.handle_out = 7;
    EXPECT_EQ(cfe_getstdhandle(0), 7);
    rec.value_out = 42;
    EXPECT_EQ(cfe_getticks(), 42);
    rec.status = -1;
    EXPECT_EQ(cfe_write(3, "abc", 3), -1);
  });
}

TEST_F(Firmware, NoEntryPointMeansNoCall) {
  env.run([&] {
    cfe_dispfunc = nullptr;
    cfe_xiocb x{};
    EXPECT_EQ(cfe_iocb_dispatch(&x), -1);
    char buf[8] = "stale";
    EXPECT_EQ(cfe_getenv("BOOT_FLAGS", buf, 8), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(cfe_getstdhandle(0), 0);
    EXPECT_EQ(cfe_exit(0, 1), 0);
  });
}

}  // namespace
