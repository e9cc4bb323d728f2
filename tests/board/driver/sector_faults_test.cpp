// Sector reads and writes under the board's card and host faults, one table of cases: the result,
// the console, the sends and re-initialisations, the data and the card afterwards; then the
// completion poll's own duties (aborting a transfer it gave up on, acknowledging a DMA pause).
#include <algorithm>

#include "driver_rig.h"

namespace kest_board {
namespace {

using vboard::Area;
using vboard::CardState;

enum class Op { Write, Read };

// Sector placeholders relative to the device's end: a value of kEnd - k is the k-th sector from
// the end (kEnd itself is one past the last sector).
constexpr std::int64_t kEnd = -1'000'000'000;

struct FaultRow {
  const char* name;
  Op op;
  std::int64_t sector;          // first sector (or kEnd - k)
  std::uint32_t sectors;
  std::int64_t from_boundary;   // buffer start relative to a window boundary
  std::vector<std::string> plan;  // "{first}", "{last}" stand for the request's first and last sector
  int result;
  std::string console;          // "{buf}" stands for the buffer address in hex
  std::size_t reinits;          // CMD0s after the first try
  unsigned data_cmd;            // the command index whose sends are counted
  std::size_t sends;            // sends of data_cmd to the request's sectors
  std::size_t status_queries;   // CMD13
  bool data_right;              // success rows: the media (write) or the buffer (read) holds the data
  bool buffer_untouched;        // failed reads whose failing piece was bounced: nothing copied
  bool card_removed;
  std::int64_t pauses_max;      // timer pauses of the call, at most (-1: any)
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

const std::string kWRec = "KestNonOS_SdWriteSector() recovery";
const std::string kWRunRec = "KestNonOS_SdWriteSector(..., 0x{buf}, {first}, {n}) recovery";
std::string wfail(int r) { return "KestNonOS_SdWriteSector() failed (" + std::to_string(r) + ")"; }
std::string rfail(int r) { return "KestNonOS_SdReadSector() failed (" + std::to_string(r) + ")"; }
std::string rrec1(int r) { return "KestNonOS_SdReadSector recovery 1912 " + std::to_string(r); }
std::string rrecb(int r) { return "KestNonOS_SdReadSector() recovery 1943 rval = " + std::to_string(r); }
std::string rrecn(int r) { return "KestNonOS_SdReadSector recovery 1977 rval = " + std::to_string(r); }

const FaultRow kRows[] = {
    // Single-sector path.
    {"WriteOneDataCrcOnce", Op::Write, 5000, 1, 0, {"cmd=24 data-crc"}, 0, kWRec, 1, 24, 2, 0, true, false, false, 500},
    {"WriteOneDataCrcAlways", Op::Write, 5000, 1, 0, {"cmd=24 data-crc count=always"}, -1,
     kWRec + kWRec + wfail(-1), 2, 24, 3, 0, false, false, false, -1},
    {"ReadOneDataCrcOnce", Op::Read, 5000, 1, 0, {"sectors={first} dir=read data-crc"}, 0, rrec1(-1), 1, 17, 2, 0,
     true, false, false, 500},
    {"ReadOneStraddlingAlways", Op::Read, 5000, 1, -256, {"sectors={first} dir=read data-crc count=always"}, -1,
     rrec1(-1) + rrec1(-1) + rfail(-1), 2, 17, 3, 0, false, true, false, -1},
    // Multi-sector path: runs and the bounced sector.
    {"WriteRunDataCrcOnce", Op::Write, 5000, 8, 0, {"cmd=25 data-crc block=3"}, 0, kWRunRec, 1, 25, 2, 0, true,
     false, false, 500},
    {"WriteRunDataTimeoutOnce", Op::Write, 5000, 8, 0, {"cmd=25 data-timeout block=2"}, 0, kWRunRec, 1, 25, 2, 0,
     true, false, false, -1},
    {"WriteBouncedSectorDataCrcOnce", Op::Write, 5000, 2, -100, {"cmd=24 data-crc"}, 0, kWRunRec, 1, 24, 2, 0,
     true, false, false, 500},
    {"ReadRunDataCrcOnce", Op::Read, 5000, 8, 0, {"sectors=5003 dir=read data-crc"}, 0, rrecn(-1), 1, 18, 2, 0,
     true, false, false, 500},
    {"ReadRunDataTimeoutOnce", Op::Read, 5000, 8, 0, {"sectors=5003 dir=read data-timeout"}, 0, rrecn(-1), 1, 18,
     2, 0, true, false, false, -1},
    {"ReadBouncedSectorAlways", Op::Read, 5000, 3, -100, {"sectors={first} dir=read data-crc count=always"}, -1,
     rrecb(-1) + rrecb(-1) + rfail(-1), 2, 17, 3, 0, false, true, false, -1},
    // Auto-CMD12: a host-side error, and an error the card reports in the CMD12 response.
    {"AutoCmd12HostErrorOnce", Op::Write, 5000, 8, 0, {"spurious-error acmd12=0x02"}, 0, kWRunRec, 1, 25, 2, 0,
     true, false, false, 500},
    {"AutoCmd12StatusErrorAlways", Op::Write, 5000, 8, 0, {"cmd=25 r1-bits bits=0x00080000 when=cmd12 count=always"},
     -1, kWRunRec + kWRunRec + wfail(-212), 2, 25, 9, 0, false, false, false, -1},
    // The device's end: OUT_OF_RANGE that only says the run reached the last sector.
    {"WriteEndingAtTheLastSector", Op::Write, kEnd - 2, 2, 0,
     {"sectors={first}-{last} dir=write r1-bits bits=0x80000000 when=cmd12 count=always"}, 0, "", 0, 25, 1, 0, true,
     false, false, 500},
    {"WriteEndingOneBeforeTheLast", Op::Write, kEnd - 3, 2, 0,
     {"sectors={first}-{last} dir=write r1-bits bits=0x80000000 when=cmd12 count=always"}, -1,
     kWRunRec + kWRunRec + wfail(-200), 2, 25, 9, 0, false, false, false, -1},
    {"ReadEndingAtTheLastSector", Op::Read, kEnd - 8, 8, 0,
     {"sectors={first}-{last} dir=read r1-bits bits=0x80000000 when=this count=always"}, 0, "", 0, 18, 1, 1, true,
     false, false, 500},
    {"ReadEndingOneBeforeTheLast", Op::Read, kEnd - 9, 8, 0,
     {"sectors={first}-{last} dir=read r1-bits bits=0x80000000 when=this count=always"}, -1,
     rrecn(-200) + rrecn(-200) + rfail(-200), 2, 18, 9, 0, false, false, false, -1},
    // The card leaves its slot: no recovery.
    {"CardRemovedDuringAWrite", Op::Write, 5000, 8, 0, {"cmd=25 card-removed"}, -1, wfail(-1), 0, 25, 1, 0, false,
     false, true, -1},
    {"CardRemovedDuringARead", Op::Read, 5000, 1, 0, {"cmd=17 card-removed"}, -1, rfail(-1), 0, 17, 1, 0, false,
     false, true, -1},
    // The data line stays busy: the start is refused, the poll does not wait for it, and the
    // recovery's full reset clears the line.
    {"DataInhibitStuck", Op::Write, 5000, 1, 0, {"inhibit-stuck which=dat reads=forever"}, 0, kWRec, 1, 24, 1, 0,
     true, false, false, 500},
    // DAT0 held busy past the poll's bound: the transfer is aborted and tried again.
    {"Dat0HeldPastThePoll", Op::Write, 5000, 1, 0, {"cmd=24 busy-held ticks=36000000"}, 0, kWRec, 1, 24, 2, 0, true,
     false, false, -1},
};

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

class SectorFaults : public testing::TestWithParam<FaultRow> {};

TEST_P(SectorFaults, Outcome) {
  const FaultRow& row = GetParam();
  Rig r;
  KEST_START(r);
  r.boot_init();
  const std::uint64_t end = r.board().card()->storage().sectors(Area::User);
  const auto first = static_cast<std::uint32_t>(row.sector < 0 ? static_cast<std::int64_t>(end) + (row.sector - kEnd)
                                                                : row.sector);
  const std::uint32_t last = first + row.sectors - 1;
  const std::uint32_t bytes = row.sectors * 512;
  const std::uint32_t buf = r.buffer(bytes, row.from_boundary);
  const auto data = Rig::pattern(bytes, first);
  if (row.op == Op::Write) {
    r.put(buf, data);
  } else {
    for (std::uint32_t i = 0; i < row.sectors; ++i)
      r.board().card()->storage().write(Area::User, first + i, data.data() + 512 * i);
    r.put(buf, std::vector<std::uint8_t>(bytes, 0xEE));
  }
  std::vector<int> ids;
  for (auto rule : row.plan) {
    rule = replace_all(replace_all(rule, "{first}", std::to_string(first)), "{last}", std::to_string(last));
    std::string err;
    auto id = r.m().faults().add(rule, &err);
    ASSERT_TRUE(id) << rule << ": " << err;
    ids.push_back(*id);
  }

  auto k = r.mark();
  const int got = row.op == Op::Write ? r.write(buf, first, row.sectors) : r.read(buf, first, row.sectors);
  const auto cmds = r.commands_since(k);
  SCOPED_TRACE(trace_text(cmds));

  EXPECT_EQ(got, row.result);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(r.m().faults().fired(ids[i]), 0) << row.plan[i];
  }
  std::string want = replace_all(row.console, "{buf}", hex(buf));
  want = replace_all(replace_all(want, "{first}", std::to_string(first)), "{n}", std::to_string(row.sectors));
  EXPECT_EQ(r.console_since(k), want);
  EXPECT_EQ(count_index(cmds, 0), row.reinits);
  std::size_t sends = 0;
  for (const auto& c : cmds) sends += c.index == row.data_cmd && c.sector >= first && c.sector <= last;
  EXPECT_EQ(sends, row.sends);
  EXPECT_EQ(count_index(cmds, 13), row.status_queries);
  if (row.pauses_max >= 0) {
    EXPECT_LE(static_cast<std::int64_t>(r.pauses_since(k)), row.pauses_max);
  }
  EXPECT_EQ(r.host_pmrq(), 0u);
  EXPECT_EQ(r.clock_breaches_since(k), std::vector<std::string>{});
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});

  if (row.data_right) {
    if (row.op == Op::Write) {
      EXPECT_EQ(r.media(Area::User, first, row.sectors), data);
    } else {
      EXPECT_EQ(r.get(buf, bytes), data);
    }
  }
  if (row.buffer_untouched) {
    EXPECT_EQ(r.get(buf, bytes), std::vector<std::uint8_t>(bytes, 0xEE));
  }
  if (row.card_removed) {
    EXPECT_FALSE(r.board().card()->inserted());
  } else {
    EXPECT_EQ(r.board().card()->state(), CardState::Tran);
    EXPECT_EQ(r.card_u32(L::kCardBusWidth), 8u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SectorFaults, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<FaultRow>& p) { return std::string(p.param.name); });

// A completion poll that gives up on a transfer stops it: when the wrapper reports -1, the host
// no longer has a data transaction running that could still move data for that buffer.
TEST(CompletionPoll, GivingUpAbortsTheTransfer) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  const std::uint32_t buf = r.buffer(512, 0);
  r.put(buf, Rig::pattern(512, 1));
  ASSERT_TRUE(r.m().faults().add("cmd=24 busy-held ticks=48000000"));
  const std::uint32_t addr = 5000;
  const int got = r.call("KestNonOS_SdWriteSingleBlock", {r.host(), r.card(), addr, buf});
  EXPECT_EQ(got, -1);
  const std::uint32_t state = r.board().sd_host(0)->read(0x24, 4);
  EXPECT_EQ(state & 0x3u, 0u) << "command and data inhibits after the wrapper gave up, state 0x" << std::hex << state;
  EXPECT_EQ(state & 0x300u, 0u) << "no transfer active";
  EXPECT_EQ(r.host_pmrq(), 0u);
}

// A DMA that pauses at the 512 KiB buffer boundary is restarted once: the poll acknowledges
// the pause and writes the address back a single time, then leaves the register alone.
TEST(CompletionPoll, DmaBoundaryPauseIsAcknowledgedOnce) {
  Rig r;
  KEST_START(r);
  r.boot_init();
  const std::uint32_t blocks = 16;
  const std::uint32_t buf = r.buffer(blocks * 512, -4096);  // crosses a boundary after 8 blocks
  const auto data = Rig::pattern(blocks * 512, 2);
  r.put(buf, data);
  auto k = r.mark();
  const int got = r.call("KestNonOS_SdWriteMultipleBlock", {r.host(), r.card(), 6000u, blocks, buf});
  EXPECT_EQ(got, 0);
  const auto& w = r.board().sd_host(0)->writes();
  std::vector<std::uint32_t> dma;
  for (std::size_t i = k.host_writes; i < w.size(); ++i)
    if (w[i].offset == 0x00) dma.push_back(w[i].value);
  EXPECT_EQ(dma, (std::vector<std::uint32_t>{buf, buf + 4096})) << "the start, then one restart at the boundary";
  EXPECT_EQ(r.board().dma_pauses(), 1u);
  EXPECT_EQ(r.media(Area::User, 6000, blocks), data);
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kest_board
