#include "file_calls.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "host_errno_off.h"
#include <krevo/fs.h>
#include <krevo/readdir.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/task_work.h>
#include <krevo/vmalloc.h>

namespace krevo_test {

namespace {

// A kernel copy of bytes (or a zeroed buffer of n bytes), with a NUL after them.
class KernelCopy {
 public:
  explicit KernelCopy(size_t n, const void* from = nullptr) : p_(static_cast<char*>(krevo::vmalloc(n + 1))) {
    if (!p_) std::abort();
    if (from)
      std::memcpy(p_, from, n);
    else
      std::memset(p_, 0, n);
    p_[n] = '\0';
  }
  explicit KernelCopy(const std::string& s) : KernelCopy(s.size(), s.data()) {}
  ~KernelCopy() { krevo::vfree(p_); }
  KernelCopy(const KernelCopy&) = delete;
  KernelCopy& operator=(const KernelCopy&) = delete;
  char* get() const { return p_; }

 private:
  char* p_;
};

}  // namespace

void close_fd(int fd) {
  (void)krevo::sys_close(static_cast<unsigned>(fd));
  krevo::task_work_run();
  krevo::flush_delayed_fput();
}

std::string read_path(const std::string& name, long* err) {
  if (err) *err = 0;
  KernelCopy path(name);
  long fd = krevo::sys_open(path.get(), krevo::O_RDONLY | krevo::O_LARGEFILE, 0);
  if (fd < 0) {
    if (err)
      *err = fd;
    else
      ADD_FAILURE() << "open " << name << ": " << fd;
    return {};
  }
  constexpr size_t kChunk = 16384;
  KernelCopy buf(kChunk);
  std::string text;
  for (;;) {
    long n = krevo::sys_read(static_cast<unsigned>(fd), buf.get(), kChunk);
    if (n < 0) {
      if (err)
        *err = n;
      else
        ADD_FAILURE() << "read " << name << ": " << n;
    }
    if (n <= 0) break;
    text.append(buf.get(), static_cast<size_t>(n));
  }
  close_fd(static_cast<int>(fd));
  return text;
}

long write_path(const std::string& name, const std::string& data, long long pos, int flags) {
  KernelCopy path(name);
  long fd = krevo::sys_open(path.get(), flags | krevo::O_LARGEFILE, 0644);
  if (fd < 0) return fd;
  KernelCopy bytes(data);
  long r = krevo::sys_pwrite64(static_cast<unsigned>(fd), bytes.get(), data.size(), 0,
                               static_cast<unsigned long>(pos), static_cast<unsigned long>(pos >> 32));
  close_fd(static_cast<int>(fd));
  return r;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  KernelCopy path(dir);
  long fd = krevo::sys_open(path.get(), krevo::O_RDONLY | krevo::O_DIRECTORY, 0);
  if (fd < 0) {
    ADD_FAILURE() << "open " << dir << ": " << fd;
    return names;
  }
  constexpr unsigned kSize = 4096;
  KernelCopy buf(kSize);
  for (;;) {
    long n = krevo::sys_getdents64(static_cast<unsigned>(fd), reinterpret_cast<krevo::user_dirent64*>(buf.get()),
                                   kSize);
    if (n < 0) ADD_FAILURE() << "getdents64 " << dir << ": " << n;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<krevo::user_dirent64*>(buf.get() + at);
      names.insert(e->d_name);
      at += e->d_reclen;
    }
  }
  close_fd(static_cast<int>(fd));
  return names;
}

krevo::user_stat64 stat_of(const std::string& name, long* err) {
  KernelCopy path(name);
  KernelCopy st(sizeof(krevo::user_stat64));
  long e = krevo::sys_lstat64(path.get(), reinterpret_cast<krevo::user_stat64*>(st.get()));
  if (err)
    *err = e;
  else
    EXPECT_EQ(e, 0) << name;
  krevo::user_stat64 out;
  std::memcpy(&out, st.get(), sizeof out);
  return out;
}

}  // namespace krevo_test
