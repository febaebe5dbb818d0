// The SPI core: controllers ("masters") by bus number and the devices on their chip
// selects (interim: a table of buses that a controller driver or a test adds; devices are
// recorded on their bus, no driver binds to them).
#pragma once
#include <krevo/device.h>
#include <krevo/types.h>

namespace krevo {

// A board's description of one SPI device.
struct spi_board_info {
  char modalias[32];  // the driver's name
  const void* platform_data;
  void* controller_data;
  int irq;
  u32 max_speed_hz;
  u16 bus_num;
  u16 chip_select;
  u16 mode;
};

constexpr unsigned SPI_MAX_DEVICES = 8;

struct spi_master;

struct spi_device {
  device dev;
  spi_master* master;
  char modalias[32];
  u16 chip_select;
  u16 mode;
  u32 max_speed_hz;
  int irq;
};

struct spi_master {
  device dev;
  s16 bus_num;
  u16 num_chipselect;
  spi_device* devices[SPI_MAX_DEVICES];
  spi_master* next;
};

// Adds the controller on its bus number: 0, or -EBUSY when the bus has one.
[[nodiscard]] int spi_register_master(spi_master* master);
void spi_unregister_master(spi_master* master);
// The controller of that bus, or null.
spi_master* spi_busnum_to_master(u16 bus_num);
// A new device on the controller from the description (its platform data is referenced,
// not copied), or null when memory is short, the chip select is taken or the controller
// is full.
spi_device* spi_new_device(spi_master* master, const spi_board_info* chip);

}  // namespace krevo
