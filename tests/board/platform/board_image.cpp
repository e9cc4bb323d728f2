/*
 * Joins an image name to the build directory, loads that file into a fresh board's machine, and
 * lets the fixture run it to main.
 */
#include "board_image.h"

#include <cstdlib>
#include <filesystem>

namespace kest::board {

std::string target_dir() {
  const char* env = std::getenv("KEST_TARGET_BUILD_DIR");
  // Looked up on each call, so a changed variable applies to the next load.
  return env ? env : KEST_TARGET_BUILD_DIR;
}

std::string target_file(const std::string& name) { return target_dir() + "/" + name; }

std::unique_ptr<vboard::Board> load_image(const std::string& name, vboard::BoardOptions opt) {
  const std::string path = target_file(name);
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << "no " << path << " (KEST_TARGET_BUILD_DIR): build the target first";
    return nullptr;
  }
  auto board = std::make_unique<vboard::Board>(std::move(opt));
  std::string err;
  if (!board->machine().load_file(path, &err)) {
    ADD_FAILURE() << path << ": " << err;
    return nullptr;
  }
  return board;
}

std::uint32_t sym(const vboard::Machine& m, const std::string& name) {
  const auto* s = m.find_symbol(name);
  if (!s) {
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  // Bit 0 marks Thumb code, not a location: 0x8001 becomes 0x8000.
  return s->address & ~1u;
}

std::vector<std::uint8_t> ram(const vboard::Machine& m) { return m.read_bytes(0, vboard::kRamSize); }

void PlatformAtMain::SetUp() {
  board_ = load_image(kPlatformImage);
  // ADD_FAILURE in load_image does not stop the test; this ends SetUp before m() dereferences a
  // null board.
  ASSERT_NE(board_, nullptr);
  const auto r = m().run_to("main");
  ASSERT_TRUE(r.ok) << r.error << "\n" << r.stop.text();
}

}  // namespace kest::board
