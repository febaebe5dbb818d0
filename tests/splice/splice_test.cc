// Splice, tee and vmsplice: a file into a pipe (what fits, offsets, non-blocking), a pipe
// into a file (append mode, offsets), pipe to pipe and tee with the writes that follow
// them (a write never lands in a page the other pipe still shows), broken pipes, the
// direct splice of sendfile through the task's internal pipe, gifted slots, and a pipe
// read out into user memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "mem_fs.h"
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/mm.h>
#include <krevo/pagemap.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/splice.h>
#include <krevo/syscalls.h>
#include <krevo/uio.h>

namespace {

using namespace krevo;
using fs_test::install;
using fs_test::pattern_byte;
using fs_test::pattern_file;

class SpliceBoard : public fs_test::FsBoard {
 public:
  SpliceBoard() {
    env().run([] { ASSERT_EQ(init_pipe_fs(), 0); });
  }
};

filp* fd_file(int fd) { return fcheck_files(current->files, static_cast<unsigned>(fd)); }

struct Pipe {
  int r = -1, w = -1;
  pipe_inode_info* info() const { return get_pipe_info(fd_file(r)); }
  pipe_buffer& first() const { return info()->bufs[info()->curbuf]; }
};

Pipe make_pipe() {
  int fd[2];
  EXPECT_EQ(sys_pipe2(fd, O_NONBLOCK), 0);
  return {fd[0], fd[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) (void)sys_close(static_cast<unsigned>(fd));
  fd = -1;
  flush_delayed_fput();
}

template <typename T = unsigned char>
T* kbuf(size_t n = 1) {
  return static_cast<T*>(kzalloc(n * sizeof(T), GFP_KERNEL));
}

long put(int fd, const void* p, size_t n) { return sys_write(static_cast<unsigned>(fd), static_cast<const char*>(p), n); }
long get(int fd, void* p, size_t n) { return sys_read(static_cast<unsigned>(fd), static_cast<char*>(p), n); }

bool holds_pattern(const unsigned char* p, size_t n, loff_t from) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != pattern_byte(from + static_cast<loff_t>(i))) return false;
  return true;
}

// A file that keeps what is written to it, at the write's position, in kernel memory.
constexpr size_t kSinkSize = 256 * 1024;
unsigned char* g_sink;

krevo::ssize_t sink_write(filp*, const char __user* buf, krevo::size_t n, loff_t* pos) {
  if (static_cast<size_t>(*pos) >= kSinkSize) return -ENOSPC;
  n = std::min(n, kSinkSize - static_cast<size_t>(*pos));
  std::memcpy(g_sink + *pos, reinterpret_cast<const char*>(buf), n);
  *pos += static_cast<loff_t>(n);
  return static_cast<krevo::ssize_t>(n);
}
const file_operations sink_fops = {.write = sink_write};

int sink_file(unsigned open_flags = 0) {
  static unsigned serial;
  if (!g_sink) g_sink = kbuf(kSinkSize);
  char name[24];
  std::snprintf(name, sizeof(name), "sink-%u", ++serial);
  dentry* d = krevo_test::add_entry(fs_test::fs(), fs_test::fs().root(), name, S_IFREG | 0644);
  filp* f = krevo_test::open_entry(fs_test::fs(), d, FM_WRITE | FM_SEEK | FM_PWRITE, &sink_fops);
  dput(d);
  f->open_flags |= open_flags;
  return install(f);
}

bool sigpipe_pending() {
  return sigismember(&current->pending.signal, SIGPIPE) || sigismember(&current->signal->shared_pending.signal, SIGPIPE);
}

KERNEL_TEST_ON(SpliceBoard, Splice, FileToPipeMovesWhatFits) {
  int in = install(pattern_file(200000));
  Pipe p = make_pipe();
  unsigned char* back = kbuf(65536);
  auto* off = kbuf<loff_t>();

  EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, 1000000, 0), 65536) << "sixteen slots";
  EXPECT_EQ(fd_file(in)->position, 65536);
  EXPECT_EQ(p.info()->nrbufs, 16u);
  EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
  EXPECT_EQ(get(p.r, back, 65536), 65536);
  EXPECT_TRUE(holds_pattern(back, 65536, 0));

  // An offset of its own, within a page: the file's position stays, and the first slot
  // starts where the offset lies in its page.
  *off = 100;
  EXPECT_EQ(sys_splice(in, off, p.w, nullptr, 1000000, 0), 65536 - 100);
  EXPECT_EQ(*off, 65536);
  EXPECT_EQ(fd_file(in)->position, 65536);
  EXPECT_EQ(p.first().offset, 100u);
  EXPECT_EQ(get(p.r, back, 65536), 65536 - 100);
  EXPECT_TRUE(holds_pattern(back, 65536 - 100, 100));

  *off = 199990;
  EXPECT_EQ(sys_splice(in, off, p.w, nullptr, 100, 0), 10) << "up to the end of the file";
  EXPECT_EQ(sys_splice(in, off, p.w, nullptr, 100, 0), 0) << "then end of file";
  EXPECT_EQ(get(p.r, back, 100), 10);
  EXPECT_TRUE(holds_pattern(back, 10, 199990));

  EXPECT_EQ(sys_splice(in, nullptr, p.w, off, 10, 0), -ESPIPE) << "an offset for the pipe";
  EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, 0, 0), 0);
  EXPECT_EQ(sys_splice(p.w, nullptr, p.w, nullptr, 10, 0), -EBADF) << "the write end read";
  EXPECT_EQ(sys_splice(in, nullptr, p.r, nullptr, 10, 0), -EBADF) << "the read end written";
  int out = sink_file();
  EXPECT_EQ(sys_splice(in, nullptr, out, nullptr, 10, 0), -EINVAL) << "no pipe on either side";
  close_fd(p.r);
  close_fd(p.w);
}

KERNEL_TEST_ON(SpliceBoard, Splice, PipeToFile) {
  Pipe p = make_pipe();
  unsigned char* data = kbuf(300);
  for (int i = 0; i < 300; i++) data[i] = static_cast<unsigned char>(i * 3 + 1);
  ASSERT_EQ(put(p.w, data, 300), 300);
  auto* off = kbuf<loff_t>();
  int out = sink_file();
  int appending = sink_file(O_APPEND);

  EXPECT_EQ(sys_splice(p.r, off, out, nullptr, 100, 0), -ESPIPE) << "an offset for the pipe";
  EXPECT_EQ(sys_splice(p.r, nullptr, appending, nullptr, 100, 0), -EINVAL) << "append mode";
  EXPECT_EQ(sys_splice(p.r, nullptr, out, nullptr, 100, 0), 100);
  EXPECT_EQ(fd_file(out)->position, 100);
  EXPECT_EQ(std::memcmp(g_sink, data, 100), 0);

  *off = 1000;
  EXPECT_EQ(sys_splice(p.r, nullptr, out, off, 1000, SPLICE_F_NONBLOCK), 200) << "what the pipe holds";
  EXPECT_EQ(*off, 1200);
  EXPECT_EQ(fd_file(out)->position, 100) << "an offset given: the file's own stays";
  EXPECT_EQ(std::memcmp(g_sink + 1000, data + 100, 200), 0);
  EXPECT_EQ(p.info()->nrbufs, 0u);

  EXPECT_EQ(sys_splice(p.r, nullptr, out, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN) << "empty, a writer open";
  close_fd(p.w);
  EXPECT_EQ(sys_splice(p.r, nullptr, out, nullptr, 10, 0), 0) << "empty, no writers: end of file";
  close_fd(p.r);
}

// Splice between pipes: a partial slot is shared, the rest of the slot moves whole; writes
// after either never append into the shared page.
KERNEL_TEST_ON(SpliceBoard, Splice, PipeToPipeAndTheWritesAfter) {
  Pipe a = make_pipe(), b = make_pipe();
  unsigned char* data = kbuf(100);
  unsigned char* back = kbuf(200);
  for (int i = 0; i < 100; i++) data[i] = static_cast<unsigned char>(i + 1);
  ASSERT_EQ(put(a.w, data, 100), 100);

  EXPECT_EQ(sys_splice(a.r, nullptr, b.w, nullptr, 40, 0), 40);
  EXPECT_EQ(b.first().page, a.first().page) << "the page itself, not a copy";
  EXPECT_EQ(put(b.w, "0123456789", 10), 10);
  EXPECT_EQ(put(a.w, "abcdefghij", 10), 10);
  EXPECT_EQ(a.info()->nrbufs, 2u) << "no append into the shared slot";
  EXPECT_EQ(b.info()->nrbufs, 2u);
  EXPECT_EQ(get(a.r, back, 200), 70);
  EXPECT_EQ(std::memcmp(back, data + 40, 60), 0) << "the input's unread bytes are untouched";
  EXPECT_EQ(std::memcmp(back + 60, "abcdefghij", 10), 0);
  EXPECT_EQ(get(b.r, back, 200), 50);
  EXPECT_EQ(std::memcmp(back, data, 40), 0);
  EXPECT_EQ(std::memcmp(back + 40, "0123456789", 10), 0);

  // A length covering the slot moves it: the input loses it, and the moved slot (never
  // shared) still takes appended writes.
  ASSERT_EQ(put(a.w, data, 100), 100);
  EXPECT_EQ(sys_splice(a.r, nullptr, b.w, nullptr, 1000, 0), 100);
  EXPECT_EQ(a.info()->nrbufs, 0u);
  EXPECT_EQ(put(b.w, "xyz", 3), 3);
  EXPECT_EQ(b.info()->nrbufs, 1u);
  EXPECT_EQ(get(b.r, back, 200), 103);
  EXPECT_EQ(std::memcmp(back, data, 100), 0);

  EXPECT_EQ(sys_splice(a.r, nullptr, b.w, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN) << "empty input";
  EXPECT_EQ(sys_splice(a.r, nullptr, a.w, nullptr, 10, 0), -EINVAL) << "the same pipe";
  auto* off = kbuf<loff_t>();
  EXPECT_EQ(sys_splice(a.r, off, b.w, nullptr, 10, 0), -ESPIPE);
  EXPECT_EQ(sys_splice(a.r, nullptr, b.w, off, 10, 0), -ESPIPE);
  close_fd(a.w);
  EXPECT_EQ(sys_splice(a.r, nullptr, b.w, nullptr, 10, 0), 0) << "empty, no writers";
  close_fd(a.r);
  close_fd(b.r);
  close_fd(b.w);
}

KERNEL_TEST_ON(SpliceBoard, Tee, CopiesWithoutConsumingAndTheWritesAfter) {
  Pipe a = make_pipe(), b = make_pipe(), c = make_pipe();
  unsigned char* data = kbuf(100);
  unsigned char* back = kbuf(200);
  for (int i = 0; i < 100; i++) data[i] = static_cast<unsigned char>(200 - i);
  ASSERT_EQ(put(a.w, data, 100), 100);

  EXPECT_EQ(sys_tee(a.r, b.w, 1000, 0), 100);
  EXPECT_EQ(sys_tee(a.r, c.w, 30, 0), 30) << "cut to the length";
  EXPECT_EQ(put(a.w, "AAAAAAAAAA", 10), 10);
  EXPECT_EQ(put(b.w, "BBBBBBBBBB", 10), 10);
  EXPECT_EQ(get(a.r, back, 200), 110);
  EXPECT_EQ(std::memcmp(back, data, 100), 0);
  EXPECT_EQ(std::memcmp(back + 100, "AAAAAAAAAA", 10), 0);
  EXPECT_EQ(get(b.r, back, 200), 110);
  EXPECT_EQ(std::memcmp(back, data, 100), 0);
  EXPECT_EQ(std::memcmp(back + 100, "BBBBBBBBBB", 10), 0);
  EXPECT_EQ(get(c.r, back, 200), 30);
  EXPECT_EQ(std::memcmp(back, data, 30), 0);

  EXPECT_EQ(sys_tee(a.r, b.w, 0, 0), 0);
  EXPECT_EQ(sys_tee(a.r, a.w, 10, 0), -EINVAL) << "the same pipe";
  EXPECT_EQ(sys_tee(a.r, b.r, 10, 0), -EBADF) << "the read end written";
  int sink = sink_file();
  EXPECT_EQ(sys_tee(a.r, sink, 10, 0), -EINVAL) << "not a pipe";
  EXPECT_EQ(sys_tee(a.r, b.w, 10, SPLICE_F_NONBLOCK), -EAGAIN) << "nothing to copy";
  for (Pipe* p : {&a, &b, &c}) {
    close_fd(p->r);
    close_fd(p->w);
  }
}

// Output pipes without readers: SIGPIPE and -EPIPE.
KERNEL_TEST_ON(SpliceBoard, Splice, BrokenPipes) {
  mem_test::OwnSignals own;
  int in = install(pattern_file(1000));
  Pipe a = make_pipe(), b = make_pipe();
  ASSERT_EQ(put(a.w, "data", 4), 4);
  close_fd(b.r);
  struct Case {
    const char* what;
    long (*call)(int in, const Pipe& a, const Pipe& b);
  } cases[] = {
      {"file to pipe", [](int in, const Pipe&, const Pipe& b) { return sys_splice(in, nullptr, b.w, nullptr, 10, 0); }},
      {"pipe to pipe", [](int, const Pipe& a, const Pipe& b) { return sys_splice(a.r, nullptr, b.w, nullptr, 10, 0); }},
      {"tee", [](int, const Pipe& a, const Pipe& b) { return sys_tee(a.r, b.w, 10, 0); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(in, a, b), -EPIPE) << c.what;
    EXPECT_TRUE(sigpipe_pending()) << c.what;
    flush_signals(current);
  }
  EXPECT_EQ(a.info()->nrbufs, 1u) << "the input keeps its data";
  EXPECT_EQ(fd_file(in)->position, 0);
  close_fd(a.r);
  close_fd(a.w);
  close_fd(b.w);
}

// sendfile splices through the task's internal pipe, several rounds for a long count,
// and only from files whose data cannot be lost in the pipe.
KERNEL_TEST_ON(SpliceBoard, Splice, DirectThroughTheInternalPipe) {
  int in = install(pattern_file(200000));
  int out = sink_file();
  std::memset(g_sink, 0, kSinkSize);
  EXPECT_EQ(sys_sendfile(static_cast<unsigned>(out), static_cast<unsigned>(in), nullptr, 300000), 200000);
  EXPECT_TRUE(holds_pattern(g_sink, 200000, 0));
  EXPECT_EQ(fd_file(in)->position, 200000);
  EXPECT_EQ(fd_file(out)->position, 200000);
  ASSERT_NE(current->splice_pipe, nullptr);
  EXPECT_EQ(current->splice_pipe->nrbufs, 0u) << "left empty";
  EXPECT_EQ(current->splice_pipe->files, 0u) << "no file uses it";

  Pipe p = make_pipe();
  ASSERT_EQ(put(p.w, "stream", 6), 6);
  EXPECT_EQ(sys_sendfile(static_cast<unsigned>(out), static_cast<unsigned>(p.r), nullptr, 6), -EINVAL)
      << "a stream as input";
  EXPECT_EQ(p.info()->nrbufs, 1u) << "nothing was taken from it";
  int appending = sink_file(O_APPEND);
  EXPECT_EQ(sys_sendfile(static_cast<unsigned>(appending), static_cast<unsigned>(in), nullptr, 6), -EINVAL);
  close_fd(p.r);
  close_fd(p.w);
}

// Pinned user pages may be taken over only when given away; a copy of a gifted slot into
// another pipe is no gift.
KERNEL_TEST_ON(SpliceBoard, Splice, GiftedSlots) {
  Pipe a = make_pipe(), b = make_pipe();
  page* pg = alloc_page(GFP_KERNEL);
  ASSERT_NE(pg, nullptr);
  std::memset(page_address(pg), 'g', PAGE_SIZE);
  pipe_buffer buf{pg, 0, 100, &user_page_pipe_buf_ops, 0, 0};
  EXPECT_EQ(buf.ops->steal(a.info(), &buf), 1) << "not a gift";
  buf.flags = PIPE_BUF_FLAG_GIFT;
  get_page(pg);
  EXPECT_EQ(buf.ops->steal(a.info(), &buf), 1) << "a gift still referenced elsewhere";
  put_page(pg);
  EXPECT_EQ(buf.ops->steal(a.info(), &buf), 0);
  EXPECT_TRUE(PageLocked(pg));
  EXPECT_TRUE(buf.flags & PIPE_BUF_FLAG_LRU);
  unlock_page(pg);
  buf.flags = PIPE_BUF_FLAG_GIFT;

  EXPECT_EQ(add_to_pipe(a.info(), &buf), 100);
  EXPECT_EQ(sys_splice(a.r, nullptr, b.w, nullptr, 40, 0), 40);
  EXPECT_EQ(b.first().flags & PIPE_BUF_FLAG_GIFT, 0u);
  EXPECT_NE(a.first().flags & PIPE_BUF_FLAG_GIFT, 0u);
  EXPECT_EQ(sys_tee(a.r, b.w, 60, 0), 60);
  EXPECT_EQ(b.info()->bufs[(b.info()->curbuf + 1) & 15].flags & PIPE_BUF_FLAG_GIFT, 0u);
  EXPECT_EQ(page_count(pg), 3) << "one reference per slot";
  for (Pipe* p : {&a, &b}) {
    close_fd(p->r);
    close_fd(p->w);
  }
}

// vmsplice on a read end copies the pipe out into the user's vector.
KERNEL_TEST_ON(SpliceBoard, Vmsplice, ToUserMemory) {
  Pipe p = make_pipe();
  unsigned char* data = kbuf(100);
  for (int i = 0; i < 100; i++) data[i] = static_cast<unsigned char>(i ^ 0x5a);
  ASSERT_EQ(put(p.w, data, 100), 100);
  unsigned char* one = kbuf(30);
  unsigned char* two = kbuf(200);
  auto* vec = kbuf<iovec>(2);
  vec[0] = {one, 30};
  vec[1] = {two, 200};
  EXPECT_EQ(sys_vmsplice(p.r, vec, 2, 0), 100);
  EXPECT_EQ(std::memcmp(one, data, 30), 0);
  EXPECT_EQ(std::memcmp(two, data + 30, 70), 0);
  EXPECT_EQ(p.info()->nrbufs, 0u);

  EXPECT_EQ(sys_vmsplice(p.r, vec, 0, 0), 0);
  EXPECT_EQ(sys_vmsplice(p.r, vec, UIO_MAXIOV + 1, 0), -EINVAL);
  EXPECT_EQ(sys_vmsplice(p.r, vec, 2, SPLICE_F_NONBLOCK), -EAGAIN) << "empty, a writer open";
  int sink = sink_file();
  EXPECT_EQ(sys_vmsplice(sink, vec, 2, 0), -EBADF) << "not a pipe";
  EXPECT_EQ(sys_vmsplice(99, vec, 2, 0), -EBADF);
  close_fd(p.r);
  close_fd(p.w);
}

}  // namespace
