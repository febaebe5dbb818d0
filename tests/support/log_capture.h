// Captures what the kernel log sends to consoles while it is in scope. Construct and
// destroy it inside KernelEnv::run.
#pragma once
#include <cstdio>
#include <string>

#include <krevo/printk.h>

// A console line without the time prefix "[%5lu.%06lu] " that records are rendered with.
inline std::string strip_log_times(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    size_t end = eol == std::string::npos ? text.size() : eol + 1;
    size_t p = at;
    if (p < end && text[p] == '[') {
      size_t q = p + 1;
      while (q < end && text[q] == ' ') q++;
      size_t digits = q;
      while (q < end && text[q] >= '0' && text[q] <= '9') q++;
      bool secs = q > digits;
      if (secs && q < end && text[q] == '.') {
        size_t frac = ++q;
        while (q < end && text[q] >= '0' && text[q] <= '9') q++;
        if (q - frac == 6 && q + 1 < end && text[q] == ']' && text[q + 1] == ' ') p = q + 2;
      }
    }
    out.append(text, p, end - p);
    at = end;
  }
  return out;
}

class LogCapture {
 public:
  LogCapture() {
    std::snprintf(con_.name, sizeof(con_.name), "capture");
    con_.write = &LogCapture::write;
    // Enabled whatever the command line asked for, and printing on any processor.
    con_.flags = krevo::CON_ENABLED | krevo::CON_ANYTIME;
    current_ = this;
    krevo::register_console(&con_);
    // Not the registration's own announcement.
    text_.clear();
  }
  ~LogCapture() {
    krevo::unregister_console(&con_);
    current_ = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // What the consoles got, without the records' time prefixes.
  std::string text() const { return strip_log_times(text_); }
  // What the consoles got.
  const std::string& raw() const { return text_; }
  void clear() { text_.clear(); }

 private:
  static void write(krevo::console*, const char* s, unsigned n) {
    if (current_) current_->text_.append(s, n);
  }
  static inline LogCapture* current_ = nullptr;
  krevo::console con_{};
  std::string text_;
};

// What a console that copies the log to stderr writes: the records without their time
// prefixes, and not the consoles' own "enabled" announcements, so that death tests match
// the messages as they stand.
inline void log_to_stderr(const char* s, unsigned n) {
  std::string text = strip_log_times(std::string(s, n));
  if (text.rfind("console [", 0) == 0 && text.find("] enabled\n") != std::string::npos) return;
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

// Sends the kernel log to stderr as well (a death test matches what its child wrote
// there). Call inside KernelEnv::run.
inline void kernel_log_to_stderr() {
  static krevo::console con{};
  std::snprintf(con.name, sizeof(con.name), "stderr");
  con.write = [](krevo::console*, const char* s, unsigned n) { log_to_stderr(s, n); };
  con.flags = krevo::CON_ENABLED | krevo::CON_ANYTIME;
  krevo::register_console(&con);
}
