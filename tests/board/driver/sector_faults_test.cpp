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
    {"WriteOneDataCrcOnce", Op::Write, 5000, 1, 0, {"cmd=24 data-crc"}, 0, kWRec, 1, 24, 2, 1, true, false, false, 500},
    {"WriteOneDataCrcAlways", Op::Write, 5000, 1, 0, {"cmd=24 data-crc count=always"}, -1,
     kWRec + kWRec + wfail(-1), 2, 24, 3, 0, false, false, false, -1},
    {"ReadOneDataCrcOnce", Op::Read, 5000, 1, 0, {"sectors={first} dir=read data-crc"}, 0, rrec1(-1), 1, 17, 2, 0,
     true, false, false, 500},
    {"ReadOneStraddlingAlways", Op::Read, 5000, 1, -256, {"sectors={first} dir=read data-crc count=always"}, -1,
     rrec1(-1) + rrec1(-1) + rfail(-1), 2, 17, 3, 0, false, true, false, -1},
    // Multi-sector path: runs and the bounced sector.
    {"WriteRunDataCrcOnce", Op::Write, 5000, 8, 0, {"cmd=25 data-crc block=3"}, 0, kWRunRec, 1, 25, 2, 1, true,
     false, false, 500},
    {"WriteRunDataTimeoutOnce", Op::Write, 5000, 8, 0, {"cmd=25 data-timeout block=2"}, 0, kWRunRec, 1, 25, 2, 1,
     true, false, false, -1},
    {"WriteBouncedSectorDataCrcOnce", Op::Write, 5000, 2, -100, {"cmd=24 data-crc"}, 0, kWRunRec, 1, 24, 2, 2,
     true, false, false, 500},
    {"ReadRunDataCrcOnce", Op::Read, 5000, 8, 0, {"sectors=5003 dir=read data-crc"}, 0, rrecn(-1), 1, 18, 2, 0,
     true, false, false, 500},
    {"ReadRunDataTimeoutOnce", Op::Read, 5000, 8, 0, {"sectors=5003 dir=read data-timeout"}, 0, rrecn(-1), 1, 18,
     2, 0, true, false, false, -1},
    {"ReadBouncedSectorAlways", Op::Read, 5000, 3, -100, {"sectors={first} dir=read data-crc count=always"}, -1,
     rrecb(-1) + rrecb(-1) + rfail(-1), 2, 17, 3, 0, false, true, false, -1},
    // Auto-CMD12: a host-side error, and an error the card reports in the CMD12 response.
    {"AutoCmd12HostErrorOnce", Op::Write, 5000, 8, 0, {"spurious-error acmd12=0x02"}, 0, kWRunRec, 1, 25, 2, 1,
     true, false, false, 500},
    {"AutoCmd12StatusErrorAlways", Op::Write, 5000, 8, 0, {"cmd=25 r1-bits bits=0x00080000 when=cmd12 count=always"},
     -1, kWRunRec + kWRunRec + wfail(-212), 2, 25, 9, 0, false, false, false, -1},
    // The device's end: OUT_OF_RANGE that only says the run reached the last sector.
    {"WriteEndingAtTheLastSector", Op::Write, kEnd - 2, 2, 0,
     {"sectors={first}-{last} dir=write r1-bits bits=0x80000000 when=cmd12 count=always"}, 0, "", 0, 25, 1, 1, true,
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
    // An error the card meets while programming shows in the status after the busy (CMD13): the
    // write is sent again, and a card that reports it after every write fails the request.
    {"WriteOneErrorAfterProgrammingOnce", Op::Write, 5000, 1, 0, {"cmd=24 r1-bits bits=0x00080000 when=next"}, 0, "",
     0, 24, 2, 2, true, false, false, 500},
    {"WriteRunErrorAfterProgrammingOnce", Op::Write, 5000, 8, 0, {"cmd=12 r1-bits bits=0x00080000 when=next"}, 0, "",
     0, 25, 2, 2, true, false, false, 500},
    {"WriteOneErrorAfterProgrammingAlways", Op::Write, 5000, 1, 0,
     {"cmd=24 r1-bits bits=0x00080000 when=next count=always"}, -1, kWRec + kWRec + wfail(-212), 2, 24, 9, 9, false,
     false, false, -1},
    {"WriteRunErrorAfterProgrammingThreeTimes", Op::Write, 5000, 8, 0,
     {"cmd=12 r1-bits bits=0x00100000 when=next count=3"}, 0, kWRunRec, 1, 25, 4, 4, true, false, false, -1},
    // The status after a write gets no response: asked again; the write stands.
    {"WriteStatusLostOnce", Op::Write, 5000, 8, 0, {"cmd=13 nth={query} cmd-timeout"}, 0, "", 0, 25, 1, 2, true,
     false, false, 500},
    // The card leaves its slot: no recovery.
    {"CardRemovedDuringAWrite", Op::Write, 5000, 8, 0, {"cmd=25 card-removed"}, -1, wfail(-1), 0, 25, 0, 0, false,
     false, true, -1},
    {"CardRemovedDuringARead", Op::Read, 5000, 1, 0, {"cmd=17 card-removed"}, -1, rfail(-1), 0, 17, 0, 0, false,
     false, true, -1},
    // The data line stays busy for the whole line wait: the start is refused, and the poll does
    // not wait its bound for a command that was never sent.
    {"DataInhibitStuck", Op::Write, 5000, 1, 0, {"inhibit-stuck which=dat reads=2001"}, 0, kWRec, 1, 24, 1, 1,
     true, false, false, 500},
    // DAT0 held busy past the poll's bound: the transfer is aborted and tried again.
    {"Dat0HeldPastThePoll", Op::Write, 5000, 1, 0, {"cmd=24 busy-held ticks=36000000"}, 0, kWRec, 1, 24, 2, 1, true,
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
  const auto query = count_index(r.commands_since(Rig::Mark{}), 13) + 1;  // the next CMD13 of the run
  for (auto rule : row.plan) {
    rule = replace_all(replace_all(rule, "{first}", std::to_string(first)), "{last}", std::to_string(last));
    rule = replace_all(rule, "{query}", std::to_string(query));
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
  // Each re-initialisation queries the status twice, to confirm its high-speed and bus-width
  // switches.
  EXPECT_EQ(count_index(cmds, 13), row.status_queries + 2 * row.reinits);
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

// A byte-length read whose partial last sector fails for good copies nothing of that sector:
// the caller's bytes past the whole sectors keep what they held, and the whole sectors before
// it are read.
TEST(PartialLastSector, FailedReadCopiesNothing) {
  for (const int len : {700, 100}) {
    SCOPED_TRACE(len);
    Rig r;
    KEST_START(r);
    r.boot_init();
    const std::uint32_t first = 7000;
    const auto data = Rig::pattern(1024, static_cast<std::uint32_t>(len));
    for (std::uint32_t i = 0; i < 2; ++i) r.board().card()->storage().write(Area::User, first + i, data.data() + 512 * i);
    const std::uint32_t buf = r.buffer(1024, 0);
    r.put(buf, std::vector<std::uint8_t>(1024, 0xEE));
    const std::size_t whole = static_cast<std::size_t>(len / 512 * 512);
    const auto partial = first + static_cast<std::uint32_t>(len / 512);
    auto id = r.m().faults().add("sectors=" + std::to_string(partial) + " dir=read data-crc count=always");
    ASSERT_TRUE(id);
    EXPECT_EQ(r.read_bytes(static_cast<std::int32_t>(first), buf, len), -1);
    EXPECT_GT(r.m().faults().fired(*id), 0);
    const auto got = r.get(buf, 1024);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(whole), data.begin()));
    EXPECT_EQ(std::count(got.begin() + static_cast<std::ptrdiff_t>(whole), got.end(), 0xEE),
              static_cast<std::ptrdiff_t>(1024 - whole));
  }
}

// A card powered from the host's bus power: the full reset after an error drops it, and the
// recovery powers the card again at the bus voltage the host offers before it goes on.
TEST(BusPower, RecoveryAfterAFullResetPowersTheCardAgain) {
  RigOptions o;
  o.require_bus_power = true;
  Rig r(o);
  KEST_START(r);
  auto k0 = r.mark();
  r.boot_init();
  EXPECT_EQ(indexes(r.commands_since(k0)), kCleanInit);
  const std::uint32_t buf = r.buffer(4096, 0);
  const auto data = Rig::pattern(4096, 5);
  r.put(buf, data);
  auto id = r.m().faults().add("cmd=25 data-crc block=2");
  ASSERT_TRUE(id);
  auto k = r.mark();
  EXPECT_EQ(r.write(buf, 5000, 8), 0);
  EXPECT_GT(r.m().faults().fired(*id), 0);
  EXPECT_EQ(count_index(r.commands_since(k), 0), 1u);
  EXPECT_EQ(r.media(Area::User, 5000, 8), data);
  // Bus power on, at 3.3 V (code 7): the only voltage the host's capabilities offer.
  EXPECT_EQ(r.board().sd_host(0)->read(0x29, 1), 0x0Fu);
  EXPECT_EQ(r.unexpected_violations(), std::vector<std::string>{});
}

// In byte addressing the end-of-device rule takes the byte address over 512 as the first sector.
TEST(EndOfDevice, ByteAddressedReadOfTheLastSectors) {
  RigOptions o;
  o.capacity = 64ull << 20;
  Rig r(o);
  KEST_START(r);
  r.boot_init();
  ASSERT_EQ(r.card_u32(L::kCardAddrMode), 0u);
  const std::uint32_t end = (64u << 20) / 512;
  const auto data = Rig::pattern(8 * 512, 8);
  for (std::uint32_t i = 0; i < 8; ++i) r.board().card()->storage().write(Area::User, end - 8 + i, data.data() + 512 * i);
  const std::uint32_t buf = r.buffer(8 * 512, 0);
  auto id = r.m().faults().add("sectors=" + std::to_string(end - 8) + "-" + std::to_string(end - 1) +
                               " dir=read r1-bits bits=0x80000000 when=this count=always");
  ASSERT_TRUE(id);
  auto k = r.mark();
  EXPECT_EQ(r.read(buf, end - 8, 8), 0);
  const auto cmds = r.commands_since(k);
  EXPECT_EQ(count_index(cmds, 18), 1u) << trace_text(cmds);
  EXPECT_EQ(count_index(cmds, 13), 1u);
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[0].arg, (end - 8) * 512);
  EXPECT_EQ(r.get(buf, 8 * 512), data);
  EXPECT_EQ(r.console_since(k), "");
}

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
