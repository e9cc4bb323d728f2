#include "vboard/machine_board.h"

#include <cstring>

#include "storage_model.h"

namespace vboard {

struct Board::Impl {
  std::vector<std::unique_ptr<Model>> models;
  ConsoleCapture* uart = nullptr;
};

Board::Board(BoardOptions opt)
    : opt_(std::move(opt)), machine_(std::make_unique<Machine>(opt_.machine)), impl_(std::make_unique<Impl>()) {
  Context& ctx = machine_->context();
  for (const auto& b : kBlockMap) {
    std::unique_ptr<Model> m;
    if (std::strcmp(b.name, "uart0") == 0) {
      auto u = std::make_unique<ConsoleCapture>(ctx, b.name, opt_.console_out);
      impl_->uart = u.get();
      m = std::move(u);
    } else {
      m = std::make_unique<StorageModel>(ctx, b.name);
    }
    machine_->attach(b.window, *m, b.block);
    impl_->models.push_back(std::move(m));
  }
}

Board::~Board() = default;

const std::string& Board::console() const {
  static const std::string none;
  return impl_->uart ? impl_->uart->console() : none;
}

CardStats Board::card_stats() const { return {}; }

std::string Board::command_log_jsonl() const { return {}; }

std::uint64_t Board::dma_pauses() const { return 0; }

bool Board::flush_storage(std::string*) { return true; }

}  // namespace vboard
