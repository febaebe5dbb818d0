// The processor's DMA mapping operations (arch/mips/mm/dma-default.cc). Devices see memory
// by physical address and do not snoop the caches: a DMA address is the physical address,
// and every transfer is bracketed by the cache work its direction needs.
#pragma once
#include <krevo/dma-mapping.h>
#include <krevo/types.h>

namespace krevo {

// The table as start-up fills it.
extern dma_map_ops mips_default_dma_map_ops;

// Invalidates the read-ahead cache when the device may have written the buffer (any
// direction but DMA_TO_DEVICE).
void plat_unmap_dma_mem(device* dev, dma_addr_t dma_addr, size_t size, dma_data_direction dir);

// Start-up: level 1 puts the read-ahead invalidation into the table's sync-for-processor
// slots; level 5 has nothing to do.
int brcm_setup_dma_ops();
int mips_dma_init();

}  // namespace krevo
