// The whole board: every register block in its window at its chip address, and the board's own
// test program running over the real models.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "test_models.h"
#include "vboard/emmc.h"
#include "vboard/machine_board.h"
#include "vboard/machine_host.h"
#include "vboard/sdhost.h"

namespace vboard {
namespace {

using test::image;

TEST(Board, EveryBlockHasItsWindowAtItsChipAddress) {
  Board b;
  ASSERT_TRUE(b.ok()) << b.error();
  const std::map<std::uint32_t, std::string> chip = {
      {0xE0001000, "fio"},   {0xE0002000, "sdhost0"}, {0xE0003000, "vic0"},  {0xE000C000, "sdhost1"},
      {0xE0010000, "vic1"},  {0xE001A000, "i2s0"},    {0xE001C000, "vic2"},  {0xE8005000, "uart0"},
      {0xE8009000, "gpio0"}, {0xE800A000, "gpio1"},   {0xE800E000, "gpio2"}, {0xE8010000, "gpio3"},
      {0xE8015000, "rtc"},   {0xE8016000, "iomux"},   {0xEC170000, "rct"},   {0xF0002000, "l2c310"},
  };
  std::map<std::uint32_t, std::string> mapped;
  for (const auto& w : b.machine().windows()) mapped[w.base] = w.block;
  EXPECT_EQ(mapped, chip);
}

// The board's options reach the models: the card's registers, its media's geometry and host
// 0's options (host 1 keeps the defaults).
TEST(Board, OptionsReachTheCardAndHostZero) {
  BoardOptions o;
  o.capacity = 64ull << 20;
  o.boot_size_mult = 4;
  o.emmc.spec_vers = 3;
  o.emmc.hs52 = false;
  o.emmc.addressing = EmmcAddressing::Sector;
  o.host0.require_bus_power = true;
  Board b(o);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.card()->storage().geometry().boot_size_mult, 4u);
  EXPECT_EQ(b.card()->storage().sectors(Area::Boot1), 4u * 256);
  EXPECT_EQ((b.card()->csd()[0] >> 2) & 0xF, 3u);  // SPEC_VERS, bits 125:122
  EXPECT_EQ(b.card()->ext_csd()[ext_csd::kDeviceType], 0x01u);
  EXPECT_TRUE(b.card()->sector_mode());
  // Host 0 without BusPower: the card hears nothing. CMD0 still completes (no response).
  Clock& clock = b.machine().clock();
  for (unsigned n : {0u, 1u}) {
    SdHost& h = *b.sd_host(n);
    h.write(sdreg::ClkCtrl, 2, 0x4005);
    h.write(sdreg::NorIntStaEn, 2, 0x01FF);
    h.write(sdreg::ErrIntStaEn, 2, 0x03FF);
    h.write(sdreg::Argument, 4, 0x40FF8080);
    h.write(sdreg::Cmd, 2, (1 << 8) | sdbit::Rsp48);
  }
  clock.advance(ticks_from_us(2000));
  EXPECT_EQ(b.sd_host(0)->read(sdreg::ErrIntSta, 2), sdbit::CmdTimeoutErr);
  EXPECT_EQ(b.machine().violations().count_rule("issued with BusPower off"), 1u);
  EXPECT_EQ(b.card()->log().entries().size(), 0u);
  EXPECT_EQ(b.sd_host(1)->read(sdreg::ErrIntSta, 2), sdbit::CmdTimeoutErr);  // no card there
  // Values the device cannot have leave the board unbuilt, with a message.
  for (auto bad : {+[](BoardOptions& x) { x.emmc.addressing = EmmcAddressing::Byte; x.capacity = 8ull << 30; },
                   +[](BoardOptions& x) { x.emmc.spec_vers = 5; },
                   +[](BoardOptions& x) { x.boot_size_mult = 300; }}) {
    BoardOptions x;
    bad(x);
    Board nb(x);
    EXPECT_FALSE(nb.ok());
    EXPECT_FALSE(nb.error().empty());
  }
}

TEST(Board, TestProgramTouchesEveryBlockAndPaysForItsConsole) {
  std::string live;
  BoardOptions o;
  o.console_out = [&](std::uint8_t c) { live.push_back(static_cast<char>(c)); };
  Board b(o);
  std::string err;
  ASSERT_TRUE(b.machine().load_file(image("testprog.elf"), &err)) << err;
  StopReport r = b.machine().run();
  ASSERT_EQ(r.reason, StopReason::End) << r.text();
  EXPECT_EQ(live, b.console());
  EXPECT_NE(b.console().find("vboard test program"), std::string::npos);
  for (const auto& w : b.machine().windows()) EXPECT_GT(w.accesses, 0u) << w.block;
  EXPECT_TRUE(b.machine().violations().list().empty());
  // 8N1 at divisor latch 1 and UART clock divider 13: 2,080 ticks a byte.
  TimeSplit t = split_time(b.machine().clock(), b.machine().clock().now());
  EXPECT_EQ(t.console, 2080u * b.console().size());
  ResultRecord rec = read_result(b.machine());
  EXPECT_TRUE(rec.valid());
  EXPECT_FALSE(rec.failed());
}

TEST(Board, SdmaWorkloadLandsOnTheCardAcrossA512KiBBoundary) {
  Board b;
  Machine& m = b.machine();
  std::string err;
  ASSERT_TRUE(m.load_file(image("perf.elf"), &err)) << err;
  // 33 pieces of 16 KiB from 0x00200200: piece 31 crosses the boundary at 0x00280000.
  const std::uint32_t pieces = 33;
  m.write_u32(m.find_symbol("perf_pieces")->address, pieces);
  StopReport r = m.run();
  ASSERT_EQ(r.reason, StopReason::End) << r.text();
  EXPECT_EQ(m.read_u32(m.find_symbol("perf_errors")->address), 0u);
  EXPECT_EQ(m.read_u32(m.find_symbol("perf_mismatches")->address), 0u);
  EXPECT_EQ(m.read_u32(m.find_symbol("perf_dma_pauses")->address), 1u);
  EXPECT_EQ(b.dma_pauses(), 1u);
  std::uint32_t waits = m.read_u32(m.find_symbol("perf_timer_waits")->address);
  EXPECT_GT(waits, 0u);
  EXPECT_EQ(b.timer_pauses(), waits);
  CardStats s = b.card_stats();
  EXPECT_EQ(s.sectors[0][1], pieces * 32);
  EXPECT_EQ(s.sectors[0][0], pieces * 32);
  // The user area holds the RAM it was written from, sector by sector.
  std::vector<std::uint8_t> sector(512);
  for (std::uint32_t lba = 0; lba < pieces * 32; lba += 7) {
    b.card()->storage().read(Area::User, lba, sector.data());
    EXPECT_EQ(sector, m.read_bytes(0x00200200 + lba * 512, 512)) << lba;
  }
  EXPECT_FALSE(b.card()->storage().written(Area::User, pieces * 32));
  EXPECT_TRUE(m.violations().list().empty());
}

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

TEST(Board, AbnormalEndReportsTheLastCardCommands) {
  BoardOptions o;
  o.machine.budgets.virtual_ticks = ticks_from_us(20000);  // runs out in the middle of the pieces
  Board b(o);
  Machine& m = b.machine();
  std::string err;
  ASSERT_TRUE(m.load_file(test::image("perf.elf"), &err)) << err;
  StopReport r = m.run();
  ASSERT_EQ(r.reason, StopReason::VirtualBudget) << r.text();
  ASSERT_EQ(r.card_commands.size(), 16u);
  const auto& log = b.card()->log().entries();
  ASSERT_GT(log.size(), 16u);
  // The newest command of the log is the last line of the report.
  auto last = log.rbegin();
  while (last->type != CardLogEntry::Type::Command) ++last;
  EXPECT_EQ(r.card_commands.back(), CardLog::to_json(*last));
  EXPECT_NE(r.text().find(r.card_commands.front()), std::string::npos);
}

TEST(BoardSnapshot, EachCaseStartsFromTheSameInitialisedBoard) {
  Board b;
  Machine& m = b.machine();
  std::string err;
  ASSERT_TRUE(m.load_file(test::image("perf.elf"), &err)) << err;
  ASSERT_TRUE(m.run_to("main").ok);
  auto up = m.call("bring_up", {});
  ASSERT_TRUE(up.ok) << up.error;
  const std::uint32_t errors = m.find_symbol("perf_errors")->address;
  ASSERT_EQ(m.read_u32(errors), 0u);
  const std::size_t commands_at_start = b.card()->log().entries().size();
  auto snap = b.snapshot(&err);
  ASSERT_TRUE(snap) << err;

  std::uint32_t buf = m.alloc(16384, 4096);
  std::vector<std::uint8_t> data(16384);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_TRUE(m.write(buf, data.data(), data.size()));

  struct Case {
    const char* fault;        // armed after the snapshot; empty: none
    std::uint32_t want_errors;
  };
  const Case cases[] = {{"", 0}, {"cmd=25 nth=1 data-crc block=3", 1}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    b.restore(*snap);
    EXPECT_EQ(b.card()->log().entries().size(), commands_at_start);
    EXPECT_FALSE(b.card()->storage().written(Area::User, 64));  // nothing of an earlier case
    std::uint32_t again = m.alloc(16384, 4096);
    ASSERT_EQ(again, buf);  // the allocator is back too
    ASSERT_TRUE(m.write(buf, data.data(), data.size()));
    std::optional<int> id;
    if (*c.fault) id = m.faults().add(c.fault, &err);
    auto w = m.call("transfer", {25u, buf, 64u, 0u});
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(m.read_u32(errors), c.want_errors);
    if (id) {
      EXPECT_EQ(m.faults().fired(*id), 1);
    }
    // Blocks before a bad one land; the rest of the piece does not.
    EXPECT_TRUE(b.card()->storage().written(Area::User, 64));
    EXPECT_EQ(b.card()->storage().written(Area::User, 64 + 31), c.want_errors == 0);
  }
  b.restore(*snap);
  EXPECT_TRUE(m.faults().empty());
}

TEST(BoardSnapshot, ARestoreLoadsTheImageFileAgainAfterItIsGone) {
  // The journal holds the loaded file open, not a copy of its bytes: a restore still has it
  // when the file was removed (a build replaced it) after the load.
  char tmpl[] = "/tmp/vboard-snap-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string copy = dir + "/perf.elf";
  {
    std::ifstream in(test::image("perf.elf"), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  Board b;
  Machine& m = b.machine();
  std::string err;
  ASSERT_TRUE(m.load_file(copy, &err)) << err;
  ASSERT_TRUE(m.run_to("main").ok);
  const std::uint32_t pieces = m.read_u32(m.find_symbol("perf_pieces")->address);
  auto snap = b.snapshot(&err);
  ASSERT_TRUE(snap) << err;
  std::remove(copy.c_str());
  ::rmdir(dir.c_str());
  b.restore(*snap);
  EXPECT_EQ(m.read_u32(m.find_symbol("perf_pieces")->address), pieces);
  auto up = m.call("bring_up", {});
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_EQ(m.read_u32(m.find_symbol("perf_errors")->address), 0u);
}

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p, std::size_t limit = SIZE_MAX) {
  std::ifstream f(p, std::ios::binary);
  std::string s;
  for (char c; s.size() < limit && f.get(c);) s.push_back(c);
  return s;
}

// Two runs of one image and one plan, each on a new device directory, leave the same console,
// command log, device record and sectors. The plan tears a block, so the run writes, reads back
// and reports a mismatch: data, faults and the result all take part.
TEST(Board, SameImageAndPlanGiveTheSameConsoleFilesAndCommandLog) {
  char tmpl[] = "/tmp/vboard-det-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const std::uint32_t pieces = 3;
  struct Run {
    std::string console, log, result;
    std::uint32_t mismatches = 0;
    long fired = 0;
  };
  auto run = [&](const char* name) {
    Run out;
    BoardOptions o;
    o.emmc_dir = (root / name).string();
    Board b(o);
    EXPECT_TRUE(b.ok()) << b.error();
    Machine& m = b.machine();
    std::string err;
    EXPECT_TRUE(m.load_file(test::image("perf.elf"), &err)) << err;
    m.write_u32(m.find_symbol("perf_pieces")->address, pieces);
    auto id = m.faults().add("cmd=25 nth=2 write-torn block=7 bytes=100", &err);
    EXPECT_TRUE(id) << err;
    StopReport r = m.run();
    EXPECT_EQ(r.reason, StopReason::End) << r.text();
    EXPECT_TRUE(b.flush_storage(&err)) << err;
    out.console = b.console();
    out.log = b.command_log_jsonl();
    out.mismatches = m.read_u32(m.find_symbol("perf_mismatches")->address);
    out.fired = id ? m.faults().fired(*id) : 0;
    ResultRecord rec = read_result(m);
    out.result = decode_result(rec);
    return out;
  };
  Run a = run("a");
  Run b = run("b");
  EXPECT_EQ(a.fired, 1);
  EXPECT_GT(a.mismatches, 0u);
  EXPECT_NE(a.result.find("verdict: FAIL"), std::string::npos) << a.result;
  EXPECT_EQ(a.console, b.console);
  EXPECT_EQ(a.log, b.log);
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.mismatches, b.mismatches);
  // The files, read after the boards are gone: the record and the written sectors.
  EXPECT_EQ(slurp(root / "a" / "device.json"), slurp(root / "b" / "device.json"));
  const std::size_t written = std::size_t{pieces} * 16384;
  const std::string ua = slurp(root / "a" / "user.img", written + 512);
  EXPECT_EQ(ua.size(), written + 512);
  EXPECT_EQ(ua, slurp(root / "b" / "user.img", written + 512));
  EXPECT_NE(ua.substr(0, written), std::string(written, '\xFF'));
  for (const char* f : {"boot1.img", "boot2.img"}) EXPECT_EQ(fs::file_size(root / "a" / f), fs::file_size(root / "b" / f));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vboard
