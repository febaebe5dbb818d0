#include "kenv.h"

#include <cstdio>
#include <cstdlib>

#include "sim/cpu.h"
#include <krevo/idr.h>
#include <krevo/printk.h>
#include <krevo/radix-tree.h>
#include <krevo/rcupdate.h>
#include <krevo/smp.h>

namespace containers_test {

namespace {

ContainersBoard* current_board = nullptr;

void capture(krevo::console*, const char* s, unsigned n) {
  if (current_board) current_board->append_log(s, n);
}

// A static of the image, so kernel memory whichever board is running.
krevo::console capture_console = {
    .name = "capture", .write = capture, .flags = krevo::CON_ENABLED | krevo::CON_ANYTIME};

}  // namespace

ContainersBoard::ContainersBoard() {
  if (current_board) {
    std::fprintf(stderr, "containers test: a second board while one is running\n");
    std::abort();
  }
  current_board = this;
  env_.run([] {
    for (unsigned cpu = 0; cpu < krevo::NR_CPUS; cpu++) {
      *per_cpu_ptr(krevo::radix_tree_preloads, cpu) = {};
      *per_cpu_ptr(krevo::idr_preload_head, cpu) = nullptr;
      *per_cpu_ptr(krevo::idr_preload_cnt, cpu) = 0;
    }
    krevo::register_console(&capture_console);
    krevo::radix_tree_init();
    krevo::idr_init_cache();
  });
}

ContainersBoard::~ContainersBoard() {
  env_.run([] {
    krevo::rcu_barrier();
    krevo::unregister_console(&capture_console);
  });
  current_board = nullptr;
}

std::string ContainersBoard::log() {
  std::lock_guard<std::mutex> g(log_lock_);
  return log_;
}

void ContainersBoard::append_log(const char* s, unsigned n) {
  std::lock_guard<std::mutex> g(log_lock_);
  log_.append(s, n);
}

ContainersBoard& board() {
  if (!current_board) {
    std::fprintf(stderr, "containers test: no board is running (the test is no CONTAINERS_TEST)\n");
    std::abort();
  }
  return *current_board;
}

std::thread start_on_cpu1(std::function<void()> fn) {
  krevo_test::KernelEnv* env = &board().env();
  return std::thread([env, fn = std::move(fn)] {
    env->run_on(1, fn);
    sim::set_current_cpu(nullptr);
  });
}

std::string klog() { return board().log(); }

int warnings_in(const std::string& file) {
  std::string s = klog();
  std::string needle = "WARNING: ";
  int n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) {
    size_t eol = s.find('\n', p);
    if (s.substr(p, eol - p).find(file) != std::string::npos) n++;
  }
  return n;
}

}  // namespace containers_test
