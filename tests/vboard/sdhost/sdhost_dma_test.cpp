// Single-address DMA (SD Host Controller Simplified Specification 2.00, 1.13 and 2.2.1-2.2.2):
// the transfer stops when the system address reaches a multiple of the buffer boundary with
// data still to move, raises DMA Interrupt with the next address in the register, and goes on
// from the address the driver writes (the write of the top byte restarts it).
#include <gtest/gtest.h>

#include "sdhost_rig.h"

namespace vboard::testing {
namespace {

using namespace sdbit;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

struct Outcome {
  std::vector<std::uint32_t> pauses;  // DmaAddr seen at each DMA Interrupt
  bool done = false;
  std::uint16_t errors = 0;
};

// Runs one SDMA transfer the way the standard's sequence describes: set the address, block size
// with the boundary, count, mode, then the command; at each DMA Interrupt read the address,
// clear the bit and write the address to go on (or `resume_at` for the first pause).
Outcome run_sdma(Rig& rig, bool read, std::uint32_t start, std::uint32_t blocks, unsigned bufsize,
                 std::uint32_t resume_at = 0) {
  Outcome out;
  const bool multi = blocks > 1;
  rig.w32(sdreg::DmaAddr, start);
  rig.w16(sdreg::BlockSz, (bufsize << 12) | 512);
  rig.w16(sdreg::BlockCnt, blocks);
  std::uint16_t mode = DmaEnable | (read ? DataXfrDirSel : 0);
  if (multi) mode |= BlockCntEnable | MultiBlockSel | ACmd12Enable;
  rig.w16(sdreg::XfrMode, mode);
  rig.send(read ? (multi ? 18 : 17) : (multi ? 25 : 24), 0, kR1 | DataPresentSel);
  for (;;) {
    bool ok = rig.run_until([&] { return (rig.nis() & (DmaInterrupt | XfrDone)) || rig.eis(); });
    if (!ok || rig.eis()) {
      out.errors = rig.eis();
      return out;
    }
    if (rig.nis() & DmaInterrupt) {
      std::uint32_t at = rig.r32(sdreg::DmaAddr);
      out.pauses.push_back(at);
      rig.w16(sdreg::NorIntSta, DmaInterrupt);
      rig.w32(sdreg::DmaAddr, out.pauses.size() == 1 && resume_at ? resume_at : at);
      continue;
    }
    out.done = true;
    return out;
  }
}

TEST(SdHostSdma, PausesAtEveryBoundaryMultipleFromAnyStartNeverAtTheEnd) {
  enum class Len { OneBlock, ToBoundary, AcrossOne, AcrossSeveral };
  for (unsigned bufsize = 0; bufsize < 8; ++bufsize) {
    const std::uint32_t B = 4096u << bufsize;
    for (std::uint32_t offset : {0u, 4u, B - 512, B - 4}) {
      const std::uint32_t start = B + offset;  // measured from a multiple of B
      const std::uint32_t to_boundary = (B - offset + 511) / 512;
      for (Len len : {Len::OneBlock, Len::ToBoundary, Len::AcrossOne, Len::AcrossSeveral}) {
        const std::uint32_t blocks = len == Len::OneBlock     ? 1
                                     : len == Len::ToBoundary ? to_boundary
                                     : len == Len::AcrossOne  ? to_boundary + 1
                                                              : to_boundary + 2 * (B / 512) + 1;
        const std::uint32_t bytes = blocks * 512;
        // The boundary multiples strictly inside the run, and the segments the DMA makes.
        std::vector<std::uint32_t> want;
        for (std::uint64_t m = (std::uint64_t{start} / B + 1) * B; m < std::uint64_t{start} + bytes; m += B)
          want.push_back(static_cast<std::uint32_t>(m));
        std::size_t segments = blocks;
        for (std::uint32_t b = 0; b < blocks; ++b) {
          std::uint32_t a = start + 512 * b;
          if ((a / B + 1) * B < a + 512) ++segments;
        }
        for (bool read : {true, false}) {
          SCOPED_TRACE("B=" + std::to_string(B) + " start=B+" + std::to_string(offset) +
                       " blocks=" + std::to_string(blocks) + (read ? " read" : " write"));
          Rig rig;
          rig.power_up();
          const auto data = pattern(bytes, bufsize * 131 + offset + blocks);
          if (read) {
            rig.card.media = data;
          } else {
            std::copy(data.begin(), data.end(), rig.ram.bytes.begin() + start);
          }
          const std::size_t calls_before = read ? rig.ram.writes : rig.ram.reads;
          Outcome o = run_sdma(rig, read, start, blocks, bufsize);
          ASSERT_TRUE(o.done) << "errors " << o.errors;
          EXPECT_EQ(o.pauses, want);
          if (read) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.ram.bytes.begin() + start));
            EXPECT_EQ(rig.ram.bytes[start - 1], 0);
            EXPECT_EQ(rig.ram.bytes[start + bytes], 0);
          } else {
            EXPECT_EQ(rig.card.written_bytes(), data);
          }
          EXPECT_EQ((read ? rig.ram.writes : rig.ram.reads) - calls_before, segments);
          EXPECT_EQ(rig.r32(sdreg::DmaAddr), start + bytes);  // the next address
          EXPECT_EQ(rig.host->sdma_pauses(), want.size());
          EXPECT_TRUE(rig.violations.list().empty());
          if (blocks > 1) {
            EXPECT_EQ(rig.card.log.back().index, 12);
            EXPECT_EQ(rig.r16(sdreg::BlockCnt), 0);
          }
        }
      }
    }
  }
}

TEST(SdHostSdma, AWrongResumeAddressReceivesTheDataAndIsRecorded) {
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    Rig rig;
    rig.power_up();
    const std::uint32_t start = 0x10000 - 1024, wrong = 0x40000;
    const auto data = pattern(4 * 512, 7);
    if (read) {
      rig.card.media = data;
    } else {
      std::copy(data.begin(), data.begin() + 1024, rig.ram.bytes.begin() + start);
      std::copy(data.begin() + 1024, data.end(), rig.ram.bytes.begin() + wrong);
    }
    Outcome o = run_sdma(rig, read, start, 4, 0, wrong);
    ASSERT_TRUE(o.done);
    ASSERT_EQ(o.pauses, std::vector<std::uint32_t>{0x10000});
    EXPECT_EQ(rig.violations.count_rule("SDMA resumed at 0x00040000 instead of the boundary address 0x00010000"), 1u);
    if (read) {
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, rig.ram.bytes.begin() + start));
      EXPECT_TRUE(std::equal(data.begin() + 1024, data.end(), rig.ram.bytes.begin() + wrong));
      EXPECT_EQ(rig.ram.bytes[0x10000], 0);  // nothing at the boundary itself
    } else {
      EXPECT_EQ(rig.card.written_bytes(), data);
    }
    EXPECT_EQ(rig.r32(sdreg::DmaAddr), wrong + 1024);
  }
}

// At a boundary pause the address may be written (the restart comes with its top byte). While
// the transfer runs unpaused, any write of it is recorded, the value it held included; it
// never moves the data.
TEST(SdHostSdma, RestartOnlyWithTheTopByte) {
  Rig rig;
  rig.power_up();
  rig.card.media = pattern(3 * 512, 3);
  const std::uint32_t start = 0x2000 - 512;
  rig.w32(sdreg::DmaAddr, start);
  rig.w16(sdreg::BlockSz, 512);
  rig.w16(sdreg::BlockCnt, 3);
  rig.w16(sdreg::XfrMode, DmaEnable | DataXfrDirSel | BlockCntEnable | MultiBlockSel | ACmd12Enable);
  rig.send(18, 0, kR1 | DataPresentSel);
  ASSERT_TRUE(rig.wait_nis(DmaInterrupt));
  EXPECT_EQ(rig.r32(sdreg::DmaAddr), 0x2000u);
  // Low half only: still paused.
  rig.w16(sdreg::DmaAddr, 0x2000);
  rig.clock.advance(kTicksPerSecond / 10);
  EXPECT_EQ(rig.card.read_ready.size(), 1u);
  EXPECT_FALSE(rig.nis() & XfrDone);
  // The top byte restarts it.
  rig.w8(sdreg::DmaAddr + 3, 0x00);
  ASSERT_TRUE(rig.wait_nis(XfrDone));
  EXPECT_TRUE(std::equal(rig.card.media.begin(), rig.card.media.end(), rig.ram.bytes.begin() + start));
  // After the end the register is free again.
  rig.w32(sdreg::DmaAddr, 0x8000);
  EXPECT_TRUE(rig.violations.list().empty());
}

TEST(SdHostSdma, WritingTheAddressWhileTheTransferRunsIsRecordedAndHarmless) {
  struct Case {
    const char* what;
    unsigned size;
    bool same;  // the value the register holds
  };
  const Case cases[] = {
      {"the value it holds", 4, true},
      {"another value", 4, false},
      {"one byte of it", 1, true},
      {"its low half, another value", 2, false},
  };
  for (bool read : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(read ? "read: " : "write: ") + c.what);
      Rig rig;
      rig.power_up();
      const auto data = pattern(3 * 512, 5);
      rig.card.media = data;
      std::copy(data.begin(), data.end(), rig.ram.bytes.begin() + 0x8000);
      rig.w32(sdreg::DmaAddr, 0x8000);
      rig.w16(sdreg::BlockSz, 0x7000 | 512);
      rig.w16(sdreg::BlockCnt, 3);
      rig.w16(sdreg::XfrMode,
              DmaEnable | (read ? DataXfrDirSel : 0) | BlockCntEnable | MultiBlockSel | ACmd12Enable);
      rig.send(read ? 18 : 25, 0, kR1 | DataPresentSel);
      ASSERT_TRUE(rig.wait_nis(CmdDone));
      const std::uint32_t held = rig.r32(sdreg::DmaAddr);
      const std::uint32_t v = c.same ? held : 0x00030000;
      rig.wr(sdreg::DmaAddr, c.size, c.size == 1 ? v & 0xFF : v);
      EXPECT_EQ(rig.violations.count_rule("DmaAddr written during a running SDMA transfer"), 1u);
      ASSERT_TRUE(rig.wait_nis(XfrDone));
      EXPECT_EQ(rig.violations.list().size(), 1u);
      if (read) {
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.ram.bytes.begin() + 0x8000));
      } else {
        EXPECT_EQ(rig.card.written_bytes(), data);
      }
      EXPECT_EQ(rig.r32(sdreg::DmaAddr), 0x8000u + 3 * 512);
    }
  }
}

TEST(SdHostSdma, MemoryMovesAtEachBlocksTime) {
  Rig rig;
  rig.power_up();
  const auto data = pattern(3 * 512, 11);
  rig.card.media = data;
  rig.w32(sdreg::DmaAddr, 0x4000);
  rig.w16(sdreg::BlockSz, 0x7000 | 512);
  rig.w16(sdreg::BlockCnt, 3);
  rig.w16(sdreg::XfrMode, DmaEnable | DataXfrDirSel | BlockCntEnable | MultiBlockSel);
  rig.send(18, 0, kR1 | DataPresentSel);
  for (unsigned k = 0; k < 3; ++k) {
    ASSERT_TRUE(rig.run_until([&] { return rig.card.read_ready.size() > k; }));
    const Ticks ready = rig.card.read_ready[k];
    rig.clock.advance_to(ready - 1);
    EXPECT_EQ(rig.ram.bytes[0x4000 + 512 * k], 0) << k;  // not before its end bit
    EXPECT_EQ(rig.host->read(sdreg::BlockCnt, 2), 3 - k);  // a read without the bus's time
    rig.clock.advance_to(ready);
    EXPECT_TRUE(std::equal(data.begin() + 512 * k, data.begin() + 512 * (k + 1), rig.ram.bytes.begin() + 0x4000 + 512 * k));
  }
  ASSERT_TRUE(rig.wait_nis(XfrDone));

  // A write reads each block from memory when it goes out on the bus.
  Rig w;
  w.power_up();
  std::copy(data.begin(), data.end(), w.ram.bytes.begin() + 0x4000);
  w.w32(sdreg::DmaAddr, 0x4000);
  w.w16(sdreg::BlockSz, 0x7000 | 512);
  w.w16(sdreg::BlockCnt, 2);
  w.w16(sdreg::XfrMode, DmaEnable | BlockCntEnable | MultiBlockSel);
  w.send(25, 0, kR1 | DataPresentSel);
  ASSERT_TRUE(w.wait_nis(CmdDone));
  ASSERT_TRUE(w.run_until([&] { return w.card.written.size() == 1; }));
  w.ram.bytes[0x4000 + 512] ^= 0xFF;  // changed before the second block is fetched
  ASSERT_TRUE(w.wait_nis(XfrDone));
  ASSERT_EQ(w.card.written.size(), 2u);
  EXPECT_EQ(w.card.written[1][0], static_cast<std::uint8_t>(data[512] ^ 0xFF));
}

TEST(SdHostSdma, OutsideRamEndsTheRun) {
  Rig rig;
  rig.power_up();
  rig.card.media = pattern(512, 1);
  rig.w32(sdreg::DmaAddr, static_cast<std::uint32_t>(rig.ram.bytes.size()) + 0x1000);
  rig.w16(sdreg::BlockSz, 512);
  rig.w16(sdreg::XfrMode, DmaEnable | DataXfrDirSel);
  rig.send(17, 0, kR1 | DataPresentSel);
  rig.clock.advance(kTicksPerSecond);
  ASSERT_EQ(rig.halts.size(), 1u);
  EXPECT_NE(rig.halts[0].find("outside RAM"), std::string::npos);
}

TEST(SdHostSdma, UnmodelledModesEndTheRun) {
  struct Case {
    const char* what;
    std::uint16_t mode;
    std::uint8_t host;
    std::uint16_t blksz, blkcnt;
    const char* needle;
  };
  const Case cases[] = {
      {"PIO", DataXfrDirSel, BitMode4, 512, 1, "PIO"},
      {"ADMA", DmaEnable | DataXfrDirSel, BitMode4 | DmaSelect, 512, 1, "ADMA"},
      {"block size 0", DmaEnable | DataXfrDirSel, BitMode4, 0, 1, "block size of 0"},
      {"open-ended", DmaEnable | DataXfrDirSel | MultiBlockSel, BitMode4, 512, 4, "block count"},
      {"count 0", DmaEnable | DataXfrDirSel | MultiBlockSel | BlockCntEnable, BitMode4, 512, 0, "block count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.power_up(0, c.host);
    rig.w16(sdreg::BlockSz, c.blksz);
    rig.w16(sdreg::BlockCnt, c.blkcnt);
    rig.w16(sdreg::XfrMode, c.mode);
    rig.send(18, 0, kR1 | DataPresentSel);
    ASSERT_EQ(rig.halts.size(), 1u);
    EXPECT_NE(rig.halts[0].find(c.needle), std::string::npos) << rig.halts[0];
    EXPECT_TRUE(rig.card.log.empty());
  }
  // The buffer data port is PIO as well.
  Rig rig;
  rig.r32(sdreg::Buffer);
  EXPECT_EQ(rig.halts.size(), 1u);
}

}  // namespace
}  // namespace vboard::testing
