#include "seq_text.h"

#include <gtest/gtest.h>

#include <new>

#include "kernel_memory.h"

#include "host_errno_off.h"
#include <krevo/fs.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include "asm/uaccess.h"

namespace krevo_test {

std::string read_seq_file(const krevo::seq_operations* op, void* priv, std::size_t chunk) {
  using namespace krevo;
  // The record and the reader's buffer come from the test arena, so that reading a file
  // that reports the allocators' state leaves them as the file found them.
  auto* f = new (arena_alloc(sizeof(filp))) filp{};
  auto* buf = static_cast<char*>(arena_alloc(chunk));
  std::string text;
  if (!f || !buf || seq_open(f, op) != 0) {
    ADD_FAILURE() << "no memory for the sequence file";
  } else {
    static_cast<seq_file*>(f->private_data)->priv = priv;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    for (;;) {
      krevo::ssize_t n = seq_read(f, reinterpret_cast<char __user*>(buf), chunk, &f->position);
      if (n < 0) ADD_FAILURE() << "seq_read: " << n;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    set_fs(old);
    (void)seq_release(nullptr, f);
  }
  arena_free(buf);
  arena_free(f);
  return text;
}

std::string fdinfo_text(krevo::filp* file) {
  using namespace krevo;
  seq_file m{};
  m.size = 4096;
  m.buf = static_cast<char*>(kzalloc(m.size, GFP_KERNEL));
  if (!m.buf) {
    ADD_FAILURE() << "no memory for the fdinfo text";
    return {};
  }
  file->fops->show_fdinfo(&m, file);
  std::string text(m.buf, m.count);
  kfree(m.buf);
  return text;
}

}  // namespace krevo_test
