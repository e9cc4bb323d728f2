// JSON-lines form of the card's command log.
#include <cstdio>

#include "vboard/emmc_log.h"

namespace vboard {
namespace {

std::string quote(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      // The cast in the test above keeps bytes from 0x80 up, negative where char is signed, out of
      // this branch. Six characters plus the terminator fit in b.
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      o += b;
    } else {
      o += c;
    }
  }
  return o + "\"";
}

// The result already carries its JSON quotes, so it must not go through quote(); 0x1AA gives
// "0x000001AA".
std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "\"0x%08X\"", v);
  return b;
}

}  // namespace

// "t" is written first, so every later piece can start with a comma.
std::string CardLog::to_json(const CardLogEntry& e) {
  std::string o = "{\"t\": " + std::to_string(e.time);
  switch (e.type) {
    case CardLogEntry::Type::Command:
      o += ", \"type\": \"cmd\", \"index\": " + std::to_string(e.index) + ", \"arg\": " + hex32(e.arg) +
           ", \"response\": " + quote(e.response);
      // An empty direction drops all four transfer keys, so consumers must treat them as optional.
      if (!e.direction.empty()) {
        o += ", \"area\": " + quote(e.area) + ", \"sector\": " + std::to_string(e.sector) +
             ", \"count\": " + std::to_string(e.count) + ", \"dir\": " + quote(e.direction);
      }
      o += ", \"outcome\": " + quote(e.outcome);
      break;
    case CardLogEntry::Type::ExtCsdWrite:
      o += ", \"type\": \"ext_csd\", \"index\": " + std::to_string(e.ext_index) +
           ", \"old\": " + std::to_string(e.old_value) + ", \"new\": " + std::to_string(e.new_value) +
           ", \"accepted\": " + (e.accepted ? "true" : "false");
      break;
    case CardLogEntry::Type::Power:
      o += ", \"type\": \"power\", \"event\": " + quote(e.event);
      break;
  }
  if (!e.faults.empty()) {
    o += ", \"faults\": [";
    for (std::size_t i = 0; i < e.faults.size(); ++i) o += (i ? ", " : "") + quote(e.faults[i]);
    o += "]";
  }
  return o + "}";
}

void CardLog::write_jsonl(std::ostream& out) const {
  for (const auto& e : entries_) out << to_json(e) << '\n';
}

std::vector<std::string> CardLog::last_commands(std::size_t n) const {
  std::vector<std::string> out;
  // Walking from the newest entry lets the loop stop at n matches, and inserting at the front
  // restores log order: commands A, B, C with n = 2 give B, C.
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < n; ++it)
    if (it->type == CardLogEntry::Type::Command) out.insert(out.begin(), to_json(*it));
  return out;
}

}  // namespace vboard
