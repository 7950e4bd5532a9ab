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

using namespace zerpina;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares as many entries as the reference holds, so got must point at a block of at least
// want.size() doubles; a null or shorter block would be read out of bounds.
std::size_t mismatches(const double *got, const std::vector<double> &want) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    n += ref::same_bits(got[i], want[i]) ? 0 : 1;
  }
  return n;
}

// A table owned by the test, released whatever the test's outcome.
struct OwnedTable {
  LookupTable t;
  OwnedTable(int32_t mask, double range) : t(make_table(mask, range)) {}
  // Runs on the early return of a failed ASSERT too, and also after a build that failed or never
  // happened, so release_table has to accept null storage.
  ~OwnedTable() { release_table(t); }
};

TEST(Tables, CountsAndScalesFollowFromMasksAndRanges) {
  const LookupTable sine = make_table(SIN_MASK, kSinRange);
  const LookupTable sinc = make_table(SINC_MASK, kSincRange);
  const LookupTable jinc = make_table(J1C_MASK, kJ1cRange);
  EXPECT_EQ(sine.count, 65536);
  EXPECT_EQ(sinc.count, 16384);
  EXPECT_EQ(jinc.count, 131072);
  // A scale is entries per unit of argument, count / range. The jinc's 1310.72 is 131072 / 100, so
  // its starting range is 100.
  EXPECT_EQ(sine.scale, 65536.0 / 6.283185307179586);
  EXPECT_EQ(sinc.scale, 16384.0 / 15.707963267948966);
  EXPECT_EQ(jinc.scale, 1310.72);
  EXPECT_EQ(sine.storage, nullptr);
}

TEST(Tables, BuildsHoldTheGeneratorValuesAtIndexOverScale) {
  // A jinc range of 16 puts entry 65536 exactly at u = 8, the switch of the J1 approximation.
  OwnedTable sine(SIN_MASK, kSinRange), sinc(SINC_MASK, kSincRange), jinc(J1C_MASK, kJ1cRange);
  // The range is set before the build because entry i is the generator's value at i / scale;
  // changing it afterwards would leave entries that belong to the old scale.
  set_range(sinc.t, 3.7);
  set_range(jinc.t, 16.0);
  EXPECT_EQ(sinc.t.range, 3.7);
  EXPECT_EQ(sinc.t.scale, 16384.0 / 3.7);
  // 131072 / 16 = 8192 entries per unit, hence 65536 / 8192 = 8 for the entry at the switch.
  EXPECT_EQ(jinc.t.scale, 8192.0);
  ASSERT_TRUE(build_table(sine.t, sine_generator));
  ASSERT_TRUE(build_table(sinc.t, sinc_generator));
  ASSERT_TRUE(build_table(jinc.t, jinc_generator));
  EXPECT_EQ(sine.t.storage[0], 0.0);
  EXPECT_EQ(sinc.t.storage[0], 1.0);
  EXPECT_EQ(jinc.t.storage[0], 0.5);
  EXPECT_EQ(mismatches(sine.t.storage, ref::build(ref::kSinCount, ref::k2Pi, ref::sine).e), 0u);
  EXPECT_EQ(mismatches(sinc.t.storage, ref::build(ref::kSincCount, 3.7, ref::sinc).e), 0u);
  EXPECT_EQ(mismatches(jinc.t.storage, ref::build(ref::kJ1cCount, 16.0, ref::jinc).e), 0u);
  // A second build reuses the storage it has.
  const double *kept = jinc.t.storage;
  // With range 20 the scale drops to 6553.6 and entry 65536 moves from u = 8 to u = 10, so a build
  // that kept the old contents along with the old block would fail the comparison below.
  set_range(jinc.t, 20.0);
  ASSERT_TRUE(build_table(jinc.t, jinc_generator));
  EXPECT_EQ(jinc.t.storage, kept);
  EXPECT_EQ(mismatches(jinc.t.storage, ref::build(ref::kJ1cCount, 20.0, ref::jinc).e), 0u);
}

TEST(Tables, ReadsInterpolateBetweenMaskedEntries) {
  OwnedTable sine(SIN_MASK, kSinRange), sinc(SINC_MASK, 3.7), jinc(J1C_MASK, 16.0);
  ASSERT_TRUE(build_table(sine.t, sine_generator));
  ASSERT_TRUE(build_table(sinc.t, sinc_generator));
  ASSERT_TRUE(build_table(jinc.t, jinc_generator));
  const double *s = sine.t.storage;
  const double *c = sinc.t.storage;
  const double *j = jinc.t.storage;
  const double two31 = 2147483648.0;
  struct Case {
    const char *what;
    // A reference to a table owned by the test body, which has to outlive the case list.
    const LookupTable &table;
    double t;
    double want;
  };
  // The wanted values follow from truncation towards zero and masking of the index. At -2.5 the
  // index is -2 and the fraction -0.5; -2 masked with 65535 is 65534, giving s[65534] - 0.5 *
  // (s[65535] - s[65534]). At 1234.25 + 65536 the index 66770 masks to 1234. The 32767 periods
  // still fit a signed 32-bit index, while 2^31 and above do not and need the position reduced
  // first.
  const Case cases[] = {
      {"sine integral", sine.t, 1234.0, s[1234]},
      {"sine half-way", sine.t, 1234.5, (s[1234] + s[1235]) * 0.5},
      {"sine last interval wraps to entry 0", sine.t, 65535.5, (s[65535] + s[0]) * 0.5},
      {"sine -2.5 extrapolates from 65534, 65535", sine.t, -2.5, 1.5 * s[65534] - 0.5 * s[65535]},
      {"sine one period up", sine.t, 1234.25 + 65536.0, 0.75 * s[1234] + 0.25 * s[1235]},
      {"sine 32767 periods up", sine.t, 1234.25 + 65536.0 * 32767, 0.75 * s[1234] + 0.25 * s[1235]},
      {"sine integral, 5 periods down", sine.t, 1234.0 - 65536.0 * 5, s[1234]},
      {"sine at 2^31 is reduced to entry 0", sine.t, two31, s[0]},
      {"sine above 2^31 is reduced", sine.t, two31 + 1234.25, 0.75 * s[1234] + 0.25 * s[1235]},
      {"sine at 2^40 + 1234.25", sine.t, 1099511627776.0 + 1234.25,
       0.75 * s[1234] + 0.25 * s[1235]},
      {"sinc integral", sinc.t, 777.0, c[777]},
      {"sinc half-way", sinc.t, 777.5, (c[777] + c[778]) * 0.5},
      {"sinc last interval takes entry 0", sinc.t, 16383.5, (c[16383] + c[0]) * 0.5},
      {"jinc integral at u = 8", jinc.t, 65536.0, j[65536]},
      {"jinc half-way", jinc.t, 99.5, (j[99] + j[100]) * 0.5},
      {"jinc beyond the end wraps", jinc.t, 131072.0 + 3.0, j[3]},
  };
  for (const Case &k : cases) {
    const double got = table_lookup(k.table, k.t);
    // Equality is by bits, so regrouping the interpolation in table_lookup can fail here through
    // rounding alone.
    EXPECT_TRUE(ref::same_bits(got, k.want)) << k.what << ": got " << got << ", want " << k.want;
  }
}

TEST(Tables, SinePositionsAbove2To31KeepTheTruePeriodicSine) {
  OwnedTable sine(SIN_MASK, kSinRange);
  ASSERT_TRUE(build_table(sine.t, sine_generator));
  const long double two_pi = 6.283185307179586476925286766559L;
  for (double t : {2147483648.0 + 0.3, 3.0e9 + 0.7, 34359738368.0 + 77.7, 6.8719476736e10 + 1.1}) {
    const long double n = 65536.0L;
    // Dividing by a power of two is exact, so the reduction adds no error of its own: 2^35 + 77.7
    // comes down to about 77.7, and 3.0e9 + 0.7 to about 24064.7.
    const long double reduced = t - std::floor(t / n) * n;
    const long double want = std::sin(reduced * two_pi / n);
    // Linear interpolation of a sine is off by at most h * h / 8. With h = 2 pi / 65536, about
    // 9.59e-5, that is 1.15e-9, which leaves some room below the bound.
    EXPECT_NEAR(table_lookup(sine.t, t), static_cast<double>(want), 2e-9) << "t = " << t;
  }
}

TEST(Tables, AbsurdPositionsStayInsideTheStorage) {
  // Values are open here; the sanitizer build catches a read outside the block.
  OwnedTable sine(SIN_MASK, kSinRange), jinc(J1C_MASK, 16.0);
  ASSERT_TRUE(build_table(sine.t, sine_generator));
  ASSERT_TRUE(build_table(jinc.t, jinc_generator));
  const double inf = std::numeric_limits<double>::infinity();
  // Volatile keeps the compiler from dropping the reads, which are the whole point of the loop.
  volatile double sink = 0.0;
  // NaN, the infinities and the huge values have no 32-bit integer equivalent. The last three sit
  // at the edges: -2147483649 is just out of range, -2147483648.5 truncates to the lowest index,
  // and 2147483647.5 to the highest, where adding one for the upper neighbour would overflow a
  // signed index.
  for (double t : {kNaN, inf, -inf, 1e300, -1e300, -2147483649.0, -2147483648.5, 2147483647.5}) {
    sink = table_lookup(sine.t, t) + table_lookup(jinc.t, t);
  }
  (void)sink;
  EXPECT_TRUE(std::isnan(table_lookup(sine.t, kNaN)));
  // Just below 2^31 the upper neighbour is the entry after 65535, entry 0.
  EXPECT_TRUE(ref::same_bits(table_lookup(sine.t, 2147483647.5),
                             (sine.t.storage[65535] + sine.t.storage[0]) * 0.5));
}

TEST(Tables, ReleaseNullsStorageAndIsSafeWhenNotBuilt) {
  LookupTable t = make_table(SINC_MASK, 1.0);
  // Two releases before any build: the first must leave the table in a state the second accepts.
  release_table(t);
  release_table(t);
  EXPECT_EQ(t.storage, nullptr);
  ASSERT_TRUE(build_table(t, sinc_generator));
  ASSERT_NE(t.storage, nullptr);
  release_table(t);
  EXPECT_EQ(t.storage, nullptr);
  EXPECT_EQ(t.scale, 16384.0); // count, range and scale stay
}

std::size_t g_fail_bytes = 0;
void *fail_one_size(std::size_t bytes) {
  // Refuses one exact size and passes the rest to malloc, so a test picks the table that fails by
  // its byte count. The size is a global because the hook receives nothing but the count.
  return bytes == g_fail_bytes ? nullptr : std::malloc(bytes);
}

TEST(Tables, FailedAllocationLeavesStorageNull) {
  // The sine table needs 524288 bytes and the jinc table 1048576, so the jinc build still succeeds
  // while the hook is installed.
  g_fail_bytes = 65536 * sizeof(double);
  set_table_allocator(fail_one_size);
  OwnedTable sine(SIN_MASK, kSinRange), jinc(J1C_MASK, 16.0);
  EXPECT_FALSE(build_table(sine.t, sine_generator));
  EXPECT_TRUE(build_table(jinc.t, jinc_generator));
  // The hook outlives the tables and would affect later tests. It is removed before the first
  // ASSERT, which could leave the test early; the EXPECTs above carry on after a failure.
  set_table_allocator(nullptr);
  EXPECT_EQ(sine.t.storage, nullptr);
  ASSERT_NE(jinc.t.storage, nullptr);
  EXPECT_EQ(jinc.t.storage[0], 0.5);
}

TEST(StaticBlock, SplitsIntoContiguousCeilBlocks) {
  struct Case {
    int64_t n;
    int32_t threads;
    std::vector<int64_t> sizes; // entries per thread, in thread order
  };
  // The block size is n / threads rounded up, and the last threads take what is left: 16384 / 6
  // gives 2731, five such blocks cover 13655 and the sixth gets 2729. For 5 on 8 the size is 1 and
  // threads 5 to 7 stay idle.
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
      // An idle thread may get an end at or below its start; both count as empty, and its start is
      // not checked.
      const int64_t size = end > start ? end - start : 0;
      EXPECT_EQ(size, c.sizes[static_cast<std::size_t>(k)])
          << c.n << " on " << c.threads << ", thread " << k;
      if (size > 0) {
        EXPECT_EQ(start, next) << c.n << " on " << c.threads << ", thread " << k;
        next = end;
      }
    }
    // Together with the start checks this shows that the blocks cover 0 to n without gap or
    // overlap.
    EXPECT_EQ(next, c.n);
  }
}

TEST(Generators, SpecialValuesAndNaNPerFlavour) {
  EXPECT_EQ(sinc_generator(0.0), 1.0);
  EXPECT_EQ(sinc_generator(1e-13), 1.0);
  EXPECT_EQ(sinc_generator(-1e-13), 1.0);
  EXPECT_TRUE(ref::same_bits(sinc_generator(1e-12), std::sin(1e-12) / 1e-12));
  EXPECT_GT(sinc_generator(ref::kPi), 0.0);
  // The double nearest pi is slightly below it, so its sine is about 1.22e-16 and the quotient
  // about 3.9e-17: positive, not zero.
  EXPECT_LT(sinc_generator(ref::kPi), 1e-16);
  EXPECT_EQ(jinc_generator(0.0), 0.5);
  // Negative arguments take the limit at zero, 0.5, although J1(u) / u at -1 is about 0.44.
  EXPECT_EQ(jinc_generator(-1.0), 0.5);
  EXPECT_GT(jinc_generator(1e-12), 0.5);
  // A tiny positive argument is computed, not replaced by the limit: the quotient of the constant
  // terms is about 0.5 + 7.6e-11, which tells the two apart.
  EXPECT_NEAR(jinc_generator(1e-12), 72362614232.0 / 144725228442.0, 1e-15);
  EXPECT_EQ(sine_generator(1.0), std::sin(1.0));
#if ZERPINA_FLAVOUR_WINDOWS
  EXPECT_TRUE(std::isnan(sinc_generator(kNaN)));
  EXPECT_TRUE(std::isnan(jinc_generator(kNaN)));
#else
  // In this flavour NaN ends up with the value for arguments near zero, where the other one passes
  // it through.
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
  // The largest double below 8, so the pair of checks pins the switch to exactly x < 8 against x
  // >= 8.
  const double below = std::nextafter(8.0, 0.0);
  EXPECT_TRUE(ref::same_bits(bessel_j1(8.0), ref::asymptotic_j1(8.0)));
  EXPECT_TRUE(ref::same_bits(bessel_j1(below), ref::rational_j1(below)));
  // The two forms disagree at 8 in the ninth significant digit, so the choice is visible.
  EXPECT_GT(std::fabs(ref::rational_j1(8.0) - ref::asymptotic_j1(8.0)), 1e-10);
}

TEST(BesselJ1, BitExactWithTheWrittenGroupings) {
  std::size_t bad = 0;
  // The added 1e-3 lifts x from 1e-12 to about 0.001 in one step; from there the factor spreads
  // the samples over both forms, below and above 8.
  for (double x = 1e-12; x < 40.0; x = x * 1.37 + 1e-3) {
    if (!ref::same_bits(bessel_j1(x), ref::j1(x))) {
      ADD_FAILURE() << "x = " << x << ": " << bessel_j1(x) << " vs " << ref::j1(x);
      // ADD_FAILURE does not stop the test, so the loop ends itself after five reports.
      if (++bad == 5) {
        break;
      }
    }
  }
}

} // namespace
