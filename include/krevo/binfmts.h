// Program execution: the record that carries one exec through loading, the registry of
// binary formats, and the steps every loader relies on (fs/exec.cc); the script and ELF
// loaders are its two built-in formats (fs/binfmt_script.cc, fs/binfmt_elf.cc).
#pragma once
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

struct cred;
struct filp;
struct filename;
struct mm_struct;
struct module;
struct page;
struct path;
struct pt_regs;
struct task_struct;
struct vm_area_struct;

// The header bytes a format recognises its files by.
constexpr unsigned BINPRM_BUF_SIZE = 128;
// The longest argument or environment string, its terminating zero included.
constexpr unsigned long MAX_ARG_STRLEN = 131072;
// The longest vector.
constexpr int MAX_ARG_STRINGS = 0x7FFFFFFF;
// The stack area may pass this size only within a quarter of the stack limit.
constexpr unsigned long ARG_MIN_STACK = 32 * 4096;
// Nested load operations beyond this depth are refused (-ELOOP).
constexpr unsigned BINPRM_MAX_RECURSION = 5;
// The interpreter flags.
constexpr unsigned BINPRM_FLAGS_ENFORCE_NONDUMP = 1, BINPRM_FLAGS_EXECFD = 2, BINPRM_FLAGS_PATH_INACCESSIBLE = 4;
// The unsafe mask.
constexpr int LSM_UNSAFE_SHARE = 1, LSM_UNSAFE_PTRACE = 2, LSM_UNSAFE_PTRACE_CAP = 4, LSM_UNSAFE_NO_NEW_PRIVS = 8;
// The personality bits a set-id program loses (with those of krevo/sched.h).
constexpr unsigned MMAP_PAGE_ZERO = 0x100000;
constexpr unsigned PER_CLEAR_ON_SETID = 0x740000;
// The stack area's flags, and the marks it carries while exec sets it up (the random-
// and sequential-read hints).
constexpr unsigned long VM_STACK_FLAGS = 0x1 | 0x2 | 0x10 | 0x20 | 0x40 | 0x100 | 0x100000;
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = 0x10000 | 0x8000;
// The top of the strings' first area.
constexpr unsigned long STACK_TOP_MAX = 0x80000000ul;
// The saved copy of the auxiliary vector: 22 pairs.
constexpr unsigned AT_VECTOR_SIZE = 44;

// One execution attempt.
struct binprm {
  char buf[BINPRM_BUF_SIZE];
  vm_area_struct* vma;
  unsigned long vma_pages;
  mm_struct* mm;         // null once installed (past the point of no return)
  unsigned long p;       // the string top
  unsigned cred_prepared : 1;
  unsigned cap_elevated : 1;
  unsigned recursion_depth;
  filp* file;
  cred* new_cred;
  int unsafe;
  unsigned per_clear;
  int argc, envc;
  const char* filename;  // as process listings show it
  const char* interp;    // the file really loaded
  unsigned interp_flags;
  unsigned interp_data;
  unsigned long loader, exec;
};

// A binary format.
struct binfmt {
  list_head lh;
  module* owner;
  int (*load_binary)(binprm* bprm);
  int (*load_shlib)(filp* f);
  int (*core_dump)(void* cprm);
  unsigned long min_coredump;
};

void __register_binfmt(binfmt* fmt, int insert);
inline void register_binfmt(binfmt* fmt) { __register_binfmt(fmt, 0); }
inline void insert_binfmt(binfmt* fmt) { __register_binfmt(fmt, 1); }
void unregister_binfmt(binfmt* fmt);

// The kernel-side entry points; the filename record is consumed. argv and envp are user
// vectors (null: empty).
[[nodiscard]] int do_execve(filename* name, const char __user* const __user* argv,
                            const char __user* const __user* envp);
[[nodiscard]] int do_execveat(int fd, filename* name, const char __user* const __user* argv,
                              const char __user* const __user* envp, int flags);
long sys_execve(const char __user* path, const char __user* const __user* argv,
                const char __user* const __user* envp);
long sys_execveat(int fd, const char __user* path, const char __user* const __user* argv,
                  const char __user* const __user* envp, int flags);
long sys_uselib(const char __user* library);

// The steps of a load.
filp* open_exec(const char* name);
[[nodiscard]] int read_code(filp* f, unsigned long addr, loff_t pos, size_t len);
[[nodiscard]] int prepare_binprm(binprm* bprm);
[[nodiscard]] int search_binary_handler(binprm* bprm);
[[nodiscard]] int copy_strings_kernel(int argc, const char* const* argv, binprm* bprm);
[[nodiscard]] int remove_arg_zero(binprm* bprm);
[[nodiscard]] int bprm_change_interp(const char* interp, binprm* bprm);
void would_dump(binprm* bprm, filp* f);
void set_binfmt(binfmt* fmt);
bool path_noexec(const path* p);

// The commit steps, in the order a loader calls them.
[[nodiscard]] int flush_old_exec(binprm* bprm);
void setup_new_exec(binprm* bprm);
void install_exec_creds(binprm* bprm);
[[nodiscard]] int setup_arg_pages(binprm* bprm, unsigned long stack_top, int executable_stack);

// The core-dump setting of an address space (its two low flag bits: the SUID_DUMP_*
// values of krevo/sysctl.h).
void set_dumpable(mm_struct* mm, int value);
int get_dumpable(mm_struct* mm);

// Task names.
char* get_task_comm(char* buf, task_struct* tsk);
void __set_task_comm(task_struct* tsk, const char* name, bool exec);

// Whole-file reads into kernel memory; purpose READING_FIRMWARE_PREALLOC_BUFFER reads
// into the caller's buffer.
enum kernel_read_file_id { READING_UNKNOWN, READING_FIRMWARE, READING_FIRMWARE_PREALLOC_BUFFER, READING_MODULE };
[[nodiscard]] int kernel_read_file(filp* f, void** buf, loff_t* size, loff_t max_size, kernel_read_file_id id);
[[nodiscard]] int kernel_read_file_from_path(const char* path, void** buf, loff_t* size, loff_t max_size,
                                             kernel_read_file_id id);
[[nodiscard]] int kernel_read_file_from_fd(int fd, void** buf, loff_t* size, loff_t max_size,
                                           kernel_read_file_id id);

// The formats' start-up and removal.
int init_script_binfmt();
void exit_script_binfmt();
int init_elf_binfmt();
void exit_elf_binfmt();

}  // namespace krevo
