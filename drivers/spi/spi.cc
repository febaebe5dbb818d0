// The SPI core (interim): controllers by bus number, devices recorded on them.
#include <new>

#include <krevo/errno.h>
#include <krevo/lock_guard.h>
#include <krevo/slab.h>
#include <krevo/spi/spi.h>
#include <krevo/string.h>

namespace krevo {

namespace {
DEFINE_SPINLOCK(spi_lock);
spi_master* spi_masters;
}  // namespace

int spi_register_master(spi_master* master) {
  SpinLockIrqSave g(spi_lock);
  for (spi_master* m = spi_masters; m; m = m->next)
    if (m->bus_num == master->bus_num) return -EBUSY;
  master->next = spi_masters;
  spi_masters = master;
  return 0;
}

void spi_unregister_master(spi_master* master) {
  SpinLockIrqSave g(spi_lock);
  for (spi_master** p = &spi_masters; *p; p = &(*p)->next) {
    if (*p == master) {
      *p = master->next;
      return;
    }
  }
}

spi_master* spi_busnum_to_master(u16 bus_num) {
  SpinLockIrqSave g(spi_lock);
  for (spi_master* m = spi_masters; m; m = m->next)
    if (m->bus_num == bus_num) return m;
  return nullptr;
}

spi_device* spi_new_device(spi_master* master, const spi_board_info* chip) {
  if (!master || !chip) return nullptr;
  auto* spi = static_cast<spi_device*>(kzalloc(sizeof(spi_device), GFP_KERNEL));
  if (!spi) return nullptr;
  new (&spi->dev) device{};
  spi->master = master;
  strlcpy(spi->modalias, chip->modalias, sizeof(spi->modalias));
  spi->chip_select = chip->chip_select;
  spi->mode = chip->mode;
  spi->max_speed_hz = chip->max_speed_hz;
  spi->irq = chip->irq;
  spi->dev.platform_data = const_cast<void*>(chip->platform_data);
  SpinLockIrqSave g(spi_lock);
  spi_device** free_slot = nullptr;
  for (spi_device*& d : master->devices) {
    if (d && d->chip_select == chip->chip_select) {
      kfree(spi);
      return nullptr;
    }
    if (!d && !free_slot) free_slot = &d;
  }
  if (!free_slot) {
    kfree(spi);
    return nullptr;
  }
  *free_slot = spi;
  return spi;
}

}  // namespace krevo
