#include "vboard/machine_board.h"

#include "vboard/sdhost.h"
#include "vboard/soc.h"

namespace vboard {

struct Board::Impl {
  std::unique_ptr<Rct> rct;
  std::unique_ptr<Uart> uart;
  std::unique_ptr<FlashIo> fio;
  std::array<std::unique_ptr<GpioGroup>, 4> gpio;
  std::unique_ptr<PinMux> iomux;
  std::unique_ptr<RtcPower> rtc;
  std::array<std::unique_ptr<Vic>, 3> vic;
  std::unique_ptr<I2s> i2s;
  std::unique_ptr<L2c310> l2c;
  std::unique_ptr<SdHost> host0, host1;
};

Board::Board(BoardOptions opt)
    : opt_(std::move(opt)), machine_(std::make_unique<Machine>(opt_.machine)), impl_(std::make_unique<Impl>()) {
  Context& ctx = machine_->context();
  Impl& i = *impl_;

  i.rct = std::make_unique<Rct>(ctx);
  UartOptions uo;
  uo.rct = i.rct.get();
  uo.on_byte = opt_.console_out;
  i.uart = std::make_unique<Uart>(ctx, uo);
  FioOptions fo;
  fo.rct = i.rct.get();
  i.fio = std::make_unique<FlashIo>(ctx, fo);
  for (unsigned g = 0; g < 4; ++g) i.gpio[g] = std::make_unique<GpioGroup>(ctx, GpioOptions{g});
  i.iomux = std::make_unique<PinMux>(ctx);
  i.rtc = std::make_unique<RtcPower>(ctx);
  for (unsigned b = 0; b < 3; ++b) i.vic[b] = std::make_unique<Vic>(ctx, VicOptions{b});
  i.i2s = std::make_unique<I2s>(ctx);
  L2cOptions lo;
  lo.enabled = opt_.l2_enabled;
  i.l2c = std::make_unique<L2c310>(ctx, lo);

  SdHostOptions h0;
  h0.name = "sdhost0";
  h0.base_clock_hz = [r = i.rct.get()] { return r->sd48_hz(); };
  i.host0 = std::make_unique<SdHost>(ctx, nullptr, h0);
  SdHostOptions h1;
  h1.name = "sdhost1";
  h1.base_clock_hz = [r = i.rct.get()] { return r->sdio_hz(); };
  h1.apply_faults = false;  // the plan's host-side rules aim at the eMMC's host
  i.host1 = std::make_unique<SdHost>(ctx, nullptr, h1);

  Machine& m = *machine_;
  m.attach(0xE0001000, *i.fio);
  m.attach(0xE0002000, *i.host0);
  m.attach(0xE0003000, *i.vic[0]);
  m.attach(0xE000C000, *i.host1);
  m.attach(0xE0010000, *i.vic[1]);
  m.attach(0xE001A000, *i.i2s);
  m.attach(0xE001C000, *i.vic[2]);
  m.attach(0xE8005000, *i.uart);
  m.attach(0xE8009000, *i.gpio[0]);
  m.attach(0xE800A000, *i.gpio[1]);
  m.attach(0xE800E000, *i.gpio[2]);
  m.attach(0xE8010000, *i.gpio[3]);
  m.attach(0xE8015000, *i.rtc);  // its registers begin 0x20 in; the model counts from the window
  m.attach(0xE8016000, *i.iomux);
  m.attach(0xEC170000, *i.rct);
  m.attach(0xF0002000, *i.l2c);
}

Board::~Board() = default;

const std::string& Board::console() const {
  static const std::string none;
  return impl_->uart ? impl_->uart->console() : none;
}

CardStats Board::card_stats() const { return {}; }

std::string Board::command_log_jsonl() const { return {}; }

std::uint64_t Board::dma_pauses() const { return impl_->host0->sdma_pauses() + impl_->host1->sdma_pauses(); }

bool Board::flush_storage(std::string*) { return true; }

Rct* Board::rct() { return impl_->rct.get(); }
Uart* Board::uart() { return impl_->uart.get(); }

}  // namespace vboard
