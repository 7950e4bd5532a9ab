// compute_model_jacobian: derivatives against central differences of the exact model, the image
// bit for bit compute_model's, thread counts, changing geometry, odd inputs, allocation failure.
#include "fit.h"
#include "fit_team.h"
#include "jacobian.h"
#include "model.h"
#include "model_sums.h"
#include "reference.h"
#include "seams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#if !ZERPINA_FLAVOUR_WINDOWS && defined(_OPENMP)
#include <omp.h>
#define JAC_TEST_THREADS 1
#else
#define JAC_TEST_THREADS 0
#endif

using namespace zerpina;

namespace {

using L = long double;

// Derivative error bound, relative to each column's largest derivative: the Bessel table (about
// 1e-10) and the rounding of the offsets and of the differences; the sine and cosine are exact to
// about 1e-16.
const double kBound = 1e-8;

struct Jacobian {
  std::vector<double> image;
  std::vector<double> jac;
  bool ok;
};

Jacobian run(const ModelParams &m) {
  const std::size_t n =
      static_cast<std::size_t>(std::max(m.rows, 0)) * static_cast<std::size_t>(std::max(m.cols, 0));
  Jacobian r{std::vector<double>(n, -1.0), std::vector<double>(4 * n, -1.0), false};
  r.ok = compute_model_jacobian(m, r.image.data(), r.jac.data());
  return r;
}

// Largest frequency of the exact image along x (rad per length), for the difference steps.
struct Scales {
  double rho_max, phase_max, u_max;
};

Scales scales(const ModelParams &m) {
  const ref::Geometry g = ref::geometry(m);
  const double rho = std::sqrt(g.dxmax * g.dxmax + g.dymax * g.dymax);
  return {rho, g.ks * rho * rho, std::fabs(g.kj) * rho};
}

// Central differences of the exact model in long double, one parameter at a time.
std::vector<L> central_difference(const ModelParams &m, int parameter) {
  const Scales s = scales(m);
  const ref::Geometry g = ref::geometry(m);
  ModelParams plus = m;
  ModelParams minus = m;
  double *pp[4] = {&plus.x, &plus.y, &plus.z, &plus.r};
  double *pm[4] = {&minus.x, &minus.y, &minus.z, &minus.r};
  const double value = *pp[parameter];
  // Steps that move the fastest phase of the image by about 1e-5 rad.
  double h = 0.0;
  if (parameter < 2) {
    const double freq = 2.0 * g.ks * s.rho_max + std::fabs(g.kj) + std::fabs(g.kc) + 1.0 / g.p;
    h = 1e-5 / freq;
  } else if (parameter == 2) {
    h = 1e-5 * m.z / (1.0 + s.phase_max + s.u_max);
  } else {
    h = 1e-5 * m.r / (1.0 + s.u_max);
  }
  *pp[parameter] = value + h;
  *pm[parameter] = value - h;
  const std::vector<L> fp = ref::exact_model(plus);
  const std::vector<L> fm = ref::exact_model(minus);
  const L step = static_cast<L>(*pp[parameter]) - static_cast<L>(*pm[parameter]);
  std::vector<L> d(fp.size());
  for (std::size_t k = 0; k < fp.size(); ++k) {
    d[k] = (fp[k] - fm[k]) / step;
  }
  return d;
}

struct Case {
  const char *name;
  ModelParams m;
};

// Lengths in micrometres unless the name says otherwise.
const Case kCases[] = {
    {"on_axis_64x64_point", {0.0, 0.0, 50000.0, 25.0, 5.5, 0.532, 0.0, 64, 64}},
    {"off_centre_odd_63x65_N1", {37.0, -81.0, 30000.0, 40.0, 5.5, 0.633, 1.0, 63, 65}},
    {"N_half_40x36", {11.0, 3.0, 80000.0, 10.0, 4.0, 0.405, 0.5, 40, 36}},
    {"N_two_wider_pitch_45x50", {-5.0, 40.0, 50000.0, 25.0, 5.5, 0.532, 2.0, 45, 50}},
    {"jinc_both_sides_of_8_point", {120.0, -60.0, 20000.0, 60.0, 5.5, 0.532, 0.0, 70, 60}},
    {"jinc_both_sides_of_8_N1", {120.0, -60.0, 20000.0, 60.0, 5.5, 0.532, 1.0, 70, 60}},
    {"off_image_large_u", {1500.0, -900.0, 30000.0, 50.0, 5.5, 0.532, 0.0, 48, 40}},
    {"off_image_large_u_N2", {1500.0, -900.0, 30000.0, 50.0, 5.5, 0.532, 2.0, 48, 40}},
    {"row_1x50_direct", {0.0, 13.0, 5000.0, 100.0, 5.5, 0.532, 0.0, 1, 50}},
    {"column_50x1_N1", {7.0, 0.0, 20000.0, 30.0, 5.5, 0.532, 1.0, 50, 1}},
    {"single_pixel", {-5.0, -6.5, 50000.0, 25.0, 5.5, 0.532, 1.0, 1, 1}},
    {"metres", {2e-5, -1e-5, 50e-3, 25e-6, 5.5e-6, 532e-9, 1.0, 33, 31}},
};

TEST(Jacobian, DerivativesAgainstCentralDifferencesOfTheExactModel) {
  const char *names[4] = {"x", "y", "z", "r"};
  double worst = 0.0;
  for (const Case &c : kCases) {
    const Jacobian r = run(c.m);
    ASSERT_TRUE(r.ok) << c.name;
    const std::size_t n = r.image.size();
    const Scales s = scales(c.m);
    for (int k = 0; k < 4; ++k) {
      const std::vector<L> d = central_difference(c.m, k);
      L largest = 0.0L;
      L err = 0.0L;
      for (std::size_t i = 0; i < n; ++i) {
        largest = std::fmax(largest, std::fabs(d[i]));
        const L e = std::fabs(static_cast<L>(r.jac[k * n + i]) - d[i]);
        err = std::isnan(e) ? e : std::fmax(err, e);
      }
      const double rel = static_cast<double>(err / largest);
      worst = std::fmax(worst, rel);
      EXPECT_LT(rel, kBound) << c.name << " d/d" << names[k] << " (u up to " << s.u_max << ")";
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3e", worst);
  ::testing::Test::RecordProperty("max_relative_error", text);
  std::cout << "[ accuracy ] derivatives: max error " << text << " of the largest derivative"
            << (ZERPINA_FLAVOUR_WINDOWS ? " (Windows flavour)" : "") << "\n";
}

TEST(Jacobian, OnTheAxisTheDerivativesAreFiniteAndTheLateralOnesVanish) {
  // 4 x 4 pixels, particle at 0: the pixel of row 2, column 2 lies on the axis.
  for (double N : {0.0, 1.0}) {
    const ModelParams m{0.0, 0.0, 50000.0, 25.0, 5.5, 0.532, N, 4, 4};
    const Jacobian r = run(m);
    ASSERT_TRUE(r.ok);
    const std::size_t axis = 2 * 4 + 2;
    EXPECT_EQ(r.jac[0 * 16 + axis], 0.0);
    EXPECT_EQ(r.jac[1 * 16 + axis], 0.0);
    // There J S = 0 and R = ks/2 at rho = 0: dg/dz = dg/dr = 0 too, limits of finite terms.
    EXPECT_TRUE(std::isfinite(r.jac[2 * 16 + axis]));
    EXPECT_TRUE(std::isfinite(r.jac[3 * 16 + axis]));
  }
}

TEST(Jacobian, ImageIsBitForBitComputeModels) {
  for (const Case &c : kCases) {
    const Jacobian r = run(c.m);
    std::vector<double> image(r.image.size(), -2.0);
    ASSERT_TRUE(compute_model(c.m, image.data()));
    ASSERT_EQ(0, std::memcmp(image.data(), r.image.data(), image.size() * sizeof(double)))
        << c.name;
  }
}

TEST(Jacobian, ChangingGeometryGivesWhatAFreshModuleGives) {
  // A fit's sequence: size, mode, position, depth and radius change from call to call, so the
  // kept tables are refitted; each result equals the same call after the tables were freed.
  const ModelParams seq[] = {
      {0.0, 0.0, 50000.0, 25.0, 5.5, 0.532, 0.0, 64, 64},
      {900.0, 0.0, 20000.0, 60.0, 5.5, 0.532, 1.0, 30, 90},
      {0.3, -0.2, 50010.0, 25.1, 5.5, 0.532, 0.0, 64, 64},
      {0.0, 13.0, 5000.0, 100.0, 5.5, 0.532, 2.0, 1, 50},
      {0.0, 0.0, 50000.0, 25.0, 5.5, 0.532, 1.0, 128, 96},
      {0.0, 0.0, 50000.0, 25.0, 5.5, 0.532, 0.0, 8, 8},
  };
  std::vector<Jacobian> kept;
  for (const ModelParams &m : seq) {
    kept.push_back(run(m));
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    release_jacobian_tables();
    const Jacobian fresh = run(seq[k]);
    EXPECT_EQ(0,
              std::memcmp(fresh.jac.data(), kept[k].jac.data(), fresh.jac.size() * sizeof(double)))
        << "call " << k;
  }
}

TEST(Jacobian, ScalarAndVectorLoopsGiveTheSameBits) {
  // The vector loop runs where the processor has AVX2; the scalar one is forced.
  for (const Case &c : kCases) {
    const Jacobian vector = run(c.m);
    force_jacobian_scalar_loop(true);
    const Jacobian scalar = run(c.m);
    force_jacobian_scalar_loop(false);
    EXPECT_EQ(0,
              std::memcmp(vector.jac.data(), scalar.jac.data(), vector.jac.size() * sizeof(double)))
        << c.name;
  }
}

#if JAC_TEST_THREADS
TEST(Jacobian, SameBitsForAnyThreadCount) {
  const int before = omp_get_max_threads();
  for (const Case &c : kCases) {
    omp_set_num_threads(1);
    const Jacobian one = run(c.m);
    for (int threads : {2, 6, 13}) {
      omp_set_num_threads(threads);
      const Jacobian r = run(c.m);
      EXPECT_EQ(0, std::memcmp(one.jac.data(), r.jac.data(), one.jac.size() * sizeof(double)))
          << c.name << ", " << threads << " threads";
      EXPECT_EQ(0, std::memcmp(one.image.data(), r.image.data(), one.image.size() * sizeof(double)))
          << c.name << ", " << threads << " threads";
    }
  }
  omp_set_num_threads(before);
}
#endif

// Regions large enough for the sums in blocks of columns: 128 x 128 (blocks of 4 columns), and 66
// x 261 (blocks of 5, the last one of a single column), pixel-integrated.
const Case kBlockedCases[] = {
    {"blocked_128x128", {20.0, -35.0, 9000.0, 20.0, 5.5, 0.532, 0.0, 128, 128}},
    {"blocked_66x261_N1", {-14.0, 50.0, 12000.0, 25.0, 5.5, 0.532, 1.0, 66, 261}},
};

// compute_model_sums against long-double sums of compute_model_jacobian's columns (the same
// derivatives), of the image it hands back and of the data, with missing pixels left out; and
// the same bits from the scalar and the vector loop.
TEST(Jacobian, SumsOfTheDerivativesPassMatchTheStoredColumnsAndLoops) {
  std::vector<Case> cases(std::begin(kCases), std::end(kCases));
  cases.insert(cases.end(), std::begin(kBlockedCases), std::end(kBlockedCases));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Jacobian stored = run(c.m);
    const std::size_t n = stored.image.size();
    std::vector<double> data(n);
    for (std::size_t k = 0; k < n; ++k) {
      data[k] = 0.7 * stored.image[k] + 1e-3 * std::sin(0.37 * static_cast<double>(k));
    }
    if (n > 3) {
      data[1] = NAN; // missing pixels
      data[n - 2] = INFINITY;
    }
    const double a = 0.8, cc = 0.05;
    PixelSums fused{}, scalar{};
    std::vector<double> g(n), g_scalar(n);
    JacobianTables tables;
    ASSERT_TRUE(compute_model_sums(c.m, data.data(), a, cc, true, &fused, g.data(), tables));
    force_jacobian_scalar_loop(true);
    ASSERT_TRUE(
        compute_model_sums(c.m, data.data(), a, cc, true, &scalar, g_scalar.data(), tables));
    force_jacobian_scalar_loop(false);
    EXPECT_EQ(0, std::memcmp(&fused, &scalar, sizeof fused));
    EXPECT_EQ(0, std::memcmp(g.data(), g_scalar.data(), n * sizeof(double)));

    // Terms in the sinks' order, from the stored columns; and their magnitudes' sums.
    const int kTerms = 27;
    L want[kTerms] = {}, scale[kTerms] = {};
    int64_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!std::isfinite(data[k])) {
        continue;
      }
      ++count;
      // The image is compute_model's to within about 1e-9 of A.
      const double A = 3.141592653589793 * c.m.r * c.m.r / (c.m.lambda * c.m.z);
      EXPECT_NEAR(g[k], stored.image[k], 1e-8 * A) << k;
      const L d[4] = {stored.jac[k], stored.jac[n + k], stored.jac[2 * n + k],
                      stored.jac[3 * n + k]};
      const L gk = g[k];
      const L e = (cc + a * gk) - static_cast<L>(data[k]);
      L v[kTerms];
      int t = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = i; j < 4; ++j) {
          v[t++] = d[i] * d[j];
        }
      }
      for (int i = 0; i < 4; ++i) {
        v[t++] = d[i] * e;
      }
      v[t++] = e * e;
      for (int i = 0; i < 4; ++i) {
        v[t++] = d[i] * gk;
      }
      for (int i = 0; i < 4; ++i) {
        v[t++] = d[i];
      }
      v[t++] = gk * gk;
      v[t++] = gk;
      v[t++] = gk * e;
      v[t++] = e;
      for (int i = 0; i < kTerms; ++i) {
        want[i] += v[i];
        scale[i] += std::fabs(v[i]);
      }
    }
    EXPECT_EQ(fused.count, count);
    double got[kTerms];
    int t = 0;
    for (int i = 0; i < 4; ++i) {
      for (int j = i; j < 4; ++j) {
        got[t++] = fused.dd[i][j];
      }
    }
    for (int i = 0; i < 4; ++i) {
      got[t++] = fused.de[i];
    }
    got[t++] = fused.ee;
    for (int i = 0; i < 4; ++i) {
      got[t++] = fused.dg[i];
    }
    for (int i = 0; i < 4; ++i) {
      got[t++] = fused.d1[i];
    }
    got[t++] = fused.gg;
    got[t++] = fused.g1;
    got[t++] = fused.ge;
    got[t++] = fused.e1;
    for (int i = 0; i < kTerms; ++i) {
      EXPECT_LE(std::fabs(static_cast<L>(got[i]) - want[i]), 1e-12L * scale[i] + 1e-300L)
          << "term " << i;
    }
  }
}

// A large region's sums and its one-pass model and derivatives are the same bits on a fit team of
// any size as without one; the pass's derivatives are compute_model_jacobian's, its g within the
// derivatives' bound of compute_model's image.
TEST(Jacobian, LargeRegionPassesOnATeamAreTheSameBitsAsWithout) {
  for (const Case &c : kBlockedCases) {
    SCOPED_TRACE(c.name);
    const Jacobian stored = run(c.m);
    const std::size_t n = stored.image.size();
    std::vector<double> data(n);
    for (std::size_t k = 0; k < n; ++k) {
      data[k] = 1.0 + 0.9 * stored.image[k] + 1e-2 * std::sin(0.37 * static_cast<double>(k));
    }
    data[n / 3] = NAN;
    struct Out {
      PixelSums sums{};
      std::vector<double> g, image, jac;
      bool ok = false;
    };
    const auto passes = [&](FitTeam *team) {
      Out o;
      o.g.assign(n, -1.0);
      o.image.assign(n, -1.0);
      o.jac.assign(4 * n, -1.0);
      JacobianTables tables;
      o.ok =
          compute_model_sums(c.m, data.data(), 0.9, 1.0, true, &o.sums, o.g.data(), tables, team) &&
          compute_model_columns(c.m, o.image.data(), o.jac.data(), tables, team);
      return o;
    };
    const Out alone = passes(nullptr);
    ASSERT_TRUE(alone.ok);
    EXPECT_EQ(0, std::memcmp(alone.g.data(), alone.image.data(), n * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(alone.jac.data(), stored.jac.data(), 4 * n * sizeof(double)));
    const double A = 3.141592653589793 * c.m.r * c.m.r / (c.m.lambda * c.m.z);
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_NEAR(alone.image[k], stored.image[k], 1e-8 * A) << k;
    }
    for (int32_t threads : {2, 3, 7}) {
      struct Context {
        decltype(passes) &run;
        Out out;
        int32_t size;
      } ctx{passes, Out{}, 0};
      with_fit_team(
          threads,
          [](void *p, FitTeam *team) {
            Context &x = *static_cast<Context *>(p);
            x.size = team == nullptr ? 1 : team->size;
            x.out = x.run(team);
          },
          &ctx);
#if JAC_TEST_THREADS
      EXPECT_EQ(ctx.size, threads); // a team, not a loop on the calling thread
#endif
      ASSERT_TRUE(ctx.out.ok);
      EXPECT_EQ(0, std::memcmp(&ctx.out.sums, &alone.sums, sizeof alone.sums)) << threads;
      EXPECT_EQ(0, std::memcmp(ctx.out.g.data(), alone.g.data(), n * sizeof(double))) << threads;
      EXPECT_EQ(0, std::memcmp(ctx.out.image.data(), alone.image.data(), n * sizeof(double)))
          << threads;
      EXPECT_EQ(0, std::memcmp(ctx.out.jac.data(), alone.jac.data(), 4 * n * sizeof(double)))
          << threads;
    }
  }
}

TEST(Jacobian, InputsOutsideTheModelsDomainEndWithoutAFault) {
  // Zero or negative lengths, NaN, infinity, a negative N, a huge phase, empty sizes: whatever
  // the values, every element is written and every read stays inside the tables.
  const double nan = std::nan("");
  const double inf = INFINITY;
  const ModelParams odd[] = {
      {0.0, 0.0, 0.0, 25.0, 5.5, 0.532, 0.0, 9, 7},
      {0.0, 0.0, -5e4, 25.0, 5.5, 0.532, 1.0, 9, 7},
      {0.0, 0.0, 5e4, -25.0, 5.5, 0.532, 0.0, 9, 7},
      {0.0, 0.0, 5e4, 0.0, 5.5, 0.532, 1.0, 9, 7},
      {0.0, 0.0, 5e4, 25.0, 0.0, 0.532, 1.0, 9, 7},
      {0.0, 0.0, 5e4, 25.0, 5.5, 0.0, 0.0, 9, 7},
      {0.0, 0.0, 5e4, 25.0, 5.5, 0.532, -1.0, 9, 7},
      {nan, 0.0, 5e4, 25.0, 5.5, 0.532, 0.0, 9, 7},
      {0.0, inf, 5e4, 25.0, 5.5, 0.532, 1.0, 9, 7},
      {0.0, 0.0, 5e4, 25.0, 5.5, 0.532, nan, 9, 7},
      {0.0, 0.0, inf, 25.0, 5.5, 0.532, 0.0, 9, 7},
      {0.0, 0.0, 5e4, 25.0, nan, 0.532, 1.0, 9, 7},
      {1e30, 0.0, 5e4, 25.0, 5.5, 0.532, 0.0, 9, 7},
      {600.0, 0.0, 10.0, 0.002, 5.5, 0.5, 0.0, 32, 32},
      {0.0, 0.0, 5e4, 1e9, 5.5, 0.532, 1.0, 9, 7},
      {0.0, 0.0, 5e4, 25.0, 5.5, 0.532, 0.0, 0, 7},
      {0.0, 0.0, 5e4, 25.0, 5.5, 0.532, 0.0, -3, 7},
      {0.0, 0.0, 5e4, 25.0, 5.5, 0.532, 0.0, 7, 0},
  };
  for (const ModelParams &m : odd) {
    const Jacobian r = run(m);
    for (double v : r.jac) {
      EXPECT_NE(v, -1.0) << "element not written";
    }
  }
  // A valid call afterwards is unaffected.
  const ModelParams good{3.0, -2.0, 20000.0, 12.0, 5.5, 0.532, 1.0, 24, 20};
  const Jacobian after = run(good);
  release_jacobian_tables();
  const Jacobian fresh = run(good);
  EXPECT_EQ(0, std::memcmp(after.jac.data(), fresh.jac.data(), after.jac.size() * sizeof(double)));
}

int allocations_left = 0;
void *limited_alloc(std::size_t size) {
  if (allocations_left <= 0) {
    return nullptr;
  }
  --allocations_left;
  return std::malloc(size);
}

TEST(Jacobian, AllocationFailureEndsWithNaNAndTheNextCallWorks) {
  const ModelParams m{3.0, -2.0, 20000.0, 12.0, 5.5, 0.532, 1.0, 24, 20};
  release_jacobian_tables();
  const Jacobian reference = run(m);
  // Each of the three blocks failing, at a first call (nothing held) and at a later one that
  // needs more than is held.
  const ModelParams bigger{3.0, -2.0, 20000.0, 12.0, 5.5, 0.532, 1.0, 240, 200};
  for (bool later : {false, true}) {
    // A later call holds the sine already: only the radial and axis blocks are asked for.
    for (int granted = 0; granted < (later ? 2 : 3); ++granted) {
      release_jacobian_tables();
      if (later) {
        run(m);
      }
      allocations_left = granted;
      set_jacobian_allocator(limited_alloc);
      const Jacobian failed = run(later ? bigger : m);
      set_jacobian_allocator(nullptr);
      EXPECT_FALSE(failed.ok) << granted << " blocks granted";
      for (double v : failed.jac) {
        ASSERT_TRUE(std::isnan(v));
      }
      for (double v : failed.image) {
        ASSERT_TRUE(std::isnan(v));
      }
      const Jacobian again = run(m);
      EXPECT_TRUE(again.ok);
      EXPECT_EQ(0, std::memcmp(again.jac.data(), reference.jac.data(),
                               again.jac.size() * sizeof(double)));
    }
  }
}

} // namespace
