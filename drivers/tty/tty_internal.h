// What the terminal core's files share among themselves.
#pragma once
#include <krevo/fs.h>
#include <krevo/tty.h>
#include <krevo/tty_flip.h>

namespace krevo {

constexpr unsigned TTY_MAJOR = 4, TTYAUX_MAJOR = 5;

// The terminal file operations, the console's (writes follow the redirection) and the
// hung-up ones.
extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;
void tty_default_fops(file_operations* fops);

int tty_open(inode* ino, filp* file);
int tty_release(inode* ino, filp* file);
ssize_t tty_read(filp* file, char __user* buf, size_t count, loff_t* ppos);
ssize_t tty_write(filp* file, const char __user* buf, size_t count, loff_t* ppos);
ssize_t redirected_tty_write(filp* file, const char __user* buf, size_t count, loff_t* ppos);
unsigned tty_poll(filp* file, poll_table_struct* wait);
long tty_ioctl(filp* file, unsigned cmd, unsigned long arg);
int tty_fasync(int fd, filp* file, int on);
int tioccons(filp* file);

int tty_send_xchar(tty_struct* tty, char ch);
void tty_write_message(tty_struct* tty, const char* msg);
void tty_vhangup(tty_struct* tty);
void __do_SAK(tty_struct* tty);
void do_SAK(tty_struct* tty);
int tty_do_resize(tty_struct* tty, winsize* ws);
// /dev/tty and /dev/console (the character-device start-up calls it).
int tty_init();

// The settings ioctls, and the flow-control and flush ones of N_TTY before them.
int tty_mode_ioctl(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg);
int n_tty_ioctl_helper(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg);
int __tty_perform_flush(tty_struct* tty, unsigned long arg);
int tty_perform_flush(tty_struct* tty, unsigned long arg);
// The background check of job control for signal sig: 0, -EIO or -ERESTARTSYS.
int __tty_check_change(tty_struct* tty, int sig);
inline int tty_check_change(tty_struct* tty) { return __tty_check_change(tty, 27); }

// Sends sig to the terminal's foreground process group, as from the kernel.
void tty_signal_pgrp(tty_struct* tty, int sig);

// N_TTY's echo output, also run when output restarts.
void process_echoes(tty_struct* tty);

// Asynchronous notification of the terminal's owners.
void tty_kill_fasync(tty_struct* tty, int sig, int band);

// Hangs the terminal up now; exit_session: a session leader's exit, whose foreground
// group gets SIGHUP too.
void __tty_hangup(tty_struct* tty, int exit_session);
// An open by a session leader without a terminal makes this one its controlling terminal.
void tty_open_proc_set_tty(filp* file, tty_struct* tty);
// The hang-up's signals to the session (SIGHUP and SIGCONT to its leader); the number of
// processes whose controlling terminal was cleared, whose references the caller drops.
int tty_signal_session_leader(tty_struct* tty, int exit_session);
// The secure-attention kill: SIGKILL to every process of the terminal's session, every
// process whose controlling terminal it is, and (forced) every one holding it open.
void tty_sak_kill(tty_struct* tty);
// The controlling-terminal, session and foreground-group ioctls; -ENOIOCTLCMD for others.
long tty_jobctrl_ioctl(tty_struct* tty, tty_struct* real_tty, filp* file, unsigned cmd, unsigned long arg);

}  // namespace krevo
