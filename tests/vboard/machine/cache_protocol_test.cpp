// The data-cache protocol check around SDMA (ARMv7-A ARM: cache maintenance by MVA to the point
// of coherency, completed by DSB; L2C-310 TRM: line operations by PA, completed by Cache Sync).
// The core's side through tiny ARM routines, so that the instruction decoding is what is
// tested; the level-2 side and the SDMA side through direct calls.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "test_models.h"
#include "vboard/cache_protocol.h"
#include "vboard/machine.h"

namespace vboard {
namespace {

using L1 = CacheProtocol::L1Op;
using L2 = CacheProtocol::L2Op;

constexpr std::uint32_t kBuf = 0x00800000;  // a line-aligned buffer, far from the image

// The ways the board takes the instructions: at the start of a block or by one hook shared by
// the rest (the default), every one by a hook of its own when they lie far apart, and all by
// hooks with the per-instruction PCs on.
enum class Taken { AtBlockStarts, FarApart, PrecisePc };
constexpr Taken kEveryWay[] = {Taken::AtBlockStarts, Taken::FarApart, Taken::PrecisePc};
const char* name(Taken t) {
  return t == Taken::AtBlockStarts ? "at block starts" : t == Taken::FarApart ? "far apart" : "precise PC";
}

MachineOptions options(Taken t) {
  MachineOptions o;
  o.precise_pc = t == Taken::PrecisePc;
  return o;
}

struct Rig {
  Machine m;
  bool l2 = false;
  explicit Rig(Taken t = Taken::AtBlockStarts) : m(options(t)) {
    std::string err;
    EXPECT_TRUE(m.load_file(test::image(t == Taken::FarApart ? "cache_far.elf" : "cache.elf"), &err)) << err;
    m.cache_protocol().set_l2_enabled([this] { return l2; });
  }
  CacheProtocol& cp() { return m.cache_protocol(); }
  void call(const char* fn, std::uint32_t addr, std::uint32_t value = 0x12345678) {
    auto r = m.call(fn, {addr, value});
    ASSERT_TRUE(r.ok) << fn << ": " << r.error << "\n" << r.stop.text();
  }
  // A store by the CPU that the caches would hold (no call into the image).
  void cpu_store(std::uint32_t addr, std::uint32_t v) { uc_mem_write(m.engine(), addr, &v, 4); }
  std::vector<std::string> rules() {
    std::vector<std::string> out;
    for (const auto& v : m.violations().list())
      if (v.block == "cache") out.push_back(v.rule);
    return out;
  }
};

// Device-bound: what the CPU stored must have reached the point of coherency before the SDMA
// reads it.
TEST(CacheProtocolDeviceBound, CleanToPoCCompletedByAFullSystemDsb) {
  const struct {
    const char* routine;
    bool violates;
  } cases[] = {
      {"store_clean_dsb", false},       {"store_clean_st", false},      {"store_clean_cp15_dsb", false},
      {"store_cleaninv_dsb", false},    {"store_only", true},           {"store_clean_pou_dsb", true},
      {"store_clean_dmb", true},        {"store_clean_ish", true},      {"store_clean_if_ne", true},
  };
  for (Taken t : kEveryWay) {
    for (const auto& c : cases) {
      Rig r(t);
      r.call(c.routine, kBuf + 8);
      r.cp().dma_read(kBuf, 512);
      const auto got = r.rules();
      ASSERT_EQ(got.size(), c.violates ? 1u : 0u) << c.routine << ", " << name(t);
      if (c.violates) {
        EXPECT_NE(got[0].find("did not clean to the point of coherency: 1 line from 0x00800000 to 0x0080001F"),
                  std::string::npos)
            << got[0];
      }
    }
  }
}

// Only the bytes a transfer reads count; a store of the value memory already holds changes
// nothing; the host tool's writes are memory's.
TEST(CacheProtocolDeviceBound, OnlyChangedBytesTheTransferReads) {
  Rig r;
  r.call("store_only", kBuf + 64);  // a line the transfer does not reach
  r.cpu_store(kBuf + 28, 0);         // the value RAM already holds
  const std::uint32_t v = 7;
  r.m.write(kBuf + 4, &v, 4);
  r.cp().dma_read(kBuf, 64);
  r.cp().dma_read(kBuf + 64 + 4, 28);  // the rest of the written line, not its first word
  EXPECT_EQ(r.rules(), std::vector<std::string>{});
  r.cp().dma_read(kBuf + 64, 4);
  EXPECT_EQ(r.rules().size(), 1u);
}

// Memory-bound: lines the SDMA wrote must be invalidated before the CPU goes on.
TEST(CacheProtocolMemoryBound, InvalidatedAfterTheTransferCompletes) {
  const struct {
    const char* routine;  // after the transfer; null: none
    bool violates;
  } cases[] = {
      {"inval_dsb", false}, {"cleaninv_dsb", false}, {"inval_if_eq", false},
      {nullptr, true},      {"inval_setway_dsb", true}, {"inval_dmb", true},
  };
  for (Taken t : kEveryWay) {
    for (const auto& c : cases) {
      Rig r(t);
      const std::uint8_t data[32] = {1, 2, 3};
      r.cp().dma_write_before(kBuf, 32);
      r.m.write(kBuf, data, 32);
      r.cp().dma_write_after(kBuf, 32);
      r.cp().transfer_ended(true);
      if (c.routine) r.call(c.routine, kBuf);  // the end of the call is the CPU going on
      r.cp().cpu_goes_on();
      const auto got = r.rules();
      ASSERT_EQ(got.size(), c.violates ? 1u : 0u) << (c.routine ? c.routine : "none") << ", " << name(t);
      if (c.violates) {
        EXPECT_NE(got[0].find("not invalidated"), std::string::npos) << got[0];
      }
    }
  }
}

// A transfer stopped by an error delivered nothing: its lines need no invalidation.
TEST(CacheProtocolMemoryBound, OnlyACompletedTransferDeliversData) {
  for (bool completed : {false, true}) {
    Rig r;
    r.cp().dma_write_before(kBuf, 64);
    r.cp().dma_write_after(kBuf, 64);
    r.cp().transfer_ended(completed);
    r.cp().cpu_goes_on();
    EXPECT_EQ(r.rules().size(), completed ? 1u : 0u) << completed;
  }
}

TEST(CacheProtocolMemoryBound, InvalidatingBeforeTheDataLandsDoesNotCount) {
  Rig r;
  r.call("inval_dsb", kBuf);
  r.cp().dma_write_before(kBuf, 32);
  r.cp().dma_write_after(kBuf, 32);
  r.cp().transfer_ended(true);
  r.cp().dma_read(kBuf + 4096, 32);  // the next transfer: the CPU went on
  EXPECT_EQ(r.rules().size(), 1u);
}

// A line with CPU stores not written back: the SDMA must not write it (an eviction would
// overwrite the data), and an invalidation must not drop it.
TEST(CacheProtocolMemoryBound, DirtyLinesAroundTheTransfer) {
  {
    Rig r;
    r.call("store_only", kBuf + 40);
    r.cp().dma_write_before(kBuf, 36);  // reaches into the dirty line
    ASSERT_EQ(r.rules().size(), 1u);
    EXPECT_NE(r.rules()[0].find("eviction"), std::string::npos);
  }
  {
    Rig r;
    r.call("store_clean_dsb", kBuf + 40);
    r.cp().dma_write_before(kBuf, 36);
    EXPECT_EQ(r.rules(), std::vector<std::string>{});
  }
  {
    Rig r;
    r.call("store_only", kBuf + 40);
    r.call("inval_dsb", kBuf + 32);
    ASSERT_EQ(r.rules().size(), 1u);
    EXPECT_NE(r.rules()[0].find("discards CPU writes"), std::string::npos);
  }
}

// With level 2 enabled: a clean goes level 1 (DSB) then level 2 (Cache Sync); an invalidation
// level 2 first, so that level 1 cannot refill from a stale level-2 line.
TEST(CacheProtocolLevel2, OrderOfTheTwoLevels) {
  enum Step { L1Clean, L2Clean, L2CleanInv, L1Inval, L2Inval, Dsb, Sync };
  const struct {
    const char* name;
    bool memory_bound;
    std::vector<Step> steps;
    bool violates;
  } cases[] = {
      {"clean L1 then L2", false, {L1Clean, Dsb, L2Clean, Sync}, false},
      {"clean L1, flush L2", false, {L1Clean, Dsb, L2CleanInv, Sync}, false},
      {"clean L2 then L1", false, {L2Clean, Sync, L1Clean, Dsb}, true},
      {"clean L1 only", false, {L1Clean, Dsb}, true},
      {"clean both, no Cache Sync", false, {L1Clean, Dsb, L2Clean}, true},
      {"invalidate L2 then L1", true, {L2Inval, Sync, L1Inval, Dsb}, false},
      {"invalidate L1 then L2", true, {L1Inval, Dsb, L2Inval, Sync}, true},
      {"invalidate L1 only", true, {L1Inval, Dsb}, true},
  };
  for (const auto& c : cases) {
    Rig r;
    r.l2 = true;
    if (c.memory_bound) {
      r.cp().dma_write_before(kBuf, 32);
      r.cp().dma_write_after(kBuf, 32);
      r.cp().transfer_ended(true);
    } else {
      r.cpu_store(kBuf, 0xCAFE);
    }
    for (Step s : c.steps) {
      switch (s) {
        case L1Clean: r.cp().l1_by_mva(L1::CleanPoC, kBuf); break;
        case L1Inval: r.cp().l1_by_mva(L1::Invalidate, kBuf); break;
        case L2Clean: r.cp().l2_by_pa(L2::Clean, kBuf); break;
        case L2CleanInv: r.cp().l2_by_pa(L2::CleanInvalidate, kBuf); break;
        case L2Inval: r.cp().l2_by_pa(L2::Invalidate, kBuf); break;
        case Dsb: r.cp().dsb(true); break;
        case Sync: r.cp().l2_sync(); break;
      }
    }
    if (c.memory_bound)
      r.cp().cpu_goes_on();
    else
      r.cp().dma_read(kBuf, 32);
    EXPECT_EQ(r.rules().size(), c.violates ? 1u : 0u) << c.name;
  }
}

// The image's maintenance instructions are found and hooked; the end of a run counts as the
// CPU going on.
TEST(CacheProtocolHooks, InstructionsFoundInTheImage) {
  for (Taken t : kEveryWay) {
    Rig r(t);
    r.call("store_clean_dsb", kBuf);  // each instruction after another in a block
    r.call("inval_dsb", kBuf);        // the invalidation begins a block
    EXPECT_EQ(r.cp().counts().l1_ops, 2u) << name(t);
    EXPECT_EQ(r.cp().counts().dsbs, 2u) << name(t);
    r.cp().dma_write_before(kBuf, 32);
    r.cp().dma_write_after(kBuf, 32);
    r.cp().transfer_ended(true);
    r.call("store_only", kBuf + 4096);
    EXPECT_EQ(r.rules().size(), 1u) << name(t);  // reported as the call ended
  }
  Rig far(Taken::FarApart);
  far.call("far_store_clean_dsb", kBuf + 8);
  far.cp().dma_read(kBuf, 32);
  EXPECT_EQ(far.rules(), std::vector<std::string>{});
  EXPECT_EQ(far.cp().counts().l1_ops, 1u);
}

}  // namespace
}  // namespace vboard
