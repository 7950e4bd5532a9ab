// Calls from inside a caller's OpenMP team (unequal work, single, tasks, nested levels), caller
// sets beside each other on plain threads, and the scratch a huge call leaves behind.
#include "jacobian.h"
#include "model.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace zerpina;

namespace {

// Small images run on the calling thread, larger ones start a team of their own; point-sampled
// and pixel-integrated calls pass different barriers.
const ModelParams kCases[] = {
    {0.0, 0.0, 50000.0, 24.7, 5.5, 0.532, 1.0, 24, 20},
    {3.0, -2.0, 50000.0, 24.7, 5.5, 0.532, 0.0, 24, 20},
    {-7.0, 4.0, 20000.0, 30.0, 5.5, 0.532, 0.0, 16, 16},
    {0.0, 9.0, 50000.0, 24.7, 5.5, 0.532, 2.0, 31, 7},
    {120.0, -60.0, 20000.0, 60.0, 5.5, 0.532, 1.0, 300, 260},
    {10.0, 5.0, 5000.0, 25.0, 5.5, 0.532, 0.0, 256, 256},
};
constexpr int kCount = sizeof kCases / sizeof kCases[0];

std::size_t pixels(const ModelParams &m) { return static_cast<std::size_t>(m.rows) * m.cols; }

struct Result {
  std::vector<double> image, jac;
  bool ok = false;
};

Result model_with(const ModelParams &m, ModelTables *tables) {
  Result r;
  r.image.assign(pixels(m), -1.0);
  r.ok = tables != nullptr ? compute_model(m, r.image.data(), *tables)
                           : compute_model(m, r.image.data());
  return r;
}

Result jacobian_with(const ModelParams &m, JacobianTables *tables) {
  Result r;
  r.image.assign(pixels(m), -1.0);
  r.jac.assign(4 * pixels(m), -1.0);
  r.ok = tables != nullptr ? compute_model_jacobian(m, r.image.data(), r.jac.data(), *tables)
                           : compute_model_jacobian(m, r.image.data(), r.jac.data());
  return r;
}

bool same_doubles(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same(const Result &a, const Result &b) {
  return a.ok && b.ok && same_doubles(a.image, b.image) && same_doubles(a.jac, b.jac);
}

// Each case's image and Jacobian computed outside any region, on fresh sets.
struct Expected {
  Result model[kCount], jacobian[kCount];
  Expected() {
    for (int k = 0; k < kCount; ++k) {
      ModelTables mt;
      JacobianTables jt;
      model[k] = model_with(kCases[k], &mt);
      jacobian[k] = jacobian_with(kCases[k], &jt);
    }
  }
};

const Expected &expected() {
  static const Expected e;
  return e;
}

// Every way a caller's team can call, at one and two active levels (a nested call then gets a
// team of its own inside the caller's).
class InsideACallersTeam : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    expected();
    levels_ = omp_get_max_active_levels();
    threads_ = omp_get_max_threads();
    omp_set_max_active_levels(GetParam());
    omp_set_num_threads(4);
  }
  void TearDown() override {
    omp_set_max_active_levels(levels_);
    omp_set_num_threads(threads_);
  }
  int levels_ = 1, threads_ = 1;
};

TEST_P(InsideACallersTeam, EachThreadWithItsOwnSetAndUnequalWork) {
  std::atomic<int> wrong{0};
#pragma omp parallel num_threads(4)
  {
    // Thread 0 does a pixel-integrated image, the others point-sampled ones, several times.
    const int t = omp_get_thread_num();
    ModelTables mt;
    JacobianTables jt;
    for (int rep = 0; rep < 3; ++rep) {
      const int k = t == 0 ? 0 : 1 + (t + rep) % (kCount - 1);
      if (!same(model_with(kCases[k], &mt), expected().model[k])) {
        ++wrong;
      }
      if (!same(jacobian_with(kCases[k], &jt), expected().jacobian[k])) {
        ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(InsideACallersTeam, ASplitLoopOfCalls) {
  std::atomic<int> wrong{0};
#pragma omp parallel
  {
    JacobianTables jt;
#pragma omp for schedule(dynamic, 1)
    for (int k = 0; k < 2 * kCount; ++k) {
      const int c = k % kCount;
      if (!same(jacobian_with(kCases[c], &jt), expected().jacobian[c])) {
        ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(InsideACallersTeam, TheModulesSetInsideSingle) {
  std::atomic<int> wrong{0};
#pragma omp parallel
  {
#pragma omp single
    {
      for (int k = 0; k < kCount; ++k) {
        if (!same(model_with(kCases[k], nullptr), expected().model[k])) {
          ++wrong;
        }
        if (!same(jacobian_with(kCases[k], nullptr), expected().jacobian[k])) {
          ++wrong;
        }
      }
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(InsideACallersTeam, TasksWithTheirOwnSets) {
  std::atomic<int> wrong{0};
#pragma omp parallel
  {
#pragma omp single
    {
      for (int k = 0; k < 2 * kCount; ++k) {
#pragma omp task firstprivate(k)
        {
          const int c = k % kCount;
          JacobianTables jt;
          if (!same(jacobian_with(kCases[c], &jt), expected().jacobian[c])) {
            ++wrong;
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ActiveLevels, InsideACallersTeam, ::testing::Values(1, 2));

// Plain threads with sets of their own, each mixing images and Jacobians of every case.
TEST(CallerSets, JacobiansOnTwoThreadsAtOnce) {
  expected();
  std::atomic<int> wrong{0};
  auto worker = [&](int first) {
    JacobianTables jt;
    for (int rep = 0; rep < 2 * kCount; ++rep) {
      const int k = (first + rep) % kCount;
      if (!same(jacobian_with(kCases[k], &jt), expected().jacobian[k])) {
        ++wrong;
      }
      if (!same(model_with(kCases[k], &jt.model), expected().model[k])) {
        ++wrong;
      }
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 3);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Scratch an ordinary image reuses stays for the next call; what one huge call needed goes with
// it, and the next call is what a fresh set gives.
TEST(CallerSets, OnlyOrdinaryScratchIsKeptBetweenCalls) {
  const ModelParams ordinary{3.0, -2.0, 50000.0, 24.7, 5.5, 0.532, 1.0, 128, 96};
  const ModelParams huge{0.0, 0.0, 50000.0, 24.7, 5.5, 0.532, 1.0, 1000000, 1};
  JacobianTables jt;
  ASSERT_TRUE(jacobian_with(ordinary, &jt).ok);
  EXPECT_GE(jt.model.row_capacity, ordinary.rows);
  EXPECT_NE(jt.derivatives.axes.data, nullptr);
  // The sine block holds exactly its nodes, each a sine and a cosine.
  EXPECT_EQ(jt.derivatives.sine.capacity, 2 * 1024);

  ASSERT_TRUE(jacobian_with(huge, &jt).ok);
  EXPECT_EQ(jt.model.row_factors, nullptr);
  EXPECT_EQ(jt.model.row_capacity, 0);
  EXPECT_EQ(jt.derivatives.axes.data, nullptr);
  EXPECT_LE(jt.derivatives.radial.capacity * 8, 4 << 20);

  ModelTables mt;
  ASSERT_TRUE(model_with(huge, &mt).ok);
  EXPECT_EQ(mt.row_factors, nullptr);

  JacobianTables fresh;
  EXPECT_TRUE(same(jacobian_with(ordinary, &jt), jacobian_with(ordinary, &fresh)));
}

} // namespace
