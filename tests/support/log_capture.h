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
