// epoll sets over pipes, signal descriptors, probe files and other sets: the record
// layout user space sees, the control errors, level, edge and one-shot items, wake-ups
// during a transfer, loop and path checks, the lifetime of items across close, POLLFREE,
// the masked wait and a waiter on one processor woken by a write on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "krevo_test.h"
#include "seq_text.h"
#include "host_errno_off.h"
#include "host_clocks_off.h"
#include "fs_board.h"
#include <krevo/anon_inodes.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/eventpoll.h>
#include <krevo/fdtable.h>
#include <krevo/hrtimer.h>
#include <krevo/mm.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/signalfd.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/wait.h>
#include "asm/thread_info.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;

class EpollBoard : public FsBoard {
 public:
  EpollBoard() {
    env().run([] {
      ASSERT_EQ(init_pipe_fs(), 0);
      ASSERT_EQ(anon_inode_init(), 0);
      ASSERT_EQ(eventpoll_init(), 0);
      hrtimers_init();
    });
    env().run_on(1, [] { (void)hrtimers_prepare_cpu(1); });
  }
};

filp* file_of(int fd) { return fcheck_files(current->files, static_cast<unsigned>(fd)); }

struct Pipe {
  int r, w;
};
Pipe make_pipe() {
  int fd[2];
  EXPECT_EQ(sys_pipe2(fd, O_NONBLOCK), 0);
  return {fd[0], fd[1]};
}

void put(const Pipe& p, const char* s) {
  EXPECT_EQ(sys_write(static_cast<unsigned>(p.w), s, std::strlen(s)), static_cast<long>(std::strlen(s)));
}
void drain(const Pipe& p) {
  char buf[64];
  while (sys_read(static_cast<unsigned>(p.r), buf, sizeof buf) > 0) {
  }
}

int new_set() {
  long fd = sys_epoll_create1(0);
  EXPECT_GE(fd, 0);
  return static_cast<int>(fd);
}

// The event records, in kernel memory.
struct Events {
  epoll_event* rec = static_cast<epoll_event*>(kzalloc(16 * sizeof(epoll_event), GFP_KERNEL));
  ~Events() { kfree(rec); }
  long ctl(int ep, int op, int fd, unsigned events, u64 data = 0) {
    rec[15] = {events, 0, data};
    return sys_epoll_ctl(ep, op, fd, &rec[15]);
  }
  long wait(int ep, int max = 8, int timeout = 0) { return sys_epoll_wait(ep, rec, max, timeout); }
};

void close_fd(int fd) {
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  flush_delayed_fput();
}

KERNEL_TEST_ON(EpollBoard, Epoll, CreateAndRecordLayout) {
  EXPECT_EQ(sys_epoll_create(0), -EINVAL);
  EXPECT_EQ(sys_epoll_create1(O_NONBLOCK), -EINVAL);
  int ep = static_cast<int>(sys_epoll_create1(EPOLL_CLOEXEC));
  ASSERT_GE(ep, 0);
  filp* f = file_of(ep);
  EXPECT_TRUE(is_file_epoll(f));
  EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(ep)));
  EXPECT_EQ(f->open_flags, O_RDWR) << "close-on-exec is the descriptor's, not the file's";
  EXPECT_STREQ(reinterpret_cast<const char*>(f->path.dentry->d_name.name), "[eventpoll]");
  int ep2 = static_cast<int>(sys_epoll_create(1));
  ASSERT_GE(ep2, 0);
  EXPECT_FALSE(get_close_on_exec(static_cast<unsigned>(ep2)));

  // The events word at 0 and the data at 8; the padding stays as user space left it.
  Pipe p = make_pipe();
  Events ev;
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, p.w, EPOLLOUT, 0x1122334455667788ull), 0);
  std::memset(ev.rec, 0xAA, 2 * sizeof(epoll_event));
  EXPECT_EQ(ev.wait(ep), 1);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(ev.rec);
  const unsigned char want[16] = {0x04, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(raw, want, 16), 0);
  EXPECT_EQ(raw[16], 0xAA) << "one record only";

  // The default watch limit: 4 % of low memory at 116 bytes a watch.
  sysinfo si;
  si_meminfo(&si);
  EXPECT_EQ(max_user_watches, ((si.totalram - si.totalhigh) / 25) * PAGE_SIZE / 116);
  unsigned long saved = max_user_watches;
  max_user_watches = static_cast<unsigned long>(atomic_read(&current_user()->epoll_watches));
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, p.r, EPOLLIN), -ENOSPC);
  max_user_watches = saved;
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, p.r, EPOLLIN), 0);
}

KERNEL_TEST_ON(EpollBoard, Epoll, ControlErrors) {
  int ep = new_set(), other = new_set();
  Pipe p = make_pipe();
  int plain = fs_test::install(fs_test::pattern_file(10));
  int dup = static_cast<int>(sys_dup(static_cast<unsigned>(p.r)));
  Events ev;
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, p.r, EPOLLIN), 0);
  const struct {
    int epfd, op, fd;
    unsigned events;
    long err;
  } cases[] = {
      {ep, EPOLL_CTL_ADD, ep, EPOLLIN, -EINVAL},                          // itself
      {p.w, EPOLL_CTL_ADD, p.r, EPOLLIN, -EINVAL},                        // not a set
      {ep, EPOLL_CTL_ADD, plain, EPOLLIN, -EPERM},                        // no poll operation
      {ep, EPOLL_CTL_ADD, 200, EPOLLIN, -EBADF},
      {200, EPOLL_CTL_ADD, p.r, EPOLLIN, -EBADF},
      {ep, EPOLL_CTL_ADD, p.r, EPOLLIN, -EEXIST},
      {ep, EPOLL_CTL_DEL, p.w, 0, -ENOENT},
      {ep, EPOLL_CTL_MOD, p.w, EPOLLOUT, -ENOENT},
      {ep, 4, p.r, EPOLLIN, -EINVAL},                                      // no such operation
      {ep, EPOLL_CTL_MOD, p.r, EPOLLIN | EPOLLEXCLUSIVE, -EINVAL},
      {ep, EPOLL_CTL_ADD, p.w, EPOLLPRI | EPOLLEXCLUSIVE, -EINVAL},        // outside 0xB000001D
      {ep, EPOLL_CTL_ADD, other, EPOLLIN | EPOLLEXCLUSIVE, -EINVAL},       // a set
      {ep, EPOLL_CTL_ADD, dup, EPOLLIN, 0},                                // another number: another item
      {ep, EPOLL_CTL_ADD, p.w, EPOLLOUT | EPOLLET | EPOLLEXCLUSIVE, 0},
      {ep, EPOLL_CTL_MOD, p.w, EPOLLOUT, -EINVAL},                         // an exclusive item stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(ev.ctl(c.epfd, c.op, c.fd, c.events), c.err) << c.op << " " << c.fd;
  EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, p.w, reinterpret_cast<epoll_event*>(0x7FFF0000)), -EFAULT);
  EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_DEL, dup, reinterpret_cast<epoll_event*>(0x7FFF0000)), 0)
      << "delete reads no record";

  // Waits: the maximum, the descriptor, the buffer.
  EXPECT_EQ(ev.wait(ep, 0), -EINVAL);
  EXPECT_EQ(ev.wait(ep, 0x8000000), -EINVAL);
  EXPECT_EQ(ev.wait(p.r, 1), -EINVAL);
  EXPECT_EQ(ev.wait(200, 1), -EBADF);
  EXPECT_EQ(sys_epoll_wait(ep, reinterpret_cast<epoll_event*>(0x7FFFFFF0), 2, 0), -EFAULT) << "past user space";
  // A buffer that faults: nothing written, the ready item stays ready.
  EXPECT_EQ(sys_epoll_wait(ep, reinterpret_cast<epoll_event*>(0x7FFF0000), 2, 0), -EFAULT);
  EXPECT_EQ(ev.wait(ep), 1);
  EXPECT_EQ(ev.rec[0].events, EPOLLOUT);

  // EPOLLWAKEUP is kept with CAP_BLOCK_SUSPEND and silently dropped without; error and
  // hang-up are always added.
  auto* c = const_cast<cred*>(current_cred());
  ASSERT_TRUE(cap_raised(c->cap_effective, CAP_BLOCK_SUSPEND));
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_MOD, p.r, EPOLLIN | EPOLLWAKEUP, 7), 0);
  EXPECT_NE(krevo_test::fdinfo_text(file_of(ep)).find("events: 20000019 data:                7\n"), std::string::npos);
  cap_lower(c->cap_effective, CAP_BLOCK_SUSPEND);
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_MOD, p.r, EPOLLIN | EPOLLWAKEUP, 8), 0);
  cap_raise(c->cap_effective, CAP_BLOCK_SUSPEND);
  EXPECT_NE(krevo_test::fdinfo_text(file_of(ep)).find("events:       19 data:                8\n"), std::string::npos)
      << krevo_test::fdinfo_text(file_of(ep));
}

KERNEL_TEST_ON(EpollBoard, Epoll, LevelEdgeAndOneShot) {
  Pipe lt = make_pipe(), et = make_pipe(), os = make_pipe();
  int ep = new_set();
  Events ev;
  ASSERT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, lt.r, EPOLLIN, 1), 0);
  ASSERT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, et.r, EPOLLIN | EPOLLET, 2), 0);
  ASSERT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, os.r, EPOLLIN | EPOLLONESHOT, 3), 0);
  EXPECT_EQ(ev.wait(ep), 0) << "nothing ready, no time: at once";
  // One line per item in tree order: by file address.
  struct Line {
    filp* f;
    int fd;
    const char* rest;
  } lines[] = {{file_of(lt.r), lt.r, "events:       19 data:                1\n"},
               {file_of(et.r), et.r, "events: 80000019 data:                2\n"},
               {file_of(os.r), os.r, "events: 40000019 data:                3\n"}};
  std::sort(std::begin(lines), std::end(lines), [](const Line& x, const Line& y) { return x.f < y.f; });
  std::string want;
  for (const Line& l : lines) {
    char head[32];
    std::snprintf(head, sizeof head, "tfd: %8d ", l.fd);
    want += std::string(head) + l.rest;
  }
  EXPECT_EQ(krevo_test::fdinfo_text(file_of(ep)), want);

  put(lt, "a");
  put(et, "b");
  put(os, "c");
  auto datas = [&](long n) {
    std::string s;
    for (long i = 0; i < n; i++) s += static_cast<char>('0' + ev.rec[i].data);
    return s;
  };
  EXPECT_EQ(ev.wait(ep), 3);
  EXPECT_EQ(datas(3), "123");
  EXPECT_EQ(ev.rec[0].events, EPOLLIN);
  // Level: again and again until drained; edge: not until the next write; one-shot:
  // silent even after a new write, until modified.
  EXPECT_EQ(ev.wait(ep), 1);
  EXPECT_EQ(datas(1), "1");
  put(et, "b");
  put(os, "c");
  EXPECT_EQ(ev.wait(ep), 2);
  EXPECT_EQ(datas(2), "12");
  drain(lt);
  EXPECT_EQ(ev.wait(ep), 0);
  EXPECT_NE(krevo_test::fdinfo_text(file_of(ep)).find("events: 40000000 data:                3\n"), std::string::npos)
      << "a one-shot item keeps only its flags once it fired";
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_MOD, os.r, EPOLLIN | EPOLLONESHOT, 4), 0);
  EXPECT_EQ(ev.wait(ep), 1) << "re-armed, and still readable";
  EXPECT_EQ(datas(1), "4");
  // Fewer records than ready items: the rest wait for the next call.
  put(lt, "a");
  put(et, "b");
  EXPECT_EQ(ev.wait(ep, 1), 1);
  EXPECT_EQ(datas(1), "1");
  EXPECT_EQ(ev.wait(ep, 1), 1);
  EXPECT_EQ(datas(1), "2");
  // A closed writer: hang-up is reported though not asked for.
  close_fd(lt.w);
  drain(lt);
  EXPECT_EQ(ev.wait(ep), 1);
  EXPECT_EQ(ev.rec[0].events, EPOLLHUP);
}

// Probe files: a wait queue and a readiness mask of their own. A probe's poll may, when
// called without registering (so by a transfer), wake another probe's queue.
struct Probe {
  wait_queue_head wq;
  unsigned mask = 0;
  Probe* kick = nullptr;  // woken (key POLLIN, twice) from this probe's plain polls
};

unsigned probe_poll(filp* f, poll_table* pt) {
  auto* pr = static_cast<Probe*>(f->private_data);
  poll_wait(f, &pr->wq, pt);
  if (pr->kick && !(pt && pt->queue_proc)) {
    Probe* k = pr->kick;
    pr->kick = nullptr;
    k->mask = POLLIN;
    for (int i = 0; i < 2; i++) __wake_up(&k->wq, TASK_NORMAL, 1, reinterpret_cast<void*>(uintptr_t{POLLIN}));
  }
  return pr->mask;
}

const file_operations probe_fops = {.poll = probe_poll};

int probe_fd(Probe* pr) {
  static int serial;
  init_waitqueue_head(&pr->wq);
  std::string name = "probe-" + std::to_string(++serial);
  dentry* d = krevo_test::add_entry(fs_test::fs(), fs_test::fs().root(), name.c_str(), S_IFREG | 0644);
  filp* f = krevo_test::open_entry(fs_test::fs(), d, FM_READ, &probe_fops);
  dput(d);
  f->private_data = pr;
  return fs_test::install(f);
}

KERNEL_TEST_ON(EpollBoard, Epoll, WakeUpsDuringATransferAreKept) {
  auto* a = new (kzalloc(sizeof(Probe), GFP_KERNEL)) Probe;
  auto* b = new (kzalloc(sizeof(Probe), GFP_KERNEL)) Probe;
  int fa = probe_fd(a), fb = probe_fd(b);
  int ep = new_set();
  Events ev;
  ASSERT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, fb, EPOLLIN | EPOLLET, 2), 0);
  // A wake-up whose key the item does not want queues nothing, whatever poll would say.
  b->mask = POLLIN;
  __wake_up(&b->wq, TASK_NORMAL, 1, reinterpret_cast<void*>(uintptr_t{POLLOUT}));
  EXPECT_EQ(ev.wait(ep), 0);
  b->mask = 0;

  a->mask = POLLIN;
  ASSERT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, fa, EPOLLIN | EPOLLET, 1), 0);
  // The transfer re-polls a, which wakes b twice meanwhile: b is chained once and is
  // on the ready list afterwards.
  a->kick = b;
  EXPECT_EQ(ev.wait(ep), 1);
  EXPECT_EQ(ev.rec[0].data, 1u);
  EXPECT_EQ(a->kick, nullptr);
  EXPECT_EQ(ev.wait(ep), 1);
  EXPECT_EQ(ev.rec[0].data, 2u);
  EXPECT_EQ(ev.wait(ep), 0) << "edge-triggered: reported once";
  close_fd(ep);
  EXPECT_FALSE(waitqueue_active(&a->wq)) << "the set's hooks leave with it";
  EXPECT_FALSE(waitqueue_active(&b->wq));
  close_fd(fa);
  close_fd(fb);
  kfree(a);
  kfree(b);
}

KERNEL_TEST_ON(EpollBoard, Epoll, ItemsLiveAsLongAsTheOpenFile) {
  Pipe p = make_pipe();
  int ep = new_set();
  Events ev;
  int dup = static_cast<int>(sys_dup(static_cast<unsigned>(p.r)));
  ASSERT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, p.r, EPOLLIN, 9), 0);
  put(p, "x");
  // The descriptor goes, the open file stays: the item stays.
  close_fd(p.r);
  EXPECT_EQ(ev.wait(ep), 1);
  EXPECT_EQ(ev.rec[0].data, 9u);
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_DEL, p.r, 0), -EBADF);
  filp* f = file_of(dup);
  EXPECT_FALSE(list_empty(&f->epoll_links));
  // The last reference: the item is unlinked, the pipe no longer wakes the set.
  close_fd(dup);
  EXPECT_EQ(ev.wait(ep), 0);
  // A set that goes unhooks from the files it watched.
  Pipe q = make_pipe();
  int ep2 = new_set();
  ASSERT_EQ(ev.ctl(ep2, EPOLL_CTL_ADD, q.r, EPOLLIN), 0);
  ASSERT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, q.r, EPOLLIN), 0);
  close_fd(ep2);
  int watched = 0;
  list_head* pos;
  list_for_each(pos, &file_of(q.r)->epoll_links) watched++;
  EXPECT_EQ(watched, 1);
  put(q, "y");
  EXPECT_EQ(ev.wait(ep), 1);
  EXPECT_EQ(atomic_read(&current_user()->epoll_watches), 1);
  close_fd(ep);
  EXPECT_EQ(atomic_read(&current_user()->epoll_watches), 0);
  EXPECT_TRUE(list_empty(&file_of(q.r)->epoll_links));
}

KERNEL_TEST_ON(EpollBoard, Epoll, NestedSets) {
  Pipe p = make_pipe();
  int inner = new_set(), outer = new_set();
  Events ev;
  ASSERT_EQ(ev.ctl(inner, EPOLL_CTL_ADD, p.r, EPOLLIN, 1), 0);
  ASSERT_EQ(ev.ctl(outer, EPOLL_CTL_ADD, inner, EPOLLIN, 2), 0);
  EXPECT_EQ(ev.wait(outer), 0);
  put(p, "x");
  EXPECT_EQ(ev.wait(outer), 1);
  EXPECT_EQ(ev.rec[0].events, EPOLLIN) << "a set with ready items is readable";
  EXPECT_EQ(ev.rec[0].data, 2u);
  auto* pfd = static_cast<pollfd*>(kzalloc(sizeof(pollfd), GFP_KERNEL));
  *pfd = {outer, static_cast<s16>(POLLIN | POLLOUT), 0};
  EXPECT_EQ(sys_poll(pfd, 1, 0), 1);
  EXPECT_EQ(static_cast<unsigned>(pfd->revents), POLLIN) << "POLLIN | POLLRDNORM, masked by the asked events";
  drain(p);
  EXPECT_EQ(sys_poll(pfd, 1, 0), 0) << "items that are no longer ready make it unreadable";
  EXPECT_EQ(ev.wait(outer), 0);
  kfree(pfd);

  // Loops.
  EXPECT_EQ(ev.ctl(inner, EPOLL_CTL_ADD, outer, EPOLLIN), -ELOOP);
  int third = new_set();
  ASSERT_EQ(ev.ctl(third, EPOLL_CTL_ADD, outer, EPOLLIN), 0);
  EXPECT_EQ(ev.ctl(inner, EPOLL_CTL_ADD, third, EPOLLIN), -ELOOP) << "through two sets";
  EXPECT_TRUE(list_empty(&file_of(p.r)->epoll_loop_link)) << "the check list is emptied";
}

KERNEL_TEST_ON(EpollBoard, Epoll, NestingDepth) {
  // s[i] watches s[i-1]. Adding s[5] to s[6] would walk s[5] .. s[0]: five sets nested
  // below the first.
  Events ev;
  int s[7];
  for (int& fd : s) fd = new_set();
  for (int i = 1; i <= 5; i++) ASSERT_EQ(ev.ctl(s[i], EPOLL_CTL_ADD, s[i - 1], EPOLLIN), 0) << i;
  EXPECT_EQ(ev.ctl(s[6], EPOLL_CTL_ADD, s[5], EPOLLIN), -ELOOP);
  // With a pipe at the bottom the wake-up paths are counted too: one of depth 5 is
  // too long.
  Pipe p = make_pipe();
  int t[6];
  for (int& fd : t) fd = new_set();
  ASSERT_EQ(ev.ctl(t[0], EPOLL_CTL_ADD, p.r, EPOLLIN), 0);
  for (int i = 1; i <= 4; i++) ASSERT_EQ(ev.ctl(t[i], EPOLL_CTL_ADD, t[i - 1], EPOLLIN), 0) << i;
  EXPECT_EQ(ev.ctl(t[5], EPOLL_CTL_ADD, t[4], EPOLLIN), -EINVAL);
  // A write at the bottom reaches the top through every level.
  put(p, "x");
  EXPECT_EQ(ev.wait(t[4]), 1);
  EXPECT_EQ(ev.wait(t[5]), 0);
}

KERNEL_TEST_ON(EpollBoard, Epoll, WakeUpPathLimit) {
  // A set watching a pipe may itself be watched by 500 sets, not 501: the pipe then has
  // 501 wake-up paths of depth 1.
  Pipe p = make_pipe();
  Events ev;
  int e = new_set();
  ASSERT_EQ(ev.ctl(e, EPOLL_CTL_ADD, p.r, EPOLLIN), 0);
  for (int i = 0; i < 500; i++) ASSERT_EQ(ev.ctl(new_set(), EPOLL_CTL_ADD, e, EPOLLIN), 0) << i;
  int last = new_set();
  EXPECT_EQ(ev.ctl(last, EPOLL_CTL_ADD, e, EPOLLIN), -EINVAL);
  EXPECT_EQ(ev.wait(last), 0);
  EXPECT_EQ(ev.ctl(last, EPOLL_CTL_DEL, e, 0), -ENOENT) << "the refused item is gone";
  // The pipe's other descriptor is not limited by e's watchers.
  EXPECT_EQ(ev.ctl(last, EPOLL_CTL_ADD, p.w, EPOLLOUT), 0);
}

KERNEL_TEST_ON(EpollBoard, Epoll, SignalDescriptorGoingAway) {
  // The set watches a signal descriptor; the handler record's queue goes away (the
  // release of the signal handlers wakes it with POLLFREE): the hook forgets the queue,
  // and the removal later does not touch it.
  krevo::sigset_t mask{};
  sigaddset(&mask, SIGUSR1);
  int sfd = static_cast<int>(sys_signalfd4(-1, &mask, 16, SFD_NONBLOCK));
  ASSERT_GE(sfd, 0);
  int ep = new_set();
  Events ev;
  ASSERT_EQ(ev.ctl(ep, EPOLL_CTL_ADD, sfd, EPOLLIN, 5), 0);
  wait_queue_head* wqh = &current->sighand->signalfd_wqh;
  EXPECT_TRUE(waitqueue_active(wqh));
  signalfd_cleanup(current->sighand);
  EXPECT_FALSE(waitqueue_active(wqh)) << "the hook left the queue";
  EXPECT_EQ(ev.wait(ep), 0) << "the wake-up queued the item, but the descriptor reports nothing";
  // A wake-up on the queue now reaches nothing; the set still polls on demand.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  ASSERT_EQ(send_sig(SIGUSR1, current, 1), 0);
  EXPECT_EQ(ev.wait(ep), 0) << "no hook, no report";
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_MOD, sfd, EPOLLIN, 6), 0);
  EXPECT_EQ(ev.wait(ep), 1) << "a modify polls again";
  EXPECT_EQ(ev.rec[0].data, 6u);
  EXPECT_EQ(ev.ctl(ep, EPOLL_CTL_DEL, sfd, 0), 0);
  flush_signals(current);
  krevo::sigset_t none{};
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

KERNEL_TEST_ON(EpollBoard, Epoll, MaskedWait) {
  int ep = new_set();
  Events ev;
  auto* masks = static_cast<krevo::sigset_t*>(kzalloc(2 * sizeof(krevo::sigset_t), GFP_KERNEL));
  EXPECT_EQ(sys_epoll_pwait(ep, ev.rec, 1, 0, masks, 8), -EINVAL);
  EXPECT_EQ(sys_epoll_pwait(ep, ev.rec, 1, 0, reinterpret_cast<krevo::sigset_t*>(0x7FFF0000), 16), -EFAULT);
  // A pending signal that the call's mask blocks too: no interruption, the old mask back.
  // (Blocked when sent, so that its default action does not end the test task.)
  sigaddset(&masks[0], SIGUSR1);
  sigprocmask(SIG_BLOCK, &masks[0], nullptr);
  krevo::sigset_t old = current->blocked;
  ASSERT_EQ(send_sig(SIGUSR1, current, 1), 0);
  EXPECT_EQ(sys_epoll_pwait(ep, ev.rec, 1, 0, &masks[0], 16), 0);
  EXPECT_EQ(std::memcmp(&current->blocked, &old, sizeof old), 0);
  // Unblocked during the wait: -EINTR, and the old mask waits for the signal's delivery.
  EXPECT_EQ(sys_epoll_pwait(ep, ev.rec, 1, -1, &masks[1], 16), -EINTR);
  EXPECT_TRUE(test_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK));
  EXPECT_EQ(std::memcmp(&current->saved_sigmask, &old, sizeof old), 0);
  EXPECT_EQ(sys_epoll_wait(ep, ev.rec, 1, -1), -EINTR) << "without a mask too";
  clear_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
  flush_signals(current);
  krevo::sigset_t none{};
  set_current_blocked(&none);
  kfree(masks);
}

// A waiter on CPU 1 sleeps in epoll_wait until CPU 0 writes into the pipe; then two
// sets with exclusive items on one pipe, neither waited on, both see one write.
TEST(Epoll, WokenByAWriteOnTheOtherProcessor) {
  EpollBoard board;
  static Pipe p;
  static int ep;
  static Events* ev;
  static Atomic<int> started;
  static long got;
  board.env().run([] {
    p = make_pipe();
    ep = new_set();
    ev = new (kzalloc(sizeof(Events), GFP_KERNEL)) Events;
    ASSERT_EQ(ev->ctl(ep, EPOLL_CTL_ADD, p.r, EPOLLIN | EPOLLET, 42), 0);
  });
  board.env().run_on(1, [] { fs_test::share_files_with_cpu0(); });
  started.store(0);
  board.env().run_both(
      [] {
        while (!started.load()) cpu_relax();
        for (int i = 0; i < 20000; i++) cpu_relax();
        put(p, "ab");
      },
      [] {
        started.store(1);
        got = ev->wait(ep, 4, -1);
      });
  EXPECT_EQ(got, 1);
  board.env().run([] {
    EXPECT_EQ(ev->rec[0].events, EPOLLIN);
    EXPECT_EQ(ev->rec[0].data, 42u);
    drain(p);
    int e1 = new_set(), e2 = new_set();
    ASSERT_EQ(ev->ctl(e1, EPOLL_CTL_ADD, p.r, EPOLLIN | EPOLLEXCLUSIVE, 1), 0);
    ASSERT_EQ(ev->ctl(e2, EPOLL_CTL_ADD, p.r, EPOLLIN | EPOLLEXCLUSIVE, 2), 0);
    put(p, "c");
    EXPECT_EQ(ev->wait(e1), 1);
    EXPECT_EQ(ev->wait(e2), 1) << "with nobody waiting in the first set, the wake-up goes on";
    ev->~Events();
    kfree(ev);
  });
}

}  // namespace
