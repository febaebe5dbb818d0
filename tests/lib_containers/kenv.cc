#include "kenv.h"

#include <krevo/printk.h>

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
    e->run([] { krevo::register_console(&capture_console); });
    return e;
  }();
  return *env;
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
