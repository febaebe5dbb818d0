// Captures what the kernel log sends to consoles while it is in scope. Construct and
// destroy it inside KernelEnv::run.
#pragma once
#include <cstdio>
#include <string>

#include <krevo/printk.h>

class LogCapture {
 public:
  LogCapture() {
    std::snprintf(con_.name, sizeof(con_.name), "capture");
    con_.write = &LogCapture::write;
    con_.flags = 0;
    current_ = this;
    krevo::register_console(&con_);
  }
  ~LogCapture() {
    krevo::unregister_console(&con_);
    current_ = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  static void write(krevo::console*, const char* s, unsigned n) {
    if (current_) current_->text_.append(s, n);
  }
  static inline LogCapture* current_ = nullptr;
  krevo::console con_{};
  std::string text_;
};

// Sends the kernel log to stderr as well (a death test matches what its child wrote
// there). Call inside KernelEnv::run.
inline void kernel_log_to_stderr() {
  static krevo::console con{};
  std::snprintf(con.name, sizeof(con.name), "stderr");
  con.write = [](krevo::console*, const char* s, unsigned n) { (void)std::fwrite(s, 1, n, stderr); };
  krevo::register_console(&con);
}
