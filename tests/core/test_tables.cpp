// Lookup tables, generators and the J1 approximation, checked against values derived in the test.
#include "generators.h"
#include "lookup_table.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#if !ZERPINA_FLAVOUR_WINDOWS
#include <omp.h>
#endif

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

void delete_all() {
  delete_sinctable();
  delete_sintable();
  delete_j1ctable();
}

// Every test leaves the tables released, as the kernel does between calls.
class Tables : public ::testing::Test {
protected:
  void TearDown() override {
    delete_all();
    set_table_allocator(nullptr);
  }
};

std::size_t mismatches(const double *got, const std::vector<double> &want) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    n += ref::same_bits(got[i], want[i]) ? 0 : 1;
  }
  return n;
}

TEST_F(Tables, BuildsHoldTheGeneratorValuesAtIndexOverScale) {
  // A jinc range of 16 puts entry 65536 exactly at u = 8, the switch of the J1 approximation.
  set_range(sinc_table, 3.7);
  set_range(j1c_table, 16.0);
  EXPECT_EQ(sinc_maxval, 3.7);
  EXPECT_EQ(SincArgToIndex, 16384.0 / 3.7);
  EXPECT_EQ(J1cArgToIndex, 8192.0);
  const ref::Table sine = ref::build(ref::kSinCount, ref::k2Pi, ref::sine);
  const ref::Table sinc = ref::build(ref::kSincCount, 3.7, ref::sinc);
  const ref::Table jinc = ref::build(ref::kJ1cCount, 16.0, ref::jinc);
#if ZERPINA_FLAVOUR_WINDOWS
  const std::vector<int> thread_counts{1};
#else
  const std::vector<int> thread_counts{1, 6, 13};
  const int saved = omp_get_max_threads();
#endif
  for (int threads : thread_counts) {
    SCOPED_TRACE("threads " + std::to_string(threads));
#if !ZERPINA_FLAVOUR_WINDOWS
    omp_set_num_threads(threads);
#endif
    init_sintable();
    init_sinctable();
    init_j1ctable();
    ASSERT_NE(Tsintable, nullptr);
    ASSERT_NE(Tsinctable, nullptr);
    ASSERT_NE(Tj1ctable, nullptr);
    EXPECT_EQ(Tsintable[0], 0.0);
    EXPECT_EQ(Tsinctable[0], 1.0);
    EXPECT_EQ(Tj1ctable[0], 0.5);
    EXPECT_EQ(mismatches(Tsintable, sine.e), 0u);
    EXPECT_EQ(mismatches(Tsinctable, sinc.e), 0u);
    EXPECT_EQ(mismatches(Tj1ctable, jinc.e), 0u);
    delete_all();
  }
#if !ZERPINA_FLAVOUR_WINDOWS
  omp_set_num_threads(saved);
#endif
}

TEST_F(Tables, ReadsInterpolateBetweenMaskedEntries) {
  set_range(sinc_table, 3.7);
  set_range(j1c_table, 16.0);
  init_sintable();
  init_sinctable();
  init_j1ctable();
  const double *s = Tsintable;
  const double two31 = 2147483648.0;
  struct Case {
    const char *what;
    const LookupTable &table;
    double t;
    double want;
  };
  const Case cases[] = {
      {"sine integral", sin_table, 1234.0, s[1234]},
      {"sine half-way", sin_table, 1234.5, (s[1234] + s[1235]) * 0.5},
      {"sine last interval wraps to entry 0", sin_table, 65535.5, (s[65535] + s[0]) * 0.5},
      {"sine -2.5 extrapolates from 65534, 65535", sin_table, -2.5,
       1.5 * s[65534] - 0.5 * s[65535]},
      {"sine one period up", sin_table, 1234.25 + 65536.0, 0.75 * s[1234] + 0.25 * s[1235]},
      {"sine 32767 periods up", sin_table, 1234.25 + 65536.0 * 32767,
       0.75 * s[1234] + 0.25 * s[1235]},
      {"sine integral, 5 periods down", sin_table, 1234.0 - 65536.0 * 5, s[1234]},
      {"sine at 2^31 is reduced to entry 0", sin_table, two31, s[0]},
      {"sine above 2^31 is reduced", sin_table, two31 + 1234.25, 0.75 * s[1234] + 0.25 * s[1235]},
      {"sine at 2^40 + 1234.25", sin_table, 1099511627776.0 + 1234.25,
       0.75 * s[1234] + 0.25 * s[1235]},
      {"sinc integral", sinc_table, 777.0, Tsinctable[777]},
      {"sinc half-way", sinc_table, 777.5, (Tsinctable[777] + Tsinctable[778]) * 0.5},
      {"sinc last interval takes entry 0", sinc_table, 16383.5,
       (Tsinctable[16383] + Tsinctable[0]) * 0.5},
      {"jinc integral at u = 8", j1c_table, 65536.0, Tj1ctable[65536]},
      {"jinc half-way", j1c_table, 99.5, (Tj1ctable[99] + Tj1ctable[100]) * 0.5},
      {"jinc beyond the end wraps", j1c_table, 131072.0 + 3.0, Tj1ctable[3]},
  };
  for (const Case &c : cases) {
    const double got = table_lookup(c.table, c.t);
    EXPECT_TRUE(ref::same_bits(got, c.want)) << c.what << ": got " << got << ", want " << c.want;
  }
}

TEST_F(Tables, SinePositionsAbove2To31KeepTheTruePeriodicSine) {
  init_sintable();
  const long double two_pi = 6.283185307179586476925286766559L;
  for (double t : {2147483648.0 + 0.3, 3.0e9 + 0.7, 34359738368.0 + 77.7, 6.8719476736e10 + 1.1}) {
    const long double n = 65536.0L;
    const long double reduced = t - std::floor(t / n) * n;
    const long double want = std::sin(reduced * two_pi / n);
    EXPECT_NEAR(table_lookup(sin_table, t), static_cast<double>(want), 2e-9) << "t = " << t;
  }
}

TEST_F(Tables, AbsurdPositionsStayInsideTheStorage) {
  // Values are open here; the sanitizer build catches a read outside the block.
  init_sintable();
  set_range(j1c_table, 16.0);
  init_j1ctable();
  const double inf = std::numeric_limits<double>::infinity();
  volatile double sink = 0.0;
  for (double t : {kNaN, inf, -inf, 1e300, -1e300, -2147483649.0, -2147483648.5, 2147483647.5}) {
    sink = table_lookup(sin_table, t) + table_lookup(j1c_table, t);
  }
  (void)sink;
  EXPECT_TRUE(std::isnan(table_lookup(sin_table, kNaN)));
  // Just below 2^31 the upper neighbour is the entry after 65535, entry 0.
  EXPECT_TRUE(ref::same_bits(table_lookup(sin_table, 2147483647.5),
                             (Tsintable[65535] + Tsintable[0]) * 0.5));
}

TEST_F(Tables, ReleaseNullsStorageAndIsSafeWhenNotBuilt) {
  delete_all();
  delete_all();
  EXPECT_EQ(Tsintable, nullptr);
  EXPECT_EQ(Tsinctable, nullptr);
  EXPECT_EQ(Tj1ctable, nullptr);
  init_sintable();
  ASSERT_NE(Tsintable, nullptr);
  delete_sintable();
  EXPECT_EQ(Tsintable, nullptr);
}

std::size_t g_fail_bytes = 0;
void *fail_one_size(std::size_t bytes) {
  return bytes == g_fail_bytes ? nullptr : std::malloc(bytes);
}

TEST_F(Tables, FailedAllocationLeavesStorageNull) {
  g_fail_bytes = 65536 * sizeof(double);
  set_table_allocator(fail_one_size);
  set_range(j1c_table, 16.0);
  init_sintable();
  init_j1ctable();
  EXPECT_EQ(Tsintable, nullptr);
  ASSERT_NE(Tj1ctable, nullptr);
  EXPECT_EQ(Tj1ctable[0], 0.5);
  delete_all();
  EXPECT_EQ(Tsintable, nullptr);
  EXPECT_EQ(Tj1ctable, nullptr);
}

TEST(StaticBlock, SplitsIntoContiguousCeilBlocks) {
  struct Case {
    int32_t n, threads;
    std::vector<int64_t> sizes; // entries per thread, in thread order
  };
  const Case cases[] = {
      {16384, 6, {2731, 2731, 2731, 2731, 2731, 2729}},
      {16384, 8, {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048}},
      {5, 8, {1, 1, 1, 1, 1, 0, 0, 0}},
      {7, 3, {3, 3, 1}},
      {0, 4, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    int64_t next = 0;
    for (int32_t k = 0; k < c.threads; ++k) {
      int64_t start = -1, end = -1;
      static_block(c.n, c.threads, k, &start, &end);
      const int64_t size = end > start ? end - start : 0;
      EXPECT_EQ(size, c.sizes[static_cast<std::size_t>(k)])
          << c.n << " on " << c.threads << ", thread " << k;
      if (size > 0) {
        EXPECT_EQ(start, next) << c.n << " on " << c.threads << ", thread " << k;
        next = end;
      }
    }
    EXPECT_EQ(next, c.n);
  }
}

TEST(Generators, SpecialValuesAndNaNPerFlavour) {
  EXPECT_EQ(sinc_generator(0.0), 1.0);
  EXPECT_EQ(sinc_generator(1e-13), 1.0);
  EXPECT_EQ(sinc_generator(-1e-13), 1.0);
  EXPECT_TRUE(ref::same_bits(sinc_generator(1e-12), std::sin(1e-12) / 1e-12));
  EXPECT_GT(sinc_generator(ref::kPi), 0.0);
  EXPECT_LT(sinc_generator(ref::kPi), 1e-16);
  EXPECT_EQ(jinc_generator(0.0), 0.5);
  EXPECT_EQ(jinc_generator(-1.0), 0.5);
  EXPECT_GT(jinc_generator(1e-12), 0.5);
  EXPECT_NEAR(jinc_generator(1e-12), 72362614232.0 / 144725228442.0, 1e-15);
  EXPECT_EQ(sine_generator(1.0), std::sin(1.0));
#if ZERPINA_FLAVOUR_WINDOWS
  EXPECT_TRUE(std::isnan(sinc_generator(kNaN)));
  EXPECT_TRUE(std::isnan(jinc_generator(kNaN)));
#else
  EXPECT_EQ(sinc_generator(kNaN), 1.0);
  EXPECT_EQ(jinc_generator(kNaN), 0.5);
#endif
}

TEST(BesselJ1, MatchesPublishedValues) {
  // Abramowitz and Stegun, Table 9.1.
  const double table[][2] = {{0.5, 0.2422684577},  {1.0, 0.4400505857}, {2.0, 0.5767248078},
                             {5.0, -0.3275791376}, {8.0, 0.2346363469}, {10.0, 0.0434727462},
                             {20.0, 0.0668331242}};
  for (const auto &row : table) {
    EXPECT_NEAR(bessel_j1(row[0]), row[1], 1e-8) << "x = " << row[0];
  }
}

TEST(BesselJ1, EightTakesTheAsymptoticForm) {
  const double below = std::nextafter(8.0, 0.0);
  EXPECT_TRUE(ref::same_bits(bessel_j1(8.0), ref::asymptotic_j1(8.0)));
  EXPECT_TRUE(ref::same_bits(bessel_j1(below), ref::rational_j1(below)));
  // The two forms disagree at 8 in the ninth significant digit, so the choice is visible.
  EXPECT_GT(std::fabs(ref::rational_j1(8.0) - ref::asymptotic_j1(8.0)), 1e-10);
}

TEST(BesselJ1, BitExactWithTheWrittenGroupings) {
  std::size_t bad = 0;
  for (double x = 1e-12; x < 40.0; x = x * 1.37 + 1e-3) {
    if (!ref::same_bits(bessel_j1(x), ref::j1(x))) {
      ADD_FAILURE() << "x = " << x << ": " << bessel_j1(x) << " vs " << ref::j1(x);
      if (++bad == 5) {
        break;
      }
    }
  }
}

} // namespace
