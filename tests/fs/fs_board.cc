#include <cstdio>
#include <cstdlib>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include <krevo/cpumask.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/fs_struct.h>
#include <krevo/slab.h>
#include <krevo/uaccess.h>
#include "asm/ptrace.h"

namespace fs_test {

using namespace krevo;

namespace {

krevo_test::TestFs g_fs;
OpLog g_log;
files_struct* g_cpu0_files;

krevo::ssize_t pattern_read(filp* f, char __user* buf, size_t count, loff_t* pos) {
  g_log.reads++;
  g_log.last_count = count;
  loff_t size = i_size_read(file_inode(f));
  if (*pos < 0 || *pos >= size) return 0;  // an unsigned position past 2^63 is past the end
  if (static_cast<u64>(size - *pos) < count) count = static_cast<size_t>(size - *pos);
  unsigned char chunk[256];
  size_t done = 0;
  while (done < count) {
    size_t n = min(count - done, sizeof(chunk));
    for (size_t i = 0; i < n; i++) chunk[i] = pattern_byte(*pos + static_cast<loff_t>(done + i));
    if (copy_to_user(buf + done, chunk, n)) return done ? static_cast<krevo::ssize_t>(done) : -EFAULT;
    done += n;
  }
  *pos += static_cast<loff_t>(done);
  return static_cast<krevo::ssize_t>(done);
}

krevo::ssize_t pattern_write(filp*, const char __user*, size_t count, loff_t* pos) {
  g_log.writes++;
  g_log.last_count = count;
  *pos += static_cast<loff_t>(count);
  return static_cast<krevo::ssize_t>(count);
}

int pattern_flush(filp*, files_struct*) {
  g_log.flushes++;
  return 0;
}

int pattern_release(struct inode*, filp*) {
  g_log.releases++;
  // A user task's frame: what its last system call left in v0.
  if (!(current->flags & PF_KTHREAD)) g_log.release_v0 = stack_pt_regs(current_thread_info())->regs[2];
  return 0;
}

const file_operations pattern_fops = {.llseek = generic_file_llseek,
                                      .read = pattern_read,
                                      .write = pattern_write,
                                      .flush = pattern_flush,
                                      .release = pattern_release};

}  // namespace

FsBoard::FsBoard(sim::Settings settings) : env_(std::move(settings)) {
  env_.run([] {
    krevo_test::bring_up_tasks();
    krevo_test::bring_up_vfs();
    g_fs = krevo_test::make_test_fs();
    g_log = {};
    krevo_test::give_task_files(g_fs, kNoFile);
    g_cpu0_files = current->files;
  });
  env_.run_on(1, [] { krevo_test::give_task_files(g_fs, kNoFile); });
}

FsBoard::~FsBoard() {
  env_.run([] {
    krevo_test::tear_down_vfs();
    krevo_test::take_task_files();
  });
  env_.run_on(1, [] { krevo_test::take_task_files(); });
}

void FsBoard::run_both_online(const std::function<void()>& fn0, const std::function<void()>& fn1) {
  env_.run_both_online(fn0, fn1);
}

krevo_test::TestFs& fs() { return g_fs; }

void share_files_with_cpu0() {
  task_struct* t = current;
  BUG_ON(t->files == g_cpu0_files);
  put_files_struct(t->files);
  atomic_inc(&g_cpu0_files->users);
  t->files = g_cpu0_files;
}

OpLog& op_log() { return g_log; }

filp* pattern_file(loff_t size, unsigned mode) {
  static unsigned serial;
  char name[24];
  std::snprintf(name, sizeof(name), "pattern-%u", ++serial);
  dentry* d = krevo_test::add_entry(g_fs, g_fs.root(), name, S_IFREG | 0644);
  i_size_write(d->d_inode, size);
  if (!mode) mode = FM_READ | FM_WRITE | FM_SEEK | FM_PREAD | FM_PWRITE;
  filp* f = krevo_test::open_entry(g_fs, d, mode, &pattern_fops);
  dput(d);
  return f;
}

int install(filp* f, unsigned flags) {
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) {
    fput(f);
    return fd;
  }
  fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

}  // namespace fs_test
