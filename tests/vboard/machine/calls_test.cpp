// Calls into an image by symbol: AAPCS argument placement, the preserved-register checks,
// state that persists between calls, guest memory and the allocator, and snapshots.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "test_models.h"
#include "vboard/machine.h"

namespace vboard {
namespace {

using test::image;

struct Image {
  Machine m;
  Image() {
    std::string err;
    EXPECT_TRUE(m.load_file(image("calls.elf"), &err)) << err;
    auto r = m.run_to("main");
    EXPECT_TRUE(r.ok) << r.error;
  }
};

TEST(MachineCalls, RunToMainLeavesStartUpDone) {
  Image i;
  const auto* main_sym = i.m.find_symbol("main");
  ASSERT_NE(main_sym, nullptr);
  EXPECT_EQ(i.m.pc(), main_sym->address & ~1u);
  EXPECT_EQ(i.m.reg(UC_ARM_REG_SP), i.m.find_symbol("__stack_top")->address);
}

TEST(MachineCalls, ArgumentsInRegistersThenOnTheStack) {
  Image i;
  struct Case {
    const char* fn;
    std::vector<Machine::Arg> args;
    std::uint64_t want;
    bool wide;
  };
  const Case cases[] = {
      {"six", {1u, 2u, 3u, 4u, 5u, 6u}, 1 + 4 + 9 + 16 + 25 + 36, false},
      {"six", {0xFFFFFFFFu, 0u, 0u, 0u, 0u, 1u}, 5, false},  // wraps: -1 + 6
      {"six", {0, 0, 0, 0, 0x10000000u, 0}, 0x50000000, false},
      // a, then b in r2:r3 (r1 skipped), c on the stack, d in the next 8-aligned slot
      {"wide", {1u, Machine::Arg::u64(0x100000000ull), 3u, Machine::Arg::u64(0x10ull)},
       1 + (0x100000000ull << 1) + 3 + (0x10ull << 2), true},
      {"thumb_add", {3u, 4u}, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    auto r = i.m.call(c.fn, c.args);
    ASSERT_TRUE(r.ok) << r.error;
    if (c.wide) {
      EXPECT_EQ(r.r0r1, c.want);
    } else {
      EXPECT_EQ(r.r0, static_cast<std::uint32_t>(c.want));
    }
  }
}

TEST(MachineCalls, BrokenCallingConventionIsCaught) {
  Image i;
  std::uint32_t sp = i.m.reg(UC_ARM_REG_SP);
  auto r5 = i.m.call("clobber_r5", {});
  EXPECT_FALSE(r5.ok);
  EXPECT_NE(r5.error.find("r5 not preserved"), std::string::npos) << r5.error;
  auto s = i.m.call("clobber_sp", {});
  EXPECT_FALSE(s.ok);
  EXPECT_NE(s.error.find("SP not preserved"), std::string::npos) << s.error;
  // The caller's SP is back either way, and the next call is sound.
  EXPECT_EQ(i.m.reg(UC_ARM_REG_SP), sp);
  EXPECT_TRUE(i.m.call("six", {0u, 0u, 0u, 0u, 0u, 0u}).ok);
}

TEST(MachineCalls, UnknownSymbolsAndStopsInsideACall) {
  Image i;
  auto r = i.m.call("no_such_function", {});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("no unique symbol"), std::string::npos);
  Budgets b;
  b.wall_seconds = 0.2;
  // sum_bytes over unmapped memory stops inside the call with a report.
  auto u = i.m.call("sum_bytes", {0x50000000u, 4u}, b);
  EXPECT_FALSE(u.ok);
  EXPECT_EQ(u.stop.reason, StopReason::UnmappedAccess);
}

TEST(MachineCalls, StatePersistsAndGuestMemoryIsShared) {
  Image i;
  EXPECT_EQ(i.m.call("bump", {5u}).r0, 5u);  // .bss zeroed by the start-up
  EXPECT_EQ(i.m.call("bump", {5u}).r0, 10u);
  EXPECT_EQ(i.m.call("main", {}).r0, 0u);
  EXPECT_EQ(i.m.call("bump", {1u}).r0, 101u);
  EXPECT_EQ(i.m.read_u32(i.m.find_symbol("counter")->address), 101u);

  std::uint32_t s = i.m.alloc_string("hello, board");
  ASSERT_NE(s, 0u);
  EXPECT_EQ(i.m.read_string(s), "hello, board");
  EXPECT_EQ(i.m.call("string_length", {s}).r0, 12u);
}

TEST(MachineCalls, AllocatorPlacesBuffersAtAnyAlignmentBetweenEndAndResultArea) {
  Image i;
  std::uint32_t end = i.m.find_symbol("end")->address;
  struct Case {
    std::uint32_t size, align, offset;
  };
  const Case cases[] = {{3, 1, 0}, {512, 512, 4}, {1024, 0x80000, 0x80000 - 512}, {16, 4096, 4092}, {8, 8, 0}};
  std::uint32_t last_end = end;
  for (const auto& c : cases) {
    std::uint32_t a = i.m.alloc(c.size, c.align, c.offset);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % c.align, c.offset % c.align);
    EXPECT_GE(a, last_end);  // no overlap with earlier buffers or the image
    last_end = a + c.size;
  }
  std::vector<std::uint8_t> bytes{1, 2, 3, 250};
  std::uint32_t a = i.m.alloc(4, 512, 511);  // straddles a 512-byte boundary
  ASSERT_TRUE(i.m.write(a, bytes.data(), bytes.size()));
  EXPECT_EQ(i.m.call("sum_bytes", {a, 4u}).r0, 256u);
  EXPECT_EQ(i.m.alloc(kResultArea, 8), 0u);  // does not reach into the result area
  EXPECT_EQ(i.m.alloc(8, 3), 0u);            // not a power of two
}

TEST(MachineCalls, SnapshotGivesEachCaseTheSameStart) {
  Image i;
  auto snap = i.m.snapshot();
  for (int round = 0; round < 3; ++round) {
    i.m.restore(*snap);
    EXPECT_EQ(i.m.call("bump", {7u}).r0, 7u) << round;
    EXPECT_EQ(i.m.call("bump", {7u}).r0, 14u) << round;
  }
  i.m.restore(*snap);
  EXPECT_EQ(i.m.pc(), i.m.find_symbol("main")->address & ~1u);
}

TEST(MachineCalls, SymbolsByMangledOrUniqueDemangledName) {
  Machine m;
  std::string err;
  ASSERT_TRUE(m.load_file(image("calls.elf"), &err)) << err;
  ASSERT_NE(m.find_symbol("six"), nullptr);
  EXPECT_TRUE(m.find_symbol("six")->function);
  EXPECT_FALSE(m.find_symbol("counter")->function);
  EXPECT_EQ(m.find_symbol("thumb_add")->address & 1u, 1u);
  EXPECT_EQ(m.find_symbol("six")->address & 1u, 0u);
  EXPECT_EQ(m.find_symbol("$a"), nullptr);
  // C++: the mangled name, a demangled signature, or a demangled name that only one has.
  ASSERT_NE(m.find_symbol("_ZN10board_test5twiceEi"), nullptr);
  EXPECT_EQ(m.find_symbol("board_test::twice(int)"), m.find_symbol("_ZN10board_test5twiceEi"));
  EXPECT_NE(m.find_symbol("board_test::twice(int, int)"), nullptr);
  EXPECT_EQ(m.find_symbol("board_test::twice"), nullptr);  // overloaded: ambiguous
  EXPECT_NE(m.find_symbol("board_test::thrice"), nullptr);
}

TEST(MachineCalls, CallsCxxFunctionsByDemangledName) {
  Image i;
  EXPECT_EQ(i.m.call("board_test::twice(int, int)", {3, 4}).r0, 14u);
  EXPECT_EQ(i.m.call("board_test::thrice", {-5}).r0, static_cast<std::uint32_t>(-15));
}

// The test-only core number: an MPIDR read yields the chosen value in whichever register it
// names, and the instruction after it runs as usual; other system registers and a machine
// without the option keep the core model's values.
TEST(MachineCalls, MpidrOverrideGivesAnotherCoreNumber) {
  Image own;
  const std::uint32_t model_mpidr = own.m.call("read_mpidr", {}).r0;
  EXPECT_EQ(model_mpidr & 3u, 0u) << "the core model is core 0";
  const std::uint32_t model_midr = own.m.call("read_midr", {}).r0;
  EXPECT_EQ(model_midr >> 24, 0x41u) << "an ARM core";
  EXPECT_EQ(own.m.call("read_mpidr_r7", {}).r0, model_mpidr);

  for (std::uint32_t v : {0x80000001u, 0x80000002u, 0x80000003u, 0x80000100u}) {
    SCOPED_TRACE(v);
    MachineOptions opt;
    opt.mpidr = v;
    Machine m(opt);
    std::string err;
    ASSERT_TRUE(m.load_file(image("calls.elf"), &err)) << err;
    ASSERT_TRUE(m.run_to("main").ok);
    const auto r = m.call("read_mpidr", {});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.r0, v);
    const auto r7 = m.call("read_mpidr_r7", {});
    EXPECT_TRUE(r7.ok) << r7.error;
    EXPECT_EQ(r7.r0, v) << "the destination register is the one the instruction names";
    EXPECT_EQ(m.call("read_midr", {}).r0, model_midr);
    EXPECT_EQ(m.call("six", {1u, 2u, 3u, 4u, 5u, 6u}).r0, 91u) << "other code runs as before";
  }
}

// The core starts in Secure state, as out of reset: the image's writes of the coprocessor
// access control and of the FIQ mask take effect (in Non-secure state, without the secure
// side's grants, both would be ignored).
TEST(MachineCalls, CoreRunsInSecureState) {
  Image i;
  uc_arm_cp_reg scr{15, 0, 1, 1, 1, 0, 0, 0};
  ASSERT_EQ(uc_reg_read(i.m.engine(), UC_ARM_REG_CP_REG, &scr), UC_ERR_OK);
  EXPECT_EQ(scr.val & 1u, 0u) << "SCR.NS";
  EXPECT_EQ(i.m.call("cpacr_roundtrip", {0x00F00000u}).r0, 0x00F00000u);
  EXPECT_EQ(i.m.call("cpacr_roundtrip", {0u}).r0, 0u);
  EXPECT_EQ(i.m.call("cpsr_fiq_unmasked", {}).r0 & 0x40u, 0u);
}

}  // namespace
}  // namespace vboard
