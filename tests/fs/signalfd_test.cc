// Signal descriptors: the set checks, reads of one or more records in the layout user
// space sees, the non-blocking and size errors, poll, changing the set of an open
// descriptor and the set shown in its descriptor information.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "krevo_test.h"
#include "seq_text.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include <krevo/anon_inodes.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/signal.h>
#include <krevo/signalfd.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;

class SignalfdBoard : public FsBoard {
 public:
  SignalfdBoard() {
    env().run([] { ASSERT_EQ(anon_inode_init(), 0); });
  }
};

krevo::sigset_t set_of(std::initializer_list<int> sigs) {
  krevo::sigset_t s{};
  for (int sig : sigs) sigaddset(&s, sig);
  return s;
}

filp* file_of(int fd) { return fcheck_files(current->files, static_cast<unsigned>(fd)); }

// The signals are blocked, so they stay queued for the descriptor.
void block_all() {
  krevo::sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
}

std::string fdinfo(int fd) { return krevo_test::fdinfo_text(file_of(fd)); }

KERNEL_TEST_ON(SignalfdBoard, Signalfd, RecordsOfQueuedSignals) {
  block_all();
  current->signal->rlim[RLIMIT_SIGPENDING] = {16, 16};  // room for the queued records
  krevo::sigset_t mask = set_of({SIGUSR1, SIGUSR2, SIGKILL});
  EXPECT_EQ(sys_signalfd4(-1, &mask, 8, 0), -EINVAL);
  EXPECT_EQ(sys_signalfd4(-1, &mask, 16, 0x40), -EINVAL);
  EXPECT_EQ(sys_signalfd4(-1, reinterpret_cast<krevo::sigset_t*>(0x7FFF0000), 16, 0), -EINVAL)
      << "an unreadable set is an invalid argument";
  int fd = static_cast<int>(sys_signalfd4(-1, &mask, 16, SFD_NONBLOCK | SFD_CLOEXEC));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_of(fd)->open_flags, O_RDWR | O_NONBLOCK);
  EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(fd)));
  // SIGKILL never belongs to the set: USR1 (16) and USR2 (17) only.
  EXPECT_EQ(fdinfo(fd), "sigmask:\t00000000000000000000000000018000\n");

  auto* recs = static_cast<signalfd_siginfo*>(kzalloc(3 * sizeof(signalfd_siginfo), GFP_KERNEL));
  char* buf = reinterpret_cast<char*>(recs);
  EXPECT_EQ(sys_read(static_cast<unsigned>(fd), buf, 100), -EINVAL);
  EXPECT_EQ(sys_read(static_cast<unsigned>(fd), buf, 256), -EAGAIN);
  EXPECT_EQ(file_of(fd)->fops->poll(file_of(fd), nullptr), 0u);

  // A kill-class signal carries its sender; one queued to the group and one of a set the
  // descriptor does not take.
  krevo::siginfo info{};
  info.si_signo = SIGUSR1;
  info.si_code = krevo::SI_USER;
  info.si_pid = 4321;
  info.si_uid = 1000;
  ASSERT_EQ(send_sig_info(SIGUSR1, &info, current), 0);
  krevo::siginfo q{};
  q.si_signo = SIGUSR2;
  q.si_code = krevo::SI_QUEUE;
  q.si_pid = 7;
  q.si_uid = 8;
  q.si_status = -5;  // the value sent with it
  ASSERT_EQ(group_send_sig_info(SIGUSR2, &q, current), 0);
  ASSERT_EQ(send_sig(SIGTERM, current, 1), 0);
  EXPECT_EQ(file_of(fd)->fops->poll(file_of(fd), nullptr), POLLIN);

  std::memset(recs, 0xAA, 3 * sizeof(signalfd_siginfo));
  ASSERT_EQ(sys_read(static_cast<unsigned>(fd), buf, 3 * sizeof(signalfd_siginfo)), 256);
  EXPECT_EQ(recs[0].ssi_signo, static_cast<u32>(SIGUSR1));
  EXPECT_EQ(recs[0].ssi_code, 0);
  EXPECT_EQ(recs[0].ssi_pid, 4321u);
  EXPECT_EQ(recs[0].ssi_uid, 1000u);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&recs[0]);
  for (unsigned i = 20; i < 128; i++) ASSERT_EQ(raw[i], 0) << "byte " << i;
  EXPECT_EQ(recs[1].ssi_signo, static_cast<u32>(SIGUSR2));
  EXPECT_EQ(recs[1].ssi_code, -1);
  EXPECT_EQ(recs[1].ssi_int, -5);
  EXPECT_EQ(recs[1].ssi_ptr, ~0ull - 4) << "the value sign-extended";
  EXPECT_EQ(recs[2].ssi_signo, 0xAAAAAAAAu) << "no third record";
  EXPECT_EQ(file_of(fd)->fops->poll(file_of(fd), nullptr), 0u);

  // A new set for the same descriptor; SIGTERM, still queued, is taken now.
  krevo::sigset_t term = set_of({SIGTERM});
  EXPECT_EQ(sys_signalfd4(fd, &term, 16, 0), fd);
  EXPECT_EQ(sys_read(static_cast<unsigned>(fd), buf, 128), 128);
  EXPECT_EQ(recs[0].ssi_signo, static_cast<u32>(SIGTERM));
  EXPECT_EQ(fdinfo(fd), "sigmask:\t00000000000000000000000000004000\n");
  // Only signal descriptors can be changed.
  int efd = static_cast<int>(sys_eventfd2(0, 0));
  ASSERT_GE(efd, 0);
  EXPECT_EQ(sys_signalfd4(efd, &term, 16, 0), -EINVAL);
  EXPECT_EQ(sys_signalfd4(1000, &term, 16, 0), -EBADF);
  EXPECT_EQ(sys_close(static_cast<unsigned>(efd)), 0);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  kfree(recs);
  krevo::sigset_t none{};
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace
