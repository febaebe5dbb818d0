// Sequence files: a text sink that record-by-record producers write into, and the file
// operations that give the text to readers (interim: the whole sequence is rendered into
// one buffer at the first read, which reads and seeks then serve).
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct seq_file;

struct seq_operations {
  void* (*start)(seq_file* m, loff_t* pos);
  void (*stop)(seq_file* m, void* v);
  void* (*next)(seq_file* m, void* v, loff_t* pos);
  int (*show)(seq_file* m, void* v);
};

struct seq_file {
  char* buf;
  size_t size;
  size_t count;  // bytes written; size when the last write did not fit
  loff_t index;
  const seq_operations* op;
  void* priv;
};

// Formats into the free part of the buffer; output that does not fit marks the file
// overflowed (count = size) so that the reader can retry with a larger buffer.
void seq_printf(seq_file* m, const char* fmt, ...) __printf(2, 3);
void seq_puts(seq_file* m, const char* s);
void seq_putc(seq_file* m, char c);
inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }

// Runs the file's operations over the whole sequence from position 0 into its buffer, as
// one read of it would (interim: there are no files to read yet); 0 or the first error.
[[nodiscard]] int seq_render(seq_file* m);

// The file operations of a sequence file: open sets up the record (the file's private
// data) over the operations; read renders the sequence at the first read (position 0)
// and copies from the position; lseek moves within the text (SEEK_SET and SEEK_CUR);
// release frees the record. 0, the bytes read, the new position, or a negative error.
struct file;
struct inode;
[[nodiscard]] int seq_open(file* f, const seq_operations* op);
long seq_read(file* f, char __user* buf, size_t count, loff_t* ppos);
loff_t seq_lseek(file* f, loff_t offset, int whence);
int seq_release(inode* ino, file* f);

// Iterating a list: the entry at position pos (null past the end), and the one after v.
struct list_head;
list_head* seq_list_start(list_head* head, loff_t pos);
list_head* seq_list_next(void* v, list_head* head, loff_t* ppos);

}  // namespace krevo
