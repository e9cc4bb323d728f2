/*
 * Builds a board over a device directory, runs the image on it once and copies what is left into
 * an Outcome that outlives the board. A failed step returns early with its text in Outcome::error,
 * so callers check that before the other fields. Media opens the directory separately to read
 * sectors back, and merge puts sector ranges into the form extents are compared in.
 */
#include "board_run.h"

#include <algorithm>
#include <filesystem>

namespace boardrun {

std::string image_path() {
  const std::string path = KEST_FWPROG_ELF;
  return std::filesystem::exists(path) ? path : std::string();
}

Outcome run(const std::string& dir, const RunOptions& opt) {
  Outcome out;
  vboard::BoardOptions o;
  o.emmc_dir = dir;
  o.capacity = opt.capacity;
  if (opt.addressing) {
    o.emmc.addressing = *opt.addressing;
  }
  vboard::Board b(o);
  if (!b.ok()) {
    out.error = b.error();
    return out;
  }
  vboard::Machine& m = b.machine();
  if (!m.load_file(image_path(), &out.error)) {
    return out;
  }
  for (const std::string& rule : opt.faults) {
    if (!m.faults().add(rule, &out.error)) {
      return out;
    }
  }
  if (opt.prepare) {
    opt.prepare(b);
  }
  out.stop = m.run();
  // If this fails, stop is already set but the console, result and card state keep their defaults.
  if (!b.flush_storage(&out.error)) {
    return out;
  }
  out.console = b.console();
  out.result = vboard::read_result(m);
  out.violations = m.violations().list();
  out.ext_csd = b.card()->ext_csd();
  out.bus_width = b.card()->bus_width();
  out.commands = b.command_log_jsonl();
  return out;
}

Media::Media(const std::string& dir) {
  vboard::EmmcDeviceRequest req;
  req.directory = dir;
  req.create = false;
  storage_ = vboard::EmmcStorage::open_directory(req, &error_);
}

std::vector<std::uint8_t> Media::bytes(vboard::Area a, std::uint64_t sector, std::size_t len) const {
  std::vector<std::uint8_t> out(len);
  std::uint8_t buf[vboard::kSectorSize];
  for (std::size_t done = 0; done < len; sector++) {
    storage_->read(a, sector, buf);
    // The last sector may be wanted only in part: with 512-byte sectors, a len of 700 copies 512
    // bytes, then 188.
    const std::size_t n = std::min<std::size_t>(vboard::kSectorSize, len - done);
    std::copy(buf, buf + n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return out;
}

std::vector<std::uint8_t> Media::written_contents() const {
  std::vector<std::uint8_t> out;
  for (vboard::Area a : {vboard::Area::User, vboard::Area::Boot1, vboard::Area::Boot2}) {
    for (const auto& [first, end] : storage_->extents(a)) {
      // The bytes are joined without area or sector numbers, so comparing devices by position
      // needs their extents too.
      const std::vector<std::uint8_t> b = bytes(a, first, (end - first) * vboard::kSectorSize);
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  return out;
}

std::map<std::uint64_t, std::uint64_t> merge(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::map<std::uint64_t, std::uint64_t> out;
  for (const auto& [first, end] : ranges) {
    if (first == end) {
      continue;
    }
    // Sorted input means only the last range can overlap or touch: 4-16 and 16-20 become 4-20.
    if (!out.empty() && std::prev(out.end())->second >= first) {
      std::prev(out.end())->second = std::max(std::prev(out.end())->second, end);
    } else {
      out[first] = end;
    }
  }
  return out;
}

}  // namespace boardrun
