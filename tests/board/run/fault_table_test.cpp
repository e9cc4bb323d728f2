// The programmer image with the default set on a fresh 4 GiB device, one card or host fault per
// row: what the run must end with (its result record, exit status and the console lines that
// matter) and what the media holds afterwards. The power-cut rows are followed by a second run
// on the same device, which must succeed and leave the media as a clean run does: a cut of the
// card alone, which the run rides out, and a cut of the whole board, which ends the run where
// it falls and leaves the operator to run again.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "board_run.h"
#include "default_media.h"
#include "run_expectation.h"

namespace {

namespace fw = kest::fwimage;
using vboard::Area;

std::uint64_t Blocks(std::uint32_t len) { return (((len + 7u) & ~7u) + 511u) / 512u; }

// Where a clean run on a fresh device writes its blocks, as the 1-based count of blocks
// programmed from the start of the run (a fault plan's write-block trigger): every body, then the
// table (8 blocks) and the meta record (4); after ids 4 and 7 the hibernation zero fill (61440),
// its table and meta record; after id 4 the meta record once more; the device tree ahead of the
// kernel.
struct Points {
  std::uint64_t bootstrap_body, bootloader_body, bootloader_table, bootloader_meta, sd_update_body, system_body,
      system_erase;
};
Points PointsOf(const boardrun::ImageSet& s) {
  Points p{};
  std::uint64_t k = 1;
  p.bootstrap_body = k;
  k += Blocks(s.header[fw::kBst].img_len) + 12;
  p.bootloader_body = k;
  k += Blocks(s.header[fw::kBld].img_len);
  p.bootloader_table = k;
  p.bootloader_meta = k + 8;
  k += 12;
  p.sd_update_body = k;
  k += Blocks(s.header[fw::kPba].img_len) + 12;
  p.system_body = k;
  k += Blocks(s.header[fw::kSys].img_len) + 12;
  p.system_erase = k;
  return p;
}

// A sector inside the third 16 KiB piece of the boot loader's body (sectors 580 to 611).
constexpr unsigned kBootloaderSector = 600;

enum class End {
  Success,         // every partition programmed, the run ends at address 0
  PartitionsFail,  // the listed partitions fail, the others are programmed, the run ends at 0
  EarlyHalt,       // a boot-configuration switch failed: no report, no result record
  Defined,         // a run that ends at address 0 with a valid record, whatever its verdict
  BoardLost,       // the whole board lost power at the cut: the run stops there, without a record
};

struct FaultRow {
  const char* name;
  std::function<std::vector<std::string>(const Points&)> rules;
  End end;
  std::vector<std::string> console_has = {};
  std::set<unsigned> failed = {};  // PartitionsFail: ids whose flag word shows the failure
  bool failed_bodies_written = true;
  bool check_media = true;
  int bus_width = 8;  // data lines afterwards; 0: not checked
  int hs_timing = 1;  // HS_TIMING afterwards; -1: not checked
  bool second_run = false;
  std::vector<std::string> also_violations = {};
  const char* cut_area = "";     // BoardLost: the area and sector whose programming the cut met
  std::uint64_t cut_sector = 0;
  bool second_fresh = false;  // BoardLost: the second run finds no table to keep in either area
  // BoardLost: the cut tore a table write; the next run, finding the table current, keeps the
  // erased bytes the cut left in its reserved area.
  bool table_torn = false;
};

void PrintTo(const FaultRow& r, std::ostream* os) { *os << r.name; }

std::vector<std::string> Rule(std::string r) { return {std::move(r)}; }
std::vector<std::string> BoardCut(std::uint64_t write_block, const char* mode) {
  return Rule("write-block=" + std::to_string(write_block) + " power-cut mode=" + mode + " scope=board");
}
std::string At(unsigned sector, const char* area, const char* dir) {
  return "sectors=" + std::to_string(sector) + " area=" + area + " dir=" + dir + " ";
}

// The card's log line of the write command that the power cut met.
std::string CutCommand(const std::string& log) {
  const std::size_t at = log.find("\"outcome\": \"power cut at block ");
  if (at == std::string::npos) {
    return "no command met a power cut";
  }
  const std::size_t newline = log.rfind('\n', at);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

class FaultTable : public boardrun::RunFixture, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FaultTable, OutcomeAndMedia) {
  const FaultRow& row = GetParam();
  const std::string dev = device("emmc");
  const boardrun::Outcome r = boardrun::run(dev, row.rules(PointsOf(set_)));
  ASSERT_EQ(r.error, "");
  for (const std::string& text : row.console_has) {
    EXPECT_NE(r.console.find(text), std::string::npos) << "console lacks " << testing::PrintToString(text);
  }
  const int status = vboard::exit_status(r.stop, r.result, r.violations.size(), false);
  boardrun::expect_no_unexpected_violation(r, row.also_violations);

  switch (row.end) {
    case End::Success:
      ASSERT_EQ(r.stop.reason, vboard::StopReason::End) << r.stop.text();
      EXPECT_EQ(std::vector<std::uint8_t>(r.result.raw.begin(), r.result.raw.end()), fwtest::default_run_result());
      EXPECT_EQ(status, vboard::kExitSuccess);
      break;
    case End::PartitionsFail:
      ASSERT_EQ(r.stop.reason, vboard::StopReason::End) << r.stop.text();
      ASSERT_TRUE(r.result.valid());
      for (const fwtest::Programmed& p : fwtest::kDefaultRunOrder) {
        EXPECT_EQ(r.result.flags[p.id] & 0xFFFFFFu, p.flag & 0xFFFFFFu) << "id " << p.id;
        EXPECT_EQ((r.result.flags[p.id] >> 24) != 0, row.failed.count(p.id) != 0) << "id " << p.id;
      }
      EXPECT_EQ(status, vboard::kExitPartitionFailed);
      EXPECT_NE(r.console.find("FAILED!\n"), std::string::npos);
      EXPECT_NE(r.console.find("\r\n\t- Program Terminated: FAIL -\r\n"), std::string::npos);
      break;
    case End::EarlyHalt:
      EXPECT_NE(r.console.find("\r\n Set EMMC_BOOT_CONFIG failed \r\n"), std::string::npos);
      EXPECT_EQ(r.console.find("------ Report ------"), std::string::npos);
      EXPECT_FALSE(r.result.valid()) << "no result record after the early return";
      EXPECT_NE(status, vboard::kExitSuccess);
      EXPECT_NE(status, vboard::kExitPartitionFailed);
      break;
    case End::Defined:
      ASSERT_EQ(r.stop.reason, vboard::StopReason::End) << r.stop.text();
      EXPECT_TRUE(r.result.valid());
      EXPECT_EQ(status, r.result.failed() ? vboard::kExitPartitionFailed : vboard::kExitSuccess);
      break;
    case End::BoardLost:
      ASSERT_EQ(r.stop.reason, vboard::StopReason::ModelHalt) << r.stop.text();
      EXPECT_EQ(r.stop.detail.rfind("power cut: the board lost power programming ", 0), 0u) << r.stop.detail;
      EXPECT_TRUE(r.stop.detail.ends_with(" sector " + std::to_string(row.cut_sector))) << r.stop.detail;
      EXPECT_NE(CutCommand(r.commands).find(std::string("\"area\": \"") + row.cut_area + "\""), std::string::npos)
          << CutCommand(r.commands);
      EXPECT_FALSE(r.result.valid()) << "the run never reached its end";
      EXPECT_EQ(status, vboard::kExitAbnormal);
      EXPECT_EQ(r.console.find("------ Report ------"), std::string::npos);
      break;
  }
  if (row.end == End::Success || row.end == End::PartitionsFail) {
    EXPECT_EQ(r.ext_csd[vboard::ext_csd::kPartitionConfig], 0x10);
    EXPECT_EQ(r.ext_csd[vboard::ext_csd::kBootBusConditions], 0x0A);
    if (row.bus_width != 0) {
      EXPECT_EQ(r.bus_width, static_cast<unsigned>(row.bus_width));
    }
    if (row.hs_timing >= 0) {
      EXPECT_EQ(r.ext_csd[vboard::ext_csd::kHsTiming], row.hs_timing);
    }
  }

  if (row.second_run) {
    // After a cut of the whole board nothing ran on after the cut, so the second run must be a
    // clean run on what the cut left, console included.
    const boardrun::Outcome again = boardrun::run(dev);
    boardrun::expect_clean_end(again, set_, row.second_fresh, row.end == End::BoardLost);
  }
  boardrun::Media media(dev);
  ASSERT_TRUE(media.ok()) << media.error();
  if (row.end == End::EarlyHalt) {
    // Nothing was written before the switch that failed.
    for (Area a : {Area::User, Area::Boot1, Area::Boot2}) {
      EXPECT_TRUE(media.extents(a).empty()) << "area " << static_cast<int>(a);
    }
  } else if (row.check_media) {
    boardrun::MediaDeviations d;
    d.failed_ids = row.failed;
    d.bodies_written = row.failed_bodies_written;
    d.hibernation_erased = row.failed_bodies_written || (row.failed.count(4) == 0 && row.failed.count(7) == 0);
    d.table_reserved_may_be_erased = row.table_torn;
    boardrun::expect_default_media(media, set_, d);
  }
}

const std::string kWriteRecovery = "KestNonOS_SdWriteSector(..., 0x";
const std::string kReadRecovery = "KestNonOS_SdReadSector recovery 1977 rval = ";
const std::string kVerifyFailed = "write sector 580 len 0x4000 failed in verify";

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultTable,
    ::testing::Values(
        // One-shot transfer faults: the sector layer re-initialises the card and repeats.
        FaultRow{"WriteCrcOnce",
                 [](const Points&) { return Rule(At(kBootloaderSector, "user", "write") + "data-crc"); },
                 End::Success,
                 {kWriteRecovery}},
        FaultRow{"WriteTimeoutOnce",
                 [](const Points&) { return Rule(At(kBootloaderSector, "user", "write") + "data-timeout"); },
                 End::Success,
                 {kWriteRecovery}},
        FaultRow{"ReadBackCrcOnce",
                 [](const Points&) { return Rule(At(kBootloaderSector, "user", "read") + "data-crc"); },
                 End::Success,
                 {kReadRecovery}},
        FaultRow{"ReadBackTimeoutOnce",
                 [](const Points&) { return Rule(At(kBootloaderSector, "user", "read") + "data-timeout"); },
                 End::Success,
                 {kReadRecovery}},
        // Faults that persist: the boot loader fails its compare, every other image is programmed.
        FaultRow{
            "WriteDroppedAlways",
            [](const Points&) { return Rule(At(kBootloaderSector, "user", "write") + "write-dropped count=always"); },
            End::PartitionsFail,
            {kVerifyFailed},
            {2},
            false},
        FaultRow{
            "ReadBackCorruptAlways",
            [](const Points&) { return Rule(At(kBootloaderSector, "user", "read") + "read-corrupt count=always"); },
            End::PartitionsFail,
            {kVerifyFailed},
            {2},
            true},
        // A recovery inside the bootstrap step: the bootstrap still lands in boot partition 2
        // (and nothing of it in the user area).
        FaultRow{"BootstrapWriteCrcOnce",
                 [](const Points&) { return Rule(At(1, "boot2", "write") + "data-crc"); },
                 End::Success,
                 {kWriteRecovery}},
        // The next Auto-CMD12 ends a self-check read of the initialisation: the attempt fails and
        // the next one, at a lower clock, succeeds.
        FaultRow{"AutoCmd12Error", [](const Points&) { return Rule("spurious-error acmd12=0x04"); }, End::Success, {}},
        // DAT0 held low past the driver's poll bound after one block.
        FaultRow{
            "Dat0BusyPastTheBound",
            [](const Points&) { return Rule(At(kBootloaderSector, "user", "write") + "busy-held ticks=36000000"); },
            End::Success,
            {" recovery"}},
        // The card leaves its slot at the system software's first block: that image and every later
        // one fail at once; the earlier ones stay programmed.
        FaultRow{"CardRemovedMidRun",
                 [](const Points& p) { return Rule("write-block=" + std::to_string(p.system_body) + " card-removed"); },
                 End::PartitionsFail,
                 {"KestNonOS_SdWriteSector() failed ("},
                 {4, 5, 6, 7, 8},
                 false},
        FaultRow{"Cmd1NeverReady",
                 [](const Points&) { return Rule("cmd1-busy polls=never count=always"); },
                 End::EarlyHalt,
                 {"EMMC init fail!!("}},
        // The 8-bit bus test fails: the next attempt tests 4 bits, and the run goes on at 4.
        FaultRow{"EightBitBusTestFails",
                 [](const Points&) { return Rule("bus-test-fail width=8 count=always"); },
                 End::Success,
                 {},
                 {},
                 true,
                 true,
                 4},
        // The status after the switch shows the refusal: the card stays in its legacy timing and
        // runs at the legacy clock (never above its 26 MHz), and the run succeeds.
        FaultRow{"HighSpeedSwitchFailsOnce",
                 [](const Points&) { return Rule("hs-fail"); },
                 End::Success,
                 {},
                 {},
                 true,
                 true,
                 8,
                 0,
                 false,
                 {}},
        FaultRow{"HighSpeedSwitchFailsAlways",
                 [](const Points&) { return Rule("hs-fail count=always"); },
                 End::Success,
                 {},
                 {},
                 true,
                 true,
                 8,
                 0,
                 false,
                 {}},
        FaultRow{"PartitionConfigRejected",
                 [](const Points&) { return Rule("cmd=6 cmd6-rejected index=179 value=0x12 count=always"); },
                 End::EarlyHalt,
                 {}},
        // Power cuts, atomic and torn, in the bootstrap, a body, the table and meta writes and the
        // hibernation erase; a second run must repair everything.
        FaultRow{"CutInBootstrapTorn",
                 [](const Points& p) {
                   return Rule("write-block=" + std::to_string(p.bootstrap_body + 1) + " power-cut mode=torn");
                 },
                 End::Defined,
                 {},
                 {},
                 true,
                 true,
                 0,
                 -1,
                 true},
        FaultRow{"CutInBodyAtomic",
                 [](const Points& p) {
                   return Rule("write-block=" + std::to_string(p.sd_update_body + 100) + " power-cut mode=atomic");
                 },
                 End::Defined,
                 {},
                 {},
                 true,
                 true,
                 0,
                 -1,
                 true},
        FaultRow{"CutInTableTorn",
                 [](const Points& p) {
                   return Rule("write-block=" + std::to_string(p.bootloader_table + 3) + " power-cut mode=torn");
                 },
                 End::Defined,
                 {},
                 {},
                 true,
                 true,
                 0,
                 -1,
                 true},
        FaultRow{"CutInMetaAtomic",
                 [](const Points& p) {
                   return Rule("write-block=" + std::to_string(p.bootloader_meta + 1) + " power-cut mode=atomic");
                 },
                 End::Defined,
                 {},
                 {},
                 true,
                 true,
                 0,
                 -1,
                 true},
        FaultRow{"CutInHibernationEraseTorn",
                 [](const Points& p) {
                   return Rule("write-block=" + std::to_string(p.system_erase + 30000) + " power-cut mode=torn");
                 },
                 End::Defined,
                 {},
                 {},
                 true,
                 true,
                 0,
                 -1,
                 true},
        // The whole board loses power at the same kinds of points; the operator runs again.
        FaultRow{.name = "BoardCutInBootstrapTorn",
                 .rules = [](const Points& p) { return BoardCut(p.bootstrap_body + 1, "torn"); },
                 .end = End::BoardLost,
                 .second_run = true,
                 .cut_area = "boot2",
                 .cut_sector = 1,
                 .second_fresh = true},
        FaultRow{.name = "BoardCutInBodyAtomic",
                 .rules = [](const Points& p) { return BoardCut(p.sd_update_body + 100, "atomic"); },
                 .end = End::BoardLost,
                 .second_run = true,
                 .cut_area = "user",
                 .cut_sector = fwtest::kLayout4GiB[3].start + 100},
        FaultRow{.name = "BoardCutInTableTorn",
                 .rules = [](const Points& p) { return BoardCut(p.bootloader_table + 3, "torn"); },
                 .end = End::BoardLost,
                 .second_run = true,
                 .cut_area = "user",
                 .cut_sector = 7,
                 .table_torn = true},
        FaultRow{.name = "BoardCutInMetaAtomic",
                 .rules = [](const Points& p) { return BoardCut(p.bootloader_meta + 1, "atomic"); },
                 .end = End::BoardLost,
                 .second_run = true,
                 .cut_area = "user",
                 .cut_sector = 13},
        FaultRow{.name = "BoardCutInHibernationEraseTorn",
                 .rules = [](const Points& p) { return BoardCut(p.system_erase + 30000, "torn"); },
                 .end = End::BoardLost,
                 .second_run = true,
                 .cut_area = "user",
                 .cut_sector = fwtest::kLayout4GiB[9].start + 30000}),
    [](const ::testing::TestParamInfo<FaultRow>& param_info) { return std::string(param_info.param.name); });

}  // namespace
