// The read, seek and descriptor calls whose arguments do not fit four registers, made as
// a C library makes them on o32: 64-bit offsets split into two words (low word first on
// this little-endian machine), pread64's offset in words 5 and 6 after a padding word 4
// that aligns it to a register pair, preadv's in words 4 and 5, and _llseek's high and
// low words in words 2 and 3 with the result pointer and origin after them. The test
// fills `box` with the descriptors and reads the results back from it.
typedef unsigned int u32;
typedef long long s64;

struct iov {
  void* base;
  u32 len;
};

struct mailbox {
  int fd;           // a file of at least 0x100000010 bytes, its byte at offset n being n % 251
  int dup_from, dup_to;
  u32 pad;
  s64 pread_at;     // pread64's offset
  s64 preadv_at;    // preadv's offset
  s64 llseek_to;    // _llseek's offset from the start
  long pread_ret, preadv_ret, llseek_ret, dup3_ret, dup3_bad_ret, dup3_neg_ret;
  s64 llseek_result;
  unsigned char pread_buf[8];
  unsigned char preadv_buf1[3], preadv_buf2[5];
};

volatile struct mailbox box;

#include "o32_syscall.h"

static long lo(s64 v) { return (long)(u32)v; }
static long hi(s64 v) { return (long)(u32)((unsigned long long)v >> 32); }

static long pread64(int fd, void* buf, u32 count, s64 offset) {
  return syscall7(4200, fd, (long)buf, (long)count, 0, lo(offset), hi(offset), 0);
}

static long preadv(int fd, const struct iov* iov, int count, s64 offset) {
  return syscall7(4330, fd, (long)iov, count, lo(offset), hi(offset), 0, 0);
}

static long llseek(int fd, s64 offset, s64* result, int whence) {
  return syscall7(4140, fd, hi(offset), lo(offset), (long)result, whence, 0, 0);
}

static long dup3(int from, int to, int flags) { return syscall7(4327, from, to, flags, 0, 0, 0, 0); }

int prog_main(void) {
  box.pread_ret = pread64(box.fd, (void*)box.pread_buf, sizeof(box.pread_buf), box.pread_at);
  struct iov v[2] = {{(void*)box.preadv_buf1, 3}, {(void*)box.preadv_buf2, 5}};
  box.preadv_ret = preadv(box.fd, v, 2, box.preadv_at);
  box.llseek_ret = llseek(box.fd, box.llseek_to, (s64*)&box.llseek_result, 0);
  box.dup3_ret = dup3(box.dup_from, box.dup_to, 0x80000);  // O_CLOEXEC
  box.dup3_bad_ret = dup3(box.dup_from, box.dup_to, 1);
  box.dup3_neg_ret = dup3(box.dup_from, -1, 0);
  return 0;
}
