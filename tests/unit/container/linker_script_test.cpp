// The image linker script's own checks: links of small stand-in images that break one rule each
// must fail with that rule's message, and a well-formed one must link.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Tests the linker script by running the real ARM toolchain on tiny assembly sources and looking
// at the result. The fixture's link() writes a source file from a fixed vector stub plus the
// section contents a test supplies, links it with the script, and returns the exit status with
// everything the tools printed. Two tests show that images inside the limits link, one of them
// exactly at a limit; the table test breaks one rule at a time and looks for that rule's message.
// Without a compiler the tests are skipped.
const std::string kCc = KEST_ARM_GCC;
const std::string kScript = KEST_LINKER_SCRIPT;

// A status of -1 means the command did not exit normally; output holds stdout and stderr together.
struct LinkResult {
  int status;
  std::string output;
};

class LinkerScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running. TearDown still runs, but dir_ is empty then
    // and there is nothing to remove.
    if (kCc.empty()) GTEST_SKIP() << "no arm-none-eabi-gcc";
    dir_ = std::filesystem::temp_directory_path() /
           ("kest_ld_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Links a vector page plus `extra` assembly with the script.
  LinkResult link(const std::string& name, const std::string& extra) {
    // The name becomes part of the file names and of the shell command, so it must be free of
    // spaces and differ between links in one test.
    const auto src = dir_ / (name + ".S");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the compiler opens it. Text in extra should begin with a section directive, or
    // it would land in .vector.
    std::ofstream(src) << "    .section .vector, \"ax\", %progbits\n"
                          "    .global __vector\n"
                          "__vector:\n"
                          "    b .\n"
                       << extra << "\n";
    const auto log = dir_ / (name + ".log");
    // No startup files or libraries are linked, so section sizes come from the stub and extra
    // alone. Sending stderr after stdout into the log keeps the linker's messages there.
    const std::string cmd = kCc + " -mcpu=cortex-a9 -marm -nostartfiles -nostdlib -T" + kScript + " -o " +
                            (dir_ / (name + ".elf")).string() + " " + src.string() + " >" + log.string() + " 2>&1";
    const int st = std::system(cmd.c_str());
    std::ifstream in(log);
    // The extra parentheses around the first iterator stop this from being parsed as a function
    // declaration.
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
  }

  std::filesystem::path dir_;
};

TEST_F(LinkerScript, AcceptsAnImageWithinItsLimits) {
  // Fills several regions at once while staying within each limit: 60 KiB of code and one data
  // word are under the 64 KiB budget, with a 40 MiB payload and zero-initialised data behind them.
  const LinkResult r = link("ok",
                            "    .text\n    .space 60 * 1024\n"
                            "    .data\n    .word 1\n"
                            "    .section .fwdata, \"a\", %progbits\n    .space 40 * 1024 * 1024\n"
                            "    .section .bss.noinit, \"aw\", %nobits\n    .space 3 * 1024\n"
                            "    .bss\n    .space 300 * 1024\n");
  EXPECT_EQ(r.status, 0) << r.output;
}

// The last link that fits: the system stack ends exactly at the result area (the payload ends
// at 0x02910000).
TEST_F(LinkerScript, AcceptsAStackEndingAtTheResultArea) {
  // The .bss size is the gap from payload end to result area, 0x01490000, less 64 KiB and 1 KiB,
  // which is 0x0147FC00. The system_stack_into_result_area case below takes off just 32 KiB, so it
  // is 33 KiB too large.
  const LinkResult r = link("stack_at_limit",
                            "    .section .fwdata, \"a\", %progbits\n    .space 40 * 1024 * 1024\n"
                            "    .bss\n    .space 0x03DA0000 - 0x02910000 - 2 * 32 * 1024 - 4 * 256\n");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(LinkerScript, RefusesImagesThatBreakTheLayout) {
  struct Case {
    const char* name;
    const char* extra;
    const char* message;
  };
  // The budget covers code and data together: 32 KiB of each is refused because the vector code
  // comes on top. A buffer of 512 KiB + 4 cannot fit in one window wherever it is placed. The
  // erase buffer of 256 KiB + 4 depends on its address: from 0x00140000 it ends at 0x00180004,
  // four bytes past the boundary at 0x00180000. If the script moves that buffer, its size here
  // must be worked out again.
  const Case cases[] = {
      {"code_over_budget", "    .text\n    .space 64 * 1024\n", "exceed the 64 KiB image budget"},
      {"data_over_budget", "    .text\n    .space 32 * 1024\n    .data\n    .space 32 * 1024\n",
       "exceed the 64 KiB image budget"},
      {"payload_into_result_area", "    .section .fwdata, \"a\", %progbits\n    .space 0x03C80000\n",
       "run into the result area"},
      {"bss_into_result_area", "    .bss\n    .space 0x03C80000\n", "run into the result area"},
      {"constructor", "    .section .init_array, \"aw\", %init_array\n    .word __vector\n",
       "static constructors or destructors are never run"},
      {"preinit_function", "    .section .preinit_array, \"aw\", %preinit_array\n    .word __vector\n",
       "pre-initialisation functions are never run"},
      {"destructor", "    .section .fini_array, \"aw\", %fini_array\n    .word __vector\n",
       "static destructors are never run"},
      {"ctors_entry", "    .section .ctors, \"aw\", %progbits\n    .word __vector\n",
       "constructor tables (.ctors) are never run"},
      {"ctors_priority_entry", "    .section .ctors.00100, \"aw\", %progbits\n    .word __vector\n",
       "constructor tables (.ctors) are never run"},
      {"dtors_entry", "    .section .dtors, \"aw\", %progbits\n    .word __vector\n",
       "destructor tables (.dtors) are never run"},
      // DMA buffers that no placement keeps inside one 512 KiB window (the erase buffer lands
      // 256 KiB into a window, at 0x00140000).
      {"erase_buffer_across_window", "    .section .bss.EraseFwBuf, \"aw\", %nobits\n    .space 256 * 1024 + 4\n",
       "the erase buffer straddles a 512 KiB DMA boundary"},
      {"fio_buffer_across_window", "    .section .bss.g_FioBuf, \"aw\", %nobits\n    .space 512 * 1024 + 4\n",
       "the flash I/O buffer straddles a 512 KiB DMA boundary"},
      {"check_buffer_across_window", "    .section .bss.CheckBuf, \"aw\", %nobits\n    .space 512 * 1024 + 4\n",
       "the read-back buffer straddles a 512 KiB DMA boundary"},
      {"register_buffer_across_window", "    .section .bss.g_SdChk, \"aw\", %nobits\n    .space 512 * 1024 + 4\n",
       "the card layer's register buffer straddles a 512 KiB DMA boundary"},
      // With a payload the size of the default sample set, zero-initialised data that leaves no
      // room for the stacks below the result area.
      {"system_stack_into_result_area",
       "    .section .fwdata, \"a\", %progbits\n    .space 40 * 1024 * 1024\n"
       "    .bss\n    .space 0x03DA0000 - 0x02910000 - 32 * 1024\n",
       "the system stack ends past the result area"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkResult r = link(c.name, c.extra);
    // Both checks are needed: a failed status alone could come from an assembler error or another
    // rule, and the message alone would not show that the link was refused.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
