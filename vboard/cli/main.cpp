// vboard: runs an image on the virtual board and plays the host tool.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vboard/file_pages.h"
#include "vboard/machine_host.h"

namespace {

// Goes to stdout when help is asked for and to stderr with a usage error. The defaults are written
// out by hand here, so a change to one, such as the vboard-out set in main(), must be made in this
// text too.
const char kUsage[] =
    "usage: vboard run IMAGE [options]\n"
    "  IMAGE                 a raw image (loaded at 0x00100000) or an ELF file; a raw image's\n"
    "                        symbols come from the ELF beside it (same name, .elf) when present\n"
    "  --symbols ELF         the ELF of a raw image, for function names in stop reports\n"
    "  --emmc DIR            eMMC device directory (created when absent); default: in memory\n"
    "  --capacity N          capacity of a new device in bytes, or with a K/M/G suffix: a multiple\n"
    "                        of 512, 1 to 2^32-1 sectors (default 4G)\n"
    "  --fill B              fill byte of a new device's unwritten sectors (default 0xFF)\n"
    "  --boot-size-mult N    boot partition size of a new device, N x 128 KiB (0-255, default 32)\n"
    "  --addressing MODE     auto (sector above 2 GiB, byte up to 2 GiB), byte or sector\n"
    "  --spec-vers N         the eMMC's CSD SPEC_VERS, 0-4 (default 4)\n"
    "  --ext-csd-rev N       the eMMC's EXT_CSD_REV, 6 or 7 (default 7)\n"
    "  --no-hs52             DEVICE_TYPE high speed at 26 MHz only (0x01; default 0x03)\n"
    "  --power-up-us N       the eMMC's power-up busy after its first CMD1, in us (default 1000)\n"
    "  --require-bus-power   the eMMC has power only while host 0's BusPower is on\n"
    "  --cmd19-waits-for-crc-status  host 0 as a plain controller: CMD19 ends in a data time-out\n"
    "  --fault RULE          one fault rule (repeatable)\n"
    "  --faults FILE         a fault plan, one rule per line\n"
    "  --out DIR             output directory (default vboard-out)\n"
    "  --budget SECONDS      modelled-time budget (default 600)\n"
    "  --wall-budget SECONDS host-time budget (default 300)\n"
    "  --fail-on-violation   a violation makes the exit status 2\n"
    "  --precise-pc          exact PCs in reports (slow)\n"
    "  --quiet               no live console on stdout\n"
    "exit status: 0 success, 1 a partition failed, 2 abnormal end or no valid record, 3 harness error,\n"
    "  130 interrupted (Ctrl-C: the outputs are written, stop \"interrupted\"; a second Ctrl-C quits at once)\n";

// Takes what strtoull takes in base 0 (decimal, 0x hexadecimal, octal after a leading 0) plus one
// optional K, M or G, so 4G gives 4 x 2^30 = 4294967296. *out is written only on success.
bool parse_u64(const std::string& s, std::uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // strtoull reports overflow only through errno, which is why it is cleared before the call; end
  // left at the start means there were no digits.
  if (errno || end == s.c_str()) return false;
  std::uint64_t mul = 1;
  if (*end == 'K' || *end == 'k') mul = 1ull << 10, ++end;
  else if (*end == 'M' || *end == 'm') mul = 1ull << 20, ++end;
  else if (*end == 'G' || *end == 'g') mul = 1ull << 30, ++end;
  if (*end != 0) return false;
  // Dividing the limit instead of multiplying first keeps the test itself from wrapping: with G
  // the largest accepted count is 17179869183.
  if (v > ~0ull / mul) return false;
  *out = v * mul;
  return true;
}

bool parse_seconds(const std::string& s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // !(v > 0) also refuses NaN, which v <= 0 would let through, and the upper limit refuses
  // infinity.
  if (end == s.c_str() || *end != 0 || !(v > 0) || v > 1e7) return false;
  *out = v;
  return true;
}

bool read_text(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char b[4096];
  std::size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) out->append(b, n);
  std::fclose(f);
  return true;
}

const char kCapacityRule[] =
    "a size in bytes that is a multiple of 512, from 1 to 2^32-1 sectors (512 bytes to 2 TiB - 512), "
    "optionally with a K, M or G suffix (e.g. 4G)";

// SIGINT (and SIGTERM) are taken by a thread of their own: the first ends the run through the
// machine, so that the outputs are written as after any other stop; a second one quits at once.
std::mutex g_watched_mu;
vboard::Machine* g_watched = nullptr;  // null once the board is going away

// Publishes the machine to the signal thread for as long as this object lives. The destructor
// takes the same lock as the interrupt() call, so it waits for one in progress, and later signals
// find null.
struct Watched {
  explicit Watched(vboard::Machine& m) {
    std::lock_guard<std::mutex> lk(g_watched_mu);
    g_watched = &m;
  }
  ~Watched() {
    std::lock_guard<std::mutex> lk(g_watched_mu);
    g_watched = nullptr;
  }
};

// Body of the signal thread. sigwait needs both signals blocked in every thread, which main()
// arranges before it starts any. The signals are taken synchronously, so a mutex and ordinary
// calls can be used here, unlike in a signal handler.
void watch_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;
  {
    std::lock_guard<std::mutex> lk(g_watched_mu);
    // A first signal that comes when the pointer is already null does nothing, but it still counts
    // as the first.
    if (g_watched) g_watched->interrupt();
  }
  if (sigwait(&set, &sig) != 0) return;
  static const char kQuit[] = "vboard: interrupted again: quitting without outputs\n";
  (void)!write(2, kQuit, sizeof kQuit - 1);
  // _exit skips static destructors, atexit handlers and stdio flushing, so quitting does not wait
  // on anything the main thread holds.
  _exit(vboard::kExitInterrupted);
}

int harness_error(const std::string& msg) {
  std::fprintf(stderr, "vboard: %s\n", msg.c_str());
  return vboard::kExitHarness;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vboard;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty() || a[0] == "-h" || a[0] == "--help") {
    std::fputs(kUsage, a.empty() ? stderr : stdout);
    return a.empty() ? kExitHarness : 0;
  }
  if (a[0] != "run" || a.size() < 2) {
    std::fputs(kUsage, stderr);
    return kExitHarness;
  }
  std::string image = a[1];
  std::string symbols;
  std::string out = "vboard-out";
  std::vector<std::string> rules;
  std::vector<std::string> plans;
  bool fail_on_violation = false, quiet = false;
  BoardOptions bo;
  for (std::size_t i = 2; i < a.size(); ++i) {
    const std::string& o = a[i];
    // Takes the next argument as the option's value and moves i past it; o stays bound to the
    // option's own name. False at the end of the command line.
    auto value = [&](std::string* v) {
      if (i + 1 >= a.size()) return false;
      *v = a[++i];
      return true;
    };
    std::string v;
    if (o == "--fail-on-violation") {
      fail_on_violation = true;
    } else if (o == "--quiet") {
      quiet = true;
    } else if (o == "--precise-pc") {
      bo.machine.precise_pc = true;
    } else if (o == "--no-hs52") {
      bo.emmc.hs52 = false;
    } else if (o == "--require-bus-power") {
      bo.host0.require_bus_power = true;
    } else if (o == "--cmd19-waits-for-crc-status") {
      bo.host0.cmd19_done_without_crc_status = false;
    } else if (!value(&v)) {
      // The flags were tested above, so everything else takes a value before its name is looked
      // at. An unknown option at the end of the line therefore ends here, and one with an argument
      // after it reaches the last branch.
      return harness_error("option " + o + " needs a value (or is unknown)\n" + kUsage);
    } else if (o == "--emmc") {
      bo.emmc_dir = v;
    } else if (o == "--capacity") {
      std::uint64_t c = 0;
      // 2048G is 2^41 bytes, or 2^32 sectors, one more than allowed; 4G is 8388608 sectors.
      if (!parse_u64(v, &c) || c == 0 || c % 512 != 0 || c / 512 > 0xFFFFFFFFull)
        return harness_error("bad capacity " + v + ": " + kCapacityRule);
      bo.capacity = c;
    } else if (o == "--fill") {
      std::uint64_t f = 0;
      if (!parse_u64(v, &f) || f > 0xFF) return harness_error("bad fill byte " + v);
      bo.fill = static_cast<std::uint8_t>(f);
    } else if (o == "--boot-size-mult") {
      std::uint64_t n = 0;
      if (!parse_u64(v, &n) || n > 255) return harness_error("bad boot size multiplier " + v);
      bo.boot_size_mult = static_cast<unsigned>(n);
    } else if (o == "--addressing") {
      if (v == "auto") bo.emmc.addressing = EmmcAddressing::ByCapacity;
      else if (v == "byte") bo.emmc.addressing = EmmcAddressing::Byte;
      else if (v == "sector") bo.emmc.addressing = EmmcAddressing::Sector;
      else return harness_error("bad addressing " + v + " (auto, byte or sector)");
    } else if (o == "--spec-vers") {
      std::uint64_t n = 0;
      if (!parse_u64(v, &n) || n > 4) return harness_error("bad SPEC_VERS " + v + " (0-4)");
      bo.emmc.spec_vers = static_cast<unsigned>(n);
    } else if (o == "--ext-csd-rev") {
      std::uint64_t n = 0;
      if (!parse_u64(v, &n) || (n != 6 && n != 7)) return harness_error("bad EXT_CSD_REV " + v + " (6 or 7)");
      bo.emmc.ext_csd_rev = static_cast<unsigned>(n);
    } else if (o == "--power-up-us") {
      std::uint64_t n = 0;
      if (!parse_u64(v, &n) || n > 10'000'000) return harness_error("bad power-up time " + v);
      bo.emmc.power_up_time = ticks_from_us(n);
    } else if (o == "--fault") {
      rules.push_back(v);
    } else if (o == "--faults") {
      plans.push_back(v);
    } else if (o == "--symbols") {
      symbols = v;
    } else if (o == "--out") {
      out = v;
    } else if (o == "--budget") {
      double s = 0;
      if (!parse_seconds(v, &s)) return harness_error("bad budget " + v);
      bo.machine.budgets.virtual_ticks = static_cast<Ticks>(s * static_cast<double>(kTicksPerSecond));
    } else if (o == "--wall-budget") {
      if (!parse_seconds(v, &bo.machine.budgets.wall_seconds)) return harness_error("bad wall budget " + v);
    } else {
      return harness_error("unknown option " + o + "\n" + kUsage);
    }
  }
  if (!quiet) {
    // Output is flushed at each line end; a last line without one waits for the fflush after the
    // run.
    bo.console_out = [](std::uint8_t c) {
      std::fputc(c, stdout);
      if (c == '\n' || c == '\r') std::fflush(stdout);
    };
  }

  // Signals go to the watching thread only: block them before any thread starts (the machine
  // has a watchdog), so every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto t0 = std::chrono::steady_clock::now();
  Board board(bo);
  if (!board.ok()) return harness_error(board.error());
  Machine& m = board.machine();
  // The --fault rules go in before the plan files, whatever their order on the command line, and
  // the first refused rule ends the program before the image is loaded.
  for (const auto& r : rules) {
    std::string err;
    if (!m.faults().add(r, &err)) return harness_error(err);  // the message names the rule
  }
  for (const auto& p : plans) {
    std::string text, err;
    if (!read_text(p, &text)) return harness_error("cannot read the fault plan " + p);
    if (!m.faults().add_plan(text, &err)) return harness_error("fault plan " + p + ": " + err);
  }
  std::string err;
  if (!m.load_file(image, &err)) return harness_error(err);
  // An image that brought its own symbols leaves --symbols unused.
  if (m.symbols().empty()) {
    // A raw image: its symbols from the ELF given, or from the one beside it.
    bool given = !symbols.empty();
    // Only a file named with --symbols must exist and parse. The neighbouring .elf is a guess, so
    // a failure there costs just the function names and the run goes on.
    if (!given) {
      std::filesystem::path beside = std::filesystem::path(image).replace_extension(".elf");
      std::error_code ec;
      // The image itself may already end in .elf, and then it is not tried again; the error_code
      // form makes a failed lookup false instead of an exception.
      if (beside != std::filesystem::path(image) && std::filesystem::is_regular_file(beside, ec)) symbols = beside.string();
    }
    if (!symbols.empty()) {
      vboard::MappedFile elf;  // the page cache's bytes, not a copy; unmapped before the run
      if (!elf.open(symbols, nullptr)) {
        if (given) return harness_error("cannot read the symbols file " + symbols);
      } else if (!m.load_symbols(elf.bytes(), &err)) {
        if (given) return harness_error("symbols file " + symbols + ": " + err);
        std::fprintf(stderr, "vboard: %s not used for names: %s\n", symbols.c_str(), err.c_str());
      }
    }
  }
  // Declared after board, so it is destroyed first, on the early returns below as well: the signal
  // thread never sees a destroyed machine.
  Watched watched(m);
  // Detached because it may sit in sigwait until the process ends. A signal that came during the
  // set-up is still pending, since it was blocked, and is taken now.
  std::thread(watch_signals).detach();

  StopReport stop = m.run();
  std::fflush(stdout);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Storage is flushed before the summary and the outputs are made; a failure here returns the
  // harness status without writing them.
  if (!board.flush_storage(&err)) return harness_error(err);
  RunSummary s = summarize(board, stop, wall, fail_on_violation);
  if (!write_outputs(out, board, s, &err)) return harness_error(err);
  if (!stop.normal_end()) std::fputs(stop.text().c_str(), stderr);
  std::fputs(summary_text(s).c_str(), stderr);
  return s.exit;
}
