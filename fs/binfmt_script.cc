// The "#!" script format: a text file whose first line names its interpreter (and one
// optional argument) runs that interpreter with the script's name as an argument.
#include <krevo/binfmts.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/string.h>

namespace krevo {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

int load_script(binprm* bprm) {
  if (bprm->buf[0] != '#' || bprm->buf[1] != '!') return -ENOEXEC;
  // The interpreter could not reach the script through a closed descriptor's name.
  if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE) return -ENOENT;

  // The script's file is given up: from here on a failure ends the whole exec.
  allow_write_access(bprm->file);
  fput(bprm->file);
  bprm->file = nullptr;

  char* buf = bprm->buf;
  buf[BINPRM_BUF_SIZE - 1] = '\0';
  char* cp = strchr(buf, '\n');
  if (!cp) cp = buf + BINPRM_BUF_SIZE - 1;
  *cp = '\0';
  while (cp > buf) {
    cp--;
    if (blank(*cp))
      *cp = '\0';
    else
      break;
  }
  for (cp = buf + 2; blank(*cp); cp++) {
  }
  if (*cp == '\0') return -ENOEXEC;  // no interpreter name
  char* i_name = cp;
  const char* i_arg = nullptr;
  for (; *cp && !blank(*cp); cp++) {
  }
  while (blank(*cp)) *cp++ = '\0';
  if (*cp) i_arg = cp;

  char interp[BINPRM_BUF_SIZE];
  strscpy(interp, i_name, sizeof interp);

  // The new vector, pushed from the top down: interpreter, argument, script, the rest.
  int retval = remove_arg_zero(bprm);
  if (retval) return retval;
  retval = copy_strings_kernel(1, &bprm->interp, bprm);
  if (retval < 0) return retval;
  bprm->argc++;
  if (i_arg) {
    retval = copy_strings_kernel(1, &i_arg, bprm);
    if (retval < 0) return retval;
    bprm->argc++;
  }
  const char* name = interp;
  retval = copy_strings_kernel(1, &name, bprm);
  if (retval) return retval;
  bprm->argc++;
  retval = bprm_change_interp(interp, bprm);
  if (retval < 0) return retval;

  filp* f = open_exec(interp);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  bprm->file = f;
  retval = prepare_binprm(bprm);
  if (retval < 0) return retval;
  return search_binary_handler(bprm);
}

binfmt script_format = {{nullptr, nullptr}, nullptr, load_script, nullptr, nullptr, 0};

}  // namespace

int init_script_binfmt() {
  register_binfmt(&script_format);
  return 0;
}
core_initcall(init_script_binfmt);

void exit_script_binfmt() { unregister_binfmt(&script_format); }

}  // namespace krevo
