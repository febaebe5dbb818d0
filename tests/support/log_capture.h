// Captures what the kernel log writes to consoles while it is alive. Construct it
// inside KernelEnv::run (registering a console takes the log's lock).
#pragma once
#include <string>

#include <krevo/printk.h>

namespace krevo_test {

class LogCapture {
 public:
  LogCapture() {
    con_.owner = this;
    con_.write = [](krevo::console* c, const char* s, unsigned n) {
      static_cast<Con*>(c)->owner->text_.append(s, n);
    };
    krevo::register_console(&con_);
  }
  ~LogCapture() { krevo::unregister_console(&con_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }
  bool contains(const std::string& s) const { return text_.find(s) != std::string::npos; }

 private:
  struct Con : krevo::console {
    LogCapture* owner = nullptr;
  };
  Con con_{};
  std::string text_;
};

}  // namespace krevo_test
