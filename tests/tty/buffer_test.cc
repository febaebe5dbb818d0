// Flip buffers: chunk sizes of normal-only and flagged inserts, the memory limit, the
// receive work handing bytes to a discipline that may take fewer, and flushes.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"

#include "krevo_test.h"
#include "loopback.h"

namespace {

using namespace krevo;
using namespace tty_test;

struct Port {
  tty_port port;
  Port() { tty_port_init(&port); }
  ~Port() { tty_buffer_free_all(&port); }
  // The chunk sizes in the queue from the first real chunk on.
  std::string sizes() {
    std::string s;
    for (tty_buffer* b = port.buf.head; b; b = b->next)
      if (b->size) s += std::to_string(b->size) + (b->flags & TTYB_NORMAL ? "n " : "f ");
    return s;
  }
};

KERNEL_TEST(FlipBuffer, ChunkSizesOfNormalAndFlaggedInserts) {
  static unsigned char data[3000];
  static char flags[3000];
  {
    Port p;
    EXPECT_EQ(tty_insert_flip_string(&p.port, data, 3000), 3000);
    EXPECT_EQ(p.sizes(), "1792n ");
    EXPECT_EQ(p.port.buf.tail->used, 3000);
    EXPECT_EQ(p.port.buf.mem_used.load(), 1792);
  }
  {
    Port p;
    EXPECT_EQ(tty_insert_flip_string_flags(&p.port, data, flags, 3000), 3000);
    EXPECT_EQ(p.sizes(), "1792f 1280f ");
  }
  {
    // A flagged byte after normal-only data needs flag bytes: a new chunk, though the
    // tail has room.
    Port p;
    EXPECT_EQ(tty_insert_flip_string(&p.port, data, 10), 10);
    EXPECT_EQ(tty_insert_flip_char(&p.port, 'x', TTY_PARITY), 1);
    EXPECT_EQ(p.sizes(), "256n 256f ");
    EXPECT_EQ(*p.port.buf.tail->flag_buf_ptr(0), TTY_PARITY);
    // The old tail was published when the new one was linked.
    EXPECT_EQ(p.port.buf.head->next->commit, 10);
  }
}

KERNEL_TEST(FlipBuffer, MemoryLimitIsAStrictGreaterThan) {
  static unsigned char data[4096];
  Port p;
  EXPECT_EQ(tty_buffer_set_limit(&p.port, 255), -EINVAL);
  EXPECT_EQ(p.port.buf.mem_limit, 65536);
  EXPECT_EQ(tty_buffer_set_limit(&p.port, 4096), 0);
  // 4096 bytes of flagged chunks reach the limit exactly; one more chunk still comes
  // (the limit is not exceeded yet), then inserts come up short.
  int total = 0;
  for (int i = 0; i < 10; i++) total += tty_insert_flip_string_flags(&p.port, data, reinterpret_cast<char*>(data), 1024);
  EXPECT_EQ(p.port.buf.mem_used.load(), 5120);
  EXPECT_EQ(total, 5120);
  EXPECT_EQ(tty_buffer_space_avail(&p.port), 0);
}

// A discipline of only the plain receive entry, recording what it is given; it has no
// room left after each call until the test gives it some.
struct Recorder {
  static inline std::string got;
  static void receive(tty_struct* tty, const unsigned char* cp, const char*, int count) {
    got.append(reinterpret_cast<const char*>(cp), count);
    tty->receive_room = 0;
  }
  static inline tty_ldisc_ops ops = [] {
    tty_ldisc_ops o = named_ldisc("recorder");
    o.receive_buf = receive;
    return o;
  }();
};

KERNEL_TEST(FlipBuffer, ReceiveWorkFollowsTheReceiveRoom) {
  Loopback* lb = make_loopback();
  ASSERT_EQ(tty_register_ldisc(7, &Recorder::ops), 0);
  OpenFile f = open_line(lb, 0);
  ASSERT_EQ(f.err, 0);
  int disc = 7;
  ASSERT_EQ(ioctl_arg(f, TIOCSETD, &disc), 0);
  Recorder::got.clear();
  f.tty()->receive_room = 0;
  feed(lb, 0, "hello");
  EXPECT_EQ(Recorder::got, "");  // nothing taken: the bytes stay queued
  f.tty()->receive_room = 3;
  tty_buffer_restart_work(&lb->line[0].port);
  krevo_test::run_pending_work();
  EXPECT_EQ(Recorder::got, "hel");
  f.tty()->receive_room = 100;
  tty_buffer_restart_work(&lb->line[0].port);
  krevo_test::run_pending_work();
  EXPECT_EQ(Recorder::got, "hello");
  // A flush drops everything unread and leaves only the last chunk, fully read.
  f.tty()->receive_room = 0;
  feed(lb, 0, std::string(2000, 'a'));
  tty_insert_flip_char(&lb->line[0].port, 'b', TTY_FRAME);
  tty_flip_buffer_push(&lb->line[0].port);
  tty_buffer_flush(f.tty(), nullptr);
  tty_bufhead& buf = lb->line[0].port.buf;
  EXPECT_EQ(buf.head->next, nullptr);
  EXPECT_EQ(buf.head->read, buf.head->commit);
  f.tty()->receive_room = 100;
  tty_buffer_restart_work(&lb->line[0].port);
  krevo_test::run_pending_work();
  EXPECT_EQ(Recorder::got, "hello");
  close_file(f);
  EXPECT_EQ(tty_unregister_ldisc(7), 0);
  destroy_loopback(lb);
}

KERNEL_TEST(FlipBuffer, ExclusiveUserKeepsTheWorkOutThenRestartsIt) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0);
  ASSERT_EQ(f.err, 0);
  tty_port* port = &lb->line[0].port;
  tty_buffer_lock_exclusive(port);
  tty_insert_flip_string(port, reinterpret_cast<const unsigned char*>("ab\n"), 3);
  tty_flip_buffer_push(port);
  EXPECT_EQ(port->buf.priority.load(), 1);
  tty_buffer_unlock_exclusive(port);
  krevo_test::run_pending_work();
  EXPECT_EQ(read_str(f, 10), "ab\n");
  close_file(f);
  destroy_loopback(lb);
}

}  // namespace
