// Splitting a command string into an argument vector.
//
// One allocation of (count + 2) pointers: the slot before the returned array holds the
// copy of the string the arguments point into, then one pointer per argument, then null.
#include <krevo/ctype.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr size_t ARGV_MAX_STRING = 4194303;  // the largest allocation, less the NUL

int count_argc(const char* str) {
  int count = 0;
  for (bool was_space = true; *str; str++) {
    if (isspace(*str)) {
      was_space = true;
    } else if (was_space) {
      was_space = false;
      count++;
    }
  }
  return count;
}

}  // namespace

void argv_free(char** argv) {
  argv--;
  kfree(argv[0]);
  kfree(argv);
}

char** argv_split(gfp_t gfp, const char* str, int* argcp) {
  char* argv_str = kstrndup(str, ARGV_MAX_STRING, gfp);
  if (!argv_str) return nullptr;
  int argc = count_argc(argv_str);
  auto** argv = static_cast<char**>(kmalloc(sizeof(char*) * (static_cast<size_t>(argc) + 2), gfp));
  if (!argv) {
    kfree(argv_str);
    return nullptr;
  }
  *argv = argv_str;
  char** argv_ret = ++argv;
  for (bool was_space = true; *argv_str; argv_str++) {
    if (isspace(*argv_str)) {
      was_space = true;
      *argv_str = 0;
    } else if (was_space) {
      was_space = false;
      *argv++ = argv_str;
    }
  }
  *argv = nullptr;
  if (argcp) *argcp = argc;
  return argv_ret;
}

}  // namespace krevo
