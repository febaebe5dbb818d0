// The 8250 serial driver's platform data: a list of port descriptions ended by an
// all-zero one.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr u8 UPIO_MEM32 = 3;         // 32-bit memory-mapped registers
constexpr u32 UPF_SKIP_TEST = 0x40, UPF_FIXED_TYPE = 0x08000000, UPF_IOREMAP = 0x80000000;
constexpr unsigned PORT_16550A = 4;

struct plat_serial8250_port {
  unsigned long iobase;   // I/O port base
  void* membase;          // mapped register base
  u32 mapbase;            // physical register address
  unsigned irq;
  unsigned long irqflags;
  unsigned uartclk;       // input clock in Hz
  void* private_data;
  u8 regshift;
  u8 iotype;
  u8 hub6;
  u32 flags;
  unsigned type;
  unsigned (*serial_in)(void*, int);
  void (*serial_out)(void*, int, int);
  void (*set_termios)(void*, void*, void*);
  int (*handle_irq)(void*);
  void (*pm)(void*, unsigned, unsigned);
  void (*dl_write)(void*, int);
};
static_assert(sizeof(plat_serial8250_port) == 64);
static_assert(offsetof(plat_serial8250_port, mapbase) == 8 &&
              offsetof(plat_serial8250_port, uartclk) == 20 &&
              offsetof(plat_serial8250_port, regshift) == 28 &&
              offsetof(plat_serial8250_port, flags) == 32 && offsetof(plat_serial8250_port, type) == 36);

}  // namespace krevo
