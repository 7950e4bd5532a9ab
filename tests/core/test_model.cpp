// compute_model against the plain evaluation of the model, bit for bit, and its edge cases.
#include "lookup_table.h"
#include "model.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#if !ZERPINA_FLAVOUR_WINDOWS
#include <omp.h>
#endif

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kSentinel = -12345.678;

// A 24.7 um particle 5 cm away at 532 nm on a 5.5 um grid, lengths in micrometres.
ModelParams particle(int32_t rows, int32_t cols, double x, double y, double N) {
  return ModelParams{x, y, 50000.0, 24.7, 5.5, 0.532, N, rows, cols};
}

struct Outcome {
  bool ok;
  std::vector<double> image;
};

// Runs the kernel into a buffer with guard elements after it, which must stay untouched.
Outcome run(const ModelParams &m) {
  const std::size_t n =
      static_cast<std::size_t>(std::max(m.rows, 0)) * static_cast<std::size_t>(std::max(m.cols, 0));
  std::vector<double> buf(n + 4, kSentinel);
  const bool ok = compute_model(m, buf.data());
  for (std::size_t k = n; k < buf.size(); ++k) {
    EXPECT_TRUE(ref::same_bits(buf[k], kSentinel)) << "element past the image written";
  }
  EXPECT_EQ(Tsintable, nullptr);
  EXPECT_EQ(Tsinctable, nullptr);
  EXPECT_EQ(Tj1ctable, nullptr);
  buf.resize(n);
  return Outcome{ok, buf};
}

std::string hex(double v) {
  char s[40];
  std::snprintf(s, sizeof s, "%a", v);
  return s;
}

// Number of elements whose bits differ; the first difference goes into the failure message.
::testing::AssertionResult same_image(const std::vector<double> &got,
                                      const std::vector<double> &want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
  }
  std::size_t bad = 0, first = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (!ref::same_bits(got[k], want[k]) && bad++ == 0) {
      first = k;
    }
  }
  if (bad == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << bad << " of " << got.size() << " elements differ; first at offset " << first << ": "
         << hex(got[first]) << " vs " << hex(want[first]);
}

bool all_nan(const std::vector<double> &v) {
  for (double e : v) {
    if (!std::isnan(e)) {
      return false;
    }
  }
  return true;
}

struct Case {
  const char *name;
  ModelParams m;
};

const Case kCases[] = {
    {"even 64x48", particle(64, 48, 12.3, -7.9, 0.0)},
    {"odd 33x17", particle(33, 17, -20.1, 31.7, 0.0)},
    {"odd 33x17, N = 0.5", particle(33, 17, -20.1, 31.7, 0.5)},
    {"even 40x30, N = 1", particle(40, 30, 3.3, 4.4, 1.0)},
    {"odd 25x31, N = 2", particle(25, 31, -9.0, 15.5, 2.0)},
    {"even 20x20, N = 3", particle(20, 20, 40.0, -1.0, 3.0)},
    {"odd 15x22, N = 1.3", particle(15, 22, -11.1, 7.7, 1.3)},
    {"1 x 40", particle(1, 40, 0.0, 0.0, 0.0)},
    {"40 x 1, N = 1", particle(40, 1, 0.0, 0.0, 1.0)},
    {"1 x 1", particle(1, 1, 0.0, 0.0, 0.0)},
    {"particle off the image", particle(16, 20, 900.0, -1200.0, 0.0)},
    {"particle off the image, N = 2", particle(16, 20, 900.0, -1200.0, 2.0)},
    {"on axis 4x4", particle(4, 4, 0.0, 0.0, 0.0)},
    {"on axis 4x4, N = 1", particle(4, 4, 0.0, 0.0, 1.0)},
    {"N = -0 is point-sampled", particle(12, 9, 1.0, 2.0, -0.0)},
    {"negative N passes through", particle(12, 9, 1.0, 2.0, -1.0)},
    {"jinc arguments across 8", ModelParams{300.0, -50.0, 50000.0, 60.0, 5.5, 0.532, 0.0, 96, 96}},
    {"huge sine phase", ModelParams{600.0, 0.0, 10.0, 0.002, 5.5, 0.5, 0.0, 32, 32}},
    {"huge sine phase, N = 1", ModelParams{600.0, 0.0, 10.0, 0.002, 5.5, 0.5, 1.0, 32, 32}},
    {"0 rows", particle(0, 5, 1.0, 2.0, 1.0)},
    {"0 columns", particle(3, 0, 1.0, 2.0, 0.0)},
};

TEST(Model, BitExactAgainstThePlainEvaluation) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const ref::Result want = ref::model(c.m);
    const Outcome got = run(c.m);
    EXPECT_TRUE(got.ok);
    EXPECT_TRUE(same_image(got.image, want.image));
    // The fitted ranges are set even when no element is written.
    EXPECT_TRUE(ref::same_bits(j1c_maxval, want.j1c_range)) << hex(j1c_maxval);
    EXPECT_TRUE(ref::same_bits(J1cArgToIndex, 131072.0 / want.j1c_range));
    if (ref::geometry(c.m).integrated) {
      EXPECT_TRUE(ref::same_bits(sinc_maxval, want.sinc_range)) << hex(sinc_maxval);
      EXPECT_TRUE(ref::same_bits(SincArgToIndex, 16384.0 / want.sinc_range));
    }
  }
}

TEST(Model, PixelOnTheAxisIsExactlyZero) {
  for (double N : {0.0, 1.0}) {
    const Outcome got = run(particle(4, 4, 0.0, 0.0, N));
    EXPECT_EQ(got.image[2 * 4 + 2], 0.0) << "N = " << N;
    EXPECT_NE(got.image[1 * 4 + 2], 0.0) << "N = " << N;
  }
}

#if !ZERPINA_FLAVOUR_WINDOWS
TEST(Model, SameImageForAnyThreadCount) {
  const int saved = omp_get_max_threads();
  for (const ModelParams &m :
       {particle(33, 17, -20.1, 31.7, 0.0), particle(25, 31, -9.0, 15.5, 2.0)}) {
    omp_set_num_threads(1);
    const Outcome one = run(m);
    for (int threads : {2, 6, 13, m.cols + 7}) {
      omp_set_num_threads(threads);
      EXPECT_TRUE(same_image(run(m).image, one.image)) << threads << " threads, N = " << m.N;
    }
  }
  omp_set_num_threads(saved);
}
#endif

TEST(Model, NaNParameterMakesEveryElementNaN) {
  double ModelParams::*const fields[] = {&ModelParams::x, &ModelParams::y,   &ModelParams::z,
                                         &ModelParams::r, &ModelParams::pix, &ModelParams::lambda};
  for (double N : {0.0, 1.0}) {
    for (std::size_t k = 0; k < std::size(fields); ++k) {
      ModelParams m = particle(9, 8, 3.0, -2.0, N);
      m.*fields[k] = kNaN;
      const Outcome got = run(m);
      EXPECT_TRUE(got.ok);
      EXPECT_TRUE(all_nan(got.image)) << "field " << k << ", N = " << N;
    }
  }
}

TEST(Model, NaNNPerFlavour) {
  const Outcome nan_n = run(particle(17, 12, 5.0, -3.0, kNaN));
  EXPECT_TRUE(nan_n.ok);
#if ZERPINA_FLAVOUR_WINDOWS
  EXPECT_TRUE(all_nan(nan_n.image));
#else
  EXPECT_TRUE(same_image(nan_n.image, run(particle(17, 12, 5.0, -3.0, 0.0)).image));
#endif
}

TEST(Model, NoImageDependsOnAnEarlierCall) {
  const ModelParams point = particle(33, 17, -20.1, 31.7, 0.0);
  const ModelParams integrated = particle(64, 48, 100.0, 50.0, 2.0);
  const Outcome point_alone = run(point);
  const Outcome integrated_alone = run(integrated);
  EXPECT_TRUE(same_image(run(point).image, point_alone.image)) << "after a pixel-integrated call";
  EXPECT_TRUE(same_image(run(point).image, point_alone.image)) << "repeated";
  EXPECT_TRUE(same_image(run(integrated).image, integrated_alone.image)) << "repeated";
}

std::size_t g_fail_bytes = 0;
void *fail_one_size(std::size_t bytes) {
  return bytes == g_fail_bytes ? nullptr : std::malloc(bytes);
}

TEST(Model, FailedTableAllocationGivesFalseAndNaN) {
  struct Failure {
    const char *table;
    std::size_t bytes;
    double N;
    bool ok;
  };
  const Failure failures[] = {
      {"sine", 65536 * sizeof(double), 0.0, false},
      {"jinc", 131072 * sizeof(double), 0.0, false},
      {"sinc", 16384 * sizeof(double), 1.0, false},
      {"sinc, not needed when point-sampled", 16384 * sizeof(double), 0.0, true},
  };
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.table);
    const ModelParams m = particle(10, 7, 2.0, 1.0, f.N);
    g_fail_bytes = f.bytes;
    set_table_allocator(fail_one_size);
    const Outcome failed = run(m);
    set_table_allocator(nullptr);
    EXPECT_EQ(failed.ok, f.ok);
    if (f.ok) {
      EXPECT_TRUE(same_image(failed.image, ref::model(m).image));
    } else {
      EXPECT_TRUE(all_nan(failed.image));
    }
    const Outcome after = run(m);
    EXPECT_TRUE(after.ok);
    EXPECT_TRUE(same_image(after.image, ref::model(m).image));
  }
}

} // namespace
