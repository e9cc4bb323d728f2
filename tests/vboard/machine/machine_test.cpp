// The machine core: the loader's start state, every kind of stop with its report, the MMIO bus
// (splitting, checks, time charged before the value), and the budgets.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "test_models.h"
#include "vboard/machine.h"

namespace vboard {
namespace {

using test::image;
using test::RecordingModel;

constexpr std::uint32_t kRecBase = 0xE8009000;

struct Fixture {
  Machine m;
  RecordingModel rec{m.context()};
  explicit Fixture(MachineOptions o = {}) : m(o) { m.attach(kRecBase, rec); }
  void load(const std::string& name) {
    std::string err;
    ASSERT_TRUE(m.load_file(image(name), &err)) << err;
  }
  void start_at(const std::string& sym) {
    const auto* s = m.find_symbol(sym);
    ASSERT_NE(s, nullptr) << sym;
    m.set_reg(UC_ARM_REG_PC, s->address);
  }
};

TEST(MachineStart, DownloadRomStateAndRamFill) {
  Fixture f;
  f.load("stops.elf");
  EXPECT_EQ(f.m.pc(), kImageBase);
  EXPECT_EQ(f.m.reg(UC_ARM_REG_CPSR), 0x400001D3u);  // supervisor mode, A, I and F masked
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) EXPECT_EQ(f.m.reg(r), 0u);
  EXPECT_EQ(f.m.reg(UC_ARM_REG_SP), 0u);
  EXPECT_EQ(f.m.reg(UC_ARM_REG_LR), 0u);
  for (std::uint32_t mode : {0x11u, 0x12u, 0x17u, 0x1Bu, 0x1Fu}) EXPECT_EQ(f.m.banked_sp(mode), 0u) << mode;
  // 0xA5 exactly over the result and command areas, zero around them.
  EXPECT_EQ(f.m.read_u32(kResultArea), 0xA5A5A5A5u);
  EXPECT_EQ(f.m.read_u32(kCommandArea + kAreaSize - 4), 0xA5A5A5A5u);
  EXPECT_EQ(f.m.read_u32(kResultArea - 4), 0u);
  EXPECT_EQ(f.m.read_u32(kCommandArea + kAreaSize), 0u);
  EXPECT_EQ(f.m.read_u32(0), 0u);
  // The image's interface word is where the loader put it.
  EXPECT_EQ(f.m.read_u32(kImageBase + kResultWordOffset), kResultArea);
}

TEST(MachineStart, RawImageStartsAtItsFirstWord) {
  Fixture f;
  f.load("stops.bin");  // first word branches to to_zero
  StopReport r = f.m.run();
  EXPECT_EQ(r.reason, StopReason::End) << r.text();
  EXPECT_EQ(r.r[0], 0x11u);
  EXPECT_EQ(r.r[1], 0x22u);
}

TEST(MachineStart, RefusesImagesThatDoNotFit) {
  Machine m;
  std::string err;
  EXPECT_FALSE(m.load_raw({}, &err));
  EXPECT_FALSE(m.load_raw(std::vector<std::uint8_t>(kResultArea - kImageBase + 1, 0), &err));
  EXPECT_TRUE(m.load_raw(std::vector<std::uint8_t>(16, 0), &err)) << err;
}

// RAM shares the loaded file's pages until they are written. A file replaced by a new one (as a
// build does) leaves them as they were; a file written in place changes the image under the
// core, and the run that saw it ends as a model halt that names the file.
TEST(MachineStart, AnImageFileWrittenInPlaceEndsTheRun) {
  for (bool in_place : {false, true}) {
    char tmpl[] = "/tmp/vboard-img-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/stops.bin";
    std::vector<char> bytes;
    {
      std::ifstream in(image("stops.bin"), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
      bytes.resize(3 * 4096, 0);  // whole pages, for RAM to share
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Fixture f;
    std::string err;
    ASSERT_TRUE(f.m.load_file(path, &err)) << err;
    if (in_place) {
      std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), 4);  // same bytes, new time
    } else {
      const std::string next = path + ".new";
      std::ofstream(next, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    }
    StopReport r = f.m.run();
    if (in_place) {
      EXPECT_EQ(r.reason, StopReason::ModelHalt) << r.text();
      EXPECT_EQ(r.detail, path + " was written while the board ran the image loaded from it");
    } else {
      EXPECT_EQ(r.reason, StopReason::End) << r.text();
    }
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
}

struct StopCase {
  const char* entry;
  StopReason reason;
  std::uint64_t fault_address;
  int reg;                 // a register the code set before the stop
  std::uint32_t reg_value;
  const char* detail;      // part of the detail text
};

TEST(MachineStops, EachStopIsCaughtAndReported) {
  const StopCase cases[] = {
      {"to_zero", StopReason::End, 0, 0, 0x11, "address 0"},
      {"unmapped_read", StopReason::UnmappedAccess, 0x50000000, 2, 0x33, "read of 4 bytes at 0x50000000"},
      {"unmapped_write", StopReason::UnmappedAccess, 0x60000010, 0, 0x44, "write of 4 bytes at 0x60000010"},
      {"breakpoint", StopReason::Breakpoint, 0, 0, 0x55, "BKPT #4660"},
      {"invalid", StopReason::InvalidInstruction, 0, -1, 0, "0xE730F211"},
      {"supervisor_call", StopReason::Interrupt, 0, -1, 0, "supervisor call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Fixture f;
    f.load("stops.elf");
    f.start_at(c.entry);
    StopReport r = f.m.run();
    EXPECT_EQ(r.reason, c.reason) << r.text();
    EXPECT_NE(r.detail.find(c.detail), std::string::npos) << r.detail;
    EXPECT_EQ(r.fault_address, c.fault_address);
    if (c.reg >= 0) {
      EXPECT_EQ(r.r[static_cast<std::size_t>(c.reg)], c.reg_value);
    }
    EXPECT_EQ(r.cpsr & 0x1Fu, 0x13u);
    std::string t = r.text();
    EXPECT_NE(t.find("r15"), std::string::npos);
    EXPECT_NE(t.find("banked sp"), std::string::npos);
    EXPECT_NE(t.find("last MMIO accesses"), std::string::npos);
    EXPECT_NE(t.find("last card commands"), std::string::npos);
  }
}

TEST(MachineStart, FpuIsOffUntilTheImageEnablesIt) {
  {
    Fixture f;
    f.load("stops.elf");
    f.start_at("vfp_unenabled");
    StopReport r = f.m.run();
    EXPECT_EQ(r.reason, StopReason::InvalidInstruction) << r.text();
  }
  {
    Fixture f;
    f.load("stops.elf");
    f.start_at("vfp_enabled");
    StopReport r = f.m.run();
    ASSERT_EQ(r.reason, StopReason::End) << r.text();
    EXPECT_EQ(r.r[0], 0x40000000u);  // 1.0f + 1.0f
  }
}

TEST(MachineStops, BreakpointReportsItsOwnAddress) {
  Fixture f;
  f.load("stops.elf");
  f.start_at("breakpoint");
  std::uint32_t at = f.m.find_symbol("breakpoint")->address + 4;
  StopReport r = f.m.run();
  ASSERT_EQ(r.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.pc, at);
}

TEST(MachineStops, WallBudgetEndsASpinWithoutRegisterAccess) {
  MachineOptions o;
  o.budgets.wall_seconds = 0.3;
  Fixture f(o);
  f.load("stops.elf");
  f.start_at("spin");
  StopReport r = f.m.run();
  EXPECT_EQ(r.reason, StopReason::WallBudget) << r.text();
  EXPECT_EQ(r.time, 0u);  // instructions are free
  // The machine runs again after a wall stop.
  f.start_at("to_zero");
  EXPECT_EQ(f.m.run().reason, StopReason::End);
}

TEST(MachineStops, VirtualBudgetEndsAPollingLoop) {
  MachineOptions o;
  o.budgets.virtual_ticks = ticks_from_us(1000);
  o.budgets.wall_seconds = 20;  // a virtual budget that never acts fails here, not after minutes
  Fixture f(o);
  f.load("stops.elf");
  f.start_at("poll_forever");
  f.m.set_reg(UC_ARM_REG_R0, kRecBase + 0x10);
  StopReport r = f.m.run();
  EXPECT_EQ(r.reason, StopReason::VirtualBudget) << r.text();
  EXPECT_GE(r.time, ticks_from_us(1000));
  EXPECT_LT(r.time, ticks_from_us(1000) + 8);
  ASSERT_EQ(r.mmio.size(), kMmioRingSize);
  EXPECT_EQ(r.mmio.back().block, "rec");
  EXPECT_EQ(r.mmio.back().offset, 0x10u);
  EXPECT_FALSE(r.mmio.back().write);
  EXPECT_EQ(r.mmio.back().value, 0xCAFE0000u);
}

TEST(MachineStops, UndefinedRegisterAndModelHaltEndTheRun) {
  {
    Fixture f;
    f.load("stops.elf");
    f.start_at("poll_forever");
    f.m.set_reg(UC_ARM_REG_R0, kRecBase + 0x800);  // beyond the table
    StopReport r = f.m.run();
    EXPECT_EQ(r.reason, StopReason::UndefinedRegister) << r.text();
    EXPECT_NE(r.detail.find("offset 0x800"), std::string::npos) << r.detail;
    EXPECT_TRUE(f.rec.seen.empty());
  }
  {
    Fixture f;
    f.rec.halt_on_read = true;
    f.load("stops.elf");
    f.start_at("poll_forever");
    f.m.set_reg(UC_ARM_REG_R0, kRecBase + 0x10);
    StopReport r = f.m.run();
    EXPECT_EQ(r.reason, StopReason::ModelHalt) << r.text();
    EXPECT_EQ(r.detail, "cannot represent this");
    EXPECT_EQ(f.rec.seen.size(), 1u);  // nothing of the block ran after the halt
  }
}

TEST(MachineBus, MultiRegisterAccessesArriveSplitWithTimeChargedFirst) {
  Machine m;
  RecordingModel rec(m.context(), /*cost=*/10);
  m.attach(kRecBase, rec);
  std::string err;
  ASSERT_TRUE(m.load_file(image("bus.bin"), &err)) << err;
  m.set_reg(UC_ARM_REG_R0, kRecBase + 0x20);
  StopReport r = m.run();
  ASSERT_EQ(r.reason, StopReason::End) << r.text();
  struct Want {
    bool write;
    std::uint32_t off;
    unsigned size;
    std::uint32_t value;
  };
  const Want want[] = {
      {true, 0x20, 4, 0x10}, {true, 0x24, 4, 0x20}, {true, 0x28, 4, 0x30}, {true, 0x2C, 4, 0x40},
      {false, 0x28, 4, 0xCAFE0000}, {false, 0x2C, 4, 0xCAFE0000}, {true, 0x21, 1, 0x10}, {false, 0x22, 2, 0xCAFE0000},
  };
  ASSERT_EQ(rec.seen.size(), std::size(want));
  ASSERT_EQ(r.mmio.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec.seen[i].write, want[i].write);
    EXPECT_EQ(rec.seen[i].off, want[i].off);
    EXPECT_EQ(rec.seen[i].size, want[i].size);
    EXPECT_EQ(rec.seen[i].value, want[i].value);
    EXPECT_EQ(rec.seen[i].time, 10 * (i + 1));  // the model sees its own cost already charged
    EXPECT_EQ(r.mmio[i].offset, want[i].off);
    EXPECT_EQ(r.mmio[i].width, want[i].size);
    EXPECT_EQ(r.mmio[i].write, want[i].write);
    EXPECT_EQ(r.mmio[i].time, 10 * (i + 1));
  }
  EXPECT_EQ(r.r[6], 0xCAFE0000u);
  EXPECT_EQ(r.r[8], 0xCAFE0000u & 0xFFFFu);
  EXPECT_EQ(m.mmio_accesses(), std::size(want));
  EXPECT_EQ(m.clock().now(), 10 * std::size(want));
}

TEST(MachineBus, PrecisePcNamesTheInstructionOfEachAccess) {
  MachineOptions o;
  o.precise_pc = true;
  Machine m(o);
  RecordingModel rec(m.context());
  m.attach(kRecBase, rec);
  std::string err;
  ASSERT_TRUE(m.load_file(image("bus.bin"), &err)) << err;
  m.set_reg(UC_ARM_REG_R0, kRecBase);
  StopReport r = m.run();
  ASSERT_EQ(r.reason, StopReason::End) << r.text();
  // STM at +0x10 (four accesses), LDRD at +0x14 (two), STRB at +0x18, LDRH at +0x1C.
  const std::uint32_t want[] = {0x10, 0x10, 0x10, 0x10, 0x14, 0x14, 0x18, 0x1C};
  ASSERT_EQ(r.mmio.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(r.mmio[i].pc, kImageBase + want[i]) << i;

  // An unmapped access is reported at its own instruction.
  Machine u(o);
  ASSERT_TRUE(u.load_file(image("stops.elf"), &err)) << err;
  std::uint32_t at = u.find_symbol("unmapped_read")->address;
  u.set_reg(UC_ARM_REG_PC, at);
  StopReport s = u.run();
  ASSERT_EQ(s.reason, StopReason::UnmappedAccess);
  EXPECT_EQ(s.pc, at + 8);
}

// Without the per-instruction hook, an access reports the first instruction of the translated
// block holding it, also when that block was entered by chaining (a loop calling a function
// with a direct BL: the core's own PC would still name the block after the first return).
TEST(MachineBus, PcOfAnAccessIsTheStartOfItsBlock) {
  const std::uint32_t code[] = {
      0xE59F0030,  // 0x00 ldr r0, [pc, #0x30]   (the word at 0x38)
      0xE3A01000,  // 0x04 mov r1, #0
      0xE2811001,  // 0x08 loop: add r1, r1, #1
      0xEB000004,  // 0x0C bl f
      0xE3510003,  // 0x10 cmp r1, #3
      0xBAFFFFFB,  // 0x14 blt loop
      0xE3A02000,  // 0x18 mov r2, #0
      0xE12FFF12,  // 0x1C bx r2
      0xE320F000,  // 0x20 nop
      0xE3A03001,  // 0x24 f: mov r3, #1
      0xE5902004,  // 0x28 ldr r2, [r0, #4]
      0xE12FFF1E,  // 0x2C bx lr
      0xE320F000,  0xE320F000,
      kRecBase,    // 0x38
  };
  for (bool precise : {false, true}) {
    SCOPED_TRACE(precise ? "precise" : "block");
    MachineOptions o;
    o.precise_pc = precise;
    Machine m(o);
    RecordingModel rec(m.context());
    m.attach(kRecBase, rec);
    ASSERT_TRUE(m.write(kImageBase, code, sizeof code));
    StopReport r = m.run();
    ASSERT_EQ(r.reason, StopReason::End) << r.text();
    ASSERT_EQ(r.mmio.size(), 3u);
    for (const auto& a : r.mmio) EXPECT_EQ(a.pc, kImageBase + (precise ? 0x28u : 0x24u));
  }
}

// A raw image takes the symbols of its ELF, which then name the code in stop reports; an ELF
// that is not the image's is refused.
TEST(MachineStop, ReportNamesTheFunctionAndOffset) {
  auto bytes = [](const std::string& n) {
    std::ifstream f(image(n), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
  };
  Machine m;
  std::string err;
  ASSERT_TRUE(m.load_file(image("stops.bin"), &err)) << err;
  EXPECT_TRUE(m.symbols().empty());
  EXPECT_FALSE(m.load_symbols(bytes("bus.elf"), &err));
  EXPECT_NE(err.find("differs from the image"), std::string::npos) << err;
  EXPECT_FALSE(m.load_symbols(bytes("stops.bin"), &err));
  ASSERT_TRUE(m.load_symbols(bytes("stops.elf"), &err)) << err;
  const std::uint32_t at = m.find_symbol("breakpoint")->address;
  m.set_reg(UC_ARM_REG_PC, at);
  StopReport r = m.run();
  ASSERT_EQ(r.reason, StopReason::Breakpoint);
  EXPECT_EQ(r.where, "breakpoint+0x4");
  EXPECT_NE(r.text().find("(breakpoint+0x4)"), std::string::npos) << r.text();
  EXPECT_EQ(m.symbol_at(at - 4 + 0x10000000), "");  // far from every symbol
  EXPECT_EQ(m.symbol_at(0), "");

  // A sized C function, and an MMIO ring entry named after the code that made it.
  Machine c;
  test::RecordingModel rec(c.context());
  c.attach(kRecBase, rec);
  ASSERT_TRUE(c.load_file(image("stops.elf"), &err)) << err;
  c.set_reg(UC_ARM_REG_R0, kRecBase);
  c.set_reg(UC_ARM_REG_PC, c.find_symbol("poll_forever")->address);
  Budgets b;
  b.virtual_ticks = 40;
  c.set_budgets(b);
  StopReport p = c.run();
  ASSERT_EQ(p.reason, StopReason::VirtualBudget);
  ASSERT_FALSE(p.mmio.empty());
  EXPECT_EQ(p.mmio.back().where, "poll_forever+0x0");
  EXPECT_NE(p.text().find("poll_forever+0x0\n"), std::string::npos) << p.text();
}

TEST(MachineBus, ModelOffsetsCountFromTheBlockBase) {
  // A block that starts 0x20 into its window: window offsets below it are not the block's.
  Machine m;
  RecordingModel rec(m.context());
  m.attach(kRecBase, rec, kRecBase + 0x20);
  std::string err;
  ASSERT_TRUE(m.load_file(image("bus.bin"), &err)) << err;
  m.set_reg(UC_ARM_REG_R0, kRecBase + 0x20);
  StopReport r = m.run();
  ASSERT_EQ(r.reason, StopReason::End) << r.text();
  ASSERT_FALSE(rec.seen.empty());
  EXPECT_EQ(rec.seen[0].off, 0u);

  Machine m2;
  RecordingModel rec2(m2.context());
  m2.attach(kRecBase, rec2, kRecBase + 0x20);
  ASSERT_TRUE(m2.load_file(image("bus.bin"), &err)) << err;
  m2.set_reg(UC_ARM_REG_R0, kRecBase + 0x10);
  EXPECT_EQ(m2.run().reason, StopReason::UndefinedRegister);
}

TEST(MachineBus, GuestMemoryForDmaCoversRamOnly) {
  Machine m;
  GuestMemory& g = m.memory();
  std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(g.write(kRamSize - 8, buf, 8));
  std::uint8_t back[8] = {};
  EXPECT_TRUE(g.read(kRamSize - 8, back, 8));
  EXPECT_EQ(0, std::memcmp(buf, back, 8));
  EXPECT_FALSE(g.write(kRamSize - 4, buf, 8));
  EXPECT_FALSE(g.read(0xFFFFFFFC, back, 8));
  EXPECT_FALSE(g.read(0xE0002000, back, 4));
}

}  // namespace
}  // namespace vboard
