// What the C++ heap holds right now, as counted by the bench binary's own operator new and
// delete. A memory case takes one snapshot before it builds its records and one after; the
// difference is what those records cost the host, malloc's own chunk headers included.
#ifndef THORNWALL_BENCH_HEAP_COUNT_HPP
#define THORNWALL_BENCH_HEAP_COUNT_HPP

#include <cstdint>

namespace thornwall_bench {

struct HeapSnapshot {
  std::int64_t blocks = 0;  // live allocations
  std::int64_t bytes = 0;   // live bytes as malloc holds them: usable size plus chunk header
};

// Counts are global and updated by every thread; take snapshots while no other thread allocates.
HeapSnapshot heap_now();

}  // namespace thornwall_bench

#endif  // THORNWALL_BENCH_HEAP_COUNT_HPP
