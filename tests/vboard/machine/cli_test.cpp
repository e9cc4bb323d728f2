// The command-line tool end to end: the board's test program, determinism, exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_models.h"

namespace vboard {
namespace {

namespace fs = std::filesystem;
using test::image;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vboard-cli-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int run_cli(const std::string& args, const fs::path& out) {
  std::string cmd = std::string(VBOARD_CLI) + " run " + args + " --quiet --out " + out.string() + " 2>" +
                    (out.parent_path() / (out.filename().string() + ".stderr")).string();
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Cli, TestProgramRunsToASuccessfulRecord) {
  TempDir t;
  fs::path out = t.path / "out";
  ASSERT_EQ(run_cli(image("testprog.bin"), out), 0) << slurp(t.path / "out.stderr");
  std::string console = slurp(out / "console.bin");
  EXPECT_NE(console.find("vboard test program\r\n"), std::string::npos) << console;
  EXPECT_NE(console.find("emmc: CMD0"), std::string::npos) << console;
  EXPECT_NE(console.find("done\r\n"), std::string::npos) << console;
  EXPECT_EQ(fs::file_size(out / "result.bin"), 68u);
  std::string txt = slurp(out / "result.txt");
  EXPECT_NE(txt.find("magic: 0xB0329AC3 (valid)"), std::string::npos) << txt;
  EXPECT_NE(txt.find("id  2  bootloader"), std::string::npos) << txt;
  EXPECT_NE(txt.find("verdict: SUCCESS"), std::string::npos) << txt;
  std::string summary = slurp(out / "summary.json");
  EXPECT_NE(summary.find("\"stop\": \"end\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"exit\": 0"), std::string::npos) << summary;
  EXPECT_NE(slurp(t.path / "out.stderr").find("verdict SUCCESS, exit 0"), std::string::npos);
  // The card answered CMD1 as a device above 2 GiB (sector mode), the default 4 GiB.
  EXPECT_NE(console.find("ocr 0xC0FF8080"), std::string::npos) << console;
  std::string log = slurp(out / "commands.jsonl");
  EXPECT_NE(log.find("\"index\": 0,"), std::string::npos) << log;
  EXPECT_NE(log.find("\"index\": 1,"), std::string::npos) << log;
}

TEST(Cli, ConsoleGoesLiveToStdoutAndRawToAFile) {
  TempDir t;
  const fs::path out = t.path / "out";
  const std::string cmd = std::string(VBOARD_CLI) + " run " + image("testprog.bin") + " --out " + out.string() +
                          " >" + (t.path / "stdout").string() + " 2>" + (t.path / "stderr").string();
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(t.path / "stderr");
  const std::string console = slurp(out / "console.bin");
  EXPECT_NE(console.find("vboard test program\r\n"), std::string::npos) << console;
  EXPECT_EQ(slurp(t.path / "stdout"), console);  // byte for byte, nothing else on stdout
  EXPECT_EQ(slurp(t.path / "stderr").find("vboard test program"), std::string::npos);
}

TEST(Cli, DeviceDirectoryIsCreatedKeptAndRefusedWhenItDiffers) {
  TempDir t;
  fs::path dev = t.path / "dev";
  // A small device in byte mode: CMD1 shows it.
  ASSERT_EQ(run_cli(image("testprog.bin") + " --emmc " + dev.string() + " --capacity 64M --fill 0", t.path / "a"), 0)
      << slurp(t.path / "a.stderr");
  EXPECT_NE(slurp(t.path / "a" / "console.bin").find("ocr 0x80FF8080"), std::string::npos);
  for (const char* f : {"user.img", "boot1.img", "boot2.img", "device.json"}) EXPECT_TRUE(fs::exists(dev / f)) << f;
  // Again without geometry: the directory's own is used.
  EXPECT_EQ(run_cli(image("testprog.bin") + " --emmc " + dev.string(), t.path / "b"), 0) << slurp(t.path / "b.stderr");
  EXPECT_NE(slurp(t.path / "b" / "console.bin").find("ocr 0x80FF8080"), std::string::npos);
  // Another capacity for the same directory is refused before the run.
  EXPECT_EQ(run_cli(image("testprog.bin") + " --emmc " + dev.string() + " --capacity 128M", t.path / "c"), 3);
  EXPECT_FALSE(fs::exists(t.path / "c" / "console.bin"));
}

// The device and host options reach the models: the test program's CMD1 shows the addressing
// mode, a boot size lands in the device record, and values the device cannot have are harness
// errors before the run.
TEST(Cli, DeviceAndHostOptions) {
  TempDir t;
  struct Case {
    std::string args;
    int want;
    const char* console;  // part of the console, when the run happens
  };
  const Case cases[] = {
      {"--capacity 2G", 0, "ocr 0x80FF8080"},  // up to 2 GiB: byte addressing
      {"--addressing byte", 0, "ocr 0x80FF8080"},
      {"--capacity 64M --addressing sector", 0, "ocr 0xC0FF8080"},
      {"--addressing auto", 0, "ocr 0xC0FF8080"},
      {"--spec-vers 3 --ext-csd-rev 6 --no-hs52 --power-up-us 0", 0, "ocr 0xC0FF8080"},
      {"--power-up-us 1000000", 0, "emmc: CMD1 stayed busy"},
      {"--require-bus-power --cmd19-waits-for-crc-status", 0, "ocr 0xC0FF8080"},
      {"--capacity 8G --addressing byte", 3, nullptr},
      {"--addressing bytes", 3, nullptr},
      {"--spec-vers 5", 3, nullptr},
      {"--ext-csd-rev 8", 3, nullptr},
      {"--boot-size-mult 256", 3, nullptr},
      {"--power-up-us soon", 3, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fs::path out = t.path / ("o" + std::to_string(n++));
    EXPECT_EQ(run_cli(image("testprog.bin") + " " + c.args, out), c.want) << slurp(out.string() + ".stderr");
    if (c.console) {
      EXPECT_NE(slurp(out / "console.bin").find(c.console), std::string::npos) << slurp(out / "console.bin");
    }
  }
  fs::path dev = t.path / "dev";
  ASSERT_EQ(run_cli(image("testprog.bin") + " --emmc " + dev.string() + " --capacity 64M --boot-size-mult 0",
                    t.path / "d"),
            0)
      << slurp(t.path / "d.stderr");
  EXPECT_NE(slurp(dev / "device.json").find("\"boot_size_mult\": 0"), std::string::npos) << slurp(dev / "device.json");
  EXPECT_EQ(fs::file_size(dev / "boot1.img"), 0u);
  EXPECT_EQ(run_cli(image("testprog.bin") + " --emmc " + dev.string() + " --boot-size-mult 2", t.path / "e"), 3);
}

// A power cut of the whole board ends the run at the block it names (an abnormal end), with
// the blocks before it in the device directory, ready for the next run on the same device.
TEST(Cli, BoardPowerCutEndsTheRunWithTheMediaAsItLeftIt) {
  TempDir t;
  fs::path dev = t.path / "dev";
  EXPECT_EQ(run_cli(image("perf.bin") + " --emmc " + dev.string() + " --fault 'write-block=40 power-cut scope=board'",
                    t.path / "a"),
            2);
  EXPECT_NE(slurp(t.path / "a" / "stop.txt").find("power cut: the board lost power programming user sector 39"),
            std::string::npos)
      << slurp(t.path / "a" / "stop.txt");
  EXPECT_NE(slurp(dev / "device.json").find("\"user\": [[0, 39]]"), std::string::npos) << slurp(dev / "device.json");
}

std::string without_wall_time(const std::string& s) {
  std::string out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    if (line.find("\"wall_s\"") == std::string::npos) out += line + "\n";
  return out;
}

TEST(Cli, IdenticalRunsGiveIdenticalOutputs) {
  TempDir t;
  // With a fault, so that its firing shows in the log and the summary too.
  const std::string args = image("testprog.elf") + " --fault 'cmd=1 nth=2 cmd-timeout'";
  ASSERT_EQ(run_cli(args, t.path / "a"), 0) << slurp(t.path / "a.stderr");
  ASSERT_EQ(run_cli(args, t.path / "b"), 0);
  EXPECT_NE(slurp(t.path / "a" / "summary.json").find("\"fired\": 1"), std::string::npos);
  for (const char* f : {"console.bin", "result.bin", "result.txt", "commands.jsonl"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(fs::exists(t.path / "a" / f));
    EXPECT_EQ(slurp(t.path / "a" / f), slurp(t.path / "b" / f));
  }
  EXPECT_EQ(without_wall_time(slurp(t.path / "a" / "summary.json")),
            without_wall_time(slurp(t.path / "b" / "summary.json")));
}

TEST(Cli, ExitStatusForAbnormalEndsAndHarnessErrors) {
  TempDir t;
  struct Case {
    std::string args;
    int want;
    const char* file;  // an output that must exist
  };
  const Case cases[] = {
      // ends at 0 without writing a record: the areas still hold the loader's fill
      {image("stops.bin"), 2, "result.txt"},
      {image("stops.bin") + " --fault 'no-such-fault'", 3, nullptr},
      {"/nonexistent/image.bin", 3, nullptr},
      // a violation alone does not fail the run, unless asked
      {image("violation.bin"), 0, "result.txt"},
      {image("violation.bin") + " --fail-on-violation", 2, "summary.json"},
      {image("testprog.bin") + " --capacity 12x", 3, nullptr},
      {image("testprog.bin") + " --faults /nonexistent/plan.txt", 3, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fs::path out = t.path / ("o" + std::to_string(n++));
    EXPECT_EQ(run_cli(c.args, out), c.want) << slurp(out.string() + ".stderr");
    if (c.file) {
      EXPECT_TRUE(fs::exists(out / c.file));
    }
  }
  EXPECT_NE(slurp(t.path / "o0" / "result.txt").find("verdict: NO RECORD"), std::string::npos);
  std::string summary = slurp(t.path / "o4" / "summary.json");
  EXPECT_NE(summary.find("\"violation_count\": 1"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"block\": \"uart0\""), std::string::npos) << summary;
}

}  // namespace
}  // namespace vboard
