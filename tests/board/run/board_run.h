// One run of the programmer image on the board, on a device directory, and what it left: the
// stop, the console, the result record, the violations, the card's state and command log; and
// reads of the device files afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vboard/emmc.h"
#include "vboard/emmc_storage.h"
#include "vboard/machine_board.h"
#include "vboard/machine_host.h"

namespace boardrun {

// The image under test; empty when the target build has not linked it.
std::string image_path();

struct Outcome {
  vboard::StopReport stop;
  std::string console;
  vboard::ResultRecord result;
  std::vector<vboard::Violation> violations;
  std::array<std::uint8_t, 512> ext_csd{};  // as CMD8 reads it after the run
  unsigned bus_width = 0;                   // data lines the card drives (BUS_WIDTH is write-only)
  std::string commands;                     // the card's command log, JSON lines
  std::string error;                        // a harness failure: the board or image did not load
};

// What a run starts from besides the image: fault rules, the capacity of a new device, and a
// step between loading and starting (to change the loaded image or the media first).
struct RunOptions {
  std::vector<std::string> faults;
  std::optional<std::uint64_t> capacity;
  std::optional<vboard::EmmcAddressing> addressing;  // default: by capacity, as JEDEC has it
  std::function<void(vboard::Board&)> prepare;
};

// Runs the image once on the device in `dir` (created as a 4 GiB device when absent).
Outcome run(const std::string& dir, const RunOptions& opt);
inline Outcome run(const std::string& dir, const std::vector<std::string>& faults = {}) {
  RunOptions o;
  o.faults = faults;
  return run(dir, o);
}

// The device files of `dir`, opened after the run.
class Media {
 public:
  explicit Media(const std::string& dir);
  bool ok() const { return storage_ != nullptr; }
  const std::string& error() const { return error_; }
  std::vector<std::uint8_t> bytes(vboard::Area a, std::uint64_t sector, std::size_t len) const;
  const std::map<std::uint64_t, std::uint64_t>& extents(vboard::Area a) const { return storage_->extents(a); }
  // Every written sector of every area, for comparing two devices.
  std::vector<std::uint8_t> written_contents() const;

 private:
  std::unique_ptr<vboard::EmmcStorage> storage_;
  std::string error_;
};

// Merged [first, end) extents of a list of ranges.
std::map<std::uint64_t, std::uint64_t> merge(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges);

}  // namespace boardrun
