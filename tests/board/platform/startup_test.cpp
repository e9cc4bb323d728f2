// The start-up code on the board: the vector page, the mode stacks and CPSR at main, the
// floating-point unit, the zeroing of the zero-initialised data, the other cores, the halt
// after main returns; and the platform image's link (no C++ runtime library).
#include <gtest/gtest.h>
#include <elf.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board_image.h"

namespace kest::board {
namespace {

using vboard::Machine;
using vboard::StopReason;

constexpr std::uint32_t kBkptInsn = 0xE1200070;  // BKPT #0
constexpr std::uint32_t kNop = 0xE320F000;

std::uint32_t cpacr(Machine& m) {
  uc_arm_cp_reg r{15, 0, 0, 1, 0, 0, 2, 0};
  uc_reg_read(m.engine(), UC_ARM_REG_CP_REG, &r);
  return static_cast<std::uint32_t>(r.val);
}

// Target of the ARM branch at `at`.
std::uint32_t branch_target(const Machine& m, std::uint32_t at) {
  const std::uint32_t insn = m.read_u32(at);
  EXPECT_EQ(insn & 0xFF000000u, 0xEA000000u) << "a branch at 0x" << std::hex << at;
  const std::int32_t off = static_cast<std::int32_t>(insn << 8) >> 6;
  return at + 8 + static_cast<std::uint32_t>(off);
}

TEST(StartUp, VectorPageIsTheImageFormat) {
  auto b = load_image(kPlatformImage);
  ASSERT_NE(b, nullptr);
  Machine& m = b->machine();
  const std::uint32_t base = vboard::kImageBase;
  EXPECT_EQ(sym(m, "__vector"), base);
  EXPECT_EQ(sym(m, "_KestResetHandler"), base + 0x60);
  EXPECT_EQ(sym(m, "__KestProgramStart"), base + 0x60);
  EXPECT_EQ(branch_target(m, base + 0x00), base + 0x60);
  const char* entries[] = {"Undefined_Addr", "SWI_Addr", "Prefetch_Addr", "Abort_Addr"};
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(branch_target(m, base + 4 + 4 * i), sym(m, entries[i])) << entries[i];
  EXPECT_EQ(m.read_u32(base + 0x14), 0xEAFFFFFEu) << "the reserved vector branches to itself";
  // IRQ and FIQ: LDR PC, [PC, #imm] from a literal word holding the entry's address.
  const struct { std::uint32_t at; const char* entry; } loads[] = {{0x18, "IRQ_Addr"}, {0x1C, "FIQ_Addr"}};
  for (const auto& l : loads) {
    const std::uint32_t insn = m.read_u32(base + l.at);
    EXPECT_EQ(insn & 0xFFFFF000u, 0xE59FF000u) << l.entry;
    EXPECT_EQ(m.read_u32(base + l.at + 8 + (insn & 0xFFFu)), sym(m, l.entry)) << l.entry;
  }
  for (std::uint32_t off = 0x20; off < 0x40; off += 4) EXPECT_EQ(m.read_u32(base + off), kNop) << off;
  EXPECT_EQ(m.read_u32(base + 0x40), 0x03DA0000u);
  EXPECT_EQ(sym(m, "memfwprog_result_address"), base + 0x40);
  EXPECT_EQ(m.read_u32(base + 0x50), 0x03DB0000u);
  EXPECT_EQ(sym(m, "memfwprog_command_address"), base + 0x50);
  for (std::uint32_t off : {0x44u, 0x48u, 0x4Cu, 0x54u, 0x58u, 0x5Cu}) EXPECT_EQ(m.read_u32(base + off), kNop) << off;

  // stop: twelve breakpoints, directly followed by the six exception entries, one each.
  const std::uint32_t stop = sym(m, "stop");
  for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(m.read_u32(stop + 4 * i), kBkptInsn) << i;
  const char* all[] = {"Undefined_Addr", "SWI_Addr", "Prefetch_Addr", "Abort_Addr", "IRQ_Addr", "FIQ_Addr"};
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sym(m, all[i]), stop + 48 + 4 * i) << all[i];
    EXPECT_EQ(m.read_u32(stop + 48 + 4 * i), kBkptInsn) << all[i];
  }
}

TEST(StartUp, EveryExceptionVectorEndsInABreakpoint) {
  auto b = load_image(kPlatformImage);
  ASSERT_NE(b, nullptr);
  Machine& m = b->machine();
  const struct { std::uint32_t off; const char* entry; } vectors[] = {
      {0x04, "Undefined_Addr"}, {0x08, "SWI_Addr"}, {0x0C, "Prefetch_Addr"},
      {0x10, "Abort_Addr"},     {0x18, "IRQ_Addr"}, {0x1C, "FIQ_Addr"}};
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.entry);
    m.reset_cpu(vboard::kImageBase + v.off);
    const auto stop = m.run();
    EXPECT_EQ(stop.reason, StopReason::Breakpoint) << stop.text();
    EXPECT_EQ(stop.pc, sym(m, v.entry));
  }
}

TEST(StartUp, MainStartsInSupervisorModeWithEveryModeStack) {
  // The loader's CPSR: its mode, masks and flags vary; the control byte at main does not, and
  // the bits above it (the asynchronous-abort mask among them) stay as the loader left them.
  const std::uint32_t loader_cpsr[] = {vboard::kStartCpsr, 0x000001DFu, 0x20000113u, 0x000000D3u, 0x80000012u};
  for (std::uint32_t start : loader_cpsr) {
    SCOPED_TRACE(start);
    auto b = load_image(kPlatformImage);
    ASSERT_NE(b, nullptr);
    Machine& m = b->machine();
    m.set_reg(UC_ARM_REG_CPSR, start);
    const auto r = m.run_to("main");
    ASSERT_TRUE(r.ok) << r.error << r.stop.text();
    const std::uint32_t cpsr = m.reg(UC_ARM_REG_CPSR);
    EXPECT_EQ(cpsr & 0xFFu, 0xD3u) << "supervisor mode, IRQ and FIQ masked, ARM state";
    EXPECT_EQ(cpsr & 0x0FFFFF00u, start & 0x0FFFFF00u);
    EXPECT_EQ(m.reg(UC_ARM_REG_SP), sym(m, "__svc_stack_end"));
    const struct { std::uint32_t mode; const char* end; } stacks[] = {
        {0x11, "__fiq_stack_end"}, {0x12, "__irq_stack_end"}, {0x17, "__abt_stack_end"},
        {0x1B, "__und_stack_end"}, {0x1F, "__sys_stack_end"}, {0x13, "__svc_stack_end"}};
    for (const auto& s : stacks) {
      EXPECT_EQ(m.banked_sp(s.mode), sym(m, s.end)) << s.end;
      EXPECT_EQ(sym(m, s.end) % 8, 0u) << s.end;
    }
    // The stack table holds the same tops, in its own order.
    const char* table[] = {"__und_stack_end", "__abt_stack_end", "__irq_stack_end",
                           "__fiq_stack_end", "__svc_stack_end", "__sys_stack_end"};
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(m.read_u32(sym(m, "Core0UndStack") + 4 * i), sym(m, table[i]));
  }
}

TEST(StartUp, FloatingPointUnitIsOnAtMain) {
  auto b = load_image(kPlatformImage);
  ASSERT_NE(b, nullptr);
  Machine& m = b->machine();
  // The board starts with the unit off, so a floating-point instruction before the set-up would
  // stop the run as an undefined instruction.
  ASSERT_EQ(cpacr(m) & 0x00F00000u, 0u);
  ASSERT_EQ(m.reg(UC_ARM_REG_FPEXC) & 0x40000000u, 0u);
  const auto r = m.run_to("main");
  ASSERT_TRUE(r.ok) << r.error << r.stop.text();
  EXPECT_EQ(cpacr(m) & 0x00F00000u, 0x00F00000u) << "full access to coprocessors 10 and 11";
  EXPECT_EQ(m.reg(UC_ARM_REG_FPEXC), 0x40000000u);
  EXPECT_EQ(m.reg(UC_ARM_REG_FPSCR), 0x03000000u) << "flush-to-zero, default NaN, nearest, no traps";
}

// Instruction classes of the start-up trace (ARM state).
bool is_cpacr_write(std::uint32_t w) { return (w & 0x0FFF0FFFu) == 0x0E010F50u && (w >> 28) != 0xFu; }
bool is_isb(std::uint32_t w) {
  return (w & 0xFFFFFFF0u) == 0xF57FF060u ||                          // ISB
         ((w & 0x0FFF0FFFu) == 0x0E070F95u && (w >> 28) != 0xFu);     // CP15 ISB (c7, c5, 4)
}
bool is_vfp(std::uint32_t w) {
  if ((w >> 28) == 0xFu) return (w & 0xFE000000u) == 0xF2000000u || (w & 0xFF100000u) == 0xF4000000u;
  const std::uint32_t op = (w >> 24) & 0xFu;
  return (op == 0xCu || op == 0xDu || op == 0xEu) && ((w >> 9) & 0x7u) == 0x5u;  // coprocessor 10 or 11
}

void record_instruction(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  std::uint32_t w = 0;
  uc_mem_read(uc, address, &w, sizeof w);
  static_cast<std::vector<std::uint32_t>*>(user)->push_back(w);
}

// A write of the coprocessor access register takes effect for the instructions after the next
// context synchronisation; a floating-point instruction before it may still trap as undefined.
// The trace of everything executed up to main must show CPACR write, ISB, first FP instruction.
TEST(StartUp, InstructionBarrierSeparatesTheAccessWriteFromTheFirstFloatingPointInstruction) {
  auto b = load_image(kPlatformImage);
  ASSERT_NE(b, nullptr);
  Machine& m = b->machine();
  std::vector<std::uint32_t> trace;
  uc_hook hook{};
  ASSERT_EQ(uc_hook_add(m.engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&record_instruction), &trace,
                        sym(m, "__vector"), sym(m, "stop")),
            UC_ERR_OK);
  const auto r = m.run_to("main");
  uc_hook_del(m.engine(), hook);
  ASSERT_TRUE(r.ok) << r.error << r.stop.text();
  const auto cpacr_at = std::find_if(trace.begin(), trace.end(), is_cpacr_write);
  ASSERT_NE(cpacr_at, trace.end()) << "no CPACR write before main";
  EXPECT_TRUE(std::none_of(trace.begin(), cpacr_at, is_vfp)) << "a floating-point instruction before the access";
  const auto vfp_at = std::find_if(cpacr_at, trace.end(), is_vfp);
  ASSERT_NE(vfp_at, trace.end()) << "the unit is never enabled";
  EXPECT_NE(std::find_if(cpacr_at, vfp_at, is_isb), vfp_at) << "no ISB between the CPACR write and the first FP instruction";
}

// Every byte of RAM other than the zero-initialised data keeps what it held at the start: the
// bytes around the region (pre-filled with a sentinel), the stacks, the DMA region, and the
// result and command areas (pre-filled by a host tool's earlier run).
void check_zeroing(const std::string& image, std::uint32_t want_length) {
  SCOPED_TRACE(image);
  auto b = load_image(image);
  ASSERT_NE(b, nullptr);
  Machine& m = b->machine();
  const std::uint32_t start = sym(m, "__bss_start");
  const std::uint32_t end = sym(m, "__bss_end");
  if (want_length != ~0u) {
    ASSERT_EQ(end - start, want_length);
  }
  std::vector<std::uint8_t> fill(end - start + 512, 0x5C);
  m.write(start - 256, fill.data(), fill.size());
  std::vector<std::uint8_t> earlier(vboard::kAreaSize);
  for (std::size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<std::uint8_t>(i * 7 + 1);
  m.write(vboard::kResultArea, earlier.data(), earlier.size());
  m.write(vboard::kCommandArea + 0x40, earlier.data(), earlier.size() - 0x40);
  const auto before = ram(m);

  const auto r = m.run_to("main");
  ASSERT_TRUE(r.ok) << r.error << r.stop.text();
  const auto after = ram(m);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::all_of(after.begin() + start, after.begin() + end, [](std::uint8_t v) { return v == 0; }));
  // Outside the region: the first byte that changed, if any.
  const auto below = std::mismatch(before.begin(), before.begin() + start, after.begin());
  EXPECT_TRUE(below.first == before.begin() + start)
      << "written below the region at 0x" << std::hex << (below.first - before.begin());
  const auto above = std::mismatch(before.begin() + end, before.end(), after.begin() + end);
  EXPECT_TRUE(above.first == before.end())
      << "written at or past __bss_end at 0x" << std::hex << (above.first - before.begin());
}

TEST(StartUp, ZeroingClearsExactlyTheZeroInitialisedData) {
  // Lengths around the 40-byte block: none, only words, exactly one block, blocks and words.
  for (std::uint32_t len : {0u, 4u, 36u, 40u, 44u, 84u, 124u})
    check_zeroing("kest_startup_bss" + std::to_string(len) + "_test.elf", len);
  check_zeroing(kPlatformImage, ~0u);
}

TEST(StartUp, MainReturningHaltsInStop) {
  auto b = load_image(kPlatformImage);
  ASSERT_NE(b, nullptr);
  Machine& m = b->machine();
  ASSERT_TRUE(m.run_to("main").ok);
  EXPECT_EQ(m.reg(UC_ARM_REG_LR), sym(m, "stop"));
  const auto stop = m.run();
  EXPECT_EQ(stop.reason, StopReason::Breakpoint) << stop.text();
  EXPECT_FALSE(stop.normal_end()) << "a return from main is an abnormal end, never the branch to 0";
  EXPECT_EQ(stop.pc, sym(m, "stop"));
}

vboard::BoardOptions as_core(std::uint32_t mpidr) {
  vboard::BoardOptions opt;
  opt.machine.mpidr = mpidr;
  opt.machine.budgets.wall_seconds = 0.5;
  return opt;
}

TEST(StartUp, OtherCoresStayParkedAndWriteNothing) {
  for (std::uint32_t mpidr : {0x80000001u, 0x80000002u, 0x80000003u, 0x80000F03u}) {
    SCOPED_TRACE(mpidr);
    auto b = load_image(kPlatformImage, as_core(mpidr));
    ASSERT_NE(b, nullptr);
    Machine& m = b->machine();
    const auto before = ram(m);
    const auto stop = m.run({sym(m, "main")});
    // The parking loop touches no register, so only the host-time budget ends it.
    EXPECT_EQ(stop.reason, StopReason::WallBudget) << stop.text();
    EXPECT_NE(stop.pc, sym(m, "main"));
    EXPECT_TRUE(ram(m) == before) << "a parked core wrote memory";
  }
}

TEST(StartUp, CoreNumberIsTheLowTwoAffinityBits) {
  auto b = load_image(kPlatformImage, as_core(0x80000F00u));
  ASSERT_NE(b, nullptr);
  const auto r = b->machine().run_to("main");
  EXPECT_TRUE(r.ok) << r.error << r.stop.text();
}

TEST(StartUp, ParkedCoreLeavesOnlyThroughItsReleaseFlag) {
  auto b = load_image(kPlatformImage, as_core(0x80000001u));
  ASSERT_NE(b, nullptr);
  Machine& m = b->machine();
  // The flag is an aligned word of the loaded initialised data, not 0xA5 in the image.
  const std::uint32_t flag = sym(m, "KestCoreReleaseFlag");
  EXPECT_EQ(flag % 4, 0u);
  EXPECT_GE(flag, sym(m, "__data_start"));
  EXPECT_LT(flag, sym(m, "__data_end"));
  EXPECT_NE(m.read_u32(flag), 0xA5u);
  EXPECT_EQ(m.run().reason, StopReason::WallBudget);
  // Released (which nothing in the system does), the core jumps to the address held at 0.
  m.write_u32(flag, 0xA5);
  m.write_u32(0, 0);
  const auto stop = m.run();
  EXPECT_EQ(stop.reason, StopReason::End) << stop.text();
}

// Tag_FP_arch of an ELF file's build attributes (the "aeabi" file-scope tags), -1 when absent.
int fp_arch(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < sizeof(Elf32_Ehdr)) return -1;
  Elf32_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  Elf32_Shdr attrs{};
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf32_Shdr sh;
    std::memcpy(&sh, f.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    if (sh.sh_type == SHT_ARM_ATTRIBUTES) attrs = sh;
  }
  if (attrs.sh_size == 0) return -1;
  const std::uint8_t* p = f.data() + attrs.sh_offset;
  const std::uint8_t* const end = p + attrs.sh_size;
  auto uleb = [&] {
    std::uint32_t v = 0;
    for (unsigned shift = 0; p < end; shift += 7) {
      const std::uint8_t b = *p++;
      v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  // Format 'A', one "aeabi" subsection, its file-scope tags (tag 1 and a size) as tag/value
  // pairs: tags 4, 5, 67 and odd tags above 32 carry a string, tag 32 a number and a string.
  p += 1 + 4 + 6 + 1 + 4;
  while (p < end) {
    const std::uint32_t tag = uleb();
    if (tag == 10) return static_cast<int>(uleb());
    if (tag == 32) uleb();
    if (tag == 4 || tag == 5 || tag == 67 || tag == 32 || (tag > 32 && tag % 2 == 1)) {
      while (p < end && *p++ != 0) {
      }
    } else {
      uleb();
    }
  }
  return -1;
}

// The Cortex-A9's floating-point unit may have sixteen double registers only: the images are
// built for VFPv3-D16 (Tag_FP_arch 4), whose code runs on both sizes of register file.
TEST(PlatformImage, BuiltForTheSixteenRegisterUnit) {
  for (const char* image : {kPlatformImage, "kest_fwprog.elf"}) {
    EXPECT_EQ(fp_arch(target_file(image)), 4) << image;
  }
}

TEST(PlatformImage, LinksNoCxxRuntimeLibrary) {
  std::ifstream in(target_file(std::string(kPlatformImage) + ".map"));
  ASSERT_TRUE(in) << "no link map of the platform image";
  const std::string map((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(map.find("libc_nano.a"), std::string::npos) << "the map lists the libraries searched";
  EXPECT_EQ(map.find("libstdc++"), std::string::npos);
  EXPECT_EQ(map.find("libsupc++"), std::string::npos);
}

}  // namespace
}  // namespace kest::board
