// Fault plans: the text parser with its validation, the trigger queries the models make, and
// the firing log.
#include "vboard/faults.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace vboard {
namespace {

struct KindInfo {
  FaultKind kind;
  const char* name;
  // Parameters the kind takes; a leading '!' marks a required one.
  std::vector<const char*> params;
  // Trigger types the kind accepts (None is always accepted).
  std::vector<Trigger::Type> triggers;
};

using T = Trigger::Type;

// The one table that parsing, validation and naming all read. A kind without a row cannot be named
// in a rule and is refused by validate(); a new parameter also needs a range in check_param(). It
// is static and const, so pointers to its rows and names stay valid.
const std::vector<KindInfo>& kinds() {
  static const std::vector<KindInfo> table = {
      {FaultKind::CmdTimeout, "cmd-timeout", {}, {T::Command, T::Time}},
      {FaultKind::CmdCrc, "cmd-crc", {}, {T::Command, T::Time}},
      {FaultKind::CmdIndex, "cmd-index", {}, {T::Command, T::Time}},
      {FaultKind::CmdEndBit, "cmd-end-bit", {}, {T::Command, T::Time}},
      {FaultKind::DataCrc, "data-crc", {"block"}, {T::Command, T::Sectors, T::Time, T::WriteBlock}},
      {FaultKind::DataTimeout, "data-timeout", {"block"}, {T::Command, T::Sectors, T::Time, T::WriteBlock}},
      {FaultKind::R1Bits, "r1-bits", {"!bits", "when"}, {T::Command, T::Sectors, T::Time}},
      {FaultKind::WriteDropped, "write-dropped", {"block"}, {T::Command, T::Sectors, T::Time, T::WriteBlock}},
      {FaultKind::WriteTorn, "write-torn", {"block", "bytes"}, {T::Command, T::Sectors, T::Time, T::WriteBlock}},
      {FaultKind::ReadCorrupt, "read-corrupt", {"block", "xor"}, {T::Command, T::Sectors, T::Time}},
      {FaultKind::CardRemoved, "card-removed", {}, {T::Command, T::Time, T::WriteBlock}},
      {FaultKind::BusyHeld, "busy-held", {"!ticks"}, {T::Command, T::Sectors, T::Time, T::WriteBlock}},
      {FaultKind::Cmd1Busy, "cmd1-busy", {"!polls"}, {T::Time}},
      {FaultKind::Cmd6Rejected, "cmd6-rejected", {"index", "value"}, {T::Command, T::Time}},
      {FaultKind::BusTestFail, "bus-test-fail", {"width", "mode", "byte"}, {T::Command, T::Time}},
      {FaultKind::HsFail, "hs-fail", {}, {T::Command, T::Time}},
      {FaultKind::ClockCeiling, "clock-ceiling", {"mhz"}, {T::Time}},
      {FaultKind::PowerCut, "power-cut", {"block", "mode", "scope"}, {T::Command, T::Sectors, T::Time, T::WriteBlock}},
      {FaultKind::InhibitStuck, "inhibit-stuck", {"which", "!reads"}, {T::Time}},
      {FaultKind::Withheld, "withheld", {"!bit", "!reads"}, {T::Time}},
      {FaultKind::Dat0LowAfterDone, "dat0-low-after-done", {"!ticks"}, {T::Command, T::Time}},
      {FaultKind::SpuriousError, "spurious-error", {"bits", "acmd12"}, {T::Time}},
      {FaultKind::TimerStopped, "timer-stopped", {}, {T::Time}},
  };
  return table;
}

const KindInfo* info(FaultKind k) {
  for (const auto& i : kinds())
    if (i.kind == k) return &i;
  return nullptr;
}

// Decimal or 0x-prefixed hexadecimal, the whole string.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  int base = 10;
  // The size test leaves a bare 0x to the decimal branch, where it fails at the x. There is no
  // octal: 010 is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character it cannot use, so the end test refuses 12k; a value
  // beyond 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool one_of(const std::string& v, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

// Checks one kind-specific parameter value; returns an error text or empty.
std::string check_param(FaultKind k, const std::string& key, const std::string& v) {
  auto num = parse_u64(v);
  auto need_num = [&](std::uint64_t lo, std::uint64_t hi) -> std::string {
    if (!num || *num < lo || *num > hi)
      return key + "=" + v + ": expected a number in " + std::to_string(lo) + ".." + std::to_string(hi);
    return {};
  };
  if (key == "block") return need_num(1, 0xFFFFFFFFu);
  // At most 511, one byte short of a whole 512-byte block; 0 is allowed.
  if (key == "bytes") return need_num(0, 511);
  if (key == "xor") return need_num(1, 0xFF);
  // The same key has two widths: 16 bits for the spurious error status, 32 for an R1 response.
  // validate() narrows the 16 further.
  if (key == "bits") return k == FaultKind::SpuriousError ? need_num(1, 0xFFFF) : need_num(1, 0xFFFFFFFFu);
  if (key == "acmd12") return need_num(1, 0xFFFF);
  if (key == "index") return need_num(0, 511);
  if (key == "value") return need_num(0, 255);
  if (key == "mhz") return need_num(1, 1000);
  if (key == "byte") return need_num(0, 511);
  if (key == "when")
    return one_of(v, {"this", "next", "cmd12"}) ? "" : "when=" + v + ": expected this, next or cmd12";
  if (key == "width") return one_of(v, {"1", "4", "8"}) ? "" : "width=" + v + ": expected 1, 4 or 8";
  if (key == "which") return one_of(v, {"cmd", "dat"}) ? "" : "which=" + v + ": expected cmd or dat";
  if (key == "bit")
    return one_of(v, {"clk-stable", "reset", "tx-empty", "l2-way"})
               ? ""
               : "bit=" + v + ": expected clk-stable, reset, tx-empty or l2-way";
  if (key == "mode") {
    if (k == FaultKind::PowerCut)
      return one_of(v, {"atomic", "torn"}) ? "" : "mode=" + v + ": expected atomic or torn";
    return one_of(v, {"pattern", "crc"}) ? "" : "mode=" + v + ": expected pattern or crc";
  }
  if (key == "scope") return one_of(v, {"device", "board"}) ? "" : "scope=" + v + ": expected device or board";
  // The word never, like forever below, is stored as it stands. Rule::param_u64 cannot parse it
  // and returns its caller's fallback, so the code that asks decides what number stands for it.
  if (key == "polls") return v == "never" ? "" : need_num(0, 0xFFFFFFFFu);
  if (key == "reads") {
    if (v == "forever") return {};
    return need_num(1, 0xFFFFFFFFu);
  }
  if (key == "ticks") {
    // Only busy-held may last forever; for dat0-low-after-done the word falls through to the
    // number test and is refused.
    if (v == "forever" && k == FaultKind::BusyHeld) return {};
    return need_num(1, ~std::uint64_t{0} - 1);
  }
  // validate() checks the key against the table first, so this is met only by a key listed there
  // and given no range above.
  return key + ": unknown parameter";
}

bool in(unsigned v, const std::vector<unsigned>& set) { return std::find(set.begin(), set.end(), v) != set.end(); }

// A rule aimed at one command must be able to act on it: a fault of a data block, a busy or a
// response is refused for a command that never has one (on this device), so that no accepted
// rule stays silent by construction.
std::string command_fits(FaultKind k, unsigned cmd, const std::map<std::string, std::string>& params) {
  const std::string c = "cmd=" + std::to_string(cmd) + ": ";
  const std::vector<unsigned> answered = {1, 2, 3, 6, 7, 8, 9, 10, 12, 13, 14, 16, 17, 18, 19, 24, 25};
  // These are the answered commands without 1, 2, 9 and 10, whose responses carry a register
  // instead of the card status.
  const std::vector<unsigned> r1 = {3, 6, 7, 8, 12, 13, 14, 16, 17, 18, 19, 24, 25};
  std::vector<unsigned> allowed;
  const char* what = nullptr;
  switch (k) {
    case FaultKind::CmdCrc:
    case FaultKind::CmdIndex:
    case FaultKind::CmdEndBit:
      allowed = answered;
      what = "a command the device answers";
      break;
    case FaultKind::R1Bits:
      allowed = r1;
      what = "a command answered with R1";
      break;
    case FaultKind::DataCrc:
      allowed = {8, 14, 17, 18, 19, 24, 25};
      what = "a command with a data block";
      break;
    case FaultKind::DataTimeout:
      // CMD19's block never has a CRC status token to withhold.
      allowed = {8, 14, 17, 18, 24, 25};
      what = "a read or a write with a CRC status";
      break;
    case FaultKind::ReadCorrupt:
      allowed = {8, 14, 17, 18};
      what = "a read";
      break;
    case FaultKind::WriteDropped:
    case FaultKind::WriteTorn:
    case FaultKind::PowerCut:
      allowed = {24, 25};
      what = "a write to the media";
      break;
    case FaultKind::BusyHeld:
      allowed = {6, 7, 12, 24, 25};
      what = "a command with busy";
      break;
    case FaultKind::Cmd6Rejected:
    case FaultKind::HsFail:
      allowed = {6};
      what = "CMD6";
      break;
    case FaultKind::BusTestFail:
      allowed = {14, 19};
      what = "CMD19 or CMD14";
      break;
    case FaultKind::Dat0LowAfterDone:
      allowed = {6, 7, 8, 12, 14, 17, 18, 19, 24, 25};
      what = "a command with data or busy";
      break;
    default: return {};  // cmd-timeout and card-removed act on any command
  }
  if (!in(cmd, allowed)) return c + fault_kind_name(k) + " needs " + what;
  // Among the data commands only 18 and 25 move several blocks, so cmd=17 data-crc block=2 is
  // refused while cmd=18 data-crc block=2 passes. The value has been range-checked already, which
  // leaves value_or(1) nothing to catch.
  auto b = params.find("block");
  if (b != params.end() && in(cmd, {8, 14, 17, 19, 24}) && parse_u64(b->second).value_or(1) != 1)
    return c + "a single-block command has no block " + b->second;
  return {};
}

// Both add() forms end up here, so a rule built in code meets the same limits as one read from
// text; that is why some ranges the parser has tested are tested again. Returns the first
// objection, or an empty string for a rule that may be stored. The order matters: the parameter
// values are known to be well formed before the checks that combine them.
std::string validate(const Trigger& t, FaultKind k, const std::map<std::string, std::string>& params, long count) {
  const KindInfo* ki = info(k);
  if (!ki) return "unknown fault kind";
  // A rule without a trigger is accepted for every kind; active_rules() then offers it from the
  // start.
  if (t.type != T::None && std::find(ki->triggers.begin(), ki->triggers.end(), t.type) == ki->triggers.end())
    return std::string(ki->name) + " cannot take this trigger";
  if (t.type == T::Command && t.command > 63) return "cmd=" + std::to_string(t.command) + ": index beyond 63";
  if (t.type == T::Sectors && t.first > t.last) return "sectors: first beyond last";
  if (t.type == T::WriteBlock && t.write_block == 0) return "write-block counts from 1";
  // count=always is stored as -1, the one negative value allowed.
  if (count == 0 || count < -1) return "count must be once, always or a positive number";
  for (const auto& [key, v] : params) {
    bool allowed = false;
    // p + 1 skips the mark of a required parameter, so "!bits" in the table matches the key bits.
    for (const char* p : ki->params) allowed |= key == (p[0] == '!' ? p + 1 : p);
    if (!allowed) return std::string(ki->name) + " takes no parameter " + key;
    std::string e = check_param(k, key, v);
    if (!e.empty()) return e;
  }
  for (const char* p : ki->params)
    if (p[0] == '!' && params.count(p + 1) == 0) return std::string(ki->name) + " needs " + (p + 1) + "=";
  // Equal counts mean that both keys are there or neither is, and both cases are refused.
  if (k == FaultKind::SpuriousError && params.count("bits") == params.count("acmd12"))
    return "spurious-error needs exactly one of bits= or acmd12=";
  // Bits the controller's error status or Auto-CMD12 status does not have could never show.
  if (k == FaultKind::SpuriousError && params.count("bits") && (parse_u64(params.at("bits")).value_or(0) & ~0xF3FFull))
    return "spurious-error bits=" + params.at("bits") + ": beyond the error status bits (0xF3FF)";
  // One bit outside the mask is enough: acmd12=0x21 is refused for its 0x20, although 0x01 alone
  // would pass.
  if (k == FaultKind::SpuriousError && params.count("acmd12") &&
      (parse_u64(params.at("acmd12")).value_or(0) & ~0x9Full))
    return "spurious-error acmd12=" + params.at("acmd12") + ": beyond the Auto-CMD12 status bits (0x9F)";
  if (k == FaultKind::BusTestFail && params.count("byte") && params.count("mode") && params.at("mode") == "crc")
    return "bus-test-fail byte= picks the inverted byte of a wrong pattern: not with mode=crc";
  if (t.type == T::Command) return command_fits(k, t.command, params);
  // A sector range of one direction must match the fault's own direction.
  const bool write_only = k == FaultKind::WriteDropped || k == FaultKind::WriteTorn || k == FaultKind::PowerCut ||
                          k == FaultKind::BusyHeld;
  if (t.type == T::Sectors && t.dir == Direction::Read && write_only)
    return std::string(fault_kind_name(k)) + " acts on written blocks: dir=read never matches";
  if (t.type == T::Sectors && t.dir == Direction::Write && k == FaultKind::ReadCorrupt)
    return "read-corrupt acts on read blocks: dir=write never matches";
  return {};
}

// The cut at # comes first, so blanks in front of a comment go too. A line holding only a comment
// comes out empty, which add_plan() uses to skip it.
std::string trim(std::string_view s) {
  auto hash = s.find('#');
  if (hash != std::string_view::npos) s = s.substr(0, hash);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

const char* fault_kind_name(FaultKind k) {
  const KindInfo* i = info(k);
  return i ? i->name : "?";
}

std::optional<FaultKind> fault_kind_from_name(std::string_view s) {
  for (const auto& i : kinds())
    if (s == i.name) return i.kind;
  return std::nullopt;
}

// Gives the fallback both for a parameter that is absent and for one that is a word, such as
// forever.
std::uint64_t Rule::param_u64(const std::string& key, std::uint64_t fallback) const {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  auto v = parse_u64(it->second);
  return v ? *v : fallback;
}

std::string Rule::param(const std::string& key, const std::string& fallback) const {
  auto it = params.find(key);
  return it == params.end() ? fallback : it->second;
}

// Reads one rule: words split at blanks or tabs, in any order, where a word without = is the fault
// kind and the rest are key=value. The loop only collects; what depends on several words is
// checked after it, and the rule is stored last, so a refusal leaves the plan as it was. Returns
// the new id, or nullopt with the reason in *error when error is not null.
std::optional<int> FaultPlan::add(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<int> {
    if (error) *error = "fault rule '" + trim(text) + "': " + why;
    return std::nullopt;
  };
  std::string line = trim(text);
  Trigger t;
  std::optional<FaultKind> kind;
  std::map<std::string, std::string> params;
  long count = 1;
  std::set<std::string> seen;
  bool have_nth = false, have_area = false, have_dir = false;

  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t end = line.find_first_of(" \t", pos);
    if (end == std::string::npos) end = line.size();
    std::string tok = line.substr(pos, end - pos);
    pos = line.find_first_not_of(" \t", end);
    if (pos == std::string::npos) pos = line.size();

    auto eq = tok.find('=');
    if (eq == std::string::npos) {
      auto k = fault_kind_from_name(tok);
      if (!k) return fail("unknown word '" + tok + "'");
      if (kind) return fail("more than one fault kind");
      kind = k;
      continue;
    }
    std::string key = tok.substr(0, eq), val = tok.substr(eq + 1);
    if (key.empty() || val.empty()) return fail("malformed '" + tok + "'");
    // Covers triggers and parameters alike: a second cmd= is reported as a repeat, while cmd= with
    // time= gets past here and is refused by set_trigger.
    if (!seen.insert(key).second) return fail("'" + key + "' given twice");

    auto set_trigger = [&](T type) -> bool {
      if (t.type != T::None) return false;
      t.type = type;
      return true;
    };
    if (key == "cmd") {
      auto v = parse_u64(val);
      if (!v || *v > 63) return fail("cmd=" + val + ": expected a command index 0..63");
      if (!set_trigger(T::Command)) return fail("more than one trigger");
      t.command = static_cast<unsigned>(*v);
    } else if (key == "nth") {
      auto v = parse_u64(val);
      if (!v || *v == 0 || *v > 0xFFFFFFFFu) return fail("nth=" + val + ": expected an occurrence from 1");
      t.nth = static_cast<unsigned>(*v);
      have_nth = true;
    } else if (key == "sectors") {
      // A lone number is a range of one sector: sectors=7 gives first = last = 7.
      auto dash = val.find('-');
      auto a = parse_u64(val.substr(0, dash));
      auto b = dash == std::string::npos ? a : parse_u64(val.substr(dash + 1));
      if (!a || !b || *a > 0xFFFFFFFFu || *b > 0xFFFFFFFFu || *a > *b)
        return fail("sectors=" + val + ": expected A-B with A <= B");
      if (!set_trigger(T::Sectors)) return fail("more than one trigger");
      t.first = static_cast<std::uint32_t>(*a);
      t.last = static_cast<std::uint32_t>(*b);
    } else if (key == "area") {
      if (val == "user") t.area = Area::User;
      else if (val == "boot1") t.area = Area::Boot1;
      else if (val == "boot2") t.area = Area::Boot2;
      else return fail("area=" + val + ": expected user, boot1 or boot2");
      have_area = true;
    } else if (key == "dir") {
      if (val == "read") t.dir = Direction::Read;
      else if (val == "write") t.dir = Direction::Write;
      else return fail("dir=" + val + ": expected read or write");
      have_dir = true;
    } else if (key == "time") {
      auto v = parse_u64(val);
      if (!v) return fail("time=" + val + ": expected ticks");
      if (!set_trigger(T::Time)) return fail("more than one trigger");
      t.time = *v;
    } else if (key == "write-block") {
      auto v = parse_u64(val);
      if (!v || *v == 0) return fail("write-block=" + val + ": expected a block number from 1");
      if (!set_trigger(T::WriteBlock)) return fail("more than one trigger");
      t.write_block = *v;
    } else if (key == "count") {
      if (val == "once") count = 1;
      else if (val == "always") count = -1;
      else {
        auto v = parse_u64(val);
        if (!v || *v == 0 || *v > 0x7FFFFFFF) return fail("count=" + val + ": expected once, always or N >= 1");
        count = static_cast<long>(*v);
      }
    } else {
      // Kept unchecked for now, because the kind may come later in the line; validate() refuses
      // keys the kind does not take, misspelt ones included.
      params[key] = val;
    }
  }
  if (!kind) return fail("no fault kind");
  if (have_nth && t.type != T::Command) return fail("nth= needs cmd=");
  if ((have_area || have_dir) && t.type != T::Sectors) return fail("area= and dir= need sectors=");
  std::string why = validate(t, *kind, params, count);
  if (!why.empty()) return fail(why);

  Rule r;
  // Ids count from 1 in order of adding, so a rule sits at rules_[id - 1]; fire() and fired()
  // depend on this, and so on rules never being removed or reordered.
  r.id = static_cast<int>(rules_.size()) + 1;
  r.trigger = t;
  r.kind = *kind;
  r.params = std::move(params);
  r.count = count;
  r.text = line;
  rules_.push_back(std::move(r));
  return rules_.back().id;
}

// The trial copy carries the counters and the firing log along, so moving it back loses neither. A
// rule pointer handed out by the queries points into rules_ and must not be used after rules are
// added.
bool FaultPlan::add_plan(std::string_view text, std::string* error) {
  // Validate every line before adding any, so a refused plan leaves this one unchanged.
  FaultPlan trial = *this;
  std::size_t line_no = 0, pos = 0;
  // The <= lets an empty text or a closing newline give one last empty line, which is skipped;
  // then pos = size + 1 ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // Counted before the skip, so that blank and comment lines keep the reported number equal to
    // the one in an editor.
    ++line_no;
    pos = nl + 1;
    if (trim(line).empty()) continue;
    std::string e;
    if (!trial.add(line, &e)) {
      if (error) *error = "line " + std::to_string(line_no) + ": " + e;
      return false;
    }
  }
  *this = std::move(trial);
  return true;
}

// For rules built in code. It returns -1 on refusal without a reason, and writes out a text in the
// rule language for the logs: trigger, kind, parameters in key order, count, as in cmd=17 nth=2
// data-crc block=1 count=always.
int FaultPlan::add(Trigger t, FaultKind k, std::map<std::string, std::string> params, long count) {
  if (!validate(t, k, params, count).empty()) return -1;
  Rule r;
  r.id = static_cast<int>(rules_.size()) + 1;
  r.trigger = t;
  r.kind = k;
  r.count = count;
  // A text form for the logs.
  std::string s;
  switch (t.type) {
    case T::Command:
      s = "cmd=" + std::to_string(t.command);
      if (t.nth) s += " nth=" + std::to_string(t.nth);
      break;
    case T::Sectors:
      s = "sectors=" + std::to_string(t.first) + "-" + std::to_string(t.last);
      if (t.area != Area::Any) s += std::string(" area=") + (t.area == Area::User ? "user" : t.area == Area::Boot1 ? "boot1" : "boot2");
      if (t.dir != Direction::Any) s += std::string(" dir=") + (t.dir == Direction::Read ? "read" : "write");
      break;
    case T::Time: s = "time=" + std::to_string(t.time); break;
    case T::WriteBlock: s = "write-block=" + std::to_string(t.write_block); break;
    case T::None: break;
  }
  if (!s.empty()) s += ' ';
  s += fault_kind_name(k);
  for (const auto& [key, v] : params) s += " " + key + "=" + v;
  if (count != 1) s += count < 0 ? " count=always" : " count=" + std::to_string(count);
  r.params = std::move(params);
  r.text = s;
  rules_.push_back(std::move(r));
  return rules_.back().id;
}

// Only collects the rules of one trigger type that still have firings left. Nothing is used up
// here: the caller must report each fault it really applies through fire(), or a rule with a
// finite count never runs out.
std::vector<const Rule*> FaultPlan::match(Trigger::Type t, FaultKind* only,
                                          const std::function<bool(const Rule&)>& pred) {
  std::vector<const Rule*> out;
  for (const auto& r : rules_) {
    if (r.trigger.type != t || r.exhausted()) continue;
    if (only && r.kind != *only) continue;
    if (pred(r)) out.push_back(&r);
  }
  return out;
}

std::vector<const Rule*> FaultPlan::on_command(unsigned index, Ticks /*now*/) {
  // Counts every command, whether a rule aims at it or not, so this must be called once for each
  // command. With cmd=17 nth=3 count=2 the third and fourth CMD17 are hit, if both are reported to
  // fire().
  unsigned n = ++command_counts_[index];
  // From the nth occurrence on, until the rule has fired `count` times.
  return match(T::Command, nullptr, [&](const Rule& r) {
    return r.trigger.command == index && (r.trigger.nth == 0 || n >= r.trigger.nth);
  });
}

std::vector<const Rule*> FaultPlan::on_sectors(Area a, Direction d, std::uint32_t first, std::uint32_t count,
                                               Ticks /*now*/) {
  // A count of zero would put last before first, and wrap for sector 0.
  if (count == 0) return {};
  // In 64 bits, so a range running past sector 0xFFFFFFFF does not wrap to a small number.
  // Example: 8 sectors from 100 end at 107 and meet a rule for 107-200.
  std::uint64_t last = std::uint64_t{first} + count - 1;
  return match(T::Sectors, nullptr, [&](const Rule& r) {
    const Trigger& t = r.trigger;
    if (t.area != Area::Any && a != Area::Any && t.area != a) return false;
    if (t.dir != Direction::Any && d != Direction::Any && t.dir != d) return false;
    return first <= t.last && last >= t.first;
  });
}

std::vector<const Rule*> FaultPlan::on_write_block(Ticks /*now*/) {
  // One running number for all written blocks, whatever their area or command, so this is to be
  // called once per block.
  std::uint64_t n = ++write_blocks_;
  return match(T::WriteBlock, nullptr, [&](const Rule& r) { return n >= r.trigger.write_block; });
}

// Looks up without counting, so it can be asked repeatedly while one command is handled, but only
// after on_command() has counted that command; before its first occurrence n is 0 and nothing
// matches.
std::vector<const Rule*> FaultPlan::for_command(unsigned index, std::initializer_list<FaultKind> wanted) const {
  std::vector<const Rule*> out;
  auto seen = command_counts_.find(index);
  const unsigned n = seen == command_counts_.end() ? 0 : seen->second;
  for (const auto& r : rules_) {
    if (r.trigger.type != T::Command || r.trigger.command != index || r.exhausted() || n == 0) continue;
    if (std::find(wanted.begin(), wanted.end(), r.kind) == wanted.end()) continue;
    if (r.trigger.nth == 0 || n >= r.trigger.nth) out.push_back(&r);
  }
  return out;
}

// Covers the two trigger types the counting queries do not: none, in force from the start, and
// time, in force from its tick on. Both last until the count is used up.
std::vector<const Rule*> FaultPlan::active_rules(std::initializer_list<FaultKind> wanted, Ticks now) {
  std::vector<const Rule*> out;
  for (const auto& r : rules_) {
    if (r.exhausted()) continue;
    if (std::find(wanted.begin(), wanted.end(), r.kind) == wanted.end()) continue;
    if (r.trigger.type == T::None || (r.trigger.type == T::Time && now >= r.trigger.time)) out.push_back(&r);
  }
  return out;
}

// Uses up one firing of the rule and logs it with its time and description. A null pointer or an
// id outside the plan does nothing; the rule to change is found again through its id, since
// callers hold it as const.
void FaultPlan::fire(const Rule* r, Ticks now, const std::string& what) {
  if (!r || r->id < 1 || static_cast<std::size_t>(r->id) > rules_.size()) return;
  Rule& rule = rules_[static_cast<std::size_t>(r->id) - 1];
  ++rule.fired;
  log_.push_back({now, rule.id, what});
}

long FaultPlan::fired(int id) const {
  // The -1 of a refused add() and other unknown ids count as never fired.
  if (id < 1 || static_cast<std::size_t>(id) > rules_.size()) return 0;
  return rules_[static_cast<std::size_t>(id) - 1].fired;
}

}  // namespace vboard
