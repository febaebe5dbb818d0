#include "kenv.h"

#include <cstring>

#include "asm/mipsregs.h"
#include "asm/thread_info.h"
#include "sim/cpu.h"
#include <krevo/sched.h>

#include <krevo/printk.h>
#include <krevo/idr.h>
#include <krevo/radix-tree.h>

namespace containers_test {

namespace {

std::string& log_text() {
  static std::string s;
  return s;
}

void capture(krevo::console*, const char* s, unsigned n) { log_text().append(s, n); }

krevo::console capture_console = {"capture", capture, 0, 0, nullptr};

}  // namespace

krevo_test::KernelEnv& kenv() {
  static krevo_test::KernelEnv* env = [] {
    auto* e = new krevo_test::KernelEnv();
    e->run([] {
      krevo::register_console(&capture_console);
      krevo::radix_tree_init();
      krevo::idr_init_cache();
    });
    return e;
  }();
  return *env;
}

std::thread start_on_cpu1(std::function<void()> fn) {
  kenv();
  return std::thread([fn = std::move(fn)] {
    kenv().run_on(1, fn);
    sim::set_current_cpu(nullptr);
  });
}

std::string klog() { return log_text(); }

int warnings_in(const std::string& file) {
  const std::string& s = log_text();
  std::string needle = "WARNING: ";
  int n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) {
    size_t eol = s.find('\n', p);
    if (s.substr(p, eol - p).find(file) != std::string::npos) n++;
  }
  return n;
}

}  // namespace containers_test
