// Sequence files: text files produced record by record by an owner's iterator (start,
// next, stop, show). Reads render whole records into a kernel buffer that doubles until a
// record fits and hand the text out across calls; a seek finds its place again by
// replaying the iterator. Text that does not fit marks the buffer overflowed (count =
// size), and the read logic retries the record with a bigger buffer.
#pragma once
#include <cstdarg>

#include <krevo/compiler.h>
#include <krevo/mutex.h>
#include <krevo/types.h>

namespace krevo {

struct seq_file;
struct filp;
struct inode;
struct path;
struct dentry;
struct list_head;
struct hlist_head;
struct hlist_node;

struct seq_operations {
  void* (*start)(seq_file* m, loff_t* pos);
  void (*stop)(seq_file* m, void* v);
  void* (*next)(seq_file* m, void* v, loff_t* pos);
  int (*show)(seq_file* m, void* v);
};

struct seq_file {
  char* buf;
  size_t size;       // 4096 at first, doubled at each overflow
  size_t from;       // first byte not yet copied to the reader
  size_t count;      // bytes of text from offset 0; size when overflowed
  size_t pad_until;  // the count seq_pad fills up to
  loff_t index;      // iterator position of the buffered (or next) record
  loff_t read_pos;   // the file position the buffer state corresponds to
  u64 version;       // the open file's, for iterators that use it
  ::krevo::mutex lock;
  const seq_operations* op;
  int poll_event;
  filp* file;
  void* priv;        // the owner's
};

// A show result that skips the record (its text is discarded); the start token of
// iterators whose position 0 is a header line.
constexpr int SEQ_SKIP = 1;
inline void* const SEQ_START_TOKEN = reinterpret_cast<void*>(1);

inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }

// Formatting into the free space; text that leaves no byte free marks overflow.
void seq_printf(seq_file* m, const char* fmt, ...) __printf(2, 3);
void seq_vprintf(seq_file* m, const char* fmt, va_list args);
void seq_puts(seq_file* m, const char* s);
void seq_putc(seq_file* m, char c);
// 0, or -1 with the buffer overflowed.
int seq_write(seq_file* m, const void* data, size_t len);
void seq_put_decimal_ull(seq_file* m, const char* delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file* m, const char* delimiter, long long num);
// The string with every byte of esc as a backslash and three octal digits.
void seq_escape(seq_file* m, const char* s, const char* esc);
// Blanks up to pad_until, then c (unless NUL).
void seq_pad(seq_file* m, char c);
void seq_hex_dump(seq_file* m, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void* buf, size_t len, bool ascii);
// Paths with the bytes of esc escaped: the length written, or -1 (overflowed).
int seq_path(seq_file* m, const path* p, const char* esc);
int seq_file_path(seq_file* m, filp* f, const char* esc);
int seq_dentry(seq_file* m, dentry* d, const char* esc);
// Against root: SEQ_SKIP when the path is not below it, 0, or an error.
int seq_path_root(seq_file* m, const path* p, const path* root, const char* esc);
// Copies the NUL-terminated text at p forward to s with the bytes of esc escaped: the
// end of the text written, or null when an escape would overtake the unread text.
char* mangle_path(char* s, const char* p, const char* esc);

// The free space for a caller's own formatting, and its length taken into the text (a
// negative length marks overflow).
size_t seq_get_buf(seq_file* m, char** bufp);
void seq_commit(seq_file* m, int num);

// Opening and the file operations of a sequence file.
[[nodiscard]] int seq_open(filp* f, const seq_operations* op);
[[nodiscard]] int seq_open_private(filp* f, const seq_operations* op, int psize);
void* __seq_open_private(filp* f, const seq_operations* op, int psize);
[[nodiscard]] int single_open(filp* f, int (*show)(seq_file*, void*), void* data);
[[nodiscard]] int single_open_size(filp* f, int (*show)(seq_file*, void*), void* data, size_t size);
ssize_t seq_read(filp* f, char __user* buf, size_t size, loff_t* ppos);
loff_t seq_lseek(filp* f, loff_t offset, int whence);
int seq_release(inode* ino, filp* f);
int seq_release_private(inode* ino, filp* f);
int single_release(inode* ino, filp* f);

// Iterating lists for owners' start and next.
list_head* seq_list_start(list_head* head, loff_t pos);
list_head* seq_list_start_head(list_head* head, loff_t pos);
list_head* seq_list_next(void* v, list_head* head, loff_t* ppos);
hlist_node* seq_hlist_start(hlist_head* head, loff_t pos);
void* seq_hlist_start_head(hlist_head* head, loff_t pos);
hlist_node* seq_hlist_next(void* v, hlist_head* head, loff_t* ppos);
hlist_node* seq_hlist_start_rcu(hlist_head* head, loff_t pos);
void* seq_hlist_start_head_rcu(hlist_head* head, loff_t pos);
hlist_node* seq_hlist_next_rcu(void* v, hlist_head* head, loff_t* ppos);
// Per-processor list heads (a dynamic per-processor area), walked processor by
// processor; *cpu is the cursor.
hlist_node* seq_hlist_start_percpu(hlist_head* head, int* cpu, loff_t pos);
hlist_node* seq_hlist_next_percpu(void* v, hlist_head* head, int* cpu, loff_t* pos);

}  // namespace krevo
