// The command-line tool end to end: the board's test program, determinism, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// True when `text` has `lead` followed by "0x" and eight hex digits, then " (name+0xOFF)".
bool names_code(const std::string& text, const std::string& lead) {
  for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    std::size_t p = at + lead.size();
    if (text.compare(p, 2, "0x") != 0 || text.size() < p + 12) continue;
    if (text.substr(p + 2, 8).find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    p += 10;
    if (text.compare(p, 2, " (") != 0) continue;
    const std::size_t close = text.find(')', p);
    const std::size_t plus = text.find("+0x", p);
    if (close != std::string::npos && plus != std::string::npos && plus < close && plus > p + 2) return true;
  }
  return false;
}

// Stop reports name the code: an ELF runs with its own symbols, a raw image with those of the
// ELF beside it or given; without one the report gives addresses only.
TEST(Cli, StopReportsNameTheFunctionFromTheElf) {
  TempDir t;
  fs::copy_file(image("perf.bin"), t.path / "perf.bin");
  const std::string budget = " --budget 0.002";
  struct Case {
    std::string args;
    bool named;
  };
  const Case cases[] = {
      {image("perf.bin") + budget, true},  // perf.elf lies beside it
      {image("perf.elf") + budget, true},
      {(t.path / "perf.bin").string() + budget, false},
      {(t.path / "perf.bin").string() + budget + " --symbols " + image("perf.elf"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const fs::path out = t.path / ("o" + std::to_string(n++));
    ASSERT_EQ(run_cli(c.args, out), 2) << slurp(out.string() + ".stderr");
    const std::string stop = slurp(out / "stop.txt");
    EXPECT_NE(stop.find("stop: virtual-time budget"), std::string::npos) << stop;
    EXPECT_EQ(names_code(stop, "  pc "), c.named) << stop;
    EXPECT_EQ(slurp(out / "summary.json").find("\"pc_symbol\"") != std::string::npos, c.named);
    EXPECT_EQ(names_code(slurp(out.string() + ".stderr"), "budget at pc "), c.named);
  }
  // Symbols of another image are refused before the run.
  EXPECT_EQ(run_cli((t.path / "perf.bin").string() + " --symbols " + image("testprog.elf"), t.path / "x"), 3);
  EXPECT_NE(slurp(t.path / "x.stderr").find("differs from the image"), std::string::npos);
}

// The harness errors say what was wrong and what is accepted, once.
TEST(Cli, HarnessErrorMessages) {
  TempDir t;
  struct Case {
    std::string args;
    std::string says;
  };
  const Case cases[] = {
      {"--fault 'cmd=25 frob'", "vboard: fault rule 'cmd=25 frob': unknown word 'frob'\n"},
      {"--capacity 4GB", "bad capacity 4GB: a size in bytes that is a multiple of 512, from 1 to 2^32-1 sectors"},
      {"--capacity 1000", "multiple of 512"},
      {"--capacity 2048G", "bad capacity 2048G"},
      {"--emmc " + (t.path / "no" / "dev").string(),
       "cannot be created: the directory " + (t.path / "no").string() + " does not exist"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const fs::path out = t.path / ("o" + std::to_string(n++));
    EXPECT_EQ(run_cli(image("testprog.bin") + " " + c.args, out), 3);
    const std::string err = slurp(out.string() + ".stderr");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("fault rule 'cmd=25 frob': fault rule"), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(t.path / "no"));
}

// Ctrl-C ends the run through the board: the console so far, the command log, the summary with
// stop "interrupted" and the stop report are written, and the exit status is 130.
TEST(Cli, InterruptWritesTheOutputsAndExits130) {
  TempDir t;
  // A raw image: one line on the UART, then a loop that never touches a register.
  std::uint32_t img[0x20] = {};
  img[0x00 / 4] = 0xEA000016;  // b 0x60
  img[0x40 / 4] = kResultArea;
  img[0x50 / 4] = kCommandArea;
  const std::uint32_t code[] = {
      0xE59F0020,  // 0x60 ldr r0, [pc, #0x20]   (0x88: UART 0)
      0xE3A01003,  // 0x64 mov r1, #3
      0xE580100C,  // 0x68 str r1, [r0, #0xC]    (LCR: 8 data bits)
      0xE3A01078,  // 0x6C mov r1, #'x'
      0xE5801000,  // 0x70 str r1, [r0]
      0xE3A0100A,  // 0x74 mov r1, #'\n'
      0xE5801000,  // 0x78 str r1, [r0]
      0xEAFFFFFE,  // 0x7C b .
      0, 0, 0xE8005000,
  };
  std::vector<std::uint32_t> words(img, img + 0x18);
  words.insert(words.end(), std::begin(code), std::end(code));
  {
    std::ofstream f(t.path / "spin.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
  }
  const fs::path out = t.path / "out";
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipefd[1], 1);
    const std::string err = (t.path / "stderr").string();
    std::freopen(err.c_str(), "w", stderr);
    close(pipefd[0]);
    const std::string img_path = (t.path / "spin.bin").string(), out_path = out.string();
    execl(VBOARD_CLI, VBOARD_CLI, "run", img_path.c_str(), "--out", out_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  std::string seen;
  char c = 0;
  while (seen.find('\n') == std::string::npos && read(pipefd[0], &c, 1) == 1) seen.push_back(c);
  ASSERT_EQ(seen, "x\n");  // the image is in its loop now
  kill(pid, SIGINT);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  close(pipefd[0]);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 130) << slurp(t.path / "stderr");
  EXPECT_EQ(slurp(out / "console.bin"), "x\n");
  const std::string summary = slurp(out / "summary.json");
  EXPECT_NE(summary.find("\"stop\": \"interrupted\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"exit\": 130"), std::string::npos) << summary;
  EXPECT_TRUE(fs::exists(out / "commands.jsonl"));
  EXPECT_NE(slurp(out / "stop.txt").find("stop: interrupted"), std::string::npos);
  EXPECT_NE(slurp(t.path / "stderr").find("vboard: interrupted"), std::string::npos) << slurp(t.path / "stderr");
}

}  // namespace
}  // namespace vboard
