// Replaces the global operator new and delete of the bench binary so that memory cases can count
// what a record really costs. Relaxed atomics: the hot paths under test never allocate, so the
// counting does not show in the timed cases.
#include "heap_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace thornwall_bench {
namespace {

std::atomic<std::int64_t> live_blocks{0};
std::atomic<std::int64_t> live_bytes{0};

// glibc keeps one size word in front of every chunk it hands out.
constexpr std::int64_t chunk_header = sizeof(std::size_t);

void* counted_new(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)) + chunk_header,
                         std::memory_order_relaxed);
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)) + chunk_header,
                       std::memory_order_relaxed);
  std::free(p);
}

void* throwing_new(std::size_t size) {
  void* p = counted_new(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

HeapSnapshot heap_now() {
  return {live_blocks.load(std::memory_order_relaxed), live_bytes.load(std::memory_order_relaxed)};
}

}  // namespace thornwall_bench

void* operator new(std::size_t size) { return thornwall_bench::throwing_new(size); }
void* operator new[](std::size_t size) { return thornwall_bench::throwing_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return thornwall_bench::counted_new(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return thornwall_bench::counted_new(size);
}
void operator delete(void* p) noexcept { thornwall_bench::counted_delete(p); }
void operator delete[](void* p) noexcept { thornwall_bench::counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { thornwall_bench::counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { thornwall_bench::counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  thornwall_bench::counted_delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  thornwall_bench::counted_delete(p);
}
