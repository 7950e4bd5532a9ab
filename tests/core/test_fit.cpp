// fit_region, fit_regions, estimate_start: fits of regions made by the exact model plus seeded
// noise (success, 3-sigma coverage, calibration of the uncertainties), batches against single
// fits bit for bit for any thread count, failures that stay in their own region, and uncertainties
// that hold under noise correlated between pixels.
#include "fit.h"
#include "fit_workspace.h"
#include "model.h"
#include "noise.h"
#include "reference.h"
#include "seams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

using namespace zerpina;

namespace {

const double kPix = 5.5; // micrometres
const double kLambda = 0.532;
const int32_t kSize = 32;

// Park-Miller uniforms and Box-Muller normals: the same numbers on every platform.
struct Noise {
  int64_t seed;
  double uniform() {
    seed = (16807 * seed) % 2147483647;
    return static_cast<double>(seed) / 2147483647.0;
  }
  double normal() {
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * ref::kPi * u2);
  }
};

struct Truth {
  double p[kFitMaxParams]; // x, y, z, r, a, c
};

ModelParams model_of(const Truth &t, double N) {
  return ModelParams{t.p[0], t.p[1], t.p[2], t.p[3], kPix, kLambda, N, kSize, kSize};
}

// A particle near the centre, z in 8..20 mm, r in 15..30 um, a and c of a recorded hologram.
Truth random_truth(Noise &rng) {
  Truth t{};
  t.p[0] = (rng.uniform() - 0.5) * 4.0 * kPix;
  t.p[1] = (rng.uniform() - 0.5) * 4.0 * kPix;
  t.p[2] = 8000.0 + 12000.0 * rng.uniform();
  t.p[3] = 15.0 + 15.0 * rng.uniform();
  t.p[4] = 0.5 + rng.uniform();
  t.p[5] = 1.0 + rng.uniform();
  return t;
}

// c + a g (or g alone) from the long-double model, plus Gaussian noise of 3 % of A.
void append_region(const Truth &t, double N, bool scaled, Noise &rng, std::vector<double> &out) {
  const std::vector<long double> g = ref::exact_model(model_of(t, N));
  const double A = ref::kPi * t.p[3] * t.p[3] / (kLambda * t.p[2]);
  const double a = scaled ? t.p[4] : 1.0;
  for (long double v : g) {
    const double clean = scaled ? static_cast<double>(t.p[5] + a * v) : static_cast<double>(v);
    out.push_back(clean + 0.03 * a * A * rng.normal());
  }
}

// The standard start: 3 pixels off in x and y, z and r 10 % off, a and c 10 % off.
void start_of(const Truth &t, double *s) {
  s[0] = t.p[0] + 3.0 * kPix;
  s[1] = t.p[1] - 3.0 * kPix;
  s[2] = t.p[2] * 1.1;
  s[3] = t.p[3] * 0.9;
  s[4] = t.p[4] * 1.1;
  s[5] = t.p[5] * 0.9;
}

FitRegions regions_of(const std::vector<double> &data, int32_t count, double N) {
  return FitRegions{data.data(), kSize, kSize, count, kPix, kLambda, N};
}

struct Workspace {
  FitWorkspace *ws = make_fit_workspace();
  ~Workspace() { free_fit_workspace(ws); }
};

bool same_bytes(const FitResult &a, const FitResult &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---- Statistics over many noisy regions, for each mode and parameter count. ----

struct Case {
  double N;
  int32_t nparams;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << "N=" << c.N << ", " << c.nparams << " parameters";
}

class FitStatistics : public ::testing::TestWithParam<Case> {};

TEST_P(FitStatistics, ConvergesWithinThreeSigmaAndCalibratedUncertainties) {
  const Case c = GetParam();
  const bool scaled = c.nparams == 6;
  const int kFits = 300;
  Noise rng{12345 + c.nparams * 7 + static_cast<int64_t>(c.N)};
  std::vector<double> data;
  std::vector<Truth> truths;
  for (int f = 0; f < kFits; ++f) {
    truths.push_back(random_truth(rng));
    append_region(truths.back(), c.N, scaled, rng, data);
  }
  const FitRegions regions = regions_of(data, kFits, c.N);
  std::vector<double> starts(static_cast<std::size_t>(kFits * c.nparams));
  for (int f = 0; f < kFits; ++f) {
    double s[kFitMaxParams];
    start_of(truths[static_cast<std::size_t>(f)], s);
    std::memcpy(&starts[static_cast<std::size_t>(f * c.nparams)], s,
                sizeof(double) * static_cast<std::size_t>(c.nparams));
  }
  std::vector<FitResult> results(static_cast<std::size_t>(kFits));
  ASSERT_TRUE(fit_regions(regions, starts.data(), c.nparams, results.data(), 6));

  int converged = 0, within = 0;
  double sum[kFitMaxParams] = {}, sum2[kFitMaxParams] = {};
  for (int f = 0; f < kFits; ++f) {
    const FitResult &r = results[static_cast<std::size_t>(f)];
    if (r.status <= 0) {
      continue;
    }
    ++converged;
    bool all_within = true;
    for (int k = 0; k < c.nparams; ++k) {
      const double pull = (r.params[k] - truths[static_cast<std::size_t>(f)].p[k]) / r.errors[k];
      all_within = all_within && std::fabs(pull) < 3.0;
      sum[k] += pull;
      sum2[k] += pull * pull;
    }
    within += all_within ? 1 : 0;
  }
  std::cout << "N=" << c.N << " nparams=" << c.nparams << ": converged " << converged << "/"
            << kFits << ", all parameters within 3 sigma " << within << "/" << converged
            << ", spread of (fit - truth)/S:";
  EXPECT_GE(converged, kFits * 98 / 100);
  // All of 4 (or 6) parameters within 3 sigma: 0.973^6 = 0.85 for Gaussian pulls, less for
  // correlated ones; a gross failure shows as far fewer.
  EXPECT_GE(within, converged * 85 / 100);
  for (int k = 0; k < c.nparams; ++k) {
    const double mean = sum[k] / converged;
    const double spread = std::sqrt(sum2[k] / converged - mean * mean);
    std::cout << " " << spread;
    EXPECT_GT(spread, 0.8) << "parameter " << k;
    EXPECT_LT(spread, 1.25) << "parameter " << k;
    EXPECT_LT(std::fabs(mean), 0.3) << "parameter " << k;
  }
  std::cout << std::endl;
}

// The sums taken in the derivatives' pass against the engine's former path (compute_model's
// image, the stored Jacobian, separate sums), on the statistics' regions: values within 1e-3 of an
// uncertainty, and the same outcome (converged or the same failure). Which test ended a
// converged fit (reduction, step or both) may differ: the pass's own image is the continuous
// model, about 1e-9 of A from compute_model's, and that moves the last step's reduction ratio.
TEST_P(FitStatistics, TheDerivativesPassSumsAsTheStoredJacobianDid) {
  const Case c = GetParam();
  const int kFits = 300;
  Noise rng{12345 + c.nparams * 7 + static_cast<int64_t>(c.N)};
  std::vector<double> data;
  std::vector<Truth> truths;
  for (int f = 0; f < kFits; ++f) {
    truths.push_back(random_truth(rng));
    append_region(truths.back(), c.N, c.nparams == 6, rng, data);
  }
  // Every fifth region has missing pixels (NaN and infinite), which both paths leave out.
  const std::size_t px = static_cast<std::size_t>(kSize) * kSize;
  for (int f = 0; f < kFits; f += 5) {
    for (std::size_t k = static_cast<std::size_t>(f) % 7; k < px; k += 23) {
      data[static_cast<std::size_t>(f) * px + k] = (k % 2) != 0 ? NAN : -INFINITY;
    }
  }
  const FitRegions regions = regions_of(data, kFits, c.N);
  Workspace w;
  double worst = 0.0;
  int other_test = 0;
  for (int f = 0; f < kFits; ++f) {
    double s[kFitMaxParams];
    start_of(truths[static_cast<std::size_t>(f)], s);
    FitResult fused{}, stored{};
    fit_with_stored_jacobian(true);
    fit_region(regions, f, s, c.nparams, &stored, w.ws);
    fit_with_stored_jacobian(false);
    fit_region(regions, f, s, c.nparams, &fused, w.ws);
    if (stored.status <= 0 || fused.status <= 0) {
      EXPECT_EQ(fused.status, stored.status) << "region " << f;
      continue;
    }
    other_test += fused.status != stored.status ? 1 : 0;
    for (int k = 0; k < c.nparams; ++k) {
      const double diff = std::fabs(fused.params[k] - stored.params[k]) / stored.errors[k];
      worst = std::fmax(worst, diff);
      EXPECT_LE(diff, 1e-3) << "region " << f << ", parameter " << k;
      EXPECT_NEAR(fused.errors[k], stored.errors[k], 1e-3 * stored.errors[k]);
    }
    EXPECT_NEAR(fused.variance, stored.variance, 1e-6 * stored.variance);
    EXPECT_EQ(fused.pixels, stored.pixels);
  }
  std::cout << "largest difference: " << worst
            << " uncertainties; converged by another test: " << other_test << " of " << kFits
            << std::endl;
  EXPECT_LE(other_test, kFits / 20);
}

INSTANTIATE_TEST_SUITE_P(Modes, FitStatistics,
                         ::testing::Values(Case{0.0, 4}, Case{1.0, 4}, Case{0.0, 6}, Case{1.0, 6}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.N == 0.0 ? "point" : "integrated") +
                                  std::to_string(info.param.nparams);
                         });

// A recorded hologram divided by its background, 1 + g plus noise of 0.003, for far and small
// particles too, whose r and amplitude trade along a flat valley: every fit ends converged (none
// at the iteration limit), at its minimum (a second fit from its result moves by less than 0.05
// of an uncertainty), whatever the data's scale.
TEST(FitRegion, FitsAtTheirMinimumEndConvergedAtAnyScale) {
  const int32_t kFits = 150, kSide = 64;
  for (double scale : {1.0, 1e5}) {
    Noise rng{31337};
    std::vector<double> data;
    std::vector<double> starts;
    for (int f = 0; f < kFits; ++f) {
      const double x = (rng.uniform() - 0.5) * 6.0 * kPix, y = (rng.uniform() - 0.5) * 6.0 * kPix;
      const double z = 10000.0 * std::pow(10.0, rng.uniform()), r = 5.0 + 35.0 * rng.uniform();
      for (long double g : ref::exact_model({x, y, z, r, kPix, kLambda, 1.0, kSide, kSide})) {
        data.push_back(scale * (1.0 + static_cast<double>(g) + 0.003 * rng.normal()));
      }
      const double s[6] = {x + kPix * (rng.uniform() - 0.5),
                           y + kPix * (rng.uniform() - 0.5),
                           z * (0.95 + 0.1 * rng.uniform()),
                           r * (0.95 + 0.1 * rng.uniform()),
                           scale,
                           0.0};
      starts.insert(starts.end(), s, s + 6);
    }
    const FitRegions regions{data.data(), kSide, kSide, kFits, kPix, kLambda, 1.0};
    std::vector<FitResult> results(static_cast<std::size_t>(kFits));
    ASSERT_TRUE(fit_regions(regions, starts.data(), 6, results.data(), 6));
    std::vector<FitResult> again(static_cast<std::size_t>(kFits));
    std::vector<double> restarts;
    for (const FitResult &r : results) {
      restarts.insert(restarts.end(), r.params, r.params + 6);
    }
    ASSERT_TRUE(fit_regions(regions, restarts.data(), 6, again.data(), 6));
    for (int f = 0; f < kFits; ++f) {
      const FitResult &r = results[static_cast<std::size_t>(f)];
      ASSERT_GT(r.status, 0) << "scale " << scale << ", fit " << f << ": "
                             << fit_status_message(r.status) << " after " << r.iterations;
      for (int k = 0; k < 6; ++k) {
        EXPECT_LT(std::fabs(again[static_cast<std::size_t>(f)].params[k] - r.params[k]),
                  0.05 * r.errors[k])
            << "scale " << scale << ", fit " << f << ", parameter " << k;
      }
    }
  }
}

// ---- Batches: the same bits as single fits, for any thread count; failures stay local. ----

struct Batch {
  std::vector<double> data;
  std::vector<double> starts;
  int32_t count = 13;
  int32_t nparams;

  explicit Batch(int32_t np) : nparams(np) {
    Noise rng{777 + np};
    for (int32_t k = 0; k < count; ++k) {
      const Truth t = random_truth(rng);
      append_region(t, 1.0, np == 6, rng, data);
      double s[kFitMaxParams];
      start_of(t, s);
      starts.insert(starts.end(), s, s + np);
    }
  }
  FitRegions regions() const { return regions_of(data, count, 1.0); }

  std::vector<FitResult> singles() const {
    Workspace w;
    std::vector<FitResult> out(static_cast<std::size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
      fit_region(regions(), k, &starts[static_cast<std::size_t>(k * nparams)], nparams,
                 &out[static_cast<std::size_t>(k)], w.ws);
    }
    return out;
  }
};

TEST(FitRegions, EveryRowIsTheSingleFitBitForBitForAnyThreadCount) {
  for (int32_t np : {4, 6}) {
    const Batch b(np);
    const std::vector<FitResult> single = b.singles();
    int converged = 0;
    for (const FitResult &r : single) {
      converged += r.status > 0 ? 1 : 0;
    }
    EXPECT_GE(converged, b.count - 2);
    for (int32_t threads : {1, 2, 6, 13}) {
      std::vector<FitResult> batch(static_cast<std::size_t>(b.count));
      ASSERT_TRUE(fit_regions(b.regions(), b.starts.data(), np, batch.data(), threads));
      for (int32_t k = 0; k < b.count; ++k) {
        EXPECT_TRUE(
            same_bytes(batch[static_cast<std::size_t>(k)], single[static_cast<std::size_t>(k)]))
            << np << " parameters, " << threads << " threads, region " << k;
      }
    }
  }
}

// Regions of 128 x 130 (sums in blocks of columns, the last one of two), one with missing pixels:
// a fit on a team of any size, started for the fit or kept for a chain of fits, is bit for bit the
// fit without one, and a batch's row.
TEST(FitRegion, ALargeRegionOnATeamIsTheSameBitsForAnyThreadCount) {
  const int32_t rows = 128, cols = 130, count = 2;
  const int64_t n = int64_t{rows} * cols;
  Noise rng{4242};
  std::vector<double> data, data4, starts6; // c + a g + noise; for 4 parameters, g + noise
  for (int32_t k = 0; k < count; ++k) {
    const double t[6] = {3.0 - 2.0 * k, -4.0, 9000.0 + 1500.0 * k, 20.0, 0.8, 1.1};
    std::vector<double> g(static_cast<std::size_t>(n));
    compute_model(ModelParams{t[0], t[1], t[2], t[3], kPix, kLambda, 1.0, rows, cols}, g.data());
    const double A = ref::kPi * t[3] * t[3] / (kLambda * t[2]);
    for (double v : g) {
      const double noise = 0.03 * A * rng.normal();
      data.push_back(t[5] + t[4] * (v + noise));
      data4.push_back(v + noise);
    }
    const double s[6] = {t[0] + 2.0 * kPix, t[1] - kPix, t[2] * 1.05, t[3] * 0.95, 0.9, 1.0};
    starts6.insert(starts6.end(), s, s + 6);
  }
  for (std::vector<double> *d : {&data, &data4}) {
    (*d)[static_cast<std::size_t>(n + 77)] = NAN; // region 1 has missing pixels
    (*d)[static_cast<std::size_t>(n + 5000)] = INFINITY;
  }
  for (int32_t np : {4, 6}) {
    const FitRegions regions{
        (np == 6 ? data : data4).data(), rows, cols, count, kPix, kLambda, 1.0};
    std::vector<double> starts;
    for (int32_t k = 0; k < count; ++k) {
      starts.insert(starts.end(), starts6.begin() + 6 * k, starts6.begin() + 6 * k + np);
    }
    Workspace w;
    std::vector<FitResult> alone(count);
    for (int32_t k = 0; k < count; ++k) {
      fit_region(regions, k, &starts[static_cast<std::size_t>(k * np)], np, &alone[k], w.ws);
      ASSERT_GT(alone[k].status, 0) << np << " parameters, region " << k;
    }
    std::vector<FitResult> batch(count);
    ASSERT_TRUE(fit_regions(regions, starts.data(), np, batch.data(), 2));
    for (int32_t threads : {2, 3, 6}) {
      std::vector<FitResult> once(count), chained(count);
      for (int32_t k = 0; k < count; ++k) {
        fit_region(regions, k, &starts[static_cast<std::size_t>(k * np)], np, &once[k], w.ws,
                   threads);
      }
      struct Chain {
        const FitRegions &regions;
        const double *starts;
        int32_t np, count;
        FitWorkspace *ws;
        FitResult *out;
        bool teamed;
      } chain{regions, starts.data(), np, count, w.ws, chained.data(), false};
      with_fit_team(
          threads,
          [](void *p, FitTeam *team) {
            Chain &c = *static_cast<Chain *>(p);
            c.teamed = team != nullptr;
            for (int32_t k = 0; k < c.count; ++k) {
              fit_region(c.regions, k, c.starts + k * c.np, c.np, &c.out[k], c.ws, team);
            }
          },
          &chain);
#if defined(_OPENMP) && !ZERPINA_FLAVOUR_WINDOWS
      EXPECT_TRUE(chain.teamed);
#endif
      for (int32_t k = 0; k < count; ++k) {
        EXPECT_TRUE(same_bytes(once[k], alone[k])) << np << " parameters, " << threads << ", " << k;
        EXPECT_TRUE(same_bytes(chained[k], alone[k]))
            << np << " parameters, " << threads << ", " << k;
        EXPECT_TRUE(same_bytes(batch[k], alone[k])) << np << " parameters, region " << k;
      }
    }
  }
}

TEST(FitRegions, ANonFiniteStartFailsAloneAndNonFinitePixelsAreLeftOut) {
  Batch b(4);
  const std::vector<FitResult> single = b.singles();
  const int64_t px = int64_t{kSize} * kSize;
  b.data[static_cast<std::size_t>(3 * px + 100)] = NAN;
  b.data[static_cast<std::size_t>(7 * px)] = INFINITY;
  b.starts[static_cast<std::size_t>(9 * 4 + 2)] = NAN;
  std::vector<FitResult> batch(static_cast<std::size_t>(b.count));
  ASSERT_TRUE(fit_regions(b.regions(), b.starts.data(), 4, batch.data(), 6));
  for (int32_t k = 0; k < b.count; ++k) {
    const FitResult &r = batch[static_cast<std::size_t>(k)];
    const FitResult &one = single[static_cast<std::size_t>(k)];
    if (k == 9) {
      EXPECT_EQ(r.status, kFitFailedNotFinite) << k;
      EXPECT_EQ(r.evaluations, 0) << "the model is never called for region " << k;
      EXPECT_TRUE(std::isnan(r.params[0]) && std::isnan(r.errors[0]) && std::isnan(r.variance));
    } else if (k == 3 || k == 7) {
      EXPECT_GT(r.status, 0) << k;
      EXPECT_EQ(r.pixels, px - 1) << k;
      for (int p = 0; p < 4; ++p) {
        EXPECT_NEAR(r.params[p], one.params[p], 0.2 * one.errors[p]) << k << " parameter " << p;
      }
    } else {
      EXPECT_EQ(r.pixels, px);
      EXPECT_TRUE(same_bytes(r, one)) << k;
    }
  }
}

// Dead pixels (NaN), hot ones (Inf) and a masked half: the fit runs over the rest, within 3 sigma
// of the truth, its uncertainties growing as pixels go.
TEST(FitRegion, MissingPixelsAreLeftOutAndTheUncertaintiesGrow) {
  const int kRegions = 30;
  const int64_t px = int64_t{kSize} * kSize;
  struct Loss {
    const char *name;
    double fraction; // of pixels dead or hot at random; < 0: the columns from the middle on
  };
  const Loss losses[] = {{"none", 0.0}, {"1 %", 0.01}, {"10 %", 0.10}, {"half", -1.0}};
  for (int32_t np : {4, 6}) {
    Noise rng{9090 + np};
    std::vector<double> clean;
    std::vector<Truth> truths;
    std::vector<double> starts;
    for (int k = 0; k < kRegions; ++k) {
      truths.push_back(random_truth(rng));
      append_region(truths.back(), 1.0, np == 6, rng, clean);
      double s[kFitMaxParams];
      start_of(truths.back(), s);
      starts.insert(starts.end(), s, s + np);
    }
    std::vector<double> relative_before(static_cast<std::size_t>(kRegions * 4), 0.0);
    std::vector<double> relative_full(relative_before);
    for (const Loss &loss : losses) {
      std::vector<double> data = clean;
      std::vector<int64_t> used(static_cast<std::size_t>(kRegions), px);
      for (int k = 0; k < kRegions; ++k) {
        for (int64_t i = 0; i < px; ++i) {
          const bool gone = loss.fraction < 0.0 ? i >= px / 2 : rng.uniform() < loss.fraction;
          if (gone) {
            data[static_cast<std::size_t>(k * px + i)] = (i % 3 == 0) ? -INFINITY : NAN;
            --used[static_cast<std::size_t>(k)];
          }
        }
      }
      std::vector<FitResult> results(static_cast<std::size_t>(kRegions));
      ASSERT_TRUE(
          fit_regions(regions_of(data, kRegions, 1.0), starts.data(), np, results.data(), 6));
      // The white-noise errors of the same fits, whose sqrt((J'J)^-1) is the geometry alone.
      std::vector<FitResult> white(static_cast<std::size_t>(kRegions));
      fit_with_white_noise_errors(true);
      ASSERT_TRUE(fit_regions(regions_of(data, kRegions, 1.0), starts.data(), np, white.data(), 6));
      fit_with_white_noise_errors(false);
      int converged = 0, within = 0;
      for (int k = 0; k < kRegions; ++k) {
        const FitResult &r = results[static_cast<std::size_t>(k)];
        EXPECT_EQ(r.pixels, used[static_cast<std::size_t>(k)]) << loss.name;
        if (r.status <= 0) {
          continue;
        }
        ++converged;
        bool in = true;
        for (int p = 0; p < 4; ++p) {
          in = in && std::fabs(r.params[p] - truths[static_cast<std::size_t>(k)].p[p]) <
                         3.0 * r.errors[p];
          // The uncertainty per unit of noise, sqrt((J'J)^-1): more pixels gone, larger (to
          // within the change of J between the fits' results; clearly so for half of them).
          const std::size_t at = static_cast<std::size_t>(k * 4 + p);
          const FitResult &w = white[static_cast<std::size_t>(k)];
          EXPECT_EQ(w.params[p], r.params[p]) << "the errors alone differ";
          const double relative = w.errors[p] / std::sqrt(w.variance);
          EXPECT_GT(relative, 0.99 * relative_before[at])
              << loss.name << ", " << np << " parameters, region " << k << ", parameter " << p;
          if (loss.fraction == 0.0) {
            relative_full[at] = relative;
          } else if (loss.fraction < 0.0) {
            EXPECT_GT(relative, 1.1 * relative_full[at]) << np << " parameters, region " << k;
          }
          relative_before[at] = relative;
        }
        within += in ? 1 : 0;
      }
      EXPECT_GE(converged, kRegions - 1) << loss.name << ", " << np << " parameters";
      EXPECT_GE(within, converged * 85 / 100) << loss.name << ", " << np << " parameters";
    }
  }
}

TEST(FitRegion, TooFewFinitePixelsFail) {
  Batch b(6);
  Workspace w;
  std::vector<double> data(b.data.begin(), b.data.begin() + kSize * kSize);
  for (std::size_t i = 6; i < data.size(); ++i) {
    data[i] = NAN;
  }
  FitResult r{};
  fit_region(regions_of(data, 1, 1.0), 0, b.starts.data(), 6, &r, w.ws);
  EXPECT_EQ(r.status, kFitFailedEmpty);
  EXPECT_EQ(r.pixels, 6);
  EXPECT_TRUE(std::isnan(r.params[0]) && std::isnan(r.variance));
  fit_region(regions_of(data, 1, 1.0), 0, b.starts.data(), 4, &r, w.ws);
  EXPECT_NE(r.status, kFitFailedEmpty) << "6 pixels and 4 parameters: a fit, if a poor one";
  EXPECT_EQ(r.pixels, 6);
}

TEST(FitRegion, RefusesEmptyRegionsAndBadArguments) {
  const Batch b(4);
  Workspace w;
  FitResult r{};
  struct Bad {
    int32_t rows, cols, k, nparams;
    int32_t status;
  };
  const Bad cases[] = {
      {0, kSize, 0, 4, kFitFailedEmpty},
      {kSize, -1, 0, 4, kFitFailedEmpty},
      {1, 4, 0, 4, kFitFailedEmpty},
      {1, 6, 0, 6, kFitFailedEmpty},
      {kSize, kSize, 0, 5, kFitFailedBadArgument},
      {kSize, kSize, 0, 0, kFitFailedBadArgument},
      {kSize, kSize, 13, 4, kFitFailedBadArgument},
      {kSize, kSize, -1, 4, kFitFailedBadArgument},
  };
  const double start[kFitMaxParams] = {0, 0, 15000, 20, 1, 0};
  for (const Bad &c : cases) {
    FitRegions g = b.regions();
    g.rows = c.rows;
    g.cols = c.cols;
    fit_region(g, c.k, start, c.nparams, &r, w.ws);
    EXPECT_EQ(r.status, c.status) << c.rows << "x" << c.cols << " k=" << c.k << " n=" << c.nparams;
    EXPECT_TRUE(std::isnan(r.params[0]));
  }
  fit_region(b.regions(), 0, start, 4, &r, nullptr);
  EXPECT_EQ(r.status, kFitFailedBadArgument);
  FitRegions nan_geometry = b.regions();
  nan_geometry.lambda = NAN;
  fit_region(nan_geometry, 0, start, 4, &r, w.ws);
  EXPECT_EQ(r.status, kFitFailedNotFinite);
  // A batch with a bad count fails every row alike.
  std::vector<FitResult> batch(static_cast<std::size_t>(b.count));
  EXPECT_TRUE(fit_regions(b.regions(), b.starts.data(), 5, batch.data(), 2));
  for (const FitResult &x : batch) {
    EXPECT_EQ(x.status, kFitFailedBadArgument);
  }
}

TEST(FitRegion, SingularWhereTheImageDoesNotDependOnTheParameters) {
  // r = 0 gives a zero image whose derivatives all vanish: the fit cannot move and J'J is zero.
  const Batch b(4);
  Workspace w;
  FitResult r{};
  const double start[4] = {1.0, 2.0, 15000.0, 0.0};
  fit_region(b.regions(), 0, start, 4, &r, w.ws);
  EXPECT_EQ(r.status, kFitFailedSingular) << fit_status_message(r.status);
  EXPECT_EQ(r.params[0], 1.0);
  EXPECT_EQ(r.params[2], 15000.0);
  EXPECT_TRUE(std::isnan(r.errors[0]) && std::isnan(r.errors[3]));
  EXPECT_GT(r.variance, 0.0);
}

TEST(FitRegion, AModelThatIsNotFiniteAtTheStartFailsAfterOneEvaluation) {
  const Batch b(4);
  Workspace w;
  FitResult r{};
  const double start[4] = {0.0, 0.0, 0.0, 20.0}; // z = 0: no image exists
  fit_region(b.regions(), 0, start, 4, &r, w.ws);
  EXPECT_EQ(r.status, kFitFailedNotFinite);
  EXPECT_EQ(r.evaluations, 1);
  EXPECT_TRUE(std::isnan(r.params[0]) && std::isnan(r.variance));
}

void *no_memory(std::size_t) { return nullptr; }

TEST(FitRegion, ATableThatCannotBeAllocatedFailsTheFitAndTheNextFitWorks) {
  const Batch b(4);
  const std::vector<FitResult> single = b.singles();
  Workspace w;
  FitResult r{};
  set_jacobian_allocator(no_memory);
  fit_region(b.regions(), 0, &b.starts[0], 4, &r, w.ws);
  set_jacobian_allocator(nullptr);
  EXPECT_EQ(r.status, kFitFailedAllocation);
  EXPECT_TRUE(std::isnan(r.params[0]));
  fit_region(b.regions(), 0, &b.starts[0], 4, &r, w.ws);
  EXPECT_TRUE(same_bytes(r, single[0]));
}

TEST(FitRegion, NegativeZAndRGiveTheirMagnitudes) {
  // The image is even in z and r: a start on the negative side converges to the mirror image of
  // the positive fit, reported as magnitudes with the same uncertainties.
  const Batch b(4);
  const std::vector<FitResult> single = b.singles();
  Workspace w;
  for (int32_t k = 0; k < 3; ++k) {
    double start[4];
    std::memcpy(start, &b.starts[static_cast<std::size_t>(4 * k)], sizeof start);
    start[2] = -start[2];
    start[3] = -start[3];
    FitResult r{};
    fit_region(b.regions(), k, start, 4, &r, w.ws);
    const FitResult &p = single[static_cast<std::size_t>(k)];
    ASSERT_GT(r.status, 0) << k;
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(r.params[i], p.params[i], 1e-3 * p.errors[i]) << k << " " << i;
      EXPECT_NEAR(r.errors[i], p.errors[i], 1e-3 * p.errors[i]) << k << " " << i;
    }
  }
}

// ---- Uncertainties under noise correlated between pixels (core/noise.h). ----

// Camera noise of 3 % of a A per pixel, alone or with a fixed pattern of stripes (an offset per
// column, the same down all its rows, or per row) of half that; dead pixels (NaN) on request.
struct NoiseCase {
  const char *name;
  int32_t stripes;  // 0 none, 1 along columns, 2 along rows
  bool dead;        // 5 % of the pixels NaN
  int32_t affected; // the parameter whose white-noise errors the stripes make far too small, or -1
};

void PrintTo(const NoiseCase &c, std::ostream *os) { *os << c.name; }

class CorrelatedNoise : public ::testing::TestWithParam<NoiseCase> {};

// Pull spreads of x, y, z, r over many fits of 6 parameters: with the reported errors within a
// loose band of 1; with the white-noise errors (the seam) just as well for white noise, and far
// above 1 for the parameter that stripes along that axis move. Every converged fit's errors are
// finite, missing pixels or not.
TEST_P(CorrelatedNoise, PullsSpreadAboutOne) {
  const NoiseCase nc = GetParam();
  const int kFits = 200;
  const std::size_t px = static_cast<std::size_t>(kSize) * kSize;
  Noise rng{8080 + nc.stripes * 10 + (nc.dead ? 1 : 0)};
  std::vector<double> data, starts;
  std::vector<Truth> truths;
  for (int f = 0; f < kFits; ++f) {
    Truth t = random_truth(rng);
    truths.push_back(t);
    const std::vector<long double> g = ref::exact_model(model_of(t, 1.0));
    const double sigma = 0.03 * t.p[4] * ref::kPi * t.p[3] * t.p[3] / (kLambda * t.p[2]);
    double offsets[kSize];
    for (double &o : offsets) {
      o = 0.5 * sigma * rng.normal();
    }
    for (std::size_t i = 0; i < px; ++i) {
      const std::size_t row = i % kSize, col = i / kSize;
      const double stripe = nc.stripes == 1 ? offsets[col] : nc.stripes == 2 ? offsets[row] : 0.0;
      const double clean = t.p[5] + t.p[4] * static_cast<double>(g[i]);
      const bool gone = nc.dead && rng.uniform() < 0.05;
      data.push_back(gone ? NAN : clean + sigma * rng.normal() + stripe);
    }
    double s[kFitMaxParams];
    start_of(t, s);
    starts.insert(starts.end(), s, s + 6);
  }
  const FitRegions regions = regions_of(data, kFits, 1.0);
  std::vector<FitResult> now(static_cast<std::size_t>(kFits)), white(now);
  ASSERT_TRUE(fit_regions(regions, starts.data(), 6, now.data(), 6));
  fit_with_white_noise_errors(true);
  ASSERT_TRUE(fit_regions(regions, starts.data(), 6, white.data(), 6));
  fit_with_white_noise_errors(false);
  // A fit that found another minimum (a pull beyond 8 with either errors) is a failure of its own,
  // counted apart, not of the uncertainties.
  int converged = 0, elsewhere = 0;
  double sum2_now[4] = {}, sum2_white[4] = {};
  for (int f = 0; f < kFits; ++f) {
    const FitResult &r = now[static_cast<std::size_t>(f)];
    const FitResult &w = white[static_cast<std::size_t>(f)];
    EXPECT_EQ(r.status, w.status) << "fit " << f;
    if (r.status <= 0) {
      continue;
    }
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(r.params[k], w.params[k]) << "fit " << f << ": the values are the same bits";
      EXPECT_TRUE(std::isfinite(r.errors[k]) && r.errors[k] > 0.0) << "fit " << f << ", " << k;
    }
    bool far = false;
    for (int k = 0; k < 4; ++k) {
      const double d = std::fabs(r.params[k] - truths[static_cast<std::size_t>(f)].p[k]);
      far = far || d > 8.0 * r.errors[k] || d > 8.0 * w.errors[k];
    }
    if (far) {
      ++elsewhere;
      continue;
    }
    ++converged;
    for (int k = 0; k < 4; ++k) {
      const double d = r.params[k] - truths[static_cast<std::size_t>(f)].p[k];
      sum2_now[k] += (d / r.errors[k]) * (d / r.errors[k]);
      sum2_white[k] += (d / w.errors[k]) * (d / w.errors[k]);
    }
  }
  EXPECT_GE(converged, kFits * 97 / 100) << elsewhere << " at another minimum";
  std::cout << nc.name << " (" << elsewhere << " fits at another minimum left out)"
            << ": pull spread x, y, z, r now";
  for (double s : sum2_now) {
    std::cout << " " << std::sqrt(s / converged);
  }
  std::cout << ", with white-noise errors";
  for (double s : sum2_white) {
    std::cout << " " << std::sqrt(s / converged);
  }
  std::cout << std::endl;
  for (int k = 0; k < 4; ++k) {
    const double spread = std::sqrt(sum2_now[k] / converged);
    EXPECT_GT(spread, 0.8) << "parameter " << k;
    EXPECT_LT(spread, 1.25) << "parameter " << k;
  }
  if (nc.affected >= 0) {
    EXPECT_GT(std::sqrt(sum2_white[nc.affected] / converged), 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CorrelatedNoise,
                         ::testing::Values(NoiseCase{"white", 0, false, -1},
                                           NoiseCase{"white_dead_pixels", 0, true, -1},
                                           NoiseCase{"column_stripes", 1, false, 1},
                                           NoiseCase{"row_stripes", 2, false, 0},
                                           NoiseCase{"column_stripes_dead_pixels", 1, true, 1}),
                         [](const ::testing::TestParamInfo<NoiseCase> &info) {
                           return std::string(info.param.name);
                         });

// The inverse of an n x n matrix (column-major) by Gauss-Jordan elimination with pivoting.
std::vector<double> inverse(std::vector<double> m, int n) {
  std::vector<double> inv(static_cast<std::size_t>(n * n), 0.0);
  const auto at = [n](int r, int c) { return static_cast<std::size_t>(c * n + r); };
  for (int i = 0; i < n; ++i) {
    inv[at(i, i)] = 1.0;
  }
  for (int c = 0; c < n; ++c) {
    int best = c;
    for (int r = c + 1; r < n; ++r) {
      best = std::fabs(m[at(r, c)]) > std::fabs(m[at(best, c)]) ? r : best;
    }
    for (int k = 0; k < n; ++k) {
      std::swap(m[at(c, k)], m[at(best, k)]);
      std::swap(inv[at(c, k)], inv[at(best, k)]);
    }
    const double d = m[at(c, c)];
    for (int k = 0; k < n; ++k) {
      m[at(c, k)] /= d;
      inv[at(c, k)] /= d;
    }
    for (int r = 0; r < n; ++r) {
      const double f = r == c ? 0.0 : m[at(r, c)];
      for (int k = 0; k < n; ++k) {
        m[at(r, k)] -= f * m[at(c, k)];
        inv[at(r, k)] -= f * inv[at(c, k)];
      }
    }
  }
  return inv;
}

// correlated_errors itself, on columns of any count (the opaque fit frees 5): for white noise, the
// mean of its variances over many draws is the true (J'J)^-1 s^2 to within a few per cent; for a
// region one pixel wide it is the white-noise error exactly; bad input is refused with NaN.
TEST(CorrelatedErrors, WhiteNoiseVariancesAreTheTrueOnesAndBadInputFails) {
  const int32_t side = 48;
  const int64_t n = int64_t{side} * side;
  const std::size_t un = static_cast<std::size_t>(n);
  Noise rng{5150};
  const ModelParams mp{3.0, -4.0, 12000.0, 20.0, kPix, kLambda, 1.0, side, side};
  std::vector<double> image(un), jac(6 * un);
  ASSERT_TRUE(compute_model_jacobian(mp, image.data(), jac.data()));
  for (std::size_t i = 0; i < un; ++i) {
    jac[4 * un + i] = 1.0; // x, y, z, r and an offset: 5 columns
  }
  const double sigma = 0.01;
  for (int32_t p : {1, 4, 5}) {
    std::vector<double> jj(static_cast<std::size_t>(p * p));
    for (int k = 0; k < p; ++k) {
      for (int l = 0; l < p; ++l) {
        for (std::size_t i = 0; i < un; ++i) {
          jj[static_cast<std::size_t>(l * p + k)] +=
              jac[static_cast<std::size_t>(k) * un + i] * jac[static_cast<std::size_t>(l) * un + i];
        }
      }
    }
    const std::vector<double> truth = inverse(jj, p);
    const int kDraws = 40;
    std::vector<double> mean(static_cast<std::size_t>(p), 0.0);
    NoiseWork work;
    for (int d = 0; d < kDraws; ++d) {
      std::vector<double> data(image);
      for (double &v : data) {
        v += sigma * rng.normal();
      }
      double errors[6], cov[36];
      const NoiseRegion region{data.data(), image.data(), jac.data(), nullptr, jj.data(),
                               p,           side,         side};
      ASSERT_TRUE(correlated_errors(region, work, errors, cov)) << p;
      for (int k = 0; k < p; ++k) {
        EXPECT_DOUBLE_EQ(cov[k * p + k], errors[k] * errors[k]);
        mean[static_cast<std::size_t>(k)] += errors[k] * errors[k] / kDraws;
      }
    }
    for (int k = 0; k < p; ++k) {
      const double exact = sigma * sigma * truth[static_cast<std::size_t>(k * p + k)];
      EXPECT_NEAR(mean[static_cast<std::size_t>(k)] / exact, 1.0, 0.1)
          << p << " parameters, parameter " << k;
    }
  }
  // One row: no band can be told apart, the white-noise error sqrt(s^2 / J'J) itself.
  {
    std::vector<double> model(image.begin(), image.begin() + side);
    std::vector<double> data(model), col(jac.begin(), jac.begin() + side);
    double ee = 0.0, jj = 0.0;
    for (std::size_t i = 0; i < model.size(); ++i) {
      data[i] += sigma * rng.normal();
      ee += (model[i] - data[i]) * (model[i] - data[i]);
      jj += col[i] * col[i];
    }
    NoiseWork work;
    double e1 = 0.0;
    const NoiseRegion one{data.data(), model.data(), col.data(), nullptr, nullptr, 1, 1, side};
    ASSERT_TRUE(correlated_errors(one, work, &e1, nullptr));
    EXPECT_NEAR(e1, std::sqrt(ee / (side - 1) / jj), 1e-12 * e1);
  }
  // Every shape, odd and tiny ones too, with and without missing pixels: finite errors.
  for (const auto &shape :
       {std::pair<int32_t, int32_t>{2, 2}, {3, 5}, {2, 9}, {9, 2}, {33, 47}, {64, 1}, {1, 1}}) {
    const ModelParams m{1.0, 2.0, 12000.0, 20.0, kPix, kLambda, 1.0, shape.first, shape.second};
    const std::size_t count = static_cast<std::size_t>(shape.first) * shape.second;
    std::vector<double> g(count), d(4 * count), data(count), present(count, 1.0);
    ASSERT_TRUE(compute_model_jacobian(m, g.data(), d.data()));
    for (std::size_t i = 0; i < count; ++i) {
      data[i] = g[i] + sigma * rng.normal();
      present[i] = i % 7 == 3 ? 0.0 : 1.0;
    }
    const double *masks[2] = {nullptr, present.data()};
    for (const double *mask : masks) {
      NoiseWork work;
      double e[2] = {0.0, 0.0};
      const NoiseRegion region{data.data(), g.data(), d.data(),    mask,
                               nullptr,     2,        shape.first, shape.second};
      const bool ok = correlated_errors(region, work, e, nullptr);
      EXPECT_EQ(ok, count > 3) << shape.first << " x " << shape.second;
      if (ok) {
        EXPECT_TRUE(std::isfinite(e[0]) && e[0] > 0.0 && std::isfinite(e[1]) && e[1] > 0.0)
            << shape.first << " x " << shape.second;
      }
    }
  }
  NoiseWork work;
  double errors[6];
  const NoiseRegion good{image.data(), image.data(), jac.data(), nullptr, nullptr, 4, side, side};
  NoiseRegion bad[5] = {good, good, good, good, good};
  bad[0].nparams = 0;
  bad[1].nparams = 7;
  bad[2].rows = 0;
  bad[3].jac = nullptr;
  bad[4].nparams = 6; // a zero column: J'J singular
  for (const NoiseRegion &b : bad) {
    errors[0] = 0.0;
    EXPECT_FALSE(correlated_errors(b, work, errors, nullptr));
    if (b.nparams >= 1 && b.nparams <= 6) {
      EXPECT_TRUE(std::isnan(errors[0]));
    }
  }
}

TEST(FitStatus, EveryStatusHasItsOwnMessage) {
  const int32_t all[] = {kFitConvergedReduction, kFitConvergedStep,    kFitConvergedBoth,
                         kFitConvergedGradient,  kFitConvergedNoise,   kFitIterationLimit,
                         kFitFailedNotFinite,    kFitFailedSingular,   kFitFailedEmpty,
                         kFitFailedNoProgress,   kFitFailedAllocation, kFitFailedBadArgument};
  for (int32_t a : all) {
    for (int32_t b : all) {
      EXPECT_EQ(a == b, std::strcmp(fit_status_message(a), fit_status_message(b)) == 0);
    }
  }
  EXPECT_STREQ(fit_status_message(99), "unknown fit status");
}

// ---- The start search, then the fit. ----

TEST(EstimateStart, ThenFitLandsWithinThreeSigma) {
  const int kRegions = 60;
  Noise rng{4242};
  std::vector<double> data;
  std::vector<Truth> truths;
  std::vector<double> centres;
  for (int k = 0; k < kRegions; ++k) {
    Truth t = random_truth(rng);
    t.p[2] = 5000.0 * std::pow(10.0, rng.uniform()); // anywhere in 5..50 mm
    truths.push_back(t);
    append_region(t, 1.0, true, rng, data);
    // A centre within 2 pixels of the truth.
    centres.push_back(t.p[0] + (rng.uniform() - 0.5) * 4.0 * kPix);
    centres.push_back(t.p[1] + (rng.uniform() - 0.5) * 4.0 * kPix);
  }
  const FitRegions regions = regions_of(data, kRegions, 1.0);
  const EstimateRanges ranges{5000.0, 50000.0, 10.0, 40.0};
  std::vector<double> starts(static_cast<std::size_t>(kRegions * kFitMaxParams));
  bool okb[kRegions];
  ASSERT_TRUE(estimate_starts(regions, centres.data(), ranges, starts.data(), okb, 6));
  std::vector<FitResult> results(static_cast<std::size_t>(kRegions));
  ASSERT_TRUE(fit_regions(regions, starts.data(), 6, results.data(), 6));
  int within = 0;
  for (int k = 0; k < kRegions; ++k) {
    EXPECT_TRUE(okb[k]);
    const FitResult &r = results[static_cast<std::size_t>(k)];
    bool in = r.status > 0;
    for (int p = 0; p < 4 && in; ++p) {
      in = std::fabs(r.params[p] - truths[static_cast<std::size_t>(k)].p[p]) < 3.0 * r.errors[p];
    }
    within += in ? 1 : 0;
  }
  std::cout << "estimate then fit: x, y, z, r within 3 sigma in " << within << "/" << kRegions
            << std::endl;
  EXPECT_GE(within, kRegions * 90 / 100);
}

// Far particles, whose r shows only in the curvature of the central fringes: on a grid, which
// radius has a node nearest the narrow ridge of the sum explained decides; the refined search
// finds the truth's, and the fit from there lands within 4 uncertainties.
TEST(EstimateStart, FarParticlesThenFitLandWithinFourSigma) {
  const int32_t kRegions = 100, kSide = 64;
  Noise rng{2718};
  std::vector<double> data, centres, truths;
  for (int k = 0; k < kRegions; ++k) {
    const double x = (rng.uniform() - 0.5) * 6.0 * kPix, y = (rng.uniform() - 0.5) * 6.0 * kPix;
    const double z = 50000.0 * std::pow(2.0, rng.uniform()), r = 5.0 + 35.0 * rng.uniform();
    const double A = ref::kPi * r * r / (kLambda * z);
    for (long double g : ref::exact_model({x, y, z, r, kPix, kLambda, 1.0, kSide, kSide})) {
      data.push_back(1.0 + static_cast<double>(g) + 0.03 * A * rng.normal());
    }
    centres.insert(centres.end(), {x, y});
    truths.insert(truths.end(), {x, y, z, r});
  }
  const FitRegions regions{data.data(), kSide, kSide, kRegions, kPix, kLambda, 1.0};
  std::vector<double> starts(static_cast<std::size_t>(kRegions * kFitMaxParams));
  ASSERT_TRUE(estimate_starts(regions, centres.data(), {5000.0, 100000.0, 5.0, 40.0}, starts.data(),
                              nullptr, 6));
  std::vector<FitResult> results(static_cast<std::size_t>(kRegions));
  ASSERT_TRUE(fit_regions(regions, starts.data(), 6, results.data(), 6));
  int within = 0;
  for (int k = 0; k < kRegions; ++k) {
    const FitResult &r = results[static_cast<std::size_t>(k)];
    bool in = r.status > 0;
    for (int p = 0; p < 4 && in; ++p) {
      in = std::fabs(r.params[p] - truths[static_cast<std::size_t>(4 * k + p)]) < 4 * r.errors[p];
    }
    within += in ? 1 : 0;
  }
  std::cout << "far particles, estimate then fit: within 4 sigma " << within << "/" << kRegions
            << std::endl;
  EXPECT_GE(within, kRegions * 95 / 100);
}

// The detector's search (search_start with a phase step) over a bracket about the depth, as its
// nodes give, at far fewer distances than the full grid: the start's depth within 1 % of the
// truth, near and far (a grid too coarse for the fringes at the region's corner errs by 2-15 %).
TEST(EstimateStart, TheDetectorsFewerDistancesOverABracketFindTheDepth) {
  const int32_t kRegions = 60, kSide = 64;
  Noise rng{1618};
  Workspace w;
  for (int k = 0; k < kRegions; ++k) {
    const double x = (rng.uniform() - 0.5) * 6.0 * kPix, y = (rng.uniform() - 0.5) * 6.0 * kPix;
    const double z = 10000.0 * std::pow(10.0, rng.uniform()), r = 10.0 + 30.0 * rng.uniform();
    const double A = ref::kPi * r * r / (kLambda * z);
    std::vector<double> data;
    for (long double g : ref::exact_model({x, y, z, r, kPix, kLambda, 1.0, kSide, kSide})) {
      data.push_back(1.0 + static_cast<double>(g) + 0.03 * A * rng.normal());
    }
    const FitRegions regions{data.data(), kSide, kSide, 1, kPix, kLambda, 1.0};
    // A bracket of 1.4 either way, the truth anywhere in it.
    const double lo = z / std::pow(1.4, 2.0 * rng.uniform()), hi = 1.96 * lo;
    double start[kFitMaxParams];
    ASSERT_TRUE(search_start(regions, 0, x, y, {lo, hi, 10.0, 40.0}, 0.25, start, w.ws));
    EXPECT_NEAR(start[2], z, 0.01 * z) << "z " << z << " r " << r;
  }
}

TEST(EstimateStart, RefusesBadInput) {
  const Batch b(4);
  Workspace w;
  double s[kFitMaxParams];
  const EstimateRanges good{5000.0, 50000.0, 10.0, 40.0};
  EXPECT_TRUE(estimate_start(b.regions(), 0, 0.0, 0.0, good, s, w.ws));
  const EstimateRanges bad[] = {
      {50000.0, 5000.0, 10.0, 40.0},     {0.0, 5000.0, 10.0, 40.0},
      {5000.0, 50000.0, -1.0, 40.0},     {5000.0, NAN, 10.0, 40.0},
      {5000.0, 50000.0, 10.0, INFINITY}, {1e-300, 1e300, 10.0, 40.0}}; // no finite start
  for (const EstimateRanges &r : bad) {
    EXPECT_FALSE(estimate_start(b.regions(), 0, 0.0, 0.0, r, s, w.ws));
    EXPECT_TRUE(std::isnan(s[0]) && std::isnan(s[5]));
  }
  EXPECT_FALSE(estimate_start(b.regions(), 0, NAN, 0.0, good, s, w.ws));
  FitRegions empty = b.regions();
  empty.rows = 0;
  EXPECT_FALSE(estimate_start(empty, 0, 0.0, 0.0, good, s, w.ws));
  std::vector<double> few(b.data.begin(), b.data.begin() + kSize * kSize);
  for (std::size_t i = 6; i < few.size(); ++i) {
    few[i] = NAN;
  }
  EXPECT_FALSE(estimate_start(regions_of(few, 1, 1.0), 0, 0.0, 0.0, good, s, w.ws));
}

TEST(EstimateStart, LeavesOutMissingPixels) {
  const Batch b(6);
  Workspace w;
  const EstimateRanges ranges{5000.0, 50000.0, 10.0, 40.0};
  double full[kFitMaxParams], holed[kFitMaxParams];
  ASSERT_TRUE(estimate_start(b.regions(), 0, 0.0, 0.0, ranges, full, w.ws));
  std::vector<double> data(b.data.begin(), b.data.begin() + kSize * kSize);
  for (std::size_t i = 0; i < data.size(); i += 37) {
    data[i] = i % 2 == 0 ? NAN : INFINITY;
  }
  ASSERT_TRUE(estimate_start(regions_of(data, 1, 1.0), 0, 0.0, 0.0, ranges, holed, w.ws));
  EXPECT_NEAR(holed[2], full[2], 0.01 * full[2]);
  EXPECT_NEAR(holed[3], full[3], 0.05 * full[3]);
  EXPECT_NEAR(holed[4], full[4], 0.1 * std::fabs(full[4]));
}

} // namespace
