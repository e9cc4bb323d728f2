// Test images of the target build on the virtual board: where they are, a board with one
// loaded, and the symbols the tests look up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vboard/machine.h"
#include "vboard/machine_board.h"

namespace kest::board {

// The target build the host build was configured with; the environment variable
// KEST_TARGET_BUILD_DIR points the tests at another one.
std::string target_dir();
// A file of the target build (an image or its link map).
std::string target_file(const std::string& name);

inline constexpr const char* kPlatformImage = "kest_platform_test.elf";

// A board with the named image loaded and the CPU at its first word; null (with a test
// failure) when the image is missing or does not load.
std::unique_ptr<vboard::Board> load_image(const std::string& name, vboard::BoardOptions opt = {});

// Address of a symbol of the loaded image (Thumb bit cleared); a test failure and 0 when absent.
std::uint32_t sym(const vboard::Machine& m, const std::string& name);

// The whole of RAM.
std::vector<std::uint8_t> ram(const vboard::Machine& m);

// The platform test image, stopped at main with the start-up done.
class PlatformAtMain : public ::testing::Test {
 protected:
  void SetUp() override;
  vboard::Machine& m() { return board_->machine(); }
  std::unique_ptr<vboard::Board> board_;
};

}  // namespace kest::board
