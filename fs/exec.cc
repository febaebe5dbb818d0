// Program execution: execve and execveat, the record that carries a program through
// loading, the registry of binary formats, the strings copied onto the new stack, and the
// commit steps a loader calls once it has accepted a file (the point of no return, the
// new identity, the new credentials and the final stack placement).
#include <new>

#include <krevo/binfmts.h>
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/fsnotify.h>
#include <krevo/gfp.h>
#include <krevo/highmem.h>
#include <krevo/kernel.h>
#include <krevo/kmod.h>
#include <krevo/mm.h>
#include <krevo/module.h>
#include <krevo/mount.h>
#include <krevo/mutex.h>
#include <krevo/namei.h>
#include <krevo/posix-timers.h>
#include <krevo/ptrace.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/sysctl.h>
#include <krevo/task.h>
#include <krevo/user_namespace.h>
#include <krevo/vmalloc.h>
#include <krevo/vmstat.h>

#include "asm/cacheflush.h"
#include "asm/elf.h"
#include "asm/mmu_context.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "asm/tlbflush.h"
#include "asm/uaccess.h"

namespace krevo {

static_assert(VM_STACK_FLAGS == (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN | VM_ACCOUNT));
static_assert(VM_STACK_INCOMPLETE_SETUP == (VM_RAND_READ | VM_SEQ_READ));

namespace {

// The exec bit of an open request's mode.
constexpr int __FMODE_EXEC = 0x20;

bool task_no_new_privs(const task_struct* p) { return p->atomic_flags & 1; }
task_struct* next_thread(const task_struct* p) { return list_entry(p->thread_group.next, task_struct, thread_group); }
bool signal_group_exit(const signal_struct* sig) {
  return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}
unsigned long stack_limit() { return task_rlimit(current, RLIMIT_STACK); }

list_head formats{&formats, &formats};
DEFINE_RWLOCK(binfmt_lock);

}  // namespace

void __register_binfmt(binfmt* fmt, int insert) {
  if (WARN_ON(!fmt->load_binary)) return;
  write_lock(&binfmt_lock);
  // Start-up runs again on every board of the hosted tests: a format already on the
  // list stays where it is.
  if (fmt->lh.next && fmt->lh.next != &fmt->lh) {
    write_unlock(&binfmt_lock);
    return;
  }
  if (insert)
    list_add(&fmt->lh, &formats);
  else
    list_add_tail(&fmt->lh, &formats);
  write_unlock(&binfmt_lock);
}

void unregister_binfmt(binfmt* fmt) {
  write_lock(&binfmt_lock);
  list_del_init(&fmt->lh);
  write_unlock(&binfmt_lock);
}

void set_binfmt(binfmt* fmt) {
  mm_struct* mm = current->mm;
  if (mm->binfmt) module_put(mm->binfmt->owner);
  mm->binfmt = fmt;
  if (fmt) (void)try_module_get(fmt->owner);
}

bool path_noexec(const path* p) {
  return (p->mnt->mnt_flags & MNT_NOEXEC) || (p->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// --- Task names ---------------------------------------------------------------------------

char* get_task_comm(char* buf, task_struct* tsk) {
  task_lock(tsk);
  strncpy(buf, tsk->comm, TASK_COMM_LEN);
  task_unlock(tsk);
  return buf;
}

void __set_task_comm(task_struct* tsk, const char* name, bool) {
  task_lock(tsk);
  strscpy(tsk->comm, name, TASK_COMM_LEN);
  task_unlock(tsk);
}

// --- Address spaces of new programs ---------------------------------------------------------



namespace {

// The page of the new stack at pos, pinned (for writing: made when missing).
page* get_arg_page(binprm* bprm, unsigned long pos, bool write) {
  page* pg;
  unsigned flags = write ? FOLL_WRITE | FOLL_FORCE : FOLL_FORCE;
  if (get_user_pages_remote(current, bprm->mm, pos, 1, flags, &pg, nullptr, nullptr) <= 0) return nullptr;
  if (write) {
    unsigned long size = bprm->vma->end - bprm->vma->start;
    // The stack area as it stands is accounted in the new space's anonymous pages.
    long grown = static_cast<long>(size / PAGE_SIZE) - static_cast<long>(bprm->vma_pages);
    atomic_add(static_cast<int>(grown), &bprm->mm->rss_stat[MM_ANONPAGES]);
    bprm->vma_pages = size / PAGE_SIZE;
    if (size > ARG_MIN_STACK && size > stack_limit() / 4) {
      put_page(pg);
      return nullptr;
    }
  }
  return pg;
}

void put_arg_page(page* pg) { put_page(pg); }

void flush_arg_page(binprm* bprm, unsigned long pos, page* pg) {
  flush_cache_page(bprm->vma, pos, page_to_pfn(pg));
}

// Grows the stack area down over pos when the strings reach below it.
int extend_arg_area(binprm* bprm, unsigned long pos) {
  vm_area_struct* vma = bprm->vma;
  unsigned long start = pos & PAGE_MASK;
  if (start >= vma->start) return 0;
  if (start < mmap_min_addr) return -E2BIG;
  return __vma_adjust(vma, start, vma->end, vma->page_offset - ((vma->start - start) >> PAGE_SHIFT), nullptr,
                      nullptr)
             ? -E2BIG
             : 0;
}

// The new address space with its first stack area at the top of user space.
int bprm_mm_init(binprm* bprm) {
  mm_struct* mm = mm_alloc();
  bprm->mm = mm;
  if (!mm) return -ENOMEM;
  auto* vma = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  if (!vma) return -ENOMEM;
  bprm->vma = vma;
  if (down_write_killable(&mm->mmap_sem)) {
    kmem_cache_free(vm_area_cachep, vma);
    bprm->vma = nullptr;
    return -EINTR;
  }
  vma->owner = mm;
  INIT_LIST_HEAD(&vma->anon_chains);
  vma->end = STACK_TOP_MAX;
  vma->start = vma->end - PAGE_SIZE;
  vma->flags = VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
  if (current->personality & READ_IMPLIES_EXEC) vma->flags |= VM_EXEC;
  vma->hw_prot = vm_get_page_prot(vma->flags);
  int err = insert_vm_struct(mm, vma);
  if (err) {
    up_write(&mm->mmap_sem);
    kmem_cache_free(vm_area_cachep, vma);
    bprm->vma = nullptr;
    return err;
  }
  mm->stack_vm = mm->total_vm = 1;
  up_write(&mm->mmap_sem);
  bprm->p = vma->end - sizeof(void*);
  return 0;
}

// One vector of user (or, under the kernel segment, kernel) string pointers.
struct user_arg_ptr {
  const char __user* const __user* ptr;
  const char __user* get(int nr, int* err) const {
    const char __user* p = nullptr;
    if (__get_user(p, ptr + nr)) *err = -EFAULT;
    return p;
  }
};

int count(user_arg_ptr argv, int max) {
  int i = 0;
  if (!argv.ptr) return 0;
  if (!access_ok(VERIFY_READ, argv.ptr, sizeof(void*))) return -EFAULT;
  for (;;) {
    int err = 0;
    if (!access_ok(VERIFY_READ, argv.ptr + i, sizeof(void*))) return -EFAULT;
    const char __user* p = argv.get(i, &err);
    if (err) return err;
    if (!p) break;
    if (i >= max) return -E2BIG;
    ++i;
    if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
    cond_resched();
  }
  return i;
}

// Copies the strings onto the new stack, the last first, backwards in pieces that end at
// page boundaries.
int copy_strings(int argc, user_arg_ptr argv, binprm* bprm) {
  page* kmapped_page = nullptr;
  char* kaddr = nullptr;
  unsigned long kpos = 0;
  int ret = 0;
  while (argc-- > 0) {
    int err = 0;
    const char __user* str = argv.get(argc, &err);
    if (err) {
      ret = -EFAULT;
      break;
    }
    long len = strnlen_user(str, static_cast<long>(MAX_ARG_STRLEN));
    if (!len) {
      ret = -EFAULT;
      break;
    }
    if (len > static_cast<long>(MAX_ARG_STRLEN)) {
      ret = -E2BIG;
      break;
    }
    unsigned long pos = bprm->p;
    str += len;
    bprm->p -= static_cast<unsigned long>(len);
    if ((ret = extend_arg_area(bprm, bprm->p))) break;
    while (len > 0) {
      if (fatal_signal_pending(current)) {
        ret = -ERESTARTNOHAND;
        goto out;
      }
      cond_resched();
      long offset = static_cast<long>(pos % PAGE_SIZE);
      if (offset == 0) offset = PAGE_SIZE;
      long bytes_to_copy = offset;
      if (bytes_to_copy > len) bytes_to_copy = len;
      offset -= bytes_to_copy;
      pos -= static_cast<unsigned long>(bytes_to_copy);
      str -= bytes_to_copy;
      len -= bytes_to_copy;
      if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
        page* pg = get_arg_page(bprm, pos, true);
        if (!pg) {
          ret = -E2BIG;
          goto out;
        }
        if (kmapped_page) {
          flush_kernel_dcache_page(kmapped_page);
          put_arg_page(kmapped_page);
        }
        kmapped_page = pg;
        kaddr = static_cast<char*>(page_address(pg));
        kpos = pos & PAGE_MASK;
        flush_arg_page(bprm, kpos, kmapped_page);
      }
      if (copy_from_user(kaddr + offset, str, static_cast<size_t>(bytes_to_copy))) {
        ret = -EFAULT;
        goto out;
      }
    }
  }
out:
  if (kmapped_page) {
    flush_kernel_dcache_page(kmapped_page);
    put_arg_page(kmapped_page);
  }
  return ret;
}

}  // namespace

int copy_strings_kernel(int argc, const char* const* argv, binprm* bprm) {
  mm_segment_t oldfs = get_fs();
  set_fs(KERNEL_DS);
  user_arg_ptr a{reinterpret_cast<const char __user* const __user*>(argv)};
  int r = copy_strings(argc, a, bprm);
  set_fs(oldfs);
  return r;
}

int remove_arg_zero(binprm* bprm) {
  if (!bprm->argc) return 0;
  int ret = 0;
  for (;;) {
    unsigned long offset = bprm->p & ~PAGE_MASK;
    page* pg = get_arg_page(bprm, bprm->p, false);
    if (!pg) return -EFAULT;
    const char* kaddr = static_cast<const char*>(page_address(pg));
    for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++) {
    }
    put_arg_page(pg);
    if (offset != PAGE_SIZE) break;
  }
  bprm->p++;
  bprm->argc--;
  return ret;
}

int bprm_change_interp(const char* interp, binprm* bprm) {
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  bprm->interp = kstrdup(interp, GFP_KERNEL);
  if (!bprm->interp) return -ENOMEM;
  return 0;
}

void would_dump(binprm* bprm, filp* f) {
  if (inode_permission(file_inode(f), ACC_READ) < 0) bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

// --- Opening and reading ---------------------------------------------------------------------

namespace {

filp* do_open_execat(int fd, filename* name, int flags) {
  open_flags op = {O_LARGEFILE | __FMODE_EXEC, 0, ACC_EXEC, LKF_OPEN, LKF_FOLLOW};
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return ERR_PTR<filp>(-EINVAL);
  if (flags & AT_SYMLINK_NOFOLLOW) op.lookup_flags &= ~LKF_FOLLOW;
  if (flags & AT_EMPTY_PATH) op.lookup_flags |= LKF_EMPTY;
  filp* f = do_filp_open(fd, name, &op);
  if (IS_ERR(f)) return f;
  int err = -EACCES;
  if (!S_ISREG(file_inode(f)->i_mode) || path_noexec(&f->path)) goto exit;
  err = deny_write_access(f);
  if (err) goto exit;
  if (name->name[0] != '\0') fsnotify_open(f);
  return f;
exit:
  fput(f);
  return ERR_PTR<filp>(err);
}

}  // namespace

filp* open_exec(const char* name) {
  filename* fname = getname_kernel(name);
  filp* f = ERR_PTR<filp>(PTR_ERR(fname));
  if (!IS_ERR(fname)) {
    f = do_open_execat(AT_FDCWD, fname, 0);
    putname(fname);
  }
  return f;
}

int read_code(filp* f, unsigned long addr, loff_t pos, size_t len) {
  ssize_t res = vfs_read(f, reinterpret_cast<char __user*>(addr), len, &pos);
  if (res > 0) flush_icache_range(addr, addr + len);
  return static_cast<int>(res);
}

namespace {

// The effective ids the program runs with: the file's owner and group for set-id files.
void bprm_fill_uid(binprm* bprm) {
  cred* nc = bprm->new_cred;
  nc->euid = current_euid();
  nc->egid = current_egid();
  filp* f = bprm->file;
  if (f->path.mnt->mnt_flags & MNT_NOSUID) return;
  if (task_no_new_privs(current)) return;
  struct inode* ino = file_inode(f);
  umode_t mode = READ_ONCE(ino->i_mode);
  if (!(mode & (S_ISUID | S_ISGID))) return;
  inode_lock(ino);
  mode = ino->i_mode;
  kuid_t uid = ino->i_uid;
  kgid_t gid = ino->i_gid;
  inode_unlock(ino);
  if (!kuid_has_mapping(&init_user_ns, uid) || !kgid_has_mapping(&init_user_ns, gid)) return;
  if (mode & S_ISUID) {
    bprm->per_clear |= PER_CLEAR_ON_SETID;
    nc->euid = uid;
  }
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    bprm->per_clear |= PER_CLEAR_ON_SETID;
    nc->egid = gid;
  }
}

// The capability computation of the new credentials (stand-in until the capability
// layer's exec rules land: an effective root keeps every capability, any other caller
// keeps none effective; the saved and file-system ids follow the effective ones).
int bprm_set_creds(binprm* bprm) {
  cred* nc = bprm->new_cred;
  nc->suid = nc->fsuid = nc->euid;
  nc->sgid = nc->fsgid = nc->egid;
  if (!uid_eq(nc->euid, GLOBAL_ROOT_UID) && !uid_eq(nc->uid, GLOBAL_ROOT_UID)) nc->cap_effective = {};
  bprm->cap_elevated = !cap_isclear(nc->cap_effective) && !uid_eq(nc->uid, nc->euid);
  return 0;
}

}  // namespace

int prepare_binprm(binprm* bprm) {
  bprm_fill_uid(bprm);
  int retval = bprm_set_creds(bprm);
  if (retval) return retval;
  bprm->cred_prepared = 1;
  memset(bprm->buf, 0, BINPRM_BUF_SIZE);
  return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

// --- The format search -----------------------------------------------------------------------

namespace {

bool printable(unsigned char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F); }

}  // namespace

int search_binary_handler(binprm* bprm) {
  bool need_retry = true;
  if (bprm->recursion_depth > BINPRM_MAX_RECURSION) return -ELOOP;
  int retval = -ENOENT;
retry:
  read_lock(&binfmt_lock);
  binfmt* fmt;
  list_for_each_entry(fmt, &formats, lh) {
    if (!try_module_get(fmt->owner)) continue;
    read_unlock(&binfmt_lock);
    bprm->recursion_depth++;
    retval = fmt->load_binary(bprm);
    read_lock(&binfmt_lock);
    module_put(fmt->owner);
    bprm->recursion_depth--;
    if (retval < 0 && !bprm->mm) {
      // Past the point of no return: the old program is gone.
      read_unlock(&binfmt_lock);
      force_sigsegv(SIGSEGV, current);
      return retval;
    }
    if (retval != -ENOEXEC || !bprm->file) {
      read_unlock(&binfmt_lock);
      return retval;
    }
  }
  read_unlock(&binfmt_lock);
  if (need_retry) {
    auto* b = reinterpret_cast<const unsigned char*>(bprm->buf);
    if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3])) return retval;
    if (request_module("binfmt-%04x", static_cast<unsigned>(b[2] | (b[3] << 8))) < 0) return retval;
    need_retry = false;
    goto retry;
  }
  return retval;
}

// --- exec ---------------------------------------------------------------------------------

namespace {

void free_bprm(binprm* bprm) {
  if (bprm->new_cred) {
    mutex_unlock(&current->signal->cred_guard_mutex);
    abort_creds(bprm->new_cred);
  }
  if (bprm->file) {
    allow_write_access(bprm->file);
    fput(bprm->file);
  }
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  kfree(bprm);
}

// Gives the task a descriptor table of its own; the shared one it had, or null.
int unshare_files(files_struct** displaced) {
  files_struct* files = current->files;
  *displaced = nullptr;
  if (!files || atomic_read(&files->users) == 1) return 0;
  int err = 0;
  files_struct* copy = dup_fd(files, &err);
  if (!copy) return err;
  task_lock(current);
  current->files = copy;
  task_unlock(current);
  *displaced = files;
  return 0;
}

// Marks the file-system context as being in exec unless a task outside this process
// shares it.
void check_unsafe_exec(binprm* bprm) {
  task_struct* p = current;
  if (p->ptrace) bprm->unsafe |= LSM_UNSAFE_PTRACE;
  if (task_no_new_privs(p)) bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
  if (!p->fs) return;
  unsigned n_fs = 1;
  spin_lock(&p->fs->lock);
  rcu_read_lock();
  task_struct* t;
  for (t = next_thread(p); t != p; t = next_thread(t))
    if (t->fs == p->fs) n_fs++;
  rcu_read_unlock();
  if (p->fs->users > static_cast<int>(n_fs))
    bprm->unsafe |= LSM_UNSAFE_SHARE;
  else
    p->fs->in_exec = 1;
  spin_unlock(&p->fs->lock);
}

void clear_in_exec() {
  if (current->fs) current->fs->in_exec = 0;
  current->in_execve = 0;
}

int do_execveat_common(int fd, filename* name, user_arg_ptr argv, user_arg_ptr envp, int flags) {
  if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));
  task_struct* me = current;
  if ((me->flags & PF_NPROC_EXCEEDED) && me->real_cred &&
      atomic_read(&current_user()->processes) > static_cast<int>(task_rlimit(me, RLIMIT_NPROC))) {
    putname(name);
    return -EAGAIN;
  }
  me->flags &= ~PF_NPROC_EXCEEDED;

  files_struct* displaced;
  int retval = unshare_files(&displaced);
  if (retval) {
    putname(name);
    return retval;
  }
  char* built_name = nullptr;
  auto* bprm = static_cast<binprm*>(kzalloc(sizeof(binprm), GFP_KERNEL));
  retval = -ENOMEM;
  if (!bprm) goto out_files;

  if (mutex_lock_interruptible(&me->signal->cred_guard_mutex)) {
    retval = -ERESTARTNOINTR;
    goto out_free;
  }
  bprm->new_cred = prepare_exec_creds();
  if (!bprm->new_cred) {
    mutex_unlock(&me->signal->cred_guard_mutex);
    retval = -ENOMEM;
    goto out_free;
  }
  check_unsafe_exec(bprm);
  me->in_execve = 1;

  {
    filp* file = do_open_execat(fd, name, flags);
    retval = static_cast<int>(PTR_ERR(file));
    if (IS_ERR(file)) goto out_unmark;
    bprm->file = file;
  }
  if (fd == AT_FDCWD || name->name[0] == '/') {
    bprm->filename = name->name;
  } else {
    if (name->name[0] == '\0')
      built_name = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
    else
      built_name = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name);
    retval = -ENOMEM;
    if (!built_name) goto out_unmark;
    if (get_close_on_exec(static_cast<unsigned>(fd))) bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
    bprm->filename = built_name;
  }
  bprm->interp = bprm->filename;

  retval = bprm_mm_init(bprm);
  if (retval) goto out_unmark;
  bprm->argc = count(argv, MAX_ARG_STRINGS);
  if ((retval = bprm->argc) < 0) goto out;
  bprm->envc = count(envp, MAX_ARG_STRINGS);
  if ((retval = bprm->envc) < 0) goto out;
  retval = prepare_binprm(bprm);
  if (retval < 0) goto out;
  retval = copy_strings_kernel(1, &bprm->filename, bprm);
  if (retval < 0) goto out;
  bprm->exec = bprm->p;
  retval = copy_strings(bprm->envc, envp, bprm);
  if (retval < 0) goto out;
  retval = copy_strings(bprm->argc, argv, bprm);
  if (retval < 0) goto out;
  would_dump(bprm, bprm->file);

  retval = search_binary_handler(bprm);
  if (retval < 0) goto out;

  // Success: the new program runs when the call returns to user mode; a traced one
  // stops first (no tracer here asks for exec events or attached by seizing).
  if (unlikely(me->ptrace & PT_PTRACED)) (void)send_sig(SIGTRAP, me, 0);
  clear_in_exec();
  free_bprm(bprm);
  kfree(built_name);
  putname(name);
  if (displaced) put_files_struct(displaced);
  return retval;

out:
  if (bprm->mm) {
    // The stack's temporary charge goes before the space's own counts are torn down.
    atomic_sub(static_cast<int>(bprm->vma_pages), &bprm->mm->rss_stat[MM_ANONPAGES]);
    bprm->vma_pages = 0;
    mmput(bprm->mm);
    bprm->mm = nullptr;
  }
out_unmark:
  clear_in_exec();
out_free:
  free_bprm(bprm);
  kfree(built_name);
out_files:
  if (displaced) reset_files_struct(displaced);
  putname(name);
  return retval;
}

}  // namespace

int do_execve(filename* name, const char __user* const __user* argv, const char __user* const __user* envp) {
  return do_execveat_common(AT_FDCWD, name, {argv}, {envp}, 0);
}

int do_execveat(int fd, filename* name, const char __user* const __user* argv,
                const char __user* const __user* envp, int flags) {
  return do_execveat_common(fd, name, {argv}, {envp}, flags);
}

long sys_execve(const char __user* path, const char __user* const __user* argv,
                const char __user* const __user* envp) {
  return do_execve(getname(path), argv, envp);
}

long sys_execveat(int fd, const char __user* path, const char __user* const __user* argv,
                  const char __user* const __user* envp, int flags) {
  unsigned lookup = (flags & AT_EMPTY_PATH) ? LKF_EMPTY : 0;
  return do_execveat(fd, getname_flags(path, lookup, nullptr), argv, envp, flags);
}

long sys_uselib(const char __user* library) {
  filename* tmp = getname(library);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  open_flags op = {O_LARGEFILE | __FMODE_EXEC, 0, ACC_READ | ACC_EXEC, LKF_OPEN, LKF_FOLLOW};
  filp* f = do_filp_open(AT_FDCWD, tmp, &op);
  putname(tmp);
  if (IS_ERR(f)) return PTR_ERR(f);
  long error = -EINVAL;
  if (!S_ISREG(file_inode(f)->i_mode)) goto exit;
  error = -EACCES;
  if (path_noexec(&f->path)) goto exit;
  fsnotify_open(f);
  error = -ENOEXEC;
  {
    read_lock(&binfmt_lock);
    binfmt* fmt;
    list_for_each_entry(fmt, &formats, lh) {
      if (!fmt->load_shlib) continue;
      if (!try_module_get(fmt->owner)) continue;
      read_unlock(&binfmt_lock);
      error = fmt->load_shlib(f);
      read_lock(&binfmt_lock);
      module_put(fmt->owner);
      if (error != -ENOEXEC) break;
    }
    read_unlock(&binfmt_lock);
  }
exit:
  fput(f);
  return error;
}

// --- The point of no return ------------------------------------------------------------------

namespace {

// Kills the other threads of the group and, from a non-leader, takes over the leader's
// place and pid.
int de_thread(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  sighand_struct* oldsighand = tsk->sighand;
  spinlock_t* lock = &oldsighand->siglock;
  if (thread_group_empty(tsk)) goto no_thread_group;

  spin_lock_irq(lock);
  if (signal_group_exit(sig)) {
    spin_unlock_irq(lock);
    return -EAGAIN;
  }
  sig->group_exit_task = tsk;
  sig->notify_count = zap_other_threads(tsk);
  if (!thread_group_leader(tsk)) sig->notify_count--;
  while (sig->notify_count) {
    __set_current_state(TASK_KILLABLE);
    spin_unlock_irq(lock);
    schedule();
    if (__fatal_signal_pending(tsk)) goto killed;
    spin_lock_irq(lock);
  }
  spin_unlock_irq(lock);

  if (!thread_group_leader(tsk)) {
    task_struct* leader = tsk->group_leader;
    for (;;) {
      write_lock_irq(&tasklist_lock);
      sig->notify_count = -1;
      if (leader->exit_state) break;
      __set_current_state(TASK_KILLABLE);
      write_unlock_irq(&tasklist_lock);
      schedule();
      if (__fatal_signal_pending(tsk)) goto killed;
    }
    tsk->start_time = leader->start_time;
    tsk->real_start_time = leader->real_start_time;
    BUG_ON(leader->signal != tsk->signal);
    // The leader's pid, process group and session become this task's.
    tsk->pid = leader->pid;
    change_pid(tsk, PIDTYPE_PID, task_pid(leader));
    transfer_pid(leader, tsk, PIDTYPE_PGID);
    transfer_pid(leader, tsk, PIDTYPE_SID);
    list_replace(&leader->tasks, &tsk->tasks);
    list_replace_init(&leader->sibling, &tsk->sibling);
    tsk->group_leader = tsk;
    leader->group_leader = tsk;
    tsk->exit_signal = SIGCHLD;
    leader->exit_signal = -1;
    BUG_ON(leader->exit_state != EXIT_ZOMBIE);
    leader->exit_state = EXIT_DEAD;
    if (unlikely(leader->ptrace)) __wake_up_parent(leader, leader->parent);
    write_unlock_irq(&tasklist_lock);
    release_task(leader);
  }
  sig->group_exit_task = nullptr;
  sig->notify_count = 0;

no_thread_group:
  tsk->exit_signal = SIGCHLD;
  exit_itimers(sig);
  flush_itimer_signals();
  if (atomic_read(&oldsighand->count) != 1) {
    auto* newsighand = alloc_sighand();
    if (!newsighand) return -ENOMEM;
    atomic_set(&newsighand->count, 1);
    memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
    write_lock_irq(&tasklist_lock);
    spin_lock(&oldsighand->siglock);
    rcu_assign_pointer(tsk->sighand, newsighand);
    spin_unlock(&oldsighand->siglock);
    write_unlock_irq(&tasklist_lock);
    __cleanup_sighand(oldsighand);
  }
  BUG_ON(!thread_group_leader(tsk));
  return 0;

killed:
  read_lock(&tasklist_lock);
  sig->group_exit_task = nullptr;
  sig->notify_count = 0;
  read_unlock(&tasklist_lock);
  return -EAGAIN;
}

int exec_mmap(mm_struct* mm) {
  task_struct* tsk = current;
  mm_struct* old_mm = current->mm;
  mm_release(tsk, old_mm);
  if (old_mm) down_read(&old_mm->mmap_sem);
  task_lock(tsk);
  mm_struct* active_mm = tsk->active_mm;
  tsk->mm = mm;
  tsk->active_mm = mm;
  activate_mm(active_mm, mm);
  tsk->mm->vmacache_seqnum = 0;
  vmacache_flush(tsk);
  task_unlock(tsk);
  if (old_mm) {
    up_read(&old_mm->mmap_sem);
    mmput(old_mm);
    return 0;
  }
  if (active_mm) mmdrop(active_mm);
  return 0;
}

// Moves the stack area down by shift bytes with its pages: widen it over the new range,
// move the entries, then drop the vacated top.
int shift_arg_pages(vm_area_struct* vma, unsigned long shift) {
  mm_struct* mm = vma->owner;
  unsigned long old_start = vma->start, old_end = vma->end;
  unsigned long new_start = old_start - shift, new_end = old_end - shift;
  BUG_ON(new_start > new_end);
  if (vma != find_vma(mm, new_start)) return -EFAULT;
  unsigned long pgoff = vma->page_offset - (shift >> PAGE_SHIFT);
  if (vma_adjust(vma, new_start, old_end, pgoff, nullptr)) return -ENOMEM;
  for (unsigned long a = old_start; a < old_end; a += PAGE_SIZE) {
    pgd_t* src_pgd = pgd_offset(mm, a);
    if (pgd_none(src_pgd)) continue;
    pte_t* src = pte_offset_map(src_pgd, a);
    if (pte_none(*src)) continue;
    unsigned long to = a - shift;
    pgd_t* dst_pgd = pgd_offset(mm, to);
    if (pgd_none(dst_pgd) && __pte_alloc(mm, dst_pgd, to)) return -ENOMEM;
    pte_t e = ptep_get_and_clear(mm, a, src);
    page* pg = pfn_to_page(pte_pfn(e));
    pg->index = ((to - vma->start) >> PAGE_SHIFT) + vma->page_offset;
    set_pte_at(mm, to, pte_offset_map(dst_pgd, to), e);
  }
  local_flush_tlb_mm(mm);
  return vma_adjust(vma, new_start, new_end, vma->page_offset, nullptr) ? -ENOMEM : 0;
}

}  // namespace

int flush_old_exec(binprm* bprm) {
  int retval = de_thread(current);
  if (retval) return retval;
  set_mm_exe_file(bprm->mm, bprm->file);
  atomic_sub(static_cast<int>(bprm->vma_pages), &bprm->mm->rss_stat[MM_ANONPAGES]);
  bprm->vma_pages = 0;
  retval = exec_mmap(bprm->mm);
  if (retval) return retval;
  bprm->mm = nullptr;
  set_fs(USER_DS);
  current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
  current->personality &= ~bprm->per_clear;
  if (current->files) do_close_on_exec(current->files);
  return 0;
}

void set_dumpable(mm_struct* mm, int value) {
  if (WARN_ON(static_cast<unsigned>(value) > SUID_DUMP_ROOT)) return;
  unsigned long old = READ_ONCE(mm->flags), nw;
  do {
    nw = (old & ~3ul) | static_cast<unsigned long>(value);
  } while (!__atomic_compare_exchange_n(&mm->flags, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

int get_dumpable(mm_struct* mm) { return static_cast<int>(mm->flags & 3); }

void setup_new_exec(binprm* bprm) {
  arch_pick_mmap_layout(current->mm);
  current->sas_ss_sp = current->sas_ss_size = 0;
  if (uid_eq(current_euid(), current_uid()) && gid_eq(current_egid(), current_gid()))
    set_dumpable(current->mm, SUID_DUMP_USER);
  else
    set_dumpable(current->mm, suid_dumpable);
  const char* base = strrchr(bprm->filename, '/');
  __set_task_comm(current, base ? base + 1 : bprm->filename, true);
  if (!uid_eq(bprm->new_cred->uid, current_euid()) || !gid_eq(bprm->new_cred->gid, current_egid())) {
    current->pdeath_signal = 0;
  } else if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) {
    set_dumpable(current->mm, suid_dumpable);
  }
  current->self_exec_id++;
  flush_signal_handlers(current, 0);
}

void install_exec_creds(binprm* bprm) {
  (void)commit_creds(bprm->new_cred);
  bprm->new_cred = nullptr;
  mutex_unlock(&current->signal->cred_guard_mutex);
}

int setup_arg_pages(binprm* bprm, unsigned long stack_top, int executable_stack) {
  mm_struct* mm = current->mm;
  vm_area_struct* vma = bprm->vma;
  stack_top = arch_align_stack(stack_top);
  stack_top = PAGE_ALIGN(stack_top);
  if (unlikely(stack_top < mmap_min_addr) || unlikely(vma->end - vma->start >= stack_top - mmap_min_addr))
    return -ENOMEM;
  unsigned long stack_shift = vma->end - stack_top;
  bprm->p -= stack_shift;
  mm->arg_start = bprm->p;
  if (bprm->loader) bprm->loader -= stack_shift;
  bprm->exec -= stack_shift;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = 0;
  unsigned long vm_flags = VM_STACK_FLAGS;
  if (unlikely(executable_stack == EXSTACK_ENABLE_X))
    vm_flags |= VM_EXEC;
  else if (executable_stack == EXSTACK_DISABLE_X)
    vm_flags &= ~VM_EXEC;
  vm_flags |= mm->def_flags;
  vm_flags |= VM_STACK_INCOMPLETE_SETUP;
  vma->flags = vm_flags;
  vma->hw_prot = vm_get_page_prot(vma->flags);
  if (stack_shift) {
    ret = shift_arg_pages(vma, stack_shift);
    if (ret) goto out_unlock;
  }
  vma->flags &= ~VM_STACK_INCOMPLETE_SETUP;
  {
    unsigned long stack_expand = 131072;
    unsigned long stack_size = vma->end - vma->start;
    unsigned long rlim_stack = stack_limit() & PAGE_MASK;
    unsigned long stack_base;
    if (stack_size + stack_expand > rlim_stack)
      stack_base = vma->end - rlim_stack;
    else
      stack_base = vma->start - stack_expand;
    current->mm->start_stack = bprm->p;
    if (stack_base < vma->start && __vma_adjust(vma, stack_base, vma->end, vma->page_offset -
                                                ((vma->start - stack_base) >> PAGE_SHIFT), nullptr, nullptr))
      ret = -EFAULT;
  }
out_unlock:
  up_write(&mm->mmap_sem);
  return ret;
}

// --- Whole-file reads --------------------------------------------------------------------------

int kernel_read_file(filp* f, void** buf, loff_t* size, loff_t max_size, kernel_read_file_id id) {
  if (!S_ISREG(file_inode(f)->i_mode) || max_size < 0) return -EINVAL;
  int ret = deny_write_access(f);
  if (ret) return ret;
  loff_t i_size = i_size_read(file_inode(f));
  loff_t pos = 0;
  if (max_size > 0 && i_size > max_size) {
    ret = -EFBIG;
    goto out;
  }
  if (i_size <= 0) {
    ret = -EINVAL;
    goto out;
  }
  if (id != READING_FIRMWARE_PREALLOC_BUFFER) *buf = vmalloc(static_cast<unsigned long>(i_size));
  if (!*buf) {
    ret = -ENOMEM;
    goto out;
  }
  while (pos < i_size) {
    int bytes = kernel_read(f, pos, static_cast<char*>(*buf) + pos, static_cast<unsigned long>(i_size - pos));
    if (bytes < 0) {
      ret = bytes;
      goto out_free;
    }
    if (bytes == 0) break;
    pos += bytes;
  }
  if (pos != i_size) {
    ret = -EIO;
    goto out_free;
  }
  *size = pos;
out_free:
  if (ret < 0 && id != READING_FIRMWARE_PREALLOC_BUFFER) {
    vfree(*buf);
    *buf = nullptr;
  }
out:
  allow_write_access(f);
  return ret;
}

int kernel_read_file_from_path(const char* path, void** buf, loff_t* size, loff_t max_size,
                               kernel_read_file_id id) {
  if (!path || !*path) return -EINVAL;
  filp* f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  int ret = kernel_read_file(f, buf, size, max_size, id);
  fput(f);
  return ret;
}

int kernel_read_file_from_fd(int fd, void** buf, loff_t* size, loff_t max_size, kernel_read_file_id id) {
  filp* f = fget(static_cast<unsigned>(fd));
  if (!f) return -EBADF;
  int ret = kernel_read_file(f, buf, size, max_size, id);
  fput(f);
  return ret;
}

}  // namespace krevo
