#include "sim/uart.h"

namespace sim {

namespace {
enum : unsigned { RBR_THR = 0, IER = 1, IIR_FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };
constexpr std::uint8_t LSR_DR = 0x01, LSR_THRE = 0x20, LSR_TEMT = 0x40;
constexpr std::uint8_t IER_RDI = 0x01, IER_THRI = 0x02;
constexpr std::uint8_t LCR_DLAB = 0x80;
constexpr std::size_t kRxFifo = 64;
}  // namespace

Uart::Uart(std::string name, unsigned clock_hz) : Device(std::move(name)), clock_hz_(clock_hz) {}

void Uart::set_sink(std::function<void(const char*, std::size_t)> sink) {
  std::lock_guard<std::recursive_mutex> g(m_);
  sink_ = std::move(sink);
}

void Uart::emit(const char* data, std::size_t len) {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (sink_) sink_(data, len);
}

void Uart::receive(const char* data, std::size_t len) {
  std::lock_guard<std::recursive_mutex> g(m_);
  for (std::size_t i = 0; i < len; i++)
    if (rx_.size() < kRxFifo) rx_.push_back(static_cast<std::uint8_t>(data[i]));
  update_irq();
}

std::uint32_t Uart::read(std::uint32_t offset, unsigned) {
  std::lock_guard<std::recursive_mutex> g(m_);
  switch (offset >> 2) {
    case RBR_THR:
      if (lcr_ & LCR_DLAB) return dll_;
      if (rx_.empty()) return 0;
      {
        std::uint8_t c = rx_.front();
        rx_.pop_front();
        update_irq();
        return c;
      }
    case IER:
      return (lcr_ & LCR_DLAB) ? dlm_ : ier_;
    case IIR_FCR: {
      std::uint8_t fifo = (fcr_ & 1) ? 0xC0 : 0;
      if ((ier_ & IER_RDI) && !rx_.empty()) return fifo | 0x04;
      if ((ier_ & IER_THRI) && thre_pending_) {
        thre_pending_ = false;  // reading IIR clears the transmitter interrupt
        update_irq();
        return fifo | 0x02;
      }
      return fifo | 0x01;
    }
    case LCR: return lcr_;
    case MCR: return mcr_;
    case LSR: return LSR_THRE | LSR_TEMT | (rx_.empty() ? 0 : LSR_DR);
    case MSR: return 0xB0;  // CTS, DSR, DCD
    case SCR: return scr_;
  }
  return 0;
}

void Uart::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::uint8_t v = static_cast<std::uint8_t>(value);
  switch (offset >> 2) {
    case RBR_THR:
      if (lcr_ & LCR_DLAB) {
        dll_ = v;
      } else {
        char c = static_cast<char>(v);
        if (mcr_ & 0x10) {  // loopback
          if (rx_.size() < kRxFifo) rx_.push_back(v);
        } else if (sink_) {
          sink_(&c, 1);
        }
        thre_pending_ = true;  // the transmitter is instantly empty again
      }
      break;
    case IER:
      if (lcr_ & LCR_DLAB) {
        dlm_ = v;
      } else {
        if ((v & IER_THRI) && !(ier_ & IER_THRI)) thre_pending_ = true;
        ier_ = v & 0x0F;
      }
      break;
    case IIR_FCR:
      fcr_ = v;
      if (v & 0x02) rx_.clear();
      break;
    case LCR: lcr_ = v; break;
    case MCR: mcr_ = v & 0x1F; break;
    case SCR: scr_ = v; break;
    default: break;
  }
  update_irq();
}

void Uart::update_irq() {
  bool level = ((ier_ & IER_RDI) && !rx_.empty()) || ((ier_ & IER_THRI) && thre_pending_);
  if (level != irq_level_) {
    irq_level_ = level;
    if (irq_) irq_(level);
  }
}

}  // namespace sim
