// The initial RAM file system: the "newc" cpio archives built into the image and handed
// over by the boot loader, plain or compressed and separated by zero bytes, unpacked into
// the root through process 1's ordinary file calls, relative to its working directory.
#include <krevo/decompress/generic.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/initramfs.h>
#include <krevo/initrd.h>
#include <krevo/kernel.h>
#include <krevo/list.h>
#include <krevo/mm.h>
#include <krevo/namei.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>

// The built-in stream, placed by the assembler between these labels.
extern "C" const char __irf_start[], __irf_end[];
extern "C" const unsigned long __initramfs_size;

namespace krevo {

bool do_retain_initrd;

namespace {

constexpr unsigned HEADER_SIZE = 110;

// The name area: the name and the padding that ends name plus header on a multiple of 4.
constexpr unsigned long N_ALIGN(unsigned long len) { return ((len + 1) & ~3ul) + 2; }
static_assert(N_ALIGN(1) == 2 && N_ALIGN(2) == 2 && N_ALIGN(3) == 6 && N_ALIGN(7) == 10);
static_assert((HEADER_SIZE + N_ALIGN(11)) % 4 == 0 && (HEADER_SIZE + N_ALIGN(PATH_MAX)) % 4 == 0);

const char* message;

void error(const char* x) {
  if (!message) message = x;
}

// Hard links of one archive: entries with a link count of 2 or more, by inode and device.
struct link_hash {
  int ino, minor, major;
  umode_t mode;
  link_hash* next;
  char name[];
};
link_hash* head[32];

unsigned hash(int major, int minor, int ino) {
  unsigned long tmp = static_cast<unsigned long>(ino) + static_cast<unsigned long>(minor) +
                      (static_cast<unsigned long>(major) << 3);
  tmp += tmp >> 5;
  return tmp & 31;
}

// The name of an earlier entry of the same inode, or null after recording this one.
const char* find_link(int major, int minor, int ino, umode_t mode, const char* name) {
  link_hash** p;
  for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
    if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major) continue;
    if (((*p)->mode ^ mode) & S_IFMT) continue;
    return (*p)->name;
  }
  size_t len = strlen(name) + 1;
  auto* q = static_cast<link_hash*>(kmalloc(sizeof(link_hash) + len, GFP_KERNEL));
  if (!q) panic("can't allocate link hash entry");
  q->major = major;
  q->minor = minor;
  q->ino = ino;
  q->mode = mode;
  memcpy(q->name, name, len);
  q->next = nullptr;
  *p = q;
  return nullptr;
}

void free_hash() {
  for (link_hash*& bucket : head) {
    while (bucket) {
      link_hash* q = bucket;
      bucket = q->next;
      kfree(q);
    }
  }
}

long do_utime(const char* filename, long mtime) {
  timespec t[2] = {{static_cast<s32>(mtime), 0}, {static_cast<s32>(mtime), 0}};
  return do_utimes(AT_FDCWD, filename, t, AT_SYMLINK_NOFOLLOW);
}

// Every directory made, newest first: their times are set when the stream is done.
struct dir_entry {
  list_head list;
  char* name;
  long mtime;
};
LIST_HEAD(dir_list);

void dir_add(const char* name, long mtime) {
  auto* de = static_cast<dir_entry*>(kmalloc(sizeof(dir_entry), GFP_KERNEL));
  if (!de) panic("can't allocate dir_entry buffer");
  INIT_LIST_HEAD(&de->list);
  de->name = kstrdup(name, GFP_KERNEL);
  if (!de->name) panic("can't allocate dir_entry buffer");
  de->mtime = mtime;
  list_add(&de->list, &dir_list);
}

void dir_utime() {
  dir_entry *de, *tmp;
  list_for_each_entry_safe(de, tmp, &dir_list, list) {
    list_del(&de->list);
    (void)do_utime(de->name, de->mtime);
    kfree(de->name);
    kfree(de);
  }
}

// The current entry's header.
unsigned long ino, major, minor, nlink;
umode_t mode;
unsigned long body_len, name_len;
u32 uid, gid;
unsigned rdev;
long mtime;

void parse_header(const char* s) {
  unsigned long parsed[12];
  char buf[9];
  buf[8] = '\0';
  for (int i = 0; i < 12; i++, s += 8) {
    memcpy(buf, s, 8);
    parsed[i] = simple_strtoul(buf, nullptr, 16);
  }
  ino = parsed[0];
  mode = static_cast<umode_t>(parsed[1]);
  uid = static_cast<u32>(parsed[2]);
  gid = static_cast<u32>(parsed[3]);
  nlink = parsed[4];
  mtime = static_cast<long>(parsed[5]);
  body_len = parsed[6];
  major = parsed[7];
  minor = parsed[8];
  rdev = new_encode_dev(MKDEV(static_cast<unsigned>(parsed[9]), static_cast<unsigned>(parsed[10])));
  name_len = parsed[11];
}

// The machine.
enum : int {
  Start,
  Collect,
  GotHeader,
  SkipIt,
  GotName,
  CopyFile,
  GotSymlink,
  Reset,
};
int state, next_state;

const char* victim;
unsigned long byte_count;
loff_t this_header, next_header;

void eat(unsigned long n) {
  victim += n;
  this_header += static_cast<loff_t>(n);
  byte_count -= n;
}

char* vcollected;
const char* collected;
unsigned long remains;
char* collect;
char *header_buf, *symlink_buf, *name_buf;

void read_into(char* buf, unsigned size, int next) {
  if (byte_count >= size) {
    collected = victim;
    eat(size);
    state = next;
  } else {
    collect = buf;
    collected = buf;
    remains = size;
    next_state = next;
    state = Collect;
  }
}

int do_start() {
  read_into(header_buf, HEADER_SIZE, GotHeader);
  return 0;
}

int do_collect() {
  unsigned long n = remains;
  if (byte_count < n) n = byte_count;
  memcpy(collect, victim, n);
  eat(n);
  collect += n;
  if ((remains -= n) != 0) return 1;
  state = next_state;
  return 0;
}

int do_header() {
  if (memcmp(collected, "070707", 6) == 0) {
    error("incorrect cpio method used: use -H newc option");
    return 1;
  }
  if (memcmp(collected, "070701", 6)) {
    error("no cpio magic");
    return 1;
  }
  parse_header(collected + 6);
  next_header = this_header + static_cast<loff_t>(N_ALIGN(name_len) + body_len);
  next_header = (next_header + 3) & ~3ll;
  state = SkipIt;
  if (name_len <= 0 || name_len > PATH_MAX) return 0;
  if (S_ISLNK(mode)) {
    if (body_len > PATH_MAX) return 0;
    collect = symlink_buf;
    collected = symlink_buf;
    remains = N_ALIGN(name_len) + body_len;
    next_state = GotSymlink;
    state = Collect;
    return 0;
  }
  if (S_ISREG(mode) || !body_len) read_into(name_buf, N_ALIGN(name_len), GotName);
  return 0;
}

int do_skip() {
  if (this_header + static_cast<loff_t>(byte_count) < next_header) {
    eat(byte_count);
    return 1;
  }
  eat(static_cast<unsigned long>(next_header - this_header));
  state = next_state;
  return 0;
}

int do_reset() {
  while (byte_count && *victim == '\0') eat(1);
  if (byte_count && (this_header & 3)) error("broken padding");
  return 1;
}

// The collected name, when it ends where the header says: a name that does not (its last
// byte is not a zero) would run on into what follows it, so its entry is skipped.
bool name_is_whole() { return collected[name_len - 1] == '\0'; }

// Removes what stands in the way of an entry of type fmode (0: anything).
void clean_path(const char* path_name, umode_t fmode) {
  path p;
  if (kern_path(path_name, 0, &p)) return;
  umode_t existing = p.dentry->d_inode ? p.dentry->d_inode->i_mode : 0;
  path_put(&p);
  if (!((existing ^ fmode) & S_IFMT)) return;
  if (S_ISDIR(existing))
    (void)sys_rmdir(path_name);
  else
    (void)sys_unlink(path_name);
}

// 1: linked to an earlier name of the inode; -1: that failed; 0: nothing done.
int maybe_link() {
  if (nlink >= 2) {
    const char* old = find_link(static_cast<int>(major), static_cast<int>(minor), static_cast<int>(ino),
                                mode, collected);
    if (old) return sys_link(old, collected) < 0 ? -1 : 1;
  }
  return 0;
}

long wfd;

int do_name() {
  state = SkipIt;
  next_state = Reset;
  if (!name_is_whole()) return 0;
  if (strcmp(collected, "TRAILER!!!") == 0) {
    free_hash();
    return 0;
  }
  clean_path(collected, mode);
  if (S_ISREG(mode)) {
    int ml = maybe_link();
    if (ml >= 0) {
      int openflags = O_WRONLY | O_CREAT;
      if (ml != 1) openflags |= O_TRUNC;
      wfd = sys_open(collected, openflags, mode);
      if (wfd >= 0) {
        unsigned fd = static_cast<unsigned>(wfd);
        (void)sys_fchown(fd, uid, gid);
        (void)sys_fchmod(fd, mode);
        if (body_len) (void)sys_ftruncate(fd, body_len);
        vcollected = kstrdup(collected, GFP_KERNEL);
        if (vcollected)
          state = CopyFile;
        else
          (void)sys_close(fd);
      }
    }
  } else if (S_ISDIR(mode)) {
    (void)sys_mkdir(collected, mode);
    (void)sys_chown(collected, uid, gid);
    (void)sys_chmod(collected, mode);
    dir_add(collected, mtime);
  } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
    if (maybe_link() == 0) {
      (void)sys_mknod(collected, mode, rdev);
      (void)sys_chown(collected, uid, gid);
      (void)sys_chmod(collected, mode);
      (void)do_utime(collected, mtime);
    }
  }
  return 0;
}

// Writes all of the bytes: the count written, or the error when nothing was.
long xwrite(unsigned fd, const char* p, unsigned long count) {
  long out = 0;
  while (count) {
    long rv = sys_write(fd, p, count);
    if (rv < 0) {
      if (rv == -EINTR || rv == -EAGAIN) continue;
      return out ? out : rv;
    }
    if (rv == 0) break;
    p += rv;
    out += rv;
    count -= static_cast<unsigned long>(rv);
  }
  return out;
}

int do_copy() {
  unsigned fd = static_cast<unsigned>(wfd);
  if (byte_count >= body_len) {
    if (xwrite(fd, victim, body_len) != static_cast<long>(body_len)) error("write error");
    (void)sys_close(fd);
    (void)do_utime(vcollected, mtime);
    kfree(vcollected);
    eat(body_len);
    state = SkipIt;
    return 0;
  }
  if (xwrite(fd, victim, byte_count) != static_cast<long>(byte_count)) error("write error");
  body_len -= byte_count;
  eat(byte_count);
  return 1;
}

int do_symlink() {
  state = SkipIt;
  next_state = Reset;
  if (!name_is_whole()) return 0;
  symlink_buf[N_ALIGN(name_len) + body_len] = '\0';
  clean_path(symlink_buf, 0);
  (void)sys_symlink(symlink_buf + N_ALIGN(name_len), symlink_buf);
  (void)sys_lchown(symlink_buf, uid, gid);
  (void)do_utime(symlink_buf, mtime);
  return 0;
}

constexpr int (*actions[])() = {do_start, do_collect, do_header, do_skip,
                                do_name,  do_copy,    do_symlink, do_reset};
static_assert(sizeof(actions) / sizeof(actions[0]) == Reset + 1);

unsigned long write_buffer(const char* buf, unsigned long len) {
  byte_count = len;
  victim = buf;
  while (!actions[state]()) {
  }
  return len - byte_count;
}

long flush_buffer(void* bufv, unsigned long len) {
  const char* buf = static_cast<const char*>(bufv);
  unsigned long orig_len = len;
  if (message) return -1;
  unsigned long written;
  while ((written = write_buffer(buf, len)) < len && !message) {
    char c = buf[written];
    if (c == '0') {
      buf += written;
      len -= written;
      state = Start;
    } else if (c == 0) {
      buf += written;
      len -= written;
      state = Reset;
    } else {
      error("junk in compressed archive");
    }
  }
  return static_cast<long>(orig_len);
}

}  // namespace

const char* unpack_to_rootfs(const char* buf, unsigned long len) {
  header_buf = static_cast<char*>(kmalloc(HEADER_SIZE, GFP_KERNEL));
  symlink_buf = static_cast<char*>(kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL));
  name_buf = static_cast<char*>(kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL));
  if (!header_buf || !symlink_buf || !name_buf) panic("can't allocate buffers");

  state = Start;
  this_header = 0;
  message = nullptr;
  while (!message && len) {
    loff_t saved_offset = this_header;
    if (*buf == '0' && !(this_header & 3)) {
      state = Start;
      unsigned long written = write_buffer(buf, len);
      buf += written;
      len -= written;
      continue;
    }
    if (!*buf) {
      buf++;
      len--;
      this_header++;
      continue;
    }
    this_header = 0;
    const char* compress_name;
    auto* in = reinterpret_cast<unsigned char*>(const_cast<char*>(buf));
    decompress_fn decompress = decompress_method(in, static_cast<long>(len), &compress_name);
    long my_inptr = 0;
    if (decompress) {
      int res = decompress(in, static_cast<long>(len), nullptr, flush_buffer, nullptr, &my_inptr, error);
      if (res) error("decompressor failed");
    } else {
      error("junk in compressed archive");
    }
    if (state != Reset) error("junk in compressed archive");
    this_header = saved_offset + my_inptr;
    buf += my_inptr;
    len -= static_cast<unsigned long>(my_inptr);
  }
  dir_utime();
  kfree(name_buf);
  kfree(symlink_buf);
  kfree(header_buf);
  return message;
}

int retain_initrd_param(char*) {
  do_retain_initrd = true;
  return 1;
}

namespace {

void free_initrd() {
  if (!do_retain_initrd) free_initrd_mem(initrd_start, initrd_end);
  initrd_start = 0;
  initrd_end = 0;
}

}  // namespace

int populate_rootfs() {
  const char* err = unpack_to_rootfs(__irf_start, __initramfs_size);
  if (err) panic("%s", err);
  if (initrd_start) {
    printk(KERN_INFO "Unpacking initramfs...\n");
    err = unpack_to_rootfs(reinterpret_cast<const char*>(initrd_start), initrd_end - initrd_start);
    if (err) printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
    free_initrd();
    load_default_elevator_module();
  }
  return 0;
}
rootfs_initcall(populate_rootfs);

}  // namespace krevo
