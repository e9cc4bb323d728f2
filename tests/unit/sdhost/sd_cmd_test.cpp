// The command layer: the records each builder fills and the start it calls, and the response
// parsers on response words laid out as the register layer delivers them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "KestRTSL_SD.h"
#include "KestRTSL_SD_CMD.h"

namespace {

enum class Start { None, SendCmd, ReadData, WriteData };
Start g_start = Start::None;
KEST_SD_REQUEST* g_started = nullptr;

}  // namespace

// The host driver's starts, recorded.
void KestRTSL_SDSendCmd(KEST_SD_HOST*, KEST_SD_CARD*, KEST_SD_REQUEST* pMrq) {
  g_start = Start::SendCmd;
  g_started = pMrq;
}
void KestRTSL_SDReadData(KEST_SD_HOST*, KEST_SD_CARD*, KEST_SD_REQUEST* pMrq) {
  g_start = Start::ReadData;
  g_started = pMrq;
}
void KestRTSL_SDWriteData(KEST_SD_HOST*, KEST_SD_CARD*, KEST_SD_REQUEST* pMrq) {
  g_start = Start::WriteData;
  g_started = pMrq;
}

namespace {

// A host record with a request in flight whose records hold a recognisable pattern.
struct Rig {
  KEST_SD_HOST host{};
  KEST_SD_REQUEST mrq{};
  KEST_SD_COMMAND cmd{};
  KEST_SD_COMMAND stop{};
  KEST_SD_DATA data{};

  Rig() {
    std::memset(&cmd, 0x5A, sizeof(cmd));
    std::memset(&stop, 0x5A, sizeof(stop));
    std::memset(&data, 0x5A, sizeof(data));
    mrq = {&cmd, &stop, &data};
    host.pMrq = &mrq;
    host.Card.Rca = 0x1234;
    host.Card.BusWidth = 1;
    host.Card.TaacNS = 11;
    host.Card.TaacClks = 22;
    g_start = Start::None;
    g_started = nullptr;
  }
  KEST_SD_CARD* card() { return &host.Card; }
};

// Response words of a 136-bit response from the register's 16 bytes (byte 0 = bits 127-120);
// the controller drops the CRC byte, so bits 7-0 read 0.
std::array<std::uint32_t, 4> r2_words(const std::array<std::uint8_t, 16>& reg) {
  std::array<std::uint32_t, 4> w{};
  for (int i = 0; i < 15; i++) w[i / 4] |= std::uint32_t{reg[i]} << (24 - 8 * (i % 4));
  return w;
}

// Response words of a 48-bit response carrying Payload in bits 39-8 (index bits above it).
std::array<std::uint32_t, 4> r1_words(std::uint32_t payload, std::uint8_t index) {
  return {0xDEADBE00u, 0xC0FFEE00u, (std::uint32_t{index} << 8) | (payload >> 24), payload << 8};
}

TEST(SdUnstuffBits, FieldsAcrossAndWithinWords) {
  const std::uint32_t w[4] = {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u};
  struct Case {
    int start, size;
    std::uint32_t value;
  };
  const Case cases[] = {
      {8, 32, 0xCCDDEEFFu},   // a 48-bit payload: low byte of word 2 over word 3
      {120, 8, 0x11u},        // ends at bit 127: word 0 alone
      {96, 32, 0x11223344u},  // a whole word takes nothing from the next
      {64, 32, 0x55667788u},
      {0, 32, 0xDDEEFF00u},
      {24, 16, 0xCCDDu},      // a relative address
      {126, 2, 0x0u},
      {122, 4, 0x4u},         // 0x11 = 0001 0001: bits 125-122 are 0100
      {60, 8, 0x89u},         // across words 1 and 2
      {84, 12, 0x556u},       // the top 12 bits of word 1
      {0, 1, 0x0u},
      {127, 1, 0x0u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UNSTUFF_BITS(w, c.start, c.size), c.value) << "start " << c.start << " size " << c.size;
  }
}

// ---- Builders -----------------------------------------------------------------------------------

struct CmdCase {
  std::string name;
  std::function<void(Rig&)> build;
  std::uint32_t opcode, arg, expect;
  Start start;
};

TEST(SdBuilders, CommandRecordAndStart) {
  std::uint32_t ocr = 0;
  KEST_SD_CID cid{};
  KEST_SD_CSD csd{};
  std::uint32_t status = 0;
  std::uint16_t rca = 0x0001;
  const CmdCase cases[] = {
      {"CMD0", [](Rig& r) { KestRTSL_SDGoIdleState(&r.host, r.card()); }, 0, 0, 0, Start::SendCmd},
      {"CMD1", [&](Rig& r) { KestRTSL_SDSendOpCondCmd1(&r.host, r.card(), 0x40FF8080u, &ocr); }, 1, 0x40FF8080u, 4,
       Start::SendCmd},
      {"CMD2", [&](Rig& r) { KestRTSL_SDAllSendCid(&r.host, r.card(), &cid); }, 2, 0, 3, Start::SendCmd},
      {"CMD3", [&](Rig& r) { KestRTSL_SDSendRelativeAddr(&r.host, r.card(), &rca); }, 3, 0x00010000u, 8,
       Start::SendCmd},
      {"CMD6", [](Rig& r) { KestRTSL_SDSwitch(&r.host, r.card(), 3, 185, 1, 0); }, 6, 0x03B90100u, 2, Start::SendCmd},
      {"CMD6 masks", [](Rig& r) { KestRTSL_SDSwitch(&r.host, r.card(), 7, 183, 2, 15); }, 6, 0x03B70207u, 2,
       Start::SendCmd},
      {"CMD7", [](Rig& r) { KestRTSL_SDSelectCard(&r.host, r.card()); }, 7, 0x12340000u, 2, Start::SendCmd},
      {"CMD7 no card", [](Rig& r) { KestRTSL_SDSelectCard(&r.host, nullptr); }, 7, 0, 2, Start::SendCmd},
      {"CMD9", [&](Rig& r) { KestRTSL_SDSendCsd(&r.host, r.card(), &csd); }, 9, 0x12340000u, 3, Start::SendCmd},
      {"CMD13", [&](Rig& r) { KestRTSL_SDSendStatus(&r.host, r.card(), &status); }, 13, 0x12340000u, 1,
       Start::SendCmd},
      {"CMD16", [](Rig& r) { KestRTSL_SDSetBlockLength(&r.host, r.card(), 512); }, 16, 512, 1, Start::SendCmd},
  };
  for (const CmdCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const KEST_SD_DATA before = r.data;
    const KEST_SD_COMMAND stop_before = r.stop;
    c.build(r);
    EXPECT_EQ(g_start, c.start);
    EXPECT_EQ(g_started, &r.mrq);
    EXPECT_EQ(r.cmd.OpCode, c.opcode);
    EXPECT_EQ(r.cmd.Arg, c.arg);
    EXPECT_EQ(r.cmd.Expect, c.expect);
    EXPECT_EQ(r.cmd.Error, static_cast<std::int32_t>(0x5A5A5A5A)) << "Error is the host's and the poll's";
    EXPECT_EQ(r.cmd.Retries, c.opcode == 2 ? 1u : 0x5A5A5A5Au);
    // Commands without data touch neither the stop nor the data record.
    EXPECT_EQ(r.mrq.pStop, &r.stop);
    EXPECT_EQ(std::memcmp(&r.data, &before, sizeof(before)), 0);
    EXPECT_EQ(std::memcmp(&r.stop, &stop_before, sizeof(stop_before)), 0);
  }
}

struct DataCase {
  std::string name;
  std::function<void(Rig&, std::uint8_t*)> build;
  std::uint32_t opcode, arg, blksize, blocks;
  Start start;
  bool multi;
  std::uint32_t flags;  // with a 1-bit bus and no high speed
};

TEST(SdBuilders, DataRecordStopRecordAndStart) {
  KEST_SD_EXT_CSD ext{};
  std::uint8_t* const ext_buf = reinterpret_cast<std::uint8_t*>(&ext);
  const DataCase cases[] = {
      {"CMD8", [&](Rig& r, std::uint8_t*) { KestRTSL_SDSendExtCsd(&r.host, r.card(), &ext); }, 8, 0, 512, 1,
       Start::ReadData, false, 0},
      {"CMD14", [](Rig& r, std::uint8_t* b) { KestRTSL_SDBusTestR(&r.host, r.card(), b, 8); }, 14, 0, 8, 1,
       Start::ReadData, false, 0},
      {"CMD17", [](Rig& r, std::uint8_t* b) { KestRTSL_SDReadSingleBlock(&r.host, r.card(), 0x200u, b); }, 17, 0x200u,
       512, 1, Start::ReadData, false, 0},
      {"CMD18", [](Rig& r, std::uint8_t* b) { KestRTSL_SDReadMultipleBlock(&r.host, r.card(), 77, 8, b); }, 18, 77, 512,
       8, Start::ReadData, true, 0},
      {"CMD19", [](Rig& r, std::uint8_t* b) { KestRTSL_SDBusTestW(&r.host, r.card(), b, 512); }, 19, 0, 512, 1,
       Start::WriteData, false, 2},
      {"CMD24", [](Rig& r, std::uint8_t* b) { KestRTSL_SDWriteBlock(&r.host, r.card(), 9, b); }, 24, 9, 512, 1,
       Start::WriteData, false, 2},
      {"CMD25", [](Rig& r, std::uint8_t* b) { KestRTSL_SDWriteMultipleBlock(&r.host, r.card(), 10, 1024, b); }, 25, 10,
       512, 1024, Start::WriteData, true, 2},
  };
  alignas(32) static std::uint8_t buf[512];
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.build(r, buf);
    EXPECT_EQ(g_start, c.start);
    EXPECT_EQ(r.cmd.OpCode, c.opcode);
    EXPECT_EQ(r.cmd.Arg, c.arg);
    EXPECT_EQ(r.cmd.Expect, 1u);
    EXPECT_EQ(r.data.pBuf, c.opcode == 8 ? ext_buf : buf);
    EXPECT_EQ(r.data.BlkSize, c.blksize);
    EXPECT_EQ(r.data.Blocks, c.blocks);
    EXPECT_EQ(r.data.Flags, c.flags);
    EXPECT_EQ(r.data.TimeoutNS, 11u);
    EXPECT_EQ(r.data.TimeoutClks, 22u);
    // Left to the host driver and the poll.
    EXPECT_EQ(r.data.Error, static_cast<std::int32_t>(0x5A5A5A5A));
    EXPECT_EQ(r.data.Misalign, 0x5Au);
    if (c.multi) {
      ASSERT_EQ(r.mrq.pStop, &r.stop);
      EXPECT_EQ(r.stop.OpCode, 12u);
      EXPECT_EQ(r.stop.Arg, 0u);
      EXPECT_EQ(r.stop.Expect, 1u);
      EXPECT_EQ(r.stop.Retries, 1u);
    } else {
      EXPECT_EQ(r.mrq.pStop, nullptr) << "set to none even though the caller had one";
    }
  }
}

TEST(SdBuilders, DataFlagsFollowWidthAndSpeed) {
  struct Case {
    std::int32_t width, high_speed;
    bool write;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {1, 0, false, 0},  {4, 0, false, 8},  {8, 0, false, 16}, {8, 1, false, 48},
      {8, 1, true, 50},  {4, 1, true, 42},  {2, 0, true, 2},   {0, 1, false, 32},
  };
  alignas(32) static std::uint8_t buf[512];
  for (const Case& c : cases) {
    Rig r;
    r.host.Card.BusWidth = c.width;
    r.host.Card.HighSpeed = c.high_speed;
    if (c.write) {
      KestRTSL_SDWriteBlock(&r.host, r.card(), 0, buf);
    } else {
      KestRTSL_SDReadSingleBlock(&r.host, r.card(), 0, buf);
    }
    EXPECT_EQ(r.data.Flags, c.flags) << "width " << c.width << " hs " << c.high_speed << " write " << c.write;
  }
}

TEST(SdBuilders, RebuildingOverwritesTheStopRecord) {
  alignas(32) static std::uint8_t buf[1024];
  Rig r;
  KestRTSL_SDReadMultipleBlock(&r.host, r.card(), 0, 2, buf);
  r.stop = {};
  r.stop.OpCode = 99;
  KestRTSL_SDReadMultipleBlock(&r.host, r.card(), 0, 2, buf);
  EXPECT_EQ(r.stop.OpCode, 12u);
  EXPECT_EQ(r.stop.Retries, 1u);
  EXPECT_EQ(r.stop.Expect, 1u);
}

// ---- Parsers --------------------------------------------------------------------------------------

void set_resp(Rig& r, const std::array<std::uint32_t, 4>& w) { std::memcpy(r.cmd.Resp, w.data(), sizeof(r.cmd.Resp)); }

TEST(SdParsers, StatusWordsFromA48BitResponse) {
  Rig r;
  const std::uint32_t status = 0x80000900u;  // OUT_OF_RANGE, tran, READY_FOR_DATA
  set_resp(r, r1_words(status, 18));
  KestRTSL_SDReadMultipleBlockDone(&r.host, r.card(), 0, 1, nullptr);
  EXPECT_EQ(r.host.Card.Status, status);

  // Every R1 parser stores the same status.
  const std::function<void(Rig&)> r1_parsers[] = {
      [](Rig& x) { KestRTSL_SDSwitchDone(&x.host, x.card(), 3, 185, 1, 0); },
      [](Rig& x) { KestRTSL_SDSelectCardDone(&x.host, x.card()); },
      [](Rig& x) { KestRTSL_SDSendExtCsdDone(&x.host, x.card(), nullptr); },
      [](Rig& x) { KestRTSL_SDBusTestRDone(&x.host, x.card(), nullptr, 8); },
      [](Rig& x) { KestRTSL_SDSetBlockLengthDone(&x.host, x.card(), 512); },
      [](Rig& x) { KestRTSL_SDReadSingleBlockDone(&x.host, x.card(), 0, nullptr); },
      [](Rig& x) { KestRTSL_SDBusTestWDone(&x.host, x.card(), nullptr, 512); },
      [](Rig& x) { KestRTSL_SDWriteBlockDone(&x.host, x.card(), 0, nullptr); },
  };
  for (const auto& parse : r1_parsers) {
    Rig x;
    set_resp(x, r1_words(0x00400B00u, 6));
    parse(x);
    EXPECT_EQ(x.host.Card.Status, 0x00400B00u);
  }

  Rig s;
  std::uint32_t word = 0;
  set_resp(s, r1_words(0x00000900u, 13));
  KestRTSL_SDSendStatusDone(&s.host, s.card(), &word);
  EXPECT_EQ(word, 0x00000900u);
  EXPECT_EQ(s.host.Card.Status, 0x00000900u);
}

TEST(SdParsers, OcrFromCmd1) {
  const auto w = r1_words(0xC0FF8080u, 0x3F);  // ready, sector addressing
  std::uint32_t ocr = 0;
  KestRTSL_SDSendOpCondCmd1Done(w.data(), &ocr);
  EXPECT_EQ(ocr, 0xC0FF8080u);
}

TEST(SdParsers, RelativeAddressOnlyIntoAnEmptyWord) {
  Rig r;
  set_resp(r, r1_words(0x00020500u, 3));  // RCA 2 in bits 31-16 of the payload
  std::uint16_t rca = 0;
  KestRTSL_SDSendRelativeAddrDone(&r.host, r.card(), &rca);
  EXPECT_EQ(rca, 2u);
  rca = 1;
  KestRTSL_SDSendRelativeAddrDone(&r.host, r.card(), &rca);
  EXPECT_EQ(rca, 1u) << "an address already assigned stays";
}

// A CID register: MID 0x15, CBX/OID 0x01 0x4A, PNM "KEST8X", PRV 0x21, PSN 0x0BADCAFE, MDT 0x7C.
constexpr std::array<std::uint8_t, 16> kCid = {0x15, 0x01, 0x4A, 'K',  'E',  'S',  'T',  '8',
                                               'X',  0x21, 0x0B, 0xAD, 0xCA, 0xFE, 0x7C, 0x00};

TEST(SdParsers, CidInTheMmcLayout) {
  Rig r;
  r.host.Card.IsMmc = 1;
  set_resp(r, r2_words(kCid));
  KEST_SD_CID cid{};
  KestRTSL_SDAllSendCidDone(&r.host, r.card(), &cid);
  EXPECT_EQ(cid.Mid, 0x15);
  EXPECT_EQ(cid.Oid, 0x4A);
  EXPECT_EQ(std::string(cid.Pnm, 5), "KEST8");
  EXPECT_EQ(cid.Prv, 0x21);
  EXPECT_EQ(cid.Psn, 0x0BADCAFEu);
  EXPECT_EQ(cid.MDateYear, 0x7C);
  EXPECT_EQ(cid.MDateMth, 0xC);
}

TEST(SdParsers, CidOfACardNotYetKnownAsMmcUsesTheSdLayout) {
  Rig r;
  r.host.Card.IsMmc = 0;  // the first CMD2 after the card record was cleared
  set_resp(r, r2_words(kCid));
  KEST_SD_CID cid{};
  KestRTSL_SDAllSendCidDone(&r.host, r.card(), &cid);
  EXPECT_EQ(cid.Mid, 0x15);
  EXPECT_EQ(cid.Oid, 0x4A);
  EXPECT_EQ(std::string(cid.Pnm, 5), "KEST8");
  EXPECT_EQ(cid.Prv, 'X');           // bits 63-56
  EXPECT_EQ(cid.Psn, 0x210BADCAu);   // bits 55-24
  EXPECT_EQ(cid.MDateYear, 0xE7u);   // bits 19-12
  EXPECT_EQ(cid.MDateMth, 0xCu);
}

// A CSD register of a 2 GiB-class eMMC: CSD_STRUCTURE 3, SPEC_VERS 4, TAAC 0x27, NSAC 1,
// TRAN_SPEED 0x32, CCC 0x8F5, READ_BL_LEN 9, C_SIZE 0xFFF, C_SIZE_MULT 7, supply currents
// 7/7/7/7, ERASE_GRP_SIZE 0x1F, ERASE_GRP_MULT 0x1F, WP_GRP_SIZE 0x0F, WP_GRP_ENABLE 1,
// R2W_FACTOR 2, WRITE_BL_LEN 9, COPY 1.
void put_bits(std::array<std::uint8_t, 16>& b, int start, int size, std::uint32_t v) {
  for (int i = 0; i < size; i++) {
    const int bit = start + i;
    if ((v >> i) & 1u) b[15 - bit / 8] = static_cast<std::uint8_t>(b[15 - bit / 8] | (1u << (bit % 8)));
  }
}

std::array<std::uint8_t, 16> csd_bytes() {
  std::array<std::uint8_t, 16> b{};
  auto put = [&b](int start, int size, std::uint32_t v) { put_bits(b, start, size, v); };
  put(126, 2, 3);
  put(122, 4, 4);
  put(112, 8, 0x27);
  put(104, 8, 0x01);
  put(96, 8, 0x32);
  put(84, 12, 0x8F5);
  put(80, 4, 9);
  put(62, 12, 0xFFF);
  put(59, 3, 7);
  put(56, 3, 7);
  put(53, 3, 7);
  put(50, 3, 7);
  put(47, 3, 7);
  put(42, 5, 0x1F);  // ERASE_GRP_SIZE
  put(37, 5, 0x1F);  // ERASE_GRP_MULT
  put(32, 5, 0x0F);
  put(31, 1, 1);
  put(26, 3, 2);
  put(22, 4, 9);
  put(14, 1, 1);
  return b;
}

TEST(SdParsers, CsdOfAnMmcWithTheTwelveBitSize) {
  Rig r;
  r.host.Card.IsMmc = 1;
  set_resp(r, r2_words(csd_bytes()));
  KEST_SD_CSD csd{};
  KestRTSL_SDSendCsdDone(&r.host, r.card(), &csd);
  EXPECT_EQ(csd.CsdStructure, 3);
  EXPECT_EQ(csd.SpecVers, 4);
  EXPECT_EQ(csd.TAAC, 0x27);
  EXPECT_EQ(csd.NSAC, 0x01);
  EXPECT_EQ(csd.TranSpeed, 0x32);
  EXPECT_EQ(csd.CCC, 0x8F5);
  EXPECT_EQ(csd.ReadBLLen, 9);
  EXPECT_EQ(csd.CSize, 0xFFFu);
  EXPECT_EQ(csd.CSizeMult, 7);
  EXPECT_EQ(csd.VddReadCurrMin, 7);
  EXPECT_EQ(csd.VddWriteCurrMax, 7);
  EXPECT_EQ(csd.Erase.SDMem.EraseBlkEN, 1);     // bit 46
  EXPECT_EQ(csd.Erase.SDMem.SectorSize, 0x7Fu);  // bits 45-39
  // Seven bits from 38-32, as the SD layout has it: in an MMC's CSD the top two are the low
  // bits of ERASE_GRP_MULT. Nothing reads the field.
  EXPECT_EQ(csd.WpGrpSize, 0x6F);
  EXPECT_EQ(csd.WpGrpEnable, 1);
  EXPECT_EQ(csd.R2WFactor, 2);
  EXPECT_EQ(csd.WriteBLLen, 9);
  EXPECT_EQ(csd.Copy, 1);
  EXPECT_EQ(csd.PermWriteProtect, 0);
  EXPECT_EQ(csd.FileFormat, 0);
}

TEST(SdParsers, CsdHighCapacityAndNonMemoryBranches) {
  // Ccs set: C_SIZE as 22 bits from 69-48; the multiplier and currents keep their values.
  Rig r;
  r.host.Card.Ccs = 1;
  std::array<std::uint8_t, 16> b = csd_bytes();
  for (int bit = 47; bit <= 70; bit++) b[15 - bit / 8] = static_cast<std::uint8_t>(b[15 - bit / 8] & ~(1u << (bit % 8)));
  put_bits(b, 48, 22, 0x2ABCDE);
  put_bits(b, 47, 1, 1);
  put_bits(b, 70, 1, 1);
  set_resp(r, r2_words(b));
  KEST_SD_CSD csd{};
  std::memset(&csd, 0xEE, sizeof(csd));
  KestRTSL_SDSendCsdDone(&r.host, r.card(), &csd);
  EXPECT_EQ(csd.CSize, 0x2ABCDEu);
  EXPECT_EQ(csd.CSizeMult, 0xEE);
  EXPECT_EQ(csd.VddReadCurrMin, 0xEE);
  // Neither an MMC nor an SD memory: the erase bytes stay.
  EXPECT_EQ(csd.Erase.SDMem.EraseBlkEN, 0xEE);
  EXPECT_EQ(csd.Erase.SDMem.SectorSize, 0xEE);
  EXPECT_EQ(csd.SpecVers, 4);
}

}  // namespace
