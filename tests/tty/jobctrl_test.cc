// Sessions, process groups and job control on the loopback terminal, through kernel
// threads: setsid and setpgid with their refusals, taking a controlling terminal (open,
// TIOCSCTTY and its stealing, /dev/tty), the foreground-group and session ioctls, the
// background check on reads, writes and settings, signal characters reaching the
// foreground group only, hang-up of a session, and SIGIO from terminals and pipes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "host_errno_off.h"
#include "jobctrl_support.h"
#include "test_fs.h"
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/poll.h>
#include <krevo/syscalls.h>

namespace {

using namespace jobctrl_test;
using task_test::with_kthreadd;

class JobControl : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{task_test::virtual_board()};
};

constexpr int kNoSuchPid = 32000;

long setsid_in(Worker& w) {
  return run_in(w, [] { return sys_setsid(); });
}

TEST_F(JobControl, SessionsAndGroupsFollowTheirRules) {
  with_kthreadd(env, [] {
    const int me = current->pid;
    EXPECT_EQ(sys_setsid(), me);
    EXPECT_EQ(sys_getsid(0), me);
    EXPECT_EQ(sys_getpgrp(), me);
    EXPECT_EQ(sys_setsid(), -EPERM) << "already a session leader";
    EXPECT_EQ(sys_setpgid(0, 0), -EPERM) << "a session leader keeps its group";

    Worker a, b, c;
    start_all({&a, &b, &c});
    EXPECT_EQ(sys_getsid(a.pid), me);
    EXPECT_EQ(sys_getpgid(a.pid), me);
    // A child gets a group of its own, another child joins it and leaves again.
    EXPECT_EQ(sys_setpgid(a.pid, 0), 0);
    EXPECT_EQ(sys_getpgid(a.pid), a.pid);
    EXPECT_EQ(sys_setpgid(b.pid, a.pid), 0);
    EXPECT_EQ(sys_getpgid(b.pid), a.pid);
    EXPECT_EQ(run_in(b, [] { return sys_getpgrp(); }), a.pid);
    EXPECT_EQ(sys_setpgid(b.pid, me), 0);
    // A group leader cannot start a session: its id names a group.
    EXPECT_EQ(setsid_in(a), -EPERM);
    // c starts a session of its own.
    EXPECT_EQ(setsid_in(c), c.pid);
    EXPECT_EQ(sys_getsid(c.pid), c.pid);

    const int kthreadd_pid = kthreadd_task->pid;
    struct Case {
      int pid, pgid;
      long expected;
      const char* why;
    } cases[] = {
        {a.pid, -1, -EINVAL, "negative group"},
        {kNoSuchPid, 0, -ESRCH, "no such process"},
        {kthreadd_pid, 0, -ESRCH, "neither a child nor the caller"},
        {b.pid, kNoSuchPid, -EPERM, "no such group"},
        {c.pid, 0, -EPERM, "a child in another session"},
        {b.pid, c.pid, -EPERM, "a group of another session"},
    };
    for (const Case& k : cases) EXPECT_EQ(sys_setpgid(k.pid, k.pgid), k.expected) << k.why;
    EXPECT_EQ(sys_getpgid(kNoSuchPid), -ESRCH);
    EXPECT_EQ(sys_getsid(kNoSuchPid), -ESRCH);
    EXPECT_EQ(sys_getpgid(INT_MIN), -ESRCH);

    // A child that has executed a program can no longer be moved.
    task_struct* bt;
    {
      RcuReadGuard rcu;
      bt = find_task_by_vpid(b.pid);
    }
    bt->flags &= ~PF_FORKNOEXEC;
    EXPECT_EQ(sys_setpgid(b.pid, a.pid), -EACCES);
    EXPECT_EQ(sys_getpgid(b.pid), me);

    finish_all({&a, &b, &c});
  });
}

TEST_F(JobControl, ASessionLeaderTakesATerminalByOpeningItOrAskingForIt) {
  with_kthreadd(env, [] {
    handle_signals();
    const int me = current->pid;
    ASSERT_EQ(sys_setsid(), me);
    Loopback* lb = make_loopback();

    // No controlling terminal: /dev/tty is refused; write-only and O_NOCTTY opens do not
    // give one.
    OpenFile dev_tty = open_dev(MKDEV(5, 0));
    EXPECT_EQ(dev_tty.err, -ENXIO);
    close_file(dev_tty);
    OpenFile wo = open_dev(line_dev(lb, 0), O_WRONLY, FM_WRITE);
    ASSERT_EQ(wo.err, 0);
    OpenFile noctty = open_dev(line_dev(lb, 0), O_RDWR | O_NOCTTY);
    ASSERT_EQ(noctty.err, 0);
    EXPECT_EQ(current->signal->tty, nullptr);
    int v = -1;
    EXPECT_EQ(ioctl_int(noctty, TIOCGPGRP, &v), -ENOTTY) << "not the caller's terminal";
    EXPECT_EQ(ioctl_int(noctty, TIOCGSID, &v), -ENOTTY);

    OpenFile f = open_dev(line_dev(lb, 0));
    ASSERT_EQ(f.err, 0);
    tty_struct* tty = f.tty();
    EXPECT_EQ(current->signal->tty, tty);
    EXPECT_EQ(ioctl_int(f, TIOCGPGRP, &v), 0);
    EXPECT_EQ(v, me);
    EXPECT_EQ(ioctl_int(f, TIOCGSID, &v), 0);
    EXPECT_EQ(v, me);
    // /dev/tty is that terminal now, opened without waiting for carrier.
    lb->line[0].carrier = 0;
    dev_tty = open_dev(MKDEV(5, 0));
    ASSERT_EQ(dev_tty.err, 0);
    EXPECT_EQ(dev_tty.tty(), tty);
    lb->line[0].carrier = 1;
    EXPECT_EQ(ioctl_val(f, TIOCSCTTY, 0), 0) << "already ours";

    // Another line: the caller has a terminal already.
    OpenFile other = open_dev(line_dev(lb, 1));
    ASSERT_EQ(other.err, 0);
    EXPECT_EQ(ioctl_val(other, TIOCSCTTY, 0), -EPERM);
    EXPECT_EQ(ioctl_val(other, TIOCNOTTY, 0), -ENOTTY);

    Worker member, thief, weak;
    start(member);  // in the body's session, not its leader
    EXPECT_EQ(run_in(member, [&] { return ioctl_val(other, TIOCSCTTY, 0); }), -EPERM);
    start_all({&thief, &weak});
    ASSERT_EQ(setsid_in(thief), thief.pid);
    ASSERT_EQ(setsid_in(weak), weak.pid);
    EXPECT_EQ(run_in(thief, [&] { return ioctl_val(f, TIOCSCTTY, 0); }), -EPERM) << "another session's";
    EXPECT_EQ(run_in(weak, [&] {
                drop_sys_admin();
                return ioctl_val(f, TIOCSCTTY, 1);
              }),
              -EPERM)
        << "stealing needs CAP_SYS_ADMIN";
    // Faking input needs the caller's own terminal or the right.
    auto sti = [&] {
      char c = 'q';
      return ioctl_arg(f, TIOCSTI, &c);
    };
    EXPECT_EQ(run_in(weak, sti), -EPERM);
    EXPECT_EQ(run_in(member, [&] {
                drop_sys_admin();
                return sti();
              }),
              0)
        << "the member's controlling terminal";
    change_termios(f, ICANON, 0);
    EXPECT_EQ(read_str(f, 4), "q");
    change_termios(f, 0, ICANON);
    // Without the right, a file not open for reading gives no terminal either.
    OpenFile line2_wo = open_dev(line_dev(lb, 2), O_WRONLY, FM_WRITE);
    ASSERT_EQ(line2_wo.err, 0);
    EXPECT_EQ(run_in(weak, [&] { return ioctl_val(line2_wo, TIOCSCTTY, 0); }), -EPERM);
    EXPECT_EQ(run_in(thief, [&] { return ioctl_val(line2_wo, TIOCSCTTY, 0); }), 0) << "with the right it may";
    EXPECT_EQ(run_in(thief, [&] { return ioctl_val(line2_wo, TIOCNOTTY, 0); }), 0);

    // The steal: the body's whole session loses the terminal.
    EXPECT_EQ(run_in(thief, [&] { return ioctl_val(f, TIOCSCTTY, 1); }), 0);
    EXPECT_EQ(current->signal->tty, nullptr);
    EXPECT_EQ(run_in(thief, [&] {
                int sid = -1;
                long r = ioctl_int(f, TIOCGSID, &sid);
                return r ? r : sid;
              }),
              thief.pid);
    // The leader gives it up: its foreground group (its own) gets SIGHUP and SIGCONT, and
    // the terminal has no session any more.
    thief.forget();
    EXPECT_EQ(run_in(thief, [&] { return ioctl_val(f, TIOCNOTTY, 0); }), 0);
    EXPECT_TRUE(got(thief, SIGHUP));
    EXPECT_TRUE(got(thief, SIGCONT));
    EXPECT_EQ(tty->session, nullptr);
    EXPECT_EQ(tty->pgrp, nullptr);

    finish_all({&member, &thief, &weak});
    for (OpenFile* o : {&dev_tty, &wo, &noctty, &f, &other, &line2_wo}) close_file(*o);
    destroy_loopback(lb);
  });
}

TEST_F(JobControl, ForegroundGroupIoctlsAndTheBackgroundCheck) {
  with_kthreadd(env, [] {
    Shell sh;
    sh.begin();
    Loopback* lb = sh.lb;
    OpenFile& f = sh.f;
    Worker a, b, outsider;
    start_all({&a, &b, &outsider});
    ASSERT_EQ(sys_setpgid(a.pid, 0), 0);
    ASSERT_EQ(setsid_in(outsider), outsider.pid);

    int v = kNoSuchPid;
    EXPECT_EQ(ioctl_int(f, TIOCSPGRP, &v), -ESRCH);
    v = -1;
    EXPECT_EQ(ioctl_int(f, TIOCSPGRP, &v), -EINVAL);
    v = outsider.pid;
    EXPECT_EQ(ioctl_int(f, TIOCSPGRP, &v), -EPERM) << "a group of another session";
    EXPECT_EQ(run_in(outsider, [&] {
                int g = outsider.pid;
                return ioctl_int(f, TIOCSPGRP, &g);
              }),
              -ENOTTY)
        << "not the caller's terminal";

    // The body is in the foreground: a child in another group reading gets SIGTTIN (its
    // group is not orphaned: its parent is in the session, in another group).
    feed(lb, 0, "line\n");
    long r = run_in(a, [&] {
      long res;
      read_str(f, 10, &res);
      return res;
    });
    EXPECT_EQ(r, -ERESTARTSYS);
    EXPECT_TRUE(got(a, SIGTTIN));
    // Ignoring SIGTTIN makes the read fail instead.
    r = run_in(a, [&] {
      kernel_sigaction(SIGTTIN, SIG_IGN);
      long res;
      read_str(f, 10, &res);
      kernel_sigaction(SIGTTIN, kHandled);
      return res;
    });
    EXPECT_EQ(r, -EIO);
    // A background group may set the foreground group only when it ignores SIGTTOU.
    a.forget();
    EXPECT_EQ(run_in(a, [&] {
                int g = a.pid;
                return ioctl_int(f, TIOCSPGRP, &g);
              }),
              -ERESTARTSYS);
    EXPECT_TRUE(got(a, SIGTTOU));
    // Background writes pass until TOSTOP is set.
    EXPECT_EQ(run_in(a, [&] { return write_str(f, "bg"); }), 2);
    change_termios(f, 0, TOSTOP);
    a.forget();
    EXPECT_EQ(run_in(a, [&] { return write_str(f, "bg"); }), -ERESTARTSYS);
    EXPECT_TRUE(got(a, SIGTTOU));
    EXPECT_EQ(lb->output(0).find("bgbg"), std::string::npos);
    EXPECT_EQ(write_str(f, "fg"), 2) << "the foreground writes";

    // a's group goes to the foreground; the body's group is orphaned (its parent is
    // outside the session), so its reads fail rather than stop it.
    v = a.pid;
    ASSERT_EQ(ioctl_int(f, TIOCSPGRP, &v), 0);
    EXPECT_EQ(ioctl_int(f, TIOCGPGRP, &v), 0);
    EXPECT_EQ(v, a.pid);
    long res;
    read_str(f, 10, &res);
    EXPECT_EQ(res, -EIO);
    EXPECT_EQ(run_in(a, [&] { return static_cast<long>(read_str(f, 10).size()); }), 5) << "the foreground reads";

    finish_all({&a, &b, &outsider});
    sh.end();
  });
}

TEST_F(JobControl, SignalCharactersAndResizesReachTheForegroundGroupOnly) {
  with_kthreadd(env, [] {
    Shell sh;
    sh.begin();
    Loopback* lb = sh.lb;
    OpenFile& f = sh.f;
    Worker fg1, fg2, bg;
    start_all({&fg1, &fg2, &bg});
    ASSERT_EQ(sys_setpgid(fg1.pid, 0), 0);
    ASSERT_EQ(sys_setpgid(fg2.pid, fg1.pid), 0);
    ASSERT_EQ(sys_setpgid(bg.pid, 0), 0);
    int v = fg1.pid;
    ASSERT_EQ(ioctl_int(f, TIOCSPGRP, &v), 0);

    struct {
      const char* typed;
      int sig;
    } keys[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}, {"\x1a", SIGTSTP}};
    for (const auto& k : keys) {
      feed(lb, 0, k.typed);
      EXPECT_TRUE(got(fg1, k.sig)) << k.sig;
      EXPECT_TRUE(got(fg2, k.sig)) << k.sig;
      EXPECT_FALSE(bg.took(k.sig)) << k.sig;
    }
    EXPECT_EQ(bg.sigs, 0ul);
    EXPECT_FALSE(got(bg, SIGINT));

    winsize ws{24, 80, 0, 0};
    ASSERT_EQ(ioctl_arg(f, TIOCSWINSZ, &ws), 0);
    EXPECT_TRUE(got(fg1, SIGWINCH));
    fg1.forget();
    ASSERT_EQ(ioctl_arg(f, TIOCSWINSZ, &ws), 0);
    EXPECT_FALSE(got(fg1, SIGWINCH)) << "the same size is no change";
    EXPECT_FALSE(bg.took(SIGWINCH));

    finish_all({&fg1, &fg2, &bg});
    sh.end();
  });
}

// A session leader on line 0 with a child in its group, the foreground group.
struct LeaderSession {
  Worker leader, child;
  OpenFile file;

  void begin(Loopback* lb) {
    start(leader);
    ASSERT_EQ(run_in(leader, [&] {
                sys_setsid();
                file = open_dev(line_dev(lb, 0));
                child.pid = kernel_thread(worker_loop, &child, SIGCHLD);
                return static_cast<long>(file.err);
              }),
              0);
    run_until([&] { return child.started != 0; });
    ASSERT_EQ(pid_nr(file.tty()->session), leader.pid);
  }
};

TEST_F(JobControl, HangUpSignalsTheSessionAndALeadersExitHangsItsTerminalUp) {
  with_kthreadd(env, [] {
    handle_signals();
    current->signal->is_child_subreaper = true;  // the leader's child comes to the body
    Loopback* lb = make_loopback();
    static LeaderSession s;
    s = LeaderSession{};
    s.begin(lb);
    tty_struct* tty = s.file.tty();

    // A virtual hang-up: the leader gets SIGHUP and SIGCONT, its group nothing more; old
    // files read end-of-file, fail writes and poll as hung up.
    ASSERT_EQ(ioctl_val(s.file, TIOCVHANGUP, 0), 0);
    EXPECT_TRUE(got(s.leader, SIGHUP));
    EXPECT_TRUE(got(s.leader, SIGCONT));
    EXPECT_FALSE(got(s.child, SIGHUP));
    EXPECT_TRUE(tty_hung_up_p(s.file.file));
    long res = -1;
    read_str(s.file, 4, &res);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(write_str(s.file, "x"), -EIO);
    EXPECT_EQ(s.file.file->fops->poll(s.file.file, nullptr), 0x5Du);
    EXPECT_EQ(tty->session, nullptr);

    // A new open gives the leader the terminal again; its exit hangs it up and the
    // foreground group gets SIGHUP.
    static OpenFile again;
    ASSERT_EQ(run_in(s.leader, [&] {
                again = open_dev(line_dev(lb, 0));
                return static_cast<long>(again.err);
              }),
              0);
    EXPECT_EQ(again.tty(), tty);
    EXPECT_FALSE(tty_hung_up_p(again.file));
    s.child.forget();
    finish(s.leader);
    EXPECT_TRUE(got(s.child, SIGHUP));
    EXPECT_TRUE(tty_hung_up_p(again.file));
    finish(s.child);  // re-parented to the body
    close_file(again);
    close_file(s.file);

    // With a pseudo-terminal slave as controlling terminal there is no hang-up: only the
    // foreground group gets SIGHUP.
    lb->driver->type = TTY_DRIVER_TYPE_PTY;
    lb->driver->subtype = PTY_TYPE_SLAVE;
    s = LeaderSession{};
    s.begin(lb);
    finish(s.leader);
    EXPECT_TRUE(got(s.child, SIGHUP));
    EXPECT_FALSE(got(s.child, SIGCONT));
    EXPECT_FALSE(tty_hung_up_p(s.file.file));
    finish(s.child);
    close_file(s.file);
    lb->driver->type = TTY_DRIVER_TYPE_SERIAL;
    lb->driver->subtype = 0;
    destroy_loopback(lb);
  });
}

// Reaps the worker (a child of the current task); its wait status.
int reap(Worker& w) {
  int status = -1;
  EXPECT_EQ(sys_wait4(w.pid, &status, 0, nullptr), w.pid);
  return status;
}

void give_descriptors();

// vhangup hangs up the caller's controlling terminal, and only with the terminal
// configuration right.
TEST_F(JobControl, VhangupNeedsTheRightAndHangsUpTheCallersTerminal) {
  with_kthreadd(env, [] {
    handle_signals();
    ASSERT_EQ(sys_setsid(), current->pid);
    Loopback* lb = make_loopback();
    OpenFile f = open_dev(line_dev(lb, 0));
    ASSERT_EQ(f.err, 0);
    ASSERT_EQ(current->signal->tty, f.tty());

    const kernel_cap_t full = current_cred()->cap_effective;
    cred* n = prepare_creds();
    ASSERT_NE(n, nullptr);
    cap_lower(n->cap_effective, CAP_SYS_TTY_CONFIG);
    ASSERT_EQ(commit_creds(n), 0);
    EXPECT_EQ(sys_vhangup(), -EPERM);
    EXPECT_FALSE(tty_hung_up_p(f.file));

    cred* back = prepare_creds();
    ASSERT_NE(back, nullptr);
    back->cap_effective = full;
    ASSERT_EQ(commit_creds(back), 0);
    EXPECT_EQ(sys_vhangup(), 0);
    EXPECT_TRUE(tty_hung_up_p(f.file));
    EXPECT_EQ(write_str(f, "x"), -EIO);
    close_file(f);
  });
}

TEST_F(JobControl, TheSecureAttentionKeyKillsTheSessionAndWhoeverHoldsTheTerminal) {
  with_kthreadd(env, [] {
    handle_signals();
    current->signal->is_child_subreaper = true;
    give_descriptors();
    Loopback* lb = make_loopback();
    static LeaderSession s;
    s = LeaderSession{};
    s.begin(lb);
    // holder has the terminal open through a descriptor it inherited; bystander does not.
    int fd = get_unused_fd_flags(0);
    ASSERT_GE(fd, 0);
    fd_install(static_cast<unsigned>(fd), get_file(s.file.file));
    Worker holder, bystander;
    start(holder);
    ASSERT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
    start(bystander);

    do_SAK(s.file.tty());
    krevo_test::run_pending_work();
    EXPECT_EQ(reap(s.leader), SIGKILL) << "by session";
    EXPECT_EQ(reap(holder), SIGKILL) << "by descriptor";
    EXPECT_EQ(run_in(bystander, [] { return 7L; }), 7) << "alive";
    // The leader's child is of its session: re-parented to the body and killed too.
    EXPECT_EQ(reap(s.child), SIGKILL);
    finish(bystander);
    close_file(s.file);
    destroy_loopback(lb);
    krevo_test::tear_down_vfs();
  });
}

// The body's descriptor table, for the descriptor calls.
void give_descriptors() {
  krevo_test::bring_up_vfs();
  ASSERT_EQ(init_pipe_fs(), 0);
  fcntl_init();
  int err = 0;
  current->files = dup_fd(&init_files, &err);
  ASSERT_NE(current->files, nullptr);
  current->signal->rlim[RLIMIT_NOFILE] = {64, 64};
}

constexpr unsigned F_GETFL = 3, F_SETFL = 4, F_SETSIG = 10, F_GETSIG = 11, F_SETOWN_EX = 15, F_GETOWN = 23,
                   F_SETOWN = 24;

TEST_F(JobControl, SignalDrivenInputFromTerminalsAndPipes) {
  with_kthreadd(env, [] {
    handle_signals();
    give_descriptors();
    Loopback* lb = make_loopback();
    OpenFile f = open_dev(line_dev(lb, 0));
    ASSERT_EQ(f.err, 0);
    int fd = get_unused_fd_flags(0);
    ASSERT_GE(fd, 0);
    fd_install(static_cast<unsigned>(fd), get_file(f.file));
    const unsigned ufd = static_cast<unsigned>(fd);

    Worker owner, group_a, group_b;
    start_all({&owner, &group_a, &group_b});
    ASSERT_EQ(sys_setpgid(group_a.pid, 0), 0);
    ASSERT_EQ(sys_setpgid(group_b.pid, group_a.pid), 0);

    EXPECT_EQ(sys_fcntl(ufd, F_SETOWN, static_cast<unsigned long>(owner.pid)), 0);
    EXPECT_EQ(sys_fcntl(ufd, F_GETOWN, 0), owner.pid);
    EXPECT_EQ(sys_fcntl(ufd, F_SETSIG, 129), -EINVAL);
    EXPECT_EQ(sys_fcntl(ufd, F_SETSIG, SIGUSR1), 0);
    EXPECT_EQ(sys_fcntl(ufd, F_GETSIG, 0), SIGUSR1);
    EXPECT_EQ(sys_fcntl(ufd, F_SETFL, O_WRONLY | FASYNC | O_NONBLOCK), 0);
    EXPECT_EQ(sys_fcntl(ufd, F_GETFL, 0), static_cast<long>(O_RDWR | FASYNC | O_NONBLOCK)) << "the access mode stays";

    // A completed line: the chosen signal with the descriptor, the reason and its band.
    feed(lb, 0, "a\n");
    ASSERT_TRUE(got(owner, SIGUSR1));
    EXPECT_EQ(owner.last.si_code, krevo::POLL_IN);
    EXPECT_EQ(owner.last.si_fd, fd);
    EXPECT_EQ(owner.last.si_band, 0x41);
    // Signal 0 restores plain SIGIO.
    owner.forget();
    ASSERT_EQ(sys_fcntl(ufd, F_SETSIG, 0), 0);
    feed(lb, 0, "b\n");
    EXPECT_TRUE(got(owner, SIGIO));
    EXPECT_FALSE(owner.took(SIGUSR1));
    // Off again: no more signals.
    owner.forget();
    ASSERT_EQ(sys_fcntl(ufd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_FALSE(sys_fcntl(ufd, F_GETFL, 0) & FASYNC);
    feed(lb, 0, "c\n");
    EXPECT_FALSE(got(owner, SIGIO));

    // An owner set by another user who is not privileged is not signalled.
    auto set_ids = [](kuid_t id) {
      cred* n = prepare_creds();
      ASSERT_NE(n, nullptr);
      n->uid = n->euid = id;
      ASSERT_EQ(commit_creds(n), 0);
    };
    set_ids(1000);
    ASSERT_EQ(sys_fcntl(ufd, F_SETOWN, static_cast<unsigned long>(owner.pid)), 0);
    set_ids(0);
    ASSERT_EQ(sys_fcntl(ufd, F_SETFL, FASYNC), 0);
    feed(lb, 0, "d\n");
    EXPECT_FALSE(got(owner, SIGIO));

    // Pipes: a group owns the read end, a process the write end; data and room signal them.
    int p[2];
    ASSERT_EQ(do_pipe_flags(p, 0), 0);
    const unsigned r = static_cast<unsigned>(p[0]), w = static_cast<unsigned>(p[1]);
    EXPECT_EQ(sys_fcntl(r, F_SETOWN, static_cast<unsigned long>(-group_a.pid)), 0);
    EXPECT_EQ(sys_fcntl(r, F_GETOWN, 0), -group_a.pid);
    EXPECT_EQ(sys_fcntl(r, F_SETFL, FASYNC), 0);
    EXPECT_EQ(sys_fcntl(w, F_SETOWN, static_cast<unsigned long>(owner.pid)), 0);
    EXPECT_EQ(sys_fcntl(w, F_SETFL, FASYNC), 0);
    owner.forget();
    char* buf = static_cast<char*>(kmalloc(8, GFP_KERNEL));
    std::memcpy(buf, "hi", 2);
    EXPECT_EQ(sys_write(w, buf, 2), 2);
    EXPECT_TRUE(got(group_a, SIGIO));
    EXPECT_TRUE(got(group_b, SIGIO));
    EXPECT_FALSE(got(owner, SIGIO));
    EXPECT_EQ(sys_read(r, buf, 8), 2);
    EXPECT_TRUE(got(owner, SIGIO)) << "a freed slot tells the writer";

    // The descriptor commands: duplicates at or above the argument, below the limit (64).
    constexpr unsigned F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_DUPFD_CLOEXEC = 1030;
    EXPECT_EQ(sys_fcntl(r, F_DUPFD, 64), -EINVAL);
    EXPECT_EQ(sys_fcntl(r, F_DUPFD, static_cast<unsigned long>(-1)), -EINVAL);
    EXPECT_EQ(sys_fcntl(r, F_DUPFD, 40), 40);
    EXPECT_EQ(sys_fcntl(40, F_GETFD, 0), 0);
    EXPECT_EQ(sys_fcntl(r, F_DUPFD_CLOEXEC, 40), 41);
    EXPECT_EQ(sys_fcntl(41, F_GETFD, 0), 1);
    EXPECT_EQ(sys_fcntl(41, F_SETFD, 0), 0);
    EXPECT_EQ(sys_fcntl(41, F_GETFD, 0), 0);
    EXPECT_EQ(sys_fcntl(41, F_GETOWN, 0), -group_a.pid) << "one open file, one owner";
    EXPECT_EQ(sys_fcntl(41, 17, 0), -EINVAL) << "F_GETOWNER_UIDS is not served";
    EXPECT_EQ(sys_fcntl(50, F_GETFD, 0), -EBADF);
    EXPECT_EQ(sys_close(40), 0);
    EXPECT_EQ(sys_close(41), 0);

    // F_SETOWN_EX: an unknown kind, and a process that does not exist.
    struct {
      int type, pid;
    }* ex = static_cast<decltype(ex)>(kmalloc(8, GFP_KERNEL));
    *ex = {3, owner.pid};
    EXPECT_EQ(sys_fcntl(r, F_SETOWN_EX, reinterpret_cast<unsigned long>(ex)), -EINVAL);
    *ex = {1, kNoSuchPid};
    EXPECT_EQ(sys_fcntl(r, F_SETOWN_EX, reinterpret_cast<unsigned long>(ex)), -ESRCH);
    kfree(ex);
    kfree(buf);

    finish_all({&owner, &group_a, &group_b});
    EXPECT_EQ(sys_close(r), 0);
    EXPECT_EQ(sys_close(w), 0);
    EXPECT_EQ(sys_close(ufd), 0);
    close_file(f);
    destroy_loopback(lb);
    krevo_test::tear_down_vfs();
  });
}

}  // namespace
