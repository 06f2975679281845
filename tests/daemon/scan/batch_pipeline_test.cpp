// Batches a caller fills go through the readers in any order and come out of the passing and the
// taking threads in the order they were put, each once, whatever the readers' speeds; each is
// prepared once, after its passing and before its taking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "scan/batches.hpp"

namespace {

using quorvan::scan::batch;
using quorvan::scan::batch_pipeline;

TEST(BatchPipeline, PassesAndTakesEveryBatchOnceInTheOrderPutAndHandsItsBatchesBack) {
  constexpr std::uint64_t batches = 2000;
  std::atomic<int> read_count{0};
  std::atomic<bool> prepared_after_passed{true}, taken_after_prepared{true};
  std::vector<std::uint64_t> passed, taken;  // each written by one thread alone
  bool read_before_passed = true;
  std::vector<std::unique_ptr<batch>> spare;
  for (int round = 0; round < 2; ++round) {
    passed.clear();
    taken.clear();
    batch_pipeline stages(
        4,
        [&](batch& b) {
          // Uneven readers, so that later batches are often read before earlier ones.
          if (b.first_line % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          b.read = std::make_shared<std::uint64_t>(b.first_line);
          ++read_count;
        },
        [&](batch& b) {
          if (!b.read || *static_cast<std::uint64_t*>(b.read.get()) != b.first_line) {
            read_before_passed = false;
          }
          passed.push_back(b.first_line);
          *static_cast<std::uint64_t*>(b.read.get()) += batches;  // marks it passed
        },
        [&](batch& b) {
          auto& mark = *static_cast<std::uint64_t*>(b.read.get());
          if (mark != b.first_line + batches) prepared_after_passed = false;
          if (b.first_line % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
          mark += batches;
        },
        [&](batch& b) {
          if (*static_cast<std::uint64_t*>(b.read.get()) != b.first_line + 2 * batches) {
            taken_after_prepared = false;
          }
          taken.push_back(b.first_line);
        },
        std::move(spare));
    for (std::uint64_t n = 0; n < batches; ++n) {
      auto b = stages.fresh();
      b->read.reset();
      b->first_line = n;
      stages.put(std::move(b));
    }
    spare = stages.finish();
    std::vector<std::uint64_t> in_order(batches);
    for (std::uint64_t n = 0; n < batches; ++n) in_order[n] = n;
    EXPECT_EQ(passed, in_order) << "round " << round;
    EXPECT_EQ(taken, in_order) << "round " << round;
    // The stages held a few batches at a time, and give them back for the next pipeline.
    EXPECT_FALSE(spare.empty());
    EXPECT_LT(spare.size(), 16u);
  }
  EXPECT_TRUE(read_before_passed);
  EXPECT_TRUE(prepared_after_passed);
  EXPECT_TRUE(taken_after_prepared);
  EXPECT_EQ(read_count, 2 * static_cast<int>(batches));
}

}  // namespace
