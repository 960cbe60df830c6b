// Common::LargeBlocks over malloc: blocks are measured with
// malloc_usable_size, so one given back needs no size from its owner.
#include "common/largeblocks.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace Common {
namespace LargeBlocks {

namespace {

struct Block {
  void* data;
  std::size_t size;
};

struct Store {
  Store() {
    blocks.reserve(kIdleCount);
    texts.reserve(kIdleCount);
  }

  // True when `size` more bytes fit within the bound on what is kept.
  bool roomFor(std::size_t size) const { return bytes + size <= kIdleBytes; }

  std::mutex lock;
  std::vector<Block> blocks;
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  std::atomic<std::size_t> textCount{0};
};

Store& store() {
  // Never destroyed: values and packets in static storage may give their
  // blocks back after every destructor at exit has run.
  static Store* instance = new Store;
  return *instance;
}

}  // namespace

void* take(std::size_t size) {
  if (keeps(size)) {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    // The smallest kept block that is large enough.
    std::size_t best = s.blocks.size();
    for (std::size_t i = 0; i < s.blocks.size(); ++i) {
      if (s.blocks[i].size >= size &&
          (best == s.blocks.size() || s.blocks[i].size < s.blocks[best].size)) {
        best = i;
      }
    }
    if (best != s.blocks.size()) {
      const Block block = s.blocks[best];
      s.blocks[best] = s.blocks.back();
      s.blocks.pop_back();
      s.bytes -= block.size;
      return block.data;
    }
  }
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void give(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t size = ::malloc_usable_size(block);
  if (keeps(size)) {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.roomFor(size) && s.blocks.size() < kIdleCount) {
      s.blocks.push_back(Block{block, size});  // within the reserved room
      s.bytes += size;
      return;
    }
  }
  std::free(block);
}

bool hasText() noexcept { return store().textCount.load(std::memory_order_relaxed) != 0; }

std::string takeText() noexcept {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.texts.empty()) return std::string();
  std::size_t best = 0;
  for (std::size_t i = 1; i < s.texts.size(); ++i) {
    if (s.texts[i].capacity() > s.texts[best].capacity()) best = i;
  }
  std::string text = std::move(s.texts[best]);
  s.texts[best] = std::move(s.texts.back());
  s.texts.pop_back();
  s.textCount.store(s.texts.size(), std::memory_order_relaxed);
  s.bytes -= text.capacity();
  return text;
}

void giveText(std::string& text) noexcept {
  const std::size_t size = text.capacity();
  if (keeps(size)) {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.roomFor(size) && s.texts.size() < kIdleCount) {
      text.clear();
      s.texts.push_back(std::move(text));  // within the reserved room
      s.textCount.store(s.texts.size(), std::memory_order_relaxed);
      s.bytes += size;
      text = std::string();
      return;
    }
  }
  std::string().swap(text);
}

std::size_t idleCount() noexcept {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.blocks.size() + s.texts.size();
}

std::size_t idleBytes() noexcept {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.bytes;
}

void clear() noexcept {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  for (const Block& block : s.blocks) std::free(block.data);
  s.blocks.clear();
  for (std::string& text : s.texts) std::string().swap(text);
  s.texts.clear();
  s.textCount.store(0, std::memory_order_relaxed);
  s.bytes = 0;
}

}  // namespace LargeBlocks
}  // namespace Common
