/*
 * Builds the simulated board and answers questions about it. The constructor runs build(), which
 * opens the eMMC storage, creates the device models, links them through raw pointers and
 * callbacks, and then maps them onto the machine's bus. A refused setting stops build() early with
 * a reason in error_ and the models unmade. A snapshot holds no device state: restore() discards
 * the models, runs build() again and replays the journal. The statistics methods work from what
 * the models recorded.
 */
#include "vboard/machine_board.h"

#include <filesystem>
#include <sstream>

#include "vboard/cache_protocol.h"
#include "vboard/emmc.h"
#include "vboard/emmc_storage.h"
#include "vboard/sdhost.h"
#include "vboard/soc.h"

namespace vboard {

// Members are destroyed in reverse order, so the hosts go before the card they use, the card
// before its storage, and the UART and flash I/O before the Rct they point to.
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
  std::unique_ptr<EmmcStorage> storage;
  std::unique_ptr<EmmcCard> card;
  std::unique_ptr<SdHost> host0, host1;
};

// machine_ is made from opt_.machine, so opt_ has to be initialised before it. opt_ is kept
// because restore() calls build() with it again.
Board::Board(BoardOptions opt)
    : opt_(std::move(opt)), machine_(std::make_unique<Machine>(opt_.machine)), impl_(std::make_unique<Impl>()) {
  build();
}

void Board::build() {
  Context& ctx = machine_->context();
  Impl& i = *impl_;

  // The eMMC's media first: a refused directory leaves the board without a card.
  if (opt_.emmc_dir.empty()) {
    EmmcGeometry g;
    // Division drops any part of the capacity that does not fill a sector.
    if (opt_.capacity) g.user_sectors = *opt_.capacity / kSectorSize;
    if (opt_.fill) g.fill = *opt_.fill;
    if (opt_.boot_size_mult) g.boot_size_mult = *opt_.boot_size_mult;
    if (std::string why = g.check(); !why.empty()) {
      error_ = why;
      return;
    }
    i.storage = EmmcStorage::in_memory(g);
  } else {
    // A new directory is made, but not its parents: say so rather than pass on the system's
    // bare "No such file or directory".
    std::filesystem::path dir(opt_.emmc_dir);
    // A trailing slash leaves the filename empty: "cards/emmc/" becomes "cards/emmc". Otherwise
    // the parent taken below would be the new directory itself, and its absence would be reported
    // as an error.
    if (!dir.has_filename()) dir = dir.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::path parent = dir.parent_path();
      // A bare name such as "emmc" has no parent path, so the current directory is checked
      // instead.
      if (parent.empty()) parent = ".";
      if (!std::filesystem::is_directory(parent, ec)) {
        error_ = "eMMC device " + opt_.emmc_dir + ": cannot be created: the directory " + parent.string() +
                 " does not exist";
        return;
      }
    }
    EmmcDeviceRequest req;
    req.directory = opt_.emmc_dir;
    if (opt_.capacity) req.user_sectors = *opt_.capacity / kSectorSize;
    req.fill = opt_.fill;
    req.boot_size_mult = opt_.boot_size_mult;
    i.storage = EmmcStorage::open_directory(req, &error_);
    if (!i.storage) {
      // Makes sure a failed open leaves a reason even when the storage gave none.
      if (error_.empty()) error_ = "cannot open the eMMC directory " + opt_.emmc_dir;
      return;
    }
  }
  // Compares sector counts, so a device of exactly 4 GiB still passes: its last byte has address
  // 2^32 - 1.
  if (opt_.emmc.addressing == EmmcAddressing::Byte && i.storage->geometry().user_sectors > (1ull << 32) / kSectorSize) {
    error_ = "a byte-addressed device reaches 4 GiB at most";
    i.storage.reset();
    return;
  }
  if (opt_.emmc.spec_vers > 4 || (opt_.emmc.ext_csd_rev != 6 && opt_.emmc.ext_csd_rev != 7)) {
    error_ = "the eMMC's SPEC_VERS is 0 to 4 and its EXT_CSD_REV 6 or 7";
    i.storage.reset();
    return;
  }

  // The Rct comes first because the UART, the flash I/O and both hosts' clock callbacks keep a
  // pointer to it.
  i.rct = std::make_unique<Rct>(ctx);
  UartOptions uo;
  uo.rct = i.rct.get();
  // During a replay the bytes still collect in the UART's console() text, but are not sent to
  // console_out a second time.
  uo.on_byte = [this](std::uint8_t c) {
    if (!replaying_ && opt_.console_out) opt_.console_out(c);
  };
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
  {  // the level-2 side of the cache-protocol check
    CacheProtocol& cp = machine_->cache_protocol();
    // Level 2 holds RAM lines only while it is enabled and the MMU maps RAM cacheable; with the
    // MMU off (as on this board, which models no translation) no data access is cacheable.
    cp.set_l2_enabled([l2 = i.l2c.get(), m = machine_.get()] { return l2->enabled() && m->mmu_enabled(); });
    // l2_by_pa() only queues a line, and l2_sync() applies the queue. Both must therefore arrive
    // in the order the operations were recorded.
    i.l2c->on_operation([&cp](L2c310::Op op, std::uint32_t v) {
      switch (op) {
        case L2c310::Op::Sync: cp.l2_sync(); break;
        case L2c310::Op::InvPa: cp.l2_by_pa(CacheProtocol::L2Op::Invalidate, v); break;
        case L2c310::Op::CleanPa: cp.l2_by_pa(CacheProtocol::L2Op::Clean, v); break;
        case L2c310::Op::CleanInvPa: cp.l2_by_pa(CacheProtocol::L2Op::CleanInvalidate, v); break;
        default: break;  // by way: names no address
      }
    });
  }

  i.card = std::make_unique<EmmcCard>(ctx, *i.storage, opt_.emmc);
  // The caller's settings for host 0 are kept, except for the name, the fault switch and the clock
  // source, which are fixed here.
  SdHostOptions h0 = opt_.host0;
  h0.name = "sdhost0";
  h0.apply_faults = true;
  // A callback rather than a number, since sd48_hz() follows the PLL and post-divider registers as
  // they are rewritten, and is 0 while the divider is 0.
  h0.base_clock_hz = [r = i.rct.get()] { return r->sd48_hz(); };
  i.host0 = std::make_unique<SdHost>(ctx, i.card.get(), h0);
  SdHostOptions h1;
  h1.name = "sdhost1";
  h1.base_clock_hz = [r = i.rct.get()] { return r->sdio_hz(); };
  h1.apply_faults = false;  // the plan's host-side rules aim at the eMMC's host
  // This host has no card behind it.
  i.host1 = std::make_unique<SdHost>(ctx, nullptr, h1);
  // Registered once both hosts exist, because the listener keeps their raw pointers.
  i.rct->on_sd_clock_change([h0 = i.host0.get(), h1 = i.host1.get()](Rct::SdClock c, std::uint64_t was, std::uint64_t now) {
    (c == Rct::SdClock::Sd48 ? h0 : h1)->base_clock_changed(was, now);
  });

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
  m.set_card_command_source([c = i.card.get()](std::size_t n) { return c->log().last_commands(n); });
}

// Defined here, where Impl is complete, as destroying the unique_ptr to it requires.
Board::~Board() = default;

struct Board::Snapshot {
  std::vector<Machine::JournalEntry> journal;
  FaultPlan plan;
};

// Returns null, with the reason in error if given, when replaying the journal could not bring the
// present state back.
std::shared_ptr<const Board::Snapshot> Board::snapshot(std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return nullptr;
  };
  if (!ok()) return fail("the board was not built");
  if (!opt_.emmc_dir.empty()) return fail("the eMMC is a device directory: its files cannot be rolled back");
  if (!machine_->journal_replayable()) return fail("a CPU/RAM snapshot was restored: the state is not in the journal");
  auto s = std::make_shared<Snapshot>();
  s->journal = machine_->journal();
  s->plan = machine_->faults();
  return s;
}

// Pointers and references obtained earlier from card(), uart(), console() and the like dangle
// after this call and must be fetched again.
void Board::restore(const Snapshot& s) {
  // Models first (they cancel their events on the clock they were built with), then a new
  // engine and new models, then the journal once more.
  impl_.reset();
  machine_->rebuild();
  impl_ = std::make_unique<Impl>();
  build();
  replaying_ = true;
  machine_->replay(s.journal);
  replaying_ = false;
  // Assigned after the replay, so that the saved plan replaces whatever the replay left in it.
  machine_->faults() = s.plan;
}

// The static empty string gives the returned reference something to refer to when no UART was
// built.
const std::string& Board::console() const {
  static const std::string none;
  return impl_->uart ? impl_->uart->console() : none;
}

// Every logged command is counted, but sectors only for the block reads (17, 18) and writes (24,
// 25) that have a direction. A CMD25 write of 8 sectors to boot1 adds 8 to sectors[1][1]; an area
// other than boot1 or boot2 goes to row 0.
CardStats Board::card_stats() const {
  CardStats s;
  if (!impl_->card) return s;
  for (const auto& e : impl_->card->log().entries()) {
    if (e.type != CardLogEntry::Type::Command) continue;
    ++s.commands;
    if (e.direction.empty() || (e.index != 17 && e.index != 18 && e.index != 24 && e.index != 25)) continue;
    std::size_t a = e.area == "boot1" ? 1 : e.area == "boot2" ? 2 : 0;
    std::size_t d = e.direction == "write" ? 1 : 0;
    s.sectors[a][d] += e.count;
  }
  return s;
}

std::string Board::command_log_jsonl() const {
  if (!impl_->card) return {};
  std::ostringstream out;
  impl_->card->log().write_jsonl(out);
  return out.str();
}

std::uint64_t Board::dma_pauses() const {
  // build() makes both hosts or neither, so testing host0 covers host1.
  return impl_->host0 ? impl_->host0->sdma_pauses() + impl_->host1->sdma_pauses() : 0;
}

// Counts the times the counter was set running straight from being held at 0. Writes of 1, 0 give
// one pause; 1, 2, 0 give none, because the freeze-only write clears held.
std::uint64_t Board::timer_pauses() const {
  if (!impl_->rct) return 0;
  std::uint64_t n = 0;
  bool held = false;
  for (std::uint32_t v : impl_->rct->writes_to(Rct::kTimerCtrl)) {
    bool counting = (v & (Rct::kTimerHold | Rct::kTimerFreeze)) == 0;
    if (counting && held) ++n;
    held = (v & Rct::kTimerHold) != 0;
  }
  return n;
}

// Without storage there is nothing to commit, which counts as success.
bool Board::flush_storage(std::string* error) { return impl_->storage ? impl_->storage->commit(error) : true; }

// These accessors return null if build() stopped early, and the indexed ones also for a number out
// of range. The board keeps ownership.
EmmcCard* Board::card() { return impl_->card.get(); }
SdHost* Board::sd_host(unsigned n) { return n == 0 ? impl_->host0.get() : n == 1 ? impl_->host1.get() : nullptr; }
Rct* Board::rct() { return impl_->rct.get(); }
Uart* Board::uart() { return impl_->uart.get(); }
GpioGroup* Board::gpio(unsigned group) { return group < 4 ? impl_->gpio[group].get() : nullptr; }
PinMux* Board::iomux() { return impl_->iomux.get(); }
RtcPower* Board::rtc() { return impl_->rtc.get(); }
Vic* Board::vic(unsigned bank) { return bank < 3 ? impl_->vic[bank].get() : nullptr; }
I2s* Board::i2s() { return impl_->i2s.get(); }
L2c310* Board::l2c() { return impl_->l2c.get(); }

}  // namespace vboard
