/*
 * Turns a finished run into an exit code, a JSON summary, a short text and a directory of output
 * files. summarize() gathers the board's counters, reads the result record from guest RAM after a
 * normal end, splits the modelled time by activity and derives the exit code. The JSON and text
 * writers then work from that RunSummary alone, while write_outputs() also takes the console and
 * command log from the board.
 */
#include "vboard/machine_host.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace vboard {

namespace {

// The host tool's own names for the programmer's partition ids.
constexpr const char* kPartitionNames[kPartitionIds] = {
    "bootstrap",        "partition table", "bootloader",         "SD firmware update", "system software",
    "DSP microcode",    "system ROM data", "Linux kernel",       "Linux root fs",      "Linux hibernation",
    "media storage 1",  "media storage 2", "video record index", "user settings",      "calibration data",
};

// Declared apart from its definition because GCC refuses a trailing attribute on a definition; the
// attribute has the compiler check the arguments against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

std::string json_escape(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) o += fmt("\\u%04x", c);
        else o.push_back(static_cast<char>(c));
    }
  }
  return o;
}

double secs(Ticks t) { return static_cast<double>(t) / static_cast<double>(kTicksPerSecond); }

bool write_file(const std::string& path, const std::string& data, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    if (f) std::fclose(f);
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // Buffered data may reach the disk only at the close, so a failing fclose means the file is
  // incomplete.
  if (std::fclose(f) != 0) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

// The top byte of a flag word is the result code, so 0x02001000 on id 4 means code 2 and a failed
// run. Id 1 and ids from 9 up do not affect the verdict, though decode_result() still lists them.
bool ResultRecord::failed() const {
  for (unsigned id = 0; id <= 8; ++id)
    if (id != 1 && (flags[id] >> 24) != 0) return true;
  return false;
}

// Follows the pointer word in the image to the record: magic at 0, bad-block mask at 4, then
// fifteen 32-bit flag words from 8. When the address is unreadable, read stays false and the
// fields keep their defaults. The magic is copied without a check, so callers must test it before
// using the rest.
ResultRecord read_result(const Machine& m) {
  ResultRecord r;
  r.address = m.read_u32(kImageBase + kResultWordOffset);
  if (!m.read(r.address, r.raw.data(), r.raw.size())) return r;
  r.read = true;
  std::memcpy(&r.magic, r.raw.data(), 4);
  std::memcpy(&r.bad_blocks, r.raw.data() + 4, 4);
  std::memcpy(r.flags.data(), r.raw.data() + 8, 60);
  return r;
}

const char* partition_name(unsigned id) { return id < kPartitionIds ? kPartitionNames[id] : "?"; }

const char* result_meaning(unsigned code) {
  switch (code) {
    case 0: return "success";
    case 1: return "refused id, wrong header magic, or read-back compare failed";
    case 2: return "image too long for its partition, no room left for the device tree, or a partition layout larger than the device";
    case 3: return "body CRC-32 mismatch, or partition-table write failed";
    case 4: return "version 0, or meta-record write failed";
    case 5: return "date 0";
    case 6: return "bad block";
    default: return "unknown code";
  }
}

std::string decode_result(const ResultRecord& r) {
  std::string s;
  if (!r.read) {
    s += fmt("result record: the address word 0x%08X does not point into RAM\n", r.address);
    s += "verdict: NO RECORD\n";
    return s;
  }
  s += fmt("result record at 0x%08X (%zu bytes)\n", r.address, kResultSize);
  s += fmt("magic: 0x%08X (%s)\n", r.magic, r.magic == kResultMagic ? "valid" : "INVALID");
  // Without the right magic the remaining words carry no meaning, so nothing after this point is
  // decoded.
  if (r.magic != kResultMagic) {
    s += "verdict: NO RECORD\n";
    return s;
  }
  s += fmt("bad-block mask: 0x%08X", r.bad_blocks);
  if (r.bad_blocks == 0) {
    s += " (none)\n";
  } else {
    s += " (ids";
    // Bit i stands for partition id i: a mask of 0x12 prints ids 1 and 4.
    for (unsigned i = 0; i < 32; ++i)
      if (r.bad_blocks & (1u << i)) s += fmt(" %u", i);
    s += ")\n";
  }
  s += "partitions with a flag word:\n";
  bool any = false;
  for (unsigned id = 0; id < kPartitionIds; ++id) {
    std::uint32_t f = r.flags[id];
    if (f == 0) continue;
    any = true;
    // The word 0x02345678 splits into code 2, printed as -2, and span bits 0x345678. An 18 MiB
    // span, 0x1200000, would show as 0x200000.
    unsigned code = f >> 24;
    // Bits 23:0 hold the span's low 24 bits only: a span of 16 MiB or more has lost its top.
    s += fmt("  id %2u  %-20s span bits 23:0 0x%06X  result %s%u: %s\n", id, partition_name(id), f & 0xFFFFFFu,
             code ? "-" : "", code, result_meaning(code));
  }
  if (!any) s += "  none\n";
  if (any)
    s += "(span bits 23:0: the low 24 bits of the embedded image's span, header to end mark; a span of 16 MiB "
         "or more shows only its remainder modulo 16 MiB)\n";
  s += fmt("verdict: %s\n", r.failed() ? "FAIL" : "SUCCESS");
  return s;
}

namespace {

// The spans of `v` cut at `total`.
std::vector<ActivitySpan> clipped(const std::vector<ActivitySpan>& v, Ticks total) {
  std::vector<ActivitySpan> out;
  out.reserve(v.size());
  // Stopping at the first span past the end relies on time order. With total 10, the spans [0,5),
  // [8,20), [25,30) become [0,5), [8,10).
  for (const auto& s : v) {
    if (s.begin >= total) break;
    out.push_back({s.begin, std::min(s.end, total)});
  }
  return out;
}

// Correct only for disjoint spans; an overlap would count twice.
Ticks length(const std::vector<ActivitySpan>& v) {
  Ticks n = 0;
  for (const auto& s : v) n += s.end - s.begin;
  return n;
}

// The union of two lists of disjoint spans in time order, in one pass.
std::vector<ActivitySpan> united(const std::vector<ActivitySpan>& a, const std::vector<ActivitySpan>& b) {
  std::vector<ActivitySpan> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Takes whichever list has the earlier next span; the test for an exhausted b comes first so
    // that b[j] is never read past its end.
    const ActivitySpan& s = j == b.size() || (i < a.size() && a[i].begin <= b[j].begin) ? a[i++] : b[j++];
    // Touching spans merge as well as overlapping ones: [0,4), [10,12) with [3,6), [12,15) gives
    // [0,6), [10,15).
    if (!out.empty() && s.begin <= out.back().end) out.back().end = std::max(out.back().end, s.end);
    else out.push_back(s);
  }
  return out;
}

// The length of `a` outside `b` (both disjoint spans in time order), in one pass.
Ticks length_outside(const std::vector<ActivitySpan>& a, const std::vector<ActivitySpan>& b) {
  Ticks n = 0;
  std::size_t j = 0;
  for (const auto& s : a) {
    Ticks from = s.begin;
    while (j < b.size() && b[j].end <= from) ++j;
    // A separate index k scans ahead while j stays put, because one span of b can reach into the
    // next span of a. For a = [0,10), [12,20) and b = [2,4), [8,14), the first span adds 2 + 4 and
    // the second, starting again at [8,14), adds 6, so the result is 12.
    for (std::size_t k = j; k < b.size() && b[k].begin < s.end; ++k) {
      if (b[k].begin > from) n += b[k].begin - from;
      from = std::max(from, b[k].end);
      if (from >= s.end) break;
    }
    if (from < s.end) n += s.end - from;
  }
  return n;
}

}  // namespace

TimeSplit split_time(const Clock& c, Ticks total) {
  // Each tick goes to the first kind covering it: console, then transfer, then busy. Every kind
  // is kept as a union of disjoint spans in time order, so this is a merge in one pass.
  const auto console = clipped(c.activities(Activity::Console), total);
  const auto transfer = clipped(c.activities(Activity::Transfer), total);
  const auto busy = clipped(c.activities(Activity::Busy), total);
  TimeSplit t;
  t.total = total;
  t.console = length(console);
  t.transfer = length_outside(transfer, console);
  // Console and transfer may overlap, so busy is measured against their union. With total 100,
  // console [0,10), transfer [5,30) and busy [20,60), the split is 10, 20, 30 and other 40. The
  // remainder goes to other, so the four parts add up to total.
  t.busy = length_outside(busy, united(console, transfer));
  t.other = total - t.console - t.transfer - t.busy;
  return t;
}

// The order sets the priority: an interruption outranks everything, and a missing or invalid
// record outranks partition results. Violations count only when the caller asks for it, and then
// hide a partition failure behind the abnormal code.
int exit_status(const StopReport& stop, const ResultRecord& r, std::size_t violations, bool fail_on_violation) {
  if (stop.reason == StopReason::Interrupted) return kExitInterrupted;
  if (!stop.normal_end() || !r.valid()) return kExitAbnormal;
  if (fail_on_violation && violations > 0) return kExitAbnormal;
  return r.failed() ? kExitPartitionFailed : kExitSuccess;
}

RunSummary summarize(Board& b, const StopReport& stop, double wall_seconds, bool fail_on_violation) {
  Machine& m = b.machine();
  RunSummary s;
  s.stop = stop;
  // After any other stop the record in RAM may be unfinished, so the result keeps its default
  // state.
  if (stop.normal_end()) s.result = read_result(m);
  s.time = split_time(m.clock(), m.clock().now());
  s.card = b.card_stats();
  s.dma_pauses = b.dma_pauses();
  s.timer_pauses = b.timer_pauses();
  s.mmio_accesses = m.mmio_accesses();
  s.windows = m.windows();
  s.violations = m.violations().list();
  s.faults = m.faults().rules();
  s.wall_seconds = wall_seconds;
  // Computed last, since it depends on the result and the violations collected above.
  s.exit = exit_status(stop, s.result, s.violations.size(), fail_on_violation);
  return s;
}

std::string summary_json(const RunSummary& s) {
  // The order matches the first index of card.sectors; the second index is 0 for reads and 1 for
  // writes.
  static const char* const kAreas[3] = {"user", "boot1", "boot2"};
  std::string j = "{\n";
  j += fmt("  \"stop\": \"%s\",\n", stop_reason_name(s.stop.reason));
  j += fmt("  \"stop_detail\": \"%s\",\n", json_escape(s.stop.detail).c_str());
  j += fmt("  \"pc\": %u,\n", s.stop.pc);
  if (!s.stop.where.empty()) j += fmt("  \"pc_symbol\": \"%s\",\n", json_escape(s.stop.where).c_str());
  j += fmt("  \"exit\": %d,\n", s.exit);
  j += fmt("  \"verdict\": \"%s\",\n", !s.result.valid() ? "none" : s.result.failed() ? "FAIL" : "SUCCESS");
  j += fmt("  \"time\": {\"total_ticks\": %llu, \"total_s\": %.6f, \"console_ticks\": %llu, \"transfer_ticks\": %llu, "
           "\"busy_ticks\": %llu, \"other_ticks\": %llu},\n",
           static_cast<unsigned long long>(s.time.total), secs(s.time.total),
           static_cast<unsigned long long>(s.time.console), static_cast<unsigned long long>(s.time.transfer),
           static_cast<unsigned long long>(s.time.busy), static_cast<unsigned long long>(s.time.other));
  j += fmt("  \"commands\": %llu,\n", static_cast<unsigned long long>(s.card.commands));
  j += "  \"sectors\": {";
  for (std::size_t a = 0; a < 3; ++a)
    j += fmt("%s\"%s\": {\"read\": %llu, \"write\": %llu}", a ? ", " : "", kAreas[a],
             static_cast<unsigned long long>(s.card.sectors[a][0]), static_cast<unsigned long long>(s.card.sectors[a][1]));
  j += "},\n";
  j += fmt("  \"dma_pauses\": %llu,\n", static_cast<unsigned long long>(s.dma_pauses));
  j += fmt("  \"timer_pauses\": %llu,\n", static_cast<unsigned long long>(s.timer_pauses));
  j += fmt("  \"mmio_accesses\": %llu,\n", static_cast<unsigned long long>(s.mmio_accesses));
  j += "  \"accesses\": {";
  // Windows without accesses are skipped, so the loop position cannot tell whether a comma is due;
  // this flag can.
  bool first = true;
  for (const auto& w : s.windows) {
    if (!w.accesses) continue;
    j += fmt("%s\"%s\": %llu", first ? "" : ", ", json_escape(w.block).c_str(), static_cast<unsigned long long>(w.accesses));
    first = false;
  }
  j += "},\n";
  j += fmt("  \"violation_count\": %zu,\n", s.violations.size());
  j += "  \"violations\": [";
  for (std::size_t i = 0; i < s.violations.size(); ++i) {
    const auto& v = s.violations[i];
    j += fmt("%s\n    {\"time\": %llu, \"pc\": %u, \"block\": \"%s\", \"offset\": %u, \"rule\": \"%s\"}", i ? "," : "",
             static_cast<unsigned long long>(v.time), v.pc, json_escape(v.block).c_str(), v.offset,
             json_escape(v.rule).c_str());
  }
  // An empty list closes on the same line as its opening bracket, a filled one on a line of its
  // own.
  j += s.violations.empty() ? "],\n" : "\n  ],\n";
  j += "  \"faults\": [";
  for (std::size_t i = 0; i < s.faults.size(); ++i) {
    const auto& r = s.faults[i];
    j += fmt("%s\n    {\"id\": %d, \"rule\": \"%s\", \"fired\": %ld}", i ? "," : "", r.id, json_escape(r.text).c_str(),
             r.fired);
  }
  j += s.faults.empty() ? "],\n" : "\n  ],\n";
  // Host time last and on its own line: it is the one value that differs between runs.
  j += fmt("  \"wall_s\": %.3f\n", s.wall_seconds);
  j += "}\n";
  return j;
}

std::string summary_text(const RunSummary& s) {
  std::string t;
  t += fmt("vboard: %s", stop_reason_name(s.stop.reason));
  // The pc and its symbol appear only when the run did not end normally.
  if (!s.stop.normal_end()) t += fmt(" at pc 0x%08X%s%s%s", s.stop.pc, s.stop.where.empty() ? "" : " (",
                                     s.stop.where.c_str(), s.stop.where.empty() ? "" : ")");
  if (s.result.valid()) t += fmt(", verdict %s", s.result.failed() ? "FAIL" : "SUCCESS");
  else if (s.stop.normal_end()) t += ", no valid result record";
  t += fmt(", exit %d\n", s.exit);
  t += fmt("  modelled time %.6f s: console %.6f, transfer %.6f, busy %.6f, other %.6f\n", secs(s.time.total),
           secs(s.time.console), secs(s.time.transfer), secs(s.time.busy), secs(s.time.other));
  t += fmt("  commands %llu; sectors user r/w %llu/%llu, boot1 %llu/%llu, boot2 %llu/%llu; DMA pauses %llu; "
           "timer pauses %llu\n",
           static_cast<unsigned long long>(s.card.commands), static_cast<unsigned long long>(s.card.sectors[0][0]),
           static_cast<unsigned long long>(s.card.sectors[0][1]), static_cast<unsigned long long>(s.card.sectors[1][0]),
           static_cast<unsigned long long>(s.card.sectors[1][1]), static_cast<unsigned long long>(s.card.sectors[2][0]),
           static_cast<unsigned long long>(s.card.sectors[2][1]), static_cast<unsigned long long>(s.dma_pauses),
           static_cast<unsigned long long>(s.timer_pauses));
  // One total over the fault rules; the JSON summary gives the count for each rule.
  long fired = 0;
  for (const auto& r : s.faults) fired += r.fired;
  t += fmt("  register accesses %llu; violations %zu; fault rules %zu, firings %ld; wall %.3f s\n",
           static_cast<unsigned long long>(s.mmio_accesses), s.violations.size(), s.faults.size(), fired, s.wall_seconds);
  for (const auto& v : s.violations)
    t += fmt("  violation at %llu, pc 0x%08X, %s +0x%X: %s\n", static_cast<unsigned long long>(v.time), v.pc,
             v.block.c_str(), v.offset, v.rule.c_str());
  return t;
}

// Creates only the last level of dir, so its parent must exist. An existing directory is reused
// and its files are overwritten.
bool write_outputs(const std::string& dir, Board& b, const RunSummary& s, std::string* error) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  const std::string p = dir + "/";
  // The chain stops at the first failure, so error describes that one; files written before it
  // stay in place.
  bool ok = write_file(p + "console.bin", b.console(), error) &&
            write_file(p + "commands.jsonl", b.command_log_jsonl(), error) &&
            write_file(p + "summary.json", summary_json(s), error);
  if (!ok) return false;
  // A normal end leaves result.bin and result.txt, any other stop leaves stop.txt. Removing the
  // other kind keeps a reused directory from showing an earlier run's outcome; the return of
  // remove is ignored because the file is often absent.
  if (s.stop.normal_end()) {
    // A record that could not be read gives an empty result.bin, while result.txt still explains
    // why.
    std::string raw = s.result.read ? std::string(reinterpret_cast<const char*>(s.result.raw.data()), kResultSize) : "";
    ok = write_file(p + "result.bin", raw, error) && write_file(p + "result.txt", decode_result(s.result), error);
    std::remove((p + "stop.txt").c_str());
  } else {
    ok = write_file(p + "stop.txt", s.stop.text(), error);
    std::remove((p + "result.bin").c_str());
    std::remove((p + "result.txt").c_str());
  }
  return ok;
}

}  // namespace vboard
