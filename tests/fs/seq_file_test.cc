// Sequence files: records rendered whole into a buffer that doubles from 4096 bytes
// until the record fits (a record that fills the buffer exactly counts as overflow: one
// byte stays free), reads of any size that never split a record's rendering, seeks that
// replay the iterator, skipped records, and the formatting helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include <krevo/errno.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;

// The records: sizes in bytes (the last byte of each is '\n'), and which to skip.
struct Records {
  static constexpr int kMax = 16;
  int n = 0;
  size_t size[kMax] = {};
  bool skip[kMax] = {};
  int shows = 0;
};

void* rec_start(seq_file* m, loff_t* pos) {
  auto* r = static_cast<Records*>(m->priv);
  return *pos < r->n ? &r->size[*pos] : nullptr;
}
void* rec_next(seq_file* m, void*, loff_t* pos) {
  ++*pos;
  return rec_start(m, pos);
}
void rec_stop(seq_file*, void*) {}
int rec_show(seq_file* m, void* v) {
  auto* r = static_cast<Records*>(m->priv);
  long i = static_cast<size_t*>(v) - r->size;
  r->shows++;
  for (size_t k = 0; k + 1 < r->size[i]; k++) seq_putc(m, static_cast<char>('A' + i % 26));
  seq_putc(m, '\n');
  return r->skip[i] ? SEQ_SKIP : 0;
}
const seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

std::string expected_text(const Records& r) {
  std::string t;
  for (int i = 0; i < r.n; i++) {
    if (r.skip[i]) continue;
    t.append(r.size[i] - 1, static_cast<char>('A' + i % 26));
    t += '\n';
  }
  return t;
}

// A sequence file over the records, opened as its owner's open would open it.
const file_operations seq_fops = {.llseek = seq_lseek, .read = seq_read, .release = seq_release};
const file_operations single_fops = {.llseek = seq_lseek, .read = seq_read, .release = single_release};

filp* open_records(Records* r) {
  krevo_test::TestFs& fs = fs_test::fs();
  static int serial;
  char name[16];
  std::snprintf(name, sizeof name, "seq%d", ++serial);
  dentry* d = krevo_test::add_entry(fs, fs.root(), name, S_IFREG | 0444);
  filp* f = krevo_test::open_entry(fs, d, FM_READ | FM_SEEK, &seq_fops);
  dput(d);
  EXPECT_EQ(seq_open(f, &rec_ops), 0);
  static_cast<seq_file*>(f->private_data)->priv = r;
  return f;
}

seq_file* seq_of(filp* f) { return static_cast<seq_file*>(f->private_data); }

// Reads to the end in chunks of `chunk` bytes.
std::string read_all(filp* f, size_t chunk) {
  char* buf = static_cast<char*>(kmalloc(chunk, GFP_KERNEL));
  std::string t;
  for (;;) {
    krevo::ssize_t n = vfs_read(f, buf, chunk, &f->position);
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    t.append(buf, static_cast<size_t>(n));
  }
  kfree(buf);
  return t;
}

Records* records(std::initializer_list<size_t> sizes) {
  auto* r = new (kzalloc(sizeof(Records), GFP_KERNEL)) Records{};
  for (size_t s : sizes) r->size[r->n++] = s;
  return r;
}

// The same text whatever the read size, each record rendered once (plus the renderings
// that overflowed a smaller buffer), the buffer grown to the largest record.
KERNEL_TEST_ON(FsBoard, SeqFile, ReadSizes) {
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{20000}}) {
    SCOPED_TRACE(chunk);
    Records* r = records({5, 100, 10000, 3, 4095, 1});
    filp* f = open_records(r);
    EXPECT_EQ(read_all(f, chunk), expected_text(*r));
    EXPECT_EQ(seq_of(f)->size, 16384u) << "4096, 8192, then 16384 held the 10000 bytes";
    // Renderings: the 10000-byte record twice too many for 4096 and 8192 bytes; a
    // record that did not fit what was left of a read is rendered again by the next.
    EXPECT_GE(r->shows, r->n + 2);
    EXPECT_LE(r->shows, 2 * r->n + 2);
    fput(f);
  }
  flush_delayed_fput();
}

// A record of exactly the buffer's size overflows it; one byte less fits.
KERNEL_TEST_ON(FsBoard, SeqFile, OneByteStaysFree) {
  struct Case {
    size_t record, buffer;
  } cases[] = {{4095, 4096}, {4096, 8192}, {8191, 8192}, {8192, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Records* r = records({c.record});
    filp* f = open_records(r);
    EXPECT_EQ(read_all(f, 65536).size(), c.record);
    EXPECT_EQ(seq_of(f)->size, c.buffer);
    fput(f);
  }
  flush_delayed_fput();
}

// Seeks replay the iterator to the offset, inside a record or at its start; only
// SEEK_SET and SEEK_CUR exist.
KERNEL_TEST_ON(FsBoard, SeqFile, SeekReplays) {
  Records* r = records({10, 10000, 20, 30});
  std::string all = expected_text(*r);
  filp* f = open_records(r);
  for (loff_t at : {loff_t{0}, loff_t{5}, loff_t{10}, loff_t{5000}, loff_t{10010}, loff_t{10015},
                    static_cast<loff_t>(all.size()), static_cast<loff_t>(all.size() + 5)}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(vfs_llseek(f, at, SEEK_SET), at);
    EXPECT_EQ(read_all(f, 3), at < static_cast<loff_t>(all.size()) ? all.substr(static_cast<size_t>(at)) : "");
  }
  EXPECT_EQ(vfs_llseek(f, 12, SEEK_SET), 12);
  EXPECT_EQ(vfs_llseek(f, -2, SEEK_CUR), 10);
  EXPECT_EQ(read_all(f, 100).substr(0, 3), "BBB");
  EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
  EXPECT_EQ(vfs_llseek(f, -1, SEEK_SET), -EINVAL);
  // A positioned read behind the buffer's back replays as well.
  krevo_test::kvector<char> buf(4);
  loff_t pos = 10012;
  EXPECT_EQ(vfs_read(f, buf.data(), 4, &pos), 4);
  EXPECT_EQ(std::string(buf.data(), 4), "CCCC");
  fput(f);
  flush_delayed_fput();
}

// A record whose show asks to skip it leaves no text.
KERNEL_TEST_ON(FsBoard, SeqFile, SkippedRecords) {
  Records* r = records({4, 5, 6, 7});
  r->skip[1] = r->skip[3] = true;
  filp* f = open_records(r);
  EXPECT_EQ(read_all(f, 1), "AAA\nCCCCC\n");
  fput(f);
  flush_delayed_fput();
}

// The formatting helpers, through single_open.
int format_show(seq_file* m, void*) {
  seq_put_decimal_ll(m, "", LLONG_MIN);
  seq_put_decimal_ll(m, " ", -42);
  seq_put_decimal_ull(m, " ", 18446744073709551615ull);
  seq_put_decimal_ull(m, " ", 0);
  seq_putc(m, '\n');
  seq_escape(m, "a b\\c\td", " \\\t");
  seq_putc(m, '\n');
  m->pad_until = m->count + 6;
  seq_puts(m, "ab");
  seq_pad(m, '|');
  seq_putc(m, '\n');
  seq_printf(m, "%s=%d\n", "x", 7);
  krevo_test::TestFs& fs = fs_test::fs();
  path p = fs.path_of(static_cast<dentry*>(m->priv));
  seq_path(m, &p, " ");
  seq_putc(m, '\n');
  return 0;
}

KERNEL_TEST_ON(FsBoard, SeqFile, Formatting) {
  krevo_test::TestFs& fs = fs_test::fs();
  dentry* spaced = krevo_test::add_entry(fs, fs.root(), "with space", S_IFREG | 0644);
  dentry* d = krevo_test::add_entry(fs, fs.root(), "fmt", S_IFREG | 0444);
  filp* f = krevo_test::open_entry(fs, d, FM_READ | FM_SEEK, &single_fops);
  ASSERT_EQ(single_open(f, format_show, spaced), 0);
  EXPECT_EQ(read_all(f, 5),
            "-9223372036854775808 -42 18446744073709551615 0\n"
            "a\\040b\\134c\\011d\n"
            "ab    |\n"
            "x=7\n"
            "/with\\040space\n");
  fput(f);
  dput(d);
  dput(spaced);
  flush_delayed_fput();
}

// seq_path_root: a path outside the root is skipped, not printed.
int root_show(seq_file* m, void*) {
  auto* paths = static_cast<path*>(m->priv);
  return seq_path_root(m, &paths[0], &paths[1], "");
}

KERNEL_TEST_ON(FsBoard, SeqFile, PathRootSkipsOutside) {
  krevo_test::TestFs& fs = fs_test::fs();
  dentry* dir = krevo_test::add_entry(fs, fs.root(), "top", S_IFDIR | 0755);
  dentry* in = krevo_test::add_entry(fs, dir, "in", S_IFREG | 0644);
  dentry* out = krevo_test::add_entry(fs, fs.root(), "out", S_IFREG | 0644);
  auto* paths = static_cast<path*>(kzalloc(2 * sizeof(path), GFP_KERNEL));
  paths[1] = fs.path_of(dir);
  paths[0] = fs.path_of(in);
  dentry* f_entry = krevo_test::add_entry(fs, fs.root(), "rootfile", S_IFREG | 0444);
  for (int round = 0; round < 2; round++) {
    filp* f = krevo_test::open_entry(fs, f_entry, FM_READ | FM_SEEK, &single_fops);
    ASSERT_EQ(single_open(f, root_show, paths), 0);
    EXPECT_EQ(read_all(f, 64), round == 0 ? "/in" : "");
    fput(f);
    paths[0] = fs.path_of(out);
  }
  dput(f_entry);
  dput(in);
  dput(out);
  dput(dir);
  flush_delayed_fput();
}

}  // namespace
