// Reading, writing and seeking through descriptors: the checks before a transfer, the
// largest transfer, positions past 2^31 and their overflow rules, vectored transfers and
// their segment limit, which calls notify, sendfile's 32-bit offset, and the o32
// argument words of the calls with 64-bit arguments as a clang-built MIPS program makes
// them through the system-call entry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "kernel_memory.h"
#include "user_task.h"
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/fsnotify.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/uio.h>
#include "asm/uaccess.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using fs_test::install;
using fs_test::op_log;
using fs_test::pattern_byte;
using fs_test::pattern_file;
using krevo_test::UserTask;

constexpr loff_t kGiB = 1ll << 30;
constexpr unsigned kAll = FM_READ | FM_WRITE | FM_SEEK | FM_PREAD | FM_PWRITE;

bool holds_pattern(const unsigned char* p, size_t n, loff_t from) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != pattern_byte(from + static_cast<loff_t>(i))) return false;
  return true;
}

unsigned long lo(loff_t v) { return static_cast<u32>(v); }
unsigned long hi(loff_t v) { return static_cast<u32>(static_cast<u64>(v) >> 32); }

// One call on a fresh file of 300 bytes (or `size`, with `mode`) at descriptor 0: its
// result, the file's position after it, and what the read and write slots saw.
struct Case {
  const char* what;
  std::function<long(filp*)> call;
  long result;
  loff_t position;
  size_t slot_count = ~size_t{0};  // the read or write slot's count; ~0 when not checked
  loff_t size = 300;
  unsigned mode = kAll;
};

// Buffers the calls write into, in kernel memory.
struct Scratch {
  unsigned char buf[512];
  loff_t res;
  s32 off32;
  loff_t off64;
};
Scratch* scratch() {
  static Scratch* s;
  s = static_cast<Scratch*>(kzalloc(sizeof(Scratch), GFP_KERNEL));
  return s;
}

KERNEL_TEST_ON(FsBoard, ReadWrite, Cases) {
  Scratch* sc = scratch();
  unsigned char* buf = sc->buf;
  loff_t* res = &sc->res;
  auto read_at = [buf](loff_t pos, size_t n) {
    return [pos, n, buf](filp* f) {
      f->position = pos;
      return sys_read(0, reinterpret_cast<char*>(buf), n);
    };
  };
  const Case cases[] = {
      {"read", read_at(0, 10), 10, 10, 10},
      {"read past the end", read_at(295, 10), 5, 300},
      {"read at the end", read_at(300, 10), 0, 300},
      {"the largest count is cut to MAX_RW_COUNT", read_at(0, 0x7fffffff), 300, 300, MAX_RW_COUNT},
      {"a count with the top bit set", read_at(0, 0x80000000u), -EINVAL, 0},
      {"write moves the position", [=](filp*) { return sys_write(0, reinterpret_cast<char*>(buf), 3); }, 3, 3, 3},
      {"read on a write-only file", read_at(0, 1), -EBADF, 0, ~size_t{0}, 300, FM_WRITE},
      {"read without a read slot", [=](filp* f) {
         f->fops = &empty_fops;
         return sys_read(0, reinterpret_cast<char*>(buf), 1);
       }, -EINVAL, 0, ~size_t{0}, 300, FM_READ | FM_CAN_READ},
      {"pread leaves the position", [=](filp*) {
         return sys_pread64(0, reinterpret_cast<char*>(buf), 4, 0, lo(5 * kGiB), hi(5 * kGiB));
       }, 4, 0, 4, 6 * kGiB},
      {"pread at a negative position", [=](filp*) {
         return sys_pread64(0, reinterpret_cast<char*>(buf), 4, 0, 0xffffffff, 0xffffffff);
       }, -EINVAL, 0},
      {"pread on an unpositioned file", [=](filp*) {
         return sys_pread64(0, reinterpret_cast<char*>(buf), 4, 0, 0, 0);
       }, -ESPIPE, 0, ~size_t{0}, 300, FM_READ},
      {"read at a position whose end passes 2^63", [=](filp* f) {
         f->position = 0x7fffffffffffff00ll;
         return sys_read(0, reinterpret_cast<char*>(buf), 0x100);
       }, -EINVAL, 0x7fffffffffffff00ll},
      {"lseek past 2^31 moves, then overflows", [](filp*) { return sys_lseek(0, 0, SEEK_END); }, -EOVERFLOW,
       5 * kGiB, ~size_t{0}, 5 * kGiB},
      {"lseek to a negative position", [](filp*) { return sys_lseek(0, -1, SEEK_SET); }, -EINVAL, 0},
      {"lseek with an unknown origin", [](filp*) { return sys_lseek(0, 0, 5); }, -EINVAL, 0},
      {"lseek SEEK_CUR", [](filp* f) {
         f->position = 7;
         return sys_lseek(0, 3, SEEK_CUR);
       }, 10, 10},
      {"SEEK_DATA inside the file", [](filp*) { return sys_lseek(0, 10, SEEK_DATA); }, 10, 10},
      {"SEEK_DATA at the end", [](filp*) { return sys_lseek(0, 300, SEEK_DATA); }, -ENXIO, 0},
      {"SEEK_HOLE: the end", [](filp*) { return sys_lseek(0, 10, SEEK_HOLE); }, 300, 300},
      {"lseek on an unseekable file", [](filp*) { return sys_lseek(0, 1, SEEK_SET); }, -ESPIPE, 0, ~size_t{0},
       300, FM_READ},
      {"_llseek past 4 GiB", [=](filp*) {
         long r = sys_llseek(0, 1, 5, res, SEEK_SET);
         return r ? r : static_cast<long>(*res - (1ll << 32));
       }, 5, (1ll << 32) + 5},
      {"_llseek to a negative position", [=](filp*) {
         return sys_llseek(0, 0xffffffff, 0xfffffff0, res, SEEK_SET);
       }, -EINVAL, 0},
      {"unsigned offsets: a position below 2^64, a read that would pass it", [=](filp* f) {
         EXPECT_EQ(vfs_llseek(f, -16, SEEK_SET), -16);
         EXPECT_EQ(sys_read(0, reinterpret_cast<char*>(buf), 16), -EOVERFLOW);
         return sys_read(0, reinterpret_cast<char*>(buf), 15);
       }, 0, -16, 15, 300, kAll | FM_UNSIGNED_OFFSET},
      {"unsigned offsets: _llseek moves, and returns the negative position as its result", [=](filp*) {
         return sys_llseek(0, 0xffffffff, 0xfffffff0, res, SEEK_SET);
       }, -16, -16, ~size_t{0}, 300, kAll | FM_UNSIGNED_OFFSET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    filp* f = pattern_file(c.size, c.mode);
    ASSERT_EQ(install(f), 0);
    op_log().last_count = ~size_t{0};
    EXPECT_EQ(c.call(f), c.result);
    EXPECT_EQ(f->position, c.position);
    if (c.slot_count != ~size_t{0}) EXPECT_EQ(op_log().last_count, c.slot_count);
    ASSERT_EQ(sys_close(0), 0);
  }
  std::memset(buf, 0, sizeof sc->buf);
  filp* f = pattern_file(300);
  ASSERT_EQ(install(f), 0);
  f->position = 100;
  ASSERT_EQ(sys_read(0, reinterpret_cast<char*>(buf), 50), 50);
  EXPECT_TRUE(holds_pattern(buf, 50, 100));
}

// A user address range the caller may not touch: -EFAULT before any slot runs.
KERNEL_TEST_ON(FsBoard, ReadWrite, KernelBufferFromUserMode) {
  ASSERT_EQ(install(pattern_file(300)), 0);
  krevo_test::kvector<char> kbuf(16);
  mm_segment_t old = get_fs();
  set_fs(USER_DS);
  EXPECT_EQ(sys_read(0, kbuf.data(), 16), -EFAULT);
  EXPECT_EQ(sys_write(0, kbuf.data(), 16), -EFAULT);
  set_fs(old);
  EXPECT_EQ(op_log().reads + op_log().writes, 0);
}

// Vectored transfers: segments in order, the 1024-segment cap, a negative length, the
// total cut at the largest transfer; an empty read notifies, an empty write does not.
KERNEL_TEST_ON(FsBoard, ReadWrite, Vectors) {
  filp* f = pattern_file(300);
  ASSERT_EQ(install(f), 0);
  krevo_test::kvector<iovec> v(1025);
  krevo_test::kvector<unsigned char> a(512), b(8), c(8);
  v[0] = {a.data(), 3};
  v[1] = {b.data(), 5};
  v[2] = {c.data(), 4};
  f->position = 20;
  EXPECT_EQ(sys_readv(0, v.data(), 3), 12);
  EXPECT_TRUE(holds_pattern(a.data(), 3, 20));
  EXPECT_TRUE(holds_pattern(b.data(), 5, 23));
  EXPECT_TRUE(holds_pattern(c.data(), 4, 28));
  EXPECT_EQ(f->position, 32);
  EXPECT_EQ(sys_preadv(0, v.data(), 2, 2, 0), 8);
  EXPECT_TRUE(holds_pattern(a.data(), 3, 2));
  EXPECT_EQ(f->position, 32);
  EXPECT_EQ(sys_preadv2(0, v.data(), 1, 0xffffffff, 0xffffffff, 0), 3) << "position -1: the file's own";
  EXPECT_EQ(f->position, 35);
  EXPECT_EQ(sys_preadv2(0, v.data(), 1, 0, 0, 0x100), -EOPNOTSUPP);

  for (auto& s : v) s = {a.data(), 0};
  EXPECT_EQ(sys_readv(0, v.data(), 1024), 0);
  EXPECT_EQ(sys_readv(0, v.data(), 1025), -EINVAL);
  v[0] = {a.data(), 0x80000000u};
  EXPECT_EQ(sys_readv(0, v.data(), 1), -EINVAL);
  // Two segments of the largest count: the second is emptied.
  f->position = 0;
  v[0] = {a.data(), MAX_RW_COUNT};
  v[1] = {b.data(), MAX_RW_COUNT};
  op_log().reads = 0;
  EXPECT_EQ(sys_readv(0, v.data(), 2), 300);
  EXPECT_EQ(op_log().reads, 1) << "the first segment came back short";

  struct Event {
    const char* what;
    std::function<long()> call;
    long result;
    unsigned long access, modify;
  } events[] = {
      {"empty readv", [&] { v[0] = {a.data(), 0}; return sys_readv(0, v.data(), 1); }, 0, 1, 0},
      {"empty writev", [&] { v[0] = {a.data(), 0}; return sys_writev(0, v.data(), 1); }, 0, 0, 0},
      {"writev", [&] { v[0] = {a.data(), 2}; return sys_writev(0, v.data(), 1); }, 2, 0, 1},
      {"read at the end", [&] { f->position = 300; return sys_read(0, reinterpret_cast<char*>(a.data()), 1); },
       0, 0, 0},
      {"read", [&] { f->position = 0; return sys_read(0, reinterpret_cast<char*>(a.data()), 1); }, 1, 1, 0},
      {"empty write", [&] { return sys_write(0, reinterpret_cast<const char*>(a.data()), 0); }, 0, 0, 0},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    fsnotify_counts before = interim_fsnotify;
    EXPECT_EQ(e.call(), e.result);
    EXPECT_EQ(interim_fsnotify.access - before.access, e.access);
    EXPECT_EQ(interim_fsnotify.modify - before.modify, e.modify);
  }
}

// sendfile with a 32-bit offset stops at 2^31 - 1; the 64-bit call does not.
KERNEL_TEST_ON(FsBoard, ReadWrite, SendfileOffsets) {
  filp* in = pattern_file(3 * kGiB);
  ASSERT_EQ(install(in), 0);
  ASSERT_EQ(install(pattern_file(0)), 1);
  Scratch* sc = scratch();
  sc->off32 = 0x7ffffff0;
  EXPECT_EQ(sys_sendfile(1, 0, &sc->off32, 100), 15);
  EXPECT_EQ(sc->off32, 0x7fffffff);
  EXPECT_EQ(sys_sendfile(1, 0, &sc->off32, 100), -EOVERFLOW);
  EXPECT_EQ(in->position, 0) << "an offset given: the file's own is untouched";
  sc->off64 = 0x7ffffff0;
  EXPECT_EQ(sys_sendfile64(1, 0, &sc->off64, 100), 100);
  EXPECT_EQ(sc->off64, 0x7ffffff0ll + 100);
  in->position = 290;
  EXPECT_EQ(sys_sendfile(1, 0, nullptr, 20), 20);
  EXPECT_EQ(in->position, 310);
  EXPECT_EQ(fcheck_files(current->files, 1)->position, 135) << "15 + 100 + 20 bytes written";
  EXPECT_EQ(sys_sendfile(5, 0, nullptr, 1), -EBADF);
}

// copy_file_range: flags, another instance, and the copy through the kernel.
KERNEL_TEST_ON(FsBoard, ReadWrite, CopyFileRange) {
  filp* in = pattern_file(300);
  filp* out = pattern_file(0);
  ASSERT_EQ(install(in), 0);
  ASSERT_EQ(install(out), 1);
  loff_t* at = &scratch()->res;
  *at = 10;
  EXPECT_EQ(sys_copy_file_range(0, at, 1, nullptr, 50, 1), -EINVAL);
  EXPECT_EQ(sys_copy_file_range(0, at, 1, nullptr, 50, 0), 50);
  EXPECT_EQ(*at, 60);
  EXPECT_EQ(out->position, 50);
  EXPECT_EQ(sys_copy_file_range(0, nullptr, 1, nullptr, 0, 0), 0);
  krevo_test::TestFs other = krevo_test::make_test_fs();
  dentry* d = krevo_test::add_entry(other, other.root(), "x", S_IFREG | 0644);
  ASSERT_EQ(install(krevo_test::open_entry(other, d, FM_WRITE, &empty_fops)), 2);
  EXPECT_EQ(sys_copy_file_range(0, nullptr, 2, nullptr, 5, 0), -EXDEV);
  EXPECT_EQ(sys_copy_file_range(0, nullptr, 7, nullptr, 5, 0), -EBADF);
  dput(d);
}

// The calls with 64-bit arguments made by a MIPS program through the o32 entry.
TEST(ReadWrite, ArgumentWordsThroughTheEntry) {
  FsBoard board(UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  env.run([&env] {
    UserTask user(env);
    user.install();
    cputest::ElfImage img = user.load(std::string(KREVO_FS_PROGS) + "/u_fscalls.elf");
    task_struct* me = current;
    void* own_stack = me->stack;
    me->stack = user.ti();
    filp* f = pattern_file(16 * kGiB);
    int fd = install(f);
    ASSERT_EQ(fd, 0);
    // The program's mailbox, as the C compiler laid it out.
    struct Mailbox {
      s32 fd, dup_from, dup_to;
      u32 pad;
      s64 pread_at, preadv_at, llseek_to;
      s32 pread_ret, preadv_ret, llseek_ret, dup3_ret, dup3_bad_ret, dup3_neg_ret;
      s64 llseek_result;
      unsigned char pread_buf[8], preadv_buf1[3], preadv_buf2[5];
    };
    static_assert(offsetof(Mailbox, pread_at) == 16 && offsetof(Mailbox, llseek_result) == 64 &&
                  offsetof(Mailbox, pread_buf) == 72);
    auto* box = static_cast<Mailbox*>(user.user_ptr(img.sym("box")));
    box->fd = fd;
    box->dup_from = fd;
    box->dup_to = 9;
    box->pread_at = 0x100000003ll;
    box->preadv_at = 0x200000007ll;
    box->llseek_to = 0x123456789ll;
    pt_regs r{};
    krevo_test::UserExit e = user.run(img.sym("__start"), r);
    me->stack = own_stack;
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 9u);
    EXPECT_EQ(box->pread_ret, 8);
    EXPECT_TRUE(holds_pattern(box->pread_buf, 8, 0x100000003ll));
    EXPECT_EQ(box->preadv_ret, 8);
    EXPECT_TRUE(holds_pattern(box->preadv_buf1, 3, 0x200000007ll));
    EXPECT_TRUE(holds_pattern(box->preadv_buf2, 5, 0x20000000All));
    EXPECT_EQ(box->llseek_ret, 0);
    EXPECT_EQ(box->llseek_result, 0x123456789ll);
    EXPECT_EQ(f->position, 0x123456789ll);
    EXPECT_EQ(box->dup3_ret, 9);
    EXPECT_TRUE(get_close_on_exec(9));
    EXPECT_EQ(box->dup3_bad_ret, -EINVAL);
    EXPECT_EQ(box->dup3_neg_ret, -EBADF);
    EXPECT_EQ(fcheck_files(current->files, 9), f);
  });
}

}  // namespace
