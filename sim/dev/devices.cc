// The BCM7584's register blocks as the board models them.
#include "sim/devices.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/uart.h"

namespace sim {

namespace {

constexpr std::uint32_t kUartBase[3] = {0x10406800, 0x10406840, 0x10406880};
constexpr unsigned kUartClockHz = 81000000;

template <typename T>
T& model_at(Board& board, std::uint32_t base) {
  T* dev = dynamic_cast<T*>(board.bus().device_at(base));
  if (!dev) {
    std::fprintf(stderr, "board: no device model at 0x%08x\n", base);
    std::abort();
  }
  return *dev;
}

template <typename T>
T* install(Board& board, std::uint32_t base, std::uint32_t size, std::unique_ptr<T> dev) {
  T* p = dev.get();
  board.bus().map(base, size, p);
  board.own(std::move(dev));
  return p;
}

}  // namespace

Intc& l1_intc(Board& board) { return model_at<Intc>(board, kL1Base); }
L2Intc& hif_l2(Board& board) { return model_at<L2Intc>(board, kHifL2Base); }
L2Intc& pm_l2(Board& board) { return model_at<L2Intc>(board, kPmL2Base); }
WakeTimer& wake_timer(Board& board) { return model_at<WakeTimer>(board, kWakeTimerBase); }
TimerBlock& timer_block(Board& board) { return model_at<TimerBlock>(board, kTimerBlockBase); }
ChipCtrl& chip_ctrl(Board& board) { return model_at<ChipCtrl>(board, kChipCtrlBase); }
BmipsCore& bmips_core(Board& board) { return model_at<BmipsCore>(board, kBmipsCoreBase); }
RegStore& aon_pinmux(Board& board) { return model_at<RegStore>(board, kAonPinmuxBase); }
RegStore& power_block(Board& board) { return model_at<RegStore>(board, kPowerBase); }
RegStore& usb_block(Board& board) { return model_at<RegStore>(board, kUsbBase); }
SataBlock& sata_block(Board& board) { return model_at<SataBlock>(board, kSataBase); }
RegStore& ebi_block(Board& board) { return model_at<RegStore>(board, kEbiBase); }
RegStore& nand_cs_block(Board& board) { return model_at<RegStore>(board, kNandCsBase); }

void install_devices(Board& board) {
  Bus& bus = board.bus();

  Intc* l1 = install(board, kL1Base, kL1Window, std::make_unique<Intc>(board, bus, kL1Base));
  L2Intc* hif = install(board, kHifL2Base, kL2SideSize,
                        std::make_unique<L2Intc>("hif-l2", bus, kHifL2Base, 1));
  hif->set_output(0, l1->line(kIrqHifL2));
  // The always-on block's level-2 controller has a CPU side and a PCI side; only the
  // CPU side is wired to the level-1 controller.
  L2Intc* pm = install(board, kPmL2Base, 2 * kL2SideSize,
                       std::make_unique<L2Intc>("pm-l2", bus, kPmL2Base, 2));
  pm->set_output(0, l1->line(kIrqPmL2));

  WakeTimer* wk = install(board, kWakeTimerBase, kWakeTimerSize, std::make_unique<WakeTimer>(board.clock(), board.settings().wktmr_start));
  wk->set_irq(pm->input(kPmL2WakeTimerBit));
  install(board, kTimerBlockBase, kTimerBlockSize, std::make_unique<TimerBlock>(board.clock()));

  ChipCtrl* chip = install(board, kChipCtrlBase, kChipCtrlSize, std::make_unique<ChipCtrl>(bus, kChipCtrlBase));
  chip->set_reset_hook([&board] {
    if (board.exit_hook) {
      board.exit_hook(kChipResetExitStatus);
      return;
    }
    board.halt_cpu_thread(kChipResetExitStatus);
  });
  chip->set_ids(board.settings().chip_family, board.settings().chip_product);
  chip->set_options(board.settings().chip_options);
  BmipsCore* core =
      install(board, kBmipsCoreBase, BmipsCore::kSize, std::make_unique<BmipsCore>(bus, kBmipsCoreBase));
  for (unsigned i = 0; i < board.ncpus(); i++) board.cpu(i).core = core;

  const Settings& set = board.settings();
  install(board, kAonPinmuxBase, kAonPinmuxSize,
          std::make_unique<RegStore>("aon-pinmux", kAonPinmuxBase, kAonPinmuxSize));
  install(board, kPowerBase, kPowerSize, std::make_unique<RegStore>("power", kPowerBase, kPowerSize));
  RegStore* usb = install(board, kUsbBase, kUsbSize, std::make_unique<RegStore>("usb", kUsbBase, kUsbSize));
  for (unsigned i = 0; i < 8; i++) usb->set(kUsbBase + 4 * i, set.usb_caps[i], true);
  usb->set(kUsbCtrl, set.usb_ioc_set ? 0x30 : 0);
  SataBlock* sata = install(board, kSataBase, kSataSize, std::make_unique<SataBlock>());
  sata->set(0x1018100C, set.sata_ports_implemented, true);
  sata->set(0x10181000, 0x40000001);  // capabilities: native command queuing offered
  RegStore* ebi = install(board, kEbiBase, kEbiSize, std::make_unique<RegStore>("ebi", kEbiBase, kEbiSize));
  for (unsigned j = 0; j < 5; j++) {
    ebi->set(kEbiBase + 8 * j, set.ebi_cs_base[j]);
    ebi->set(kEbiBase + 8 * j + 4, set.ebi_cs_config[j]);
  }
  ebi->set(0x10410D20, set.ebi_spi_cs);
  install(board, kNandCsBase, kNandCsSize, std::make_unique<RegStore>("nand-cs", kNandCsBase, kNandCsSize))
      ->set(kNandCsBase, set.nand_cs_select);

  for (unsigned i = 0; i < 3; i++) {
    Uart* u = install(board, kUartBase[i], 0x40, std::make_unique<Uart>("uart" + std::to_string(i), kUartClockHz));
    u->set_irq(l1->line(kIrqUart[i]));
    board.add_uart(u);
  }
}

}  // namespace sim
