#pragma once
// A fixed-size, wait-free queue of samples between one producer (a stream's data handler)
// and one consumer at a time. Pushing into a full queue drops what does not fit; neither side
// ever blocks, and the storage is allocated once, when the queue is made.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelvra::audio {

class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity) : capacity_(capacity), slots_(std::make_unique<float[]>(capacity)) {}
  SampleQueue(const SampleQueue&) = delete;
  SampleQueue& operator=(const SampleQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Producer side: pushes as many samples as fit, oldest first; returns how many.
  std::size_t push(std::span<const float> samples) noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t free = capacity_ - static_cast<std::size_t>(w - r);
    const std::size_t n = samples.size() < free ? samples.size() : free;
    for (std::size_t i = 0; i < n; ++i) slots_[static_cast<std::size_t>((w + i) % capacity_)] = samples[i];
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  // Consumer side: appends every sample available now, oldest first.
  void drain_into(std::vector<float>& out) {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    out.reserve(out.size() + static_cast<std::size_t>(w - r));
    for (std::uint64_t i = r; i < w; ++i) out.push_back(slots_[static_cast<std::size_t>(i % capacity_)]);
    read_.store(w, std::memory_order_release);
  }

  std::size_t size() const noexcept {
    return static_cast<std::size_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
  }

 private:
  const std::size_t capacity_;
  std::unique_ptr<float[]> slots_;
  // Counts of samples ever written and read; their difference is the fill.
  std::atomic<std::uint64_t> write_{0};
  std::atomic<std::uint64_t> read_{0};
};

}  // namespace kelvra::audio
