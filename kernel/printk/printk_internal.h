// The kernel log's ring and the console state that the log, the consoles and the log's
// readers share.
#pragma once
#include <krevo/printk.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct semaphore;

// Record flags.
constexpr u8 LOG_NEWLINE = 2;  // the text ended with a newline, which was stripped
constexpr u8 LOG_PREFIX = 4;   // the text started with a level prefix, or has a dictionary
constexpr u8 LOG_CONT = 8;     // a fragment of a continuation line

// One record as the ring holds it (little-endian), followed by its text, its dictionary and
// zero padding up to the next multiple of 8. A header of zeros (len 0) is the wrap marker.
struct alignas(8) log_record {
  u64 ts_nsec;       // scheduler-clock time of the record
  u16 len;           // the whole record: header, text, dictionary, padding
  u16 text_len;
  u16 dict_len;
  u8 facility;
  u8 flags_level;    // bits 0-4 flags, bits 5-7 level

  u8 flags() const { return flags_level & 0x1f; }
  u8 level() const { return flags_level >> 5; }
  const char* text() const { return reinterpret_cast<const char*>(this) + sizeof(log_record); }
  const char* dict() const { return text() + text_len; }
};
static_assert(sizeof(log_record) == 16);
static_assert(__builtin_offsetof(log_record, len) == 8);
static_assert(__builtin_offsetof(log_record, text_len) == 10);
static_assert(__builtin_offsetof(log_record, dict_len) == 12);
static_assert(__builtin_offsetof(log_record, facility) == 14);
static_assert(__builtin_offsetof(log_record, flags_level) == 15);

constexpr u32 LOG_ALIGN = 8;
constexpr u32 LOG_BUF_SHIFT = 14;
constexpr u32 __LOG_BUF_LEN = 1u << LOG_BUF_SHIFT;
// The longest line: 1024 bytes less the 32 kept for the prefix that readers add.
constexpr u32 PREFIX_MAX = 32;
constexpr u32 LOG_LINE_MAX = 1024 - PREFIX_MAX;
constexpr u32 CONSOLE_EXT_LOG_MAX = 8192;

// The ring and every position in it, under logbuf_lock.
extern raw_spinlock_t logbuf_lock;
// Stores the open continuation line as a record of its own.
void log_flush_cont();
extern char* log_buf;
extern u32 log_buf_len;
extern u64 log_first_seq;
extern u32 log_first_idx;
extern u64 log_next_seq;
extern u32 log_next_idx;
extern u64 clear_seq;
extern u32 clear_idx;
extern u64 syslog_seq;
extern u32 syslog_idx;
extern size_t syslog_partial;
extern u64 console_seq;
extern u32 console_idx;

// The continuation buffer: one line being assembled from fragments.
struct cont_buffer {
  char buf[LOG_LINE_MAX];
  size_t len;  // 0: empty
  task_struct* owner;
  u64 ts_nsec;
  u8 level;
  u8 facility;
  u8 flags;
};
extern cont_buffer cont;

// Messages the NMI buffers could not take, reported by the next message.
extern int nmi_message_lost;

// The record at idx (the one after a wrap marker when idx holds the marker), and the
// index of the record after it.
log_record* log_from_idx(u32 idx);
u32 log_next(u32 idx);
// Appends one record (the caller holds logbuf_lock); a time stamp of 0 is now. The stored
// text length, or 0 when nothing could be stored.
u32 log_store(int facility, int level, u8 flags, u64 ts_nsec, const char* dict, u16 dict_len,
              const char* text, u16 text_len);
// Drops the oldest records until a record of size bytes fits; 0 or -ENOMEM.
int log_make_free_space(u32 size);
// A record as text lines, each with the prefix: the bytes produced (or, with no buffer,
// needed).
size_t msg_print_text(const log_record* msg, bool syslog, char* buf, size_t size);
size_t print_prefix(const log_record* msg, bool syslog, char* buf);
// The extended form of a record (its /dev/kmsg line): header and escaped body.
size_t msg_print_ext_header(char* buf, size_t size, const log_record* msg, u64 seq);
size_t msg_print_ext_body(char* buf, size_t size, const char* dict, size_t dict_len,
                          const char* text, size_t text_len);

// Console selection: the command-line entry to become the system console and the one
// chosen (-1: none), whether "console=" was given, the console that alone gets output
// while the log is replayed to it, whether consoles are suspended.
extern int selected_console;
extern int preferred_console;
extern bool console_set_on_cmdline;
extern console* exclusive_console;
extern bool console_suspended;

// Console state the log's entry points use.
extern semaphore console_sem;
extern int nr_ext_console_drivers;
// Sleeping readers of the log.
struct wait_queue_head;
extern wait_queue_head log_wait;
// The scheduler clock as the log stamps its records.
u64 log_clock();

}  // namespace krevo
