// The SD host register layer, host driver and flash I/O block inside the programmer image on the
// virtual board: the registers each start writes, the read bounce and the SDMA boundary, the
// full reset and what follows it, the clock divider, refused starts, and the buffers the DMA
// may touch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../boot_device_start.h"
#include "sdhost_layout.h"
#include "vboard/emmc.h"
#include "vboard/machine_board.h"
#include "vboard/sdhost.h"
#include "vboard/soc_rct.h"

namespace {

namespace L = sdhost_layout;
using vboard::SdHostWrite;

// The environment variable, read at run time, wins over the macro of the same name that was fixed
// when the test was built, so one test binary can be pointed at another build directory.
std::string image_path() {
  const char* dir = std::getenv("KEST_TARGET_BUILD_DIR");
  return std::string(dir ? dir : KEST_TARGET_BUILD_DIR) + "/kest_fwprog.elf";
}

constexpr std::uint32_t kWindow = 512 * 1024;

// Register offsets of the SD host block.
constexpr std::uint32_t kDmaAddr = 0x00, kBlockSz = 0x04, kBlockCnt = 0x06, kArgument = 0x08, kXfrMode = 0x0C,
                        kCmd = 0x0E, kHost = 0x28, kPower = 0x29, kClkCtrl = 0x2C, kTmo = 0x2E, kReset = 0x2F;

// The programmer image stopped at the boot device's initialisation, or after it.
class Rig {
 public:
  // `m_` refers into `board_`, so `board_` must stay declared before it: members are initialised
  // in declaration order, whatever the initialiser list says.
  Rig() : m_(board_.machine()) {}

  // Fills in `host_`, which `host()` and `card()` build on; until this has succeeded they give no
  // usable guest address. The image is then stopped at the boot device's initialisation, which has
  // not run yet.
  bool start() { return kest_board_start::to_boot_device_init(m_, image_path(), &host_); }
  // Calls into the image; a call that does not return within its budgets is a test failure.
  int call(const std::string& fn, const std::vector<vboard::Machine::Arg>& args) {
    // The budget bounds a guest call that hangs. A failed call is recorded with EXPECT, so the
    // test goes on with whatever is in r0; callers that depend on success must still check the
    // code returned.
    vboard::Budgets b;
    b.wall_seconds = 20;
    auto r = m_.call(fn, args, b);
    EXPECT_TRUE(r.ok) << fn << ": " << r.error << "\n" << r.stop.text();
    return static_cast<int>(r.r0);
  }
  // Kept apart from `start()` so that a test can take `mark()` between the two and see the
  // register writes of the initialisation itself.
  void boot_init() { call("KestNonOS_BootDeviceInit", {}); }

  vboard::Board& board() { return board_; }
  vboard::Machine& m() { return m_; }
  vboard::SdHost& sd() { return *board_.sd_host(0); }
  std::uint32_t host() const { return host_; }
  // The address of the Card field inside the host record, not a value read from it. The offset
  // comes from the layout header, since the host compiler may lay the record out differently from
  // the target's.
  std::uint32_t card() const { return host_ + L::kHostCard; }
  std::uint32_t symbol(const std::string& name) const {
    const auto* s = m_.find_symbol(name);
    EXPECT_NE(s, nullptr) << name;
    return s ? s->address : 0;
  }

  // A buffer `from_boundary` bytes past (negative: before) the 512 KiB window boundary at
  // 0x00080000. Low RAM below the image is free, while the embedded images may leave the guest
  // allocator little room above it.
  std::uint32_t buffer(std::uint32_t size, std::int64_t from_boundary) {
    // Nothing is reserved: the same offset gives the same address again, so two buffers in one
    // test must be kept apart by their offsets. The sum is signed 64-bit so that a negative offset
    // works: -256 gives 0x0007FF00.
    const std::int64_t at = std::int64_t{kWindow} + from_boundary;
    EXPECT_TRUE(at >= 0x10000 && at + size <= 0x100000) << "test buffer outside low RAM";
    return static_cast<std::uint32_t>(at);
  }
  // Repeatable bytes that differ from seed to seed, so stale data from another case does not pass
  // for the expected data. Bits 16 to 23 of the generator are used because its lowest bits repeat
  // after very few steps. The unsigned arithmetic wraps by design.
  static std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
  }
  // Reads the card's storage directly, past the driver and the controller, so a driver error
  // cannot hide itself in the comparison.
  std::vector<std::uint8_t> media(std::uint64_t lba, std::size_t sectors) {
    std::vector<std::uint8_t> v(sectors * 512);
    for (std::size_t i = 0; i < sectors; ++i) board_.card()->storage().read(vboard::Area::User, lba + i, v.data() + 512 * i);
    return v;
  }

  // A position in the register write log, to be taken before the action under test;
  // `writes_since()` returns a copy of what was logged from there on, which later calls do not
  // change.
  std::size_t mark() { return board_.sd_host(0)->writes().size(); }
  std::vector<SdHostWrite> writes_since(std::size_t k) {
    const auto& w = sd().writes();
    return {w.begin() + static_cast<std::ptrdiff_t>(k), w.end()};
  }
  // Returns the matching rules as text instead of a count, so that a comparison with an empty list
  // prints what was violated.
  std::vector<std::string> violations(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& v : m_.violations().list())
      if (v.rule.find(needle) != std::string::npos) out.push_back(v.block + ": " + v.rule);
    return out;
  }
  // Violations at the SD host or the card, other than the one the driver keeps on purpose (it
  // never sets HiSpeedEnable).
  std::vector<std::string> unexpected_violations() {
    std::vector<std::string> out;
    for (const auto& v : m_.violations().list()) {
      // `rfind(..., 0) == 0` is a prefix test and takes in every block whose name begins with
      // "sdhost"; the card's name must match in full.
      const bool storage = v.block.rfind("sdhost", 0) == 0 || v.block == "emmc";
      if (storage && v.rule.find("HiSpeedEnable 0") == std::string::npos) out.push_back(v.block + ": " + v.rule);
    }
    return out;
  }
  // Counts what the card logged, not writes to the command register, so a command that never
  // reached the card is not counted.
  std::size_t card_commands(unsigned index) {
    std::size_t n = 0;
    for (const auto& e : board_.card()->log().entries())
      n += e.type == vboard::CardLogEntry::Type::Command && e.index == index;
    return n;
  }

 private:
  vboard::Board board_;
  vboard::Machine& m_;
  std::uint32_t host_ = 0;
};

// A macro, not a function: GTEST_SKIP and ASSERT_TRUE leave by returning from the function they
// stand in, which has to be the test body. In a helper they would end only the helper and the test
// would run on without a started image.
#define SDHOST_START(rig)                                                                   \
  do {                                                                                      \
    if (!std::filesystem::exists(image_path()))                                             \
      GTEST_SKIP() << "no " << image_path() << " (the programmer image does not link yet)"; \
    ASSERT_TRUE((rig).start());                                                             \
  } while (0)

// The last write to a register (offset and width) among `w`, or -1.
std::int64_t last_value(const std::vector<SdHostWrite>& w, std::uint32_t off, unsigned size) {
  // Wider than any register, so that -1 cannot be a written value. An expected 0 therefore demands
  // that 0 was really written; a register left alone fails the check.
  std::int64_t v = -1;
  for (const auto& x : w)
    if (x.offset == off && x.size == size) v = x.value;
  return v;
}
// Position of the first write to `off` at or after `from`, or w.size().
std::size_t find_write(const std::vector<SdHostWrite>& w, std::uint32_t off, std::size_t from = 0) {
  // Compares the offset alone, not the width: a 32-bit write at 0x04 would not be found as a write
  // to the block count at 0x06.
  for (std::size_t i = from; i < w.size(); ++i)
    if (w[i].offset == off) return i;
  return w.size();
}

// ---- Starts --------------------------------------------------------------------------------------

TEST(SdHostStarts, DataStartsProgramTheTransferThenIssueTheCommand) {
  Rig r;
  SDHOST_START(r);
  r.boot_init();

  struct Case {
    const char* wrapper;
    unsigned index;
    std::uint32_t blocks;
    bool write;
    std::uint16_t xfr_mode;  // as the command goes out
    std::uint16_t block_cnt;
  };
  // The transfer modes differ in a few bits: 0x10 is the read direction (0x0011 against 0x0001),
  // and the multi-block rows add 0x26 for count, multi-block select and Auto-CMD12, so 0x0011 +
  // 0x26 = 0x0037.
  const Case cases[] = {
      // single-block: no block count, multi-block or Auto-CMD12; read sets the direction
      {"KestNonOS_SdReadSingleBlock", 17, 1, false, 0x0011, 0},
      {"KestNonOS_SdWriteSingleBlock", 24, 1, true, 0x0001, 0},
      // multi-block: count, multi-block select and Auto-CMD12 on
      {"KestNonOS_SdReadMultipleBlock", 18, 8, false, 0x0037, 8},
      {"KestNonOS_SdWriteMultipleBlock", 25, 3, true, 0x0027, 3},
  };
  // All cases use this sector on one card, in order, so the CMD18 read begins with the block the
  // CMD24 case wrote.
  const std::uint32_t sector = 2048;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrapper);
    // The longest case is 8 * 512 = 4096 bytes and starts 4096 past a boundary, so no case crosses
    // a window and the DMA address must be the buffer's own.
    const std::uint32_t buf = r.buffer(c.blocks * 512, 4096);
    const auto data = Rig::pattern(c.blocks * 512, c.index);
    // Filled for the reads too: a read that left the buffer untouched would then leave the pattern
    // there, not the sectors' content.
    r.m().write(buf, data.data(), data.size());
    const std::size_t k = r.mark();
    // The single-block wrappers take no block count, so the argument lists differ.
    const int rc = (c.index == 17 || c.index == 24)
                       ? r.call(c.wrapper, {r.host(), r.card(), sector, buf})
                       : r.call(c.wrapper, {r.host(), r.card(), sector, static_cast<std::int32_t>(c.blocks), buf});
    ASSERT_EQ(rc, 0);
    const auto w = r.writes_since(k);
    const std::size_t cmd = find_write(w, kCmd);
    ASSERT_LT(cmd, w.size());
    // Only the writes ahead of the command, so that `last_value()` gives what was in force when
    // the command went out.
    const std::vector<SdHostWrite> before(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(cmd));
    EXPECT_EQ(w[cmd].size, 2u);
    // For CMD17 this is 0x113A. Bit 0x20 is the data-present flag; the same value without it,
    // 0x1A, is what a command without data carries.
    EXPECT_EQ(w[cmd].value, (c.index << 8) | 0x3Au) << "R1 with CRC and index checks, data present";
    EXPECT_EQ(last_value(before, kXfrMode, 2), c.xfr_mode);
    EXPECT_EQ(last_value(before, kBlockSz, 2), 0x7200) << "512-byte blocks, 512 KiB SDMA boundary";
    EXPECT_EQ(last_value(before, kBlockCnt, 2), c.block_cnt);
    EXPECT_EQ(last_value(before, kTmo, 1), 0x0E);
    EXPECT_EQ(last_value(before, kDmaAddr, 4), buf) << "straight from the caller's buffer";
    EXPECT_EQ(last_value(before, kArgument, 4), sector);
    // If the register was not written in this start, -1 & 0x1A is 0x1A and the check fails, so
    // each data start has to write it again.
    EXPECT_EQ(last_value(before, kHost, 1) & 0x1A, 0x08) << "8-bit bus, single-address DMA";
    // The transfer registers are set before the argument, the argument before the command.
    const std::size_t dma = find_write(before, kDmaAddr), blk = find_write(before, kBlockSz),
                      cnt = find_write(before, kBlockCnt), arg = find_write(before, kArgument),
                      xfr = find_write(before, kXfrMode), tmo = find_write(before, kTmo);
    // A register that was not written has the position `before.size()`, which breaks the strict
    // chain. The argument, last in the chain, is covered by its value check above.
    EXPECT_LT(xfr, tmo);
    EXPECT_LT(tmo, dma);
    EXPECT_LT(dma, blk);
    EXPECT_LT(blk, cnt);
    EXPECT_LT(cnt, arg);
    if (c.write) {
      EXPECT_EQ(r.media(sector, c.blocks), data);
    } else {
      EXPECT_EQ(r.m().read_bytes(buf, data.size()), r.media(sector, c.blocks));
    }
  }
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});
}

TEST(SdHostStarts, BusTestsAndExtCsdReadUseTheirOwnCountAndTimeout) {
  Rig r;
  SDHOST_START(r);
  // Taken before the initialisation, because its own commands are what this test looks at.
  const std::size_t k = r.mark();
  r.boot_init();
  const auto w = r.writes_since(k);
  // For each data command of the initialisation: the block count and data time-out in force.
  struct Want {
    unsigned index;
    std::int64_t block_cnt, tmo;
  };
  const Want wants[] = {{8, 0, 0x0E}, {19, 1, 0x07}, {14, 1, 0x07}, {17, 0, 0x0E}, {18, 1, 0x0E}};
  for (const Want& want : wants) {
    SCOPED_TRACE("CMD" + std::to_string(want.index));
    std::size_t at = w.size();
    // Takes the first command with this index that carries data; the 0x20 test skips one with the
    // same index sent without data.
    for (std::size_t i = 0; i < w.size(); ++i)
      if (w[i].offset == kCmd && (w[i].value >> 8) == want.index && (w[i].value & 0x20)) {
        at = i;
        break;
      }
    ASSERT_LT(at, w.size()) << "not issued with data";
    const std::vector<SdHostWrite> before(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(at));
    // The count of CMD18 is not compared, so the 1 in its row has no effect; its time-out is still
    // checked.
    if (want.index != 18) {
      EXPECT_EQ(last_value(before, kBlockCnt, 2), want.block_cnt);
    }
    EXPECT_EQ(last_value(before, kTmo, 1), want.tmo);
  }
}

TEST(SdHostStarts, CommandWithoutDataWritesOnlyArgumentAndCommand) {
  Rig r;
  SDHOST_START(r);
  r.boot_init();
  const std::size_t k = r.mark();
  ASSERT_EQ(r.call("KestNonOS_SdSetBlockLength", {r.host(), r.card(), 512}), 0);
  const auto w = r.writes_since(k);
  const std::size_t cmd = find_write(w, kCmd);
  ASSERT_LT(cmd, w.size());
  // CMD16: 16 << 8 is 0x1000, plus 0x1A for the response checks without the data-present bit.
  EXPECT_EQ(w[cmd].value, 0x101Au);
  EXPECT_EQ(last_value(w, kArgument, 4), 512);
  for (const auto& x : w) {
    EXPECT_NE(x.offset, kXfrMode);
    EXPECT_NE(x.offset, kBlockSz);
    EXPECT_NE(x.offset, kDmaAddr);
  }
}

// ---- DMA window ----------------------------------------------------------------------------------

TEST(SdHostDma, ReadAcrossAWindowGoesThroughTheFlashIoBuffer) {
  Rig r;
  SDHOST_START(r);
  r.boot_init();
  const std::uint32_t fio = r.symbol("g_FioBuf");
  struct Case {
    std::int64_t from_boundary;
    std::uint32_t blocks;
    bool bounced;
  };
  // What counts is whether the buffer spans the boundary, not whether it touches it. One block at
  // -256 ends 256 bytes beyond and is bounced; one at -512 ends exactly on it and is not. Four
  // blocks (2048 bytes) cross from -1024 but only reach the boundary from -2048.
  const Case cases[] = {{-256, 1, true}, {-512, 1, false}, {-1024, 4, true}, {-2048, 4, false}, {0, 2, false}};
  std::uint32_t sector = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from_boundary) + " bytes from a boundary, " + std::to_string(c.blocks) + " blocks");
    const auto data = Rig::pattern(c.blocks * 512, sector);
    for (std::uint32_t i = 0; i < c.blocks; ++i)
      r.board().card()->storage().write(vboard::Area::User, sector + i, data.data() + 512 * i);
    const std::uint32_t buf = r.buffer(c.blocks * 512, c.from_boundary);
    const std::size_t k = r.mark();
    const int rc = c.blocks == 1 ? r.call("KestNonOS_SdReadSingleBlock", {r.host(), r.card(), sector, buf})
                                 : r.call("KestNonOS_SdReadMultipleBlock",
                                          {r.host(), r.card(), sector, static_cast<std::int32_t>(c.blocks), buf});
    ASSERT_EQ(rc, 0);
    // The last address written, so a transfer resumed at a boundary would show up here as well as
    // a wrong start address.
    EXPECT_EQ(last_value(r.writes_since(k), kDmaAddr, 4), c.bounced ? fio : buf);
    EXPECT_EQ(r.m().read_bytes(buf, data.size()), data);
    // More than the longest case's 4 blocks, so each case reads sectors of its own, with a pattern
    // seeded by its sector number.
    sector += 16;
  }
}

TEST(SdHostDma, WriteAcrossAWindowPausesAtTheBoundaryAndResumesThere) {
  Rig r;
  SDHOST_START(r);
  r.boot_init();
  const std::uint32_t buf = r.buffer(4 * 512, -1024);  // two blocks each side of the boundary
  const auto data = Rig::pattern(4 * 512, 7);
  r.m().write(buf, data.data(), data.size());
  // The counter runs from the board's start, so only its growth over the call says anything about
  // this write.
  const std::uint64_t pauses = r.board().dma_pauses();
  const std::size_t k = r.mark();
  ASSERT_EQ(r.call("KestNonOS_SdWriteMultipleBlock", {r.host(), r.card(), 6000u, 4, buf}), 0);
  EXPECT_EQ(r.board().dma_pauses() - pauses, 1u);
  std::vector<std::uint32_t> dma_writes;
  for (const auto& x : r.writes_since(k))
    if (x.offset == kDmaAddr) dma_writes.push_back(x.value);
  // With the buffer at 0x0007FC00, the second address is 0x00080000. Writes go out from the
  // caller's buffer even across a boundary; only reads are bounced.
  EXPECT_EQ(dma_writes, (std::vector<std::uint32_t>{buf, buf + 1024})) << "the start, then the boundary once";
  EXPECT_EQ(r.media(6000, 4), data);
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});
}

TEST(SdHostDma, BuffersTheDmaMayTouchAreWholeCacheLines) {
  Rig r;
  SDHOST_START(r);
  const auto* fio = r.m().find_symbol("g_FioBuf");
  ASSERT_NE(fio, nullptr);
  EXPECT_EQ(fio->address % 32, 0u);
  EXPECT_EQ(fio->size, 524288u);
  // With a size of exactly one window as well, a transfer that fits in this buffer cannot cross a
  // boundary, which is what lets it serve for bounced reads.
  EXPECT_EQ(fio->address % kWindow, 0u) << "the whole of one DMA window";
}

// ---- Reset, power and clock ----------------------------------------------------------------------

TEST(SdHostReset, AfterAFullResetPowerAndClockAreAppliedAgainAtTheOfferedVoltage) {
  Rig r;
  SDHOST_START(r);
  r.boot_init();
  const std::uint32_t buf = r.buffer(512, 8192);
  const auto data = Rig::pattern(512, 3);
  r.board().card()->storage().write(vboard::Area::User, 300, data.data());
  // A read fails with a data CRC: the completion poll resets the whole controller. The next
  // command must find bus power and the card clock as before.
  r.m().faults().add("cmd=17 data-crc block=1");
  const std::size_t k = r.mark();
  // This read is meant to hit the fault, so its result is not looked at; the second one must
  // succeed.
  r.call("KestNonOS_SdReadSingleBlock", {r.host(), r.card(), 300u, buf});
  ASSERT_EQ(r.call("KestNonOS_SdReadSingleBlock", {r.host(), r.card(), 300u, buf}), 0);
  EXPECT_EQ(r.m().read_bytes(buf, 512), data);

  const auto w = r.writes_since(k);
  // `find_write()` does not look at values, and a write to the reset register without bit 0 is not
  // a full reset, so the search is spelled out here.
  const std::size_t reset = [&] {
    for (std::size_t i = 0; i < w.size(); ++i)
      if (w[i].offset == kReset && (w[i].value & 1)) return i;
    return w.size();
  }();
  ASSERT_LT(reset, w.size()) << "no full reset after the error";
  const std::size_t retry = find_write(w, kCmd, reset);
  ASSERT_LT(retry, w.size()) << "no command after the reset";
  std::vector<std::uint32_t> power;
  bool clock = false;
  // Only what lies between the reset and the next command counts: power and clock restored any
  // later would come too late for that command.
  for (std::size_t i = reset; i < retry; ++i) {
    if (w[i].offset == kPower) power.push_back(w[i].value);
    if (w[i].offset == kClkCtrl && w[i].size == 2 && (w[i].value & 0x5) == 0x5) clock = true;
  }
  // 3.3 V selected first, then BusPower on at that voltage.
  EXPECT_EQ(power, (std::vector<std::uint32_t>{0x0E, 0x0F}));
  EXPECT_TRUE(clock) << "the clock divider and enables written again";
  EXPECT_EQ(r.violations("BusPower"), std::vector<std::string>{});
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});
  // The host records power on and the card's address again.
  EXPECT_NE(r.m().read_bytes(r.host() + L::kHostIosPowerMode, 1).at(0), 0);
}

TEST(SdHostReset, ResumeAfterSetUpPowersTheBusAtTheOfferedVoltage) {
  Rig r;
  SDHOST_START(r);
  const std::size_t k = r.mark();
  r.boot_init();
  std::vector<std::uint32_t> power;
  for (const auto& x : r.writes_since(k))
    if (x.offset == kPower) power.push_back(x.value);
  // Must be an ASSERT, as the next lines index the first two entries.
  ASSERT_GE(power.size(), 2u);
  EXPECT_EQ(power[0], 0x0Eu);
  EXPECT_EQ(power[1], 0x0Fu);
  EXPECT_EQ(r.violations("BusVoltagSel"), std::vector<std::string>{});
}

TEST(SdHostClock, DividerNeverChangesUnderARunningCardClock) {
  Rig r;
  SDHOST_START(r);
  const std::size_t k = r.mark();
  r.boot_init();
  // A recovery: the card initialised again from the settings the host runs.
  EXPECT_EQ(r.call("KestNonOS_SdInitCard", {r.host(), r.card(), 2, 0u}), 0);
  EXPECT_EQ(r.violations("SDClkFreqSel changed"), std::vector<std::string>{});
  // The initialisation does change the divider (identification, then the card clock).
  std::vector<unsigned> dividers;
  // Collects the dividers written with the card clock enabled (bit 2), dropping consecutive
  // repeats. At least two must remain, or the absence of violations above would prove nothing
  // about changing the divider.
  for (const auto& x : r.writes_since(k))
    if (x.offset == kClkCtrl && x.size == 2 && (x.value & 4) && (dividers.empty() || dividers.back() != (x.value >> 8)))
      dividers.push_back(x.value >> 8);
  EXPECT_GE(dividers.size(), 2u);
}

// ---- Refused starts ------------------------------------------------------------------------------

TEST(SdHostRefusal, BusyLinesRefuseTheStartAndLeaveNoRequestInFlight) {
  struct Case {
    const char* plan;
    const char* wrapper;
    unsigned index;
  };
  const Case cases[] = {
      {"inhibit-stuck which=cmd reads=forever", "KestNonOS_SdSetBlockLength", 16},
      {"inhibit-stuck which=dat reads=forever", "KestNonOS_SdReadSingleBlock", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    // A new board for each case, because the fault lasts forever and would also block the next
    // one.
    Rig r;
    SDHOST_START(r);
    r.boot_init();
    const std::uint32_t buf = r.buffer(512, 4096);
    // The initialisation may already have sent this command, so the count is compared with its
    // value before the call, not with zero.
    const std::size_t before = r.card_commands(c.index);
    const std::uint64_t pauses = r.board().timer_pauses();
    // Added only after the initialisation, which needs the lines free.
    r.m().faults().add(c.plan);
    const int rc = c.index == 16 ? r.call(c.wrapper, {r.host(), r.card(), 512})
                                 : r.call(c.wrapper, {r.host(), r.card(), 0u, buf});
    EXPECT_NE(rc, 0);
    EXPECT_EQ(r.card_commands(c.index), before) << "nothing was sent";
    // The host record must not keep pointing at a request that was never sent.
    EXPECT_EQ(r.m().read_u32(r.host() + L::kHostPMrq), 0u);
    // A refused start leaves nothing for the completion poll to wait for.
    EXPECT_EQ(r.board().timer_pauses() - pauses, 0u);
  }
}

// ---- Post-dividers and the flash I/O block -------------------------------------------------------

TEST(SdHostPostscaler, EachHostHasItsOwnDivider) {
  Rig r;
  SDHOST_START(r);
  const std::size_t rct_writes = r.board().rct()->writes().size();
  r.call("KestRTSL_SDSetPostscaler", {1, 0x0023u});
  std::vector<std::uint32_t> offsets;
  // Walks only the writes made since the count was taken; exactly one is allowed, so a write that
  // also touched another host's register would fail.
  for (std::size_t i = rct_writes; i < r.board().rct()->writes().size(); ++i)
    offsets.push_back(r.board().rct()->writes()[i].offset);
  EXPECT_EQ(offsets, std::vector<std::uint32_t>{0x430});
  EXPECT_EQ(static_cast<std::uint32_t>(r.call("KestRTSL_SDGetPostscaler", {1})), 0x23u);
  // Reading back host 1 alone would not show a divider shared by both hosts; host 0 must still
  // hold something else.
  EXPECT_NE(static_cast<std::uint32_t>(r.call("KestRTSL_SDGetPostscaler", {0})), 0x23u);
}

TEST(FlashIo, StartUpPulsesTheResetsAsWholeWords) {
  Rig r;
  SDHOST_START(r);
  // The log covers everything since the board was created, so start-up must write this register
  // exactly twice: the resets set together, then all cleared in one word.
  EXPECT_EQ(r.board().rct()->writes_to(0x74), (std::vector<std::uint32_t>{0xB, 0x0}));
  EXPECT_EQ(r.call("KestRTSL_FioGetBuf", {}), static_cast<int>(r.symbol("g_FioBuf")));
}

}  // namespace
