// The fit engine in batches: 1,000 regions of 64 x 64 on one thread beside the same batch on six,
// the coarse start search of one region beside one fit of it, and the cost of the uncertainties
// for correlated noise beside the white-noise ones.
#include "bench_timing.h"
#include "fit.h"
#include "jacobian.h"
#include "model.h"
#include "noise.h"
#include "seams.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace zerpina;

namespace {

const double kPix = 5.5e-6;
const double kLambda = 532e-9;
const int32_t kSize = 64;

struct Lcg {
  int64_t seed;
  double uniform() {
    seed = (16807 * seed) % 2147483647;
    return static_cast<double>(seed) / 2147483647.0;
  }
  double normal() {
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// count regions of different particles (pixel-integrated), 1 + 0.7 g + 3 % noise, and the
// standard starts (3 pixels and 10 % off; a and c 10 % off).
struct Batch {
  std::vector<double> data;
  std::vector<double> truths;
  std::vector<double> starts4, starts6;
  int32_t count;

  explicit Batch(int32_t n) : count(n) {
    Lcg rng{987654321};
    const std::size_t px = static_cast<std::size_t>(kSize) * kSize;
    std::vector<double> g(px);
    for (int32_t k = 0; k < n; ++k) {
      const double x = (rng.uniform() - 0.5) * 4 * kPix, y = (rng.uniform() - 0.5) * 4 * kPix;
      const double z = 10e-3 + 10e-3 * rng.uniform(), r = 15e-6 + 10e-6 * rng.uniform();
      compute_model(ModelParams{x, y, z, r, kPix, kLambda, 1.0, kSize, kSize}, g.data());
      const double A = 3.141592653589793 * r * r / (kLambda * z);
      for (double v : g) {
        data.push_back(1.0 + 0.7 * (v + 0.03 * A * rng.normal()));
      }
      const double s[6] = {x + 3 * kPix, y - 3 * kPix, z * 1.1, r * 0.9, 0.77, 0.9};
      starts6.insert(starts6.end(), s, s + 6);
      // The 4-parameter fits see the same regions as g + noise: (data - 1) / 0.7.
      starts4.insert(starts4.end(), s, s + 4);
    }
  }
  FitRegions regions() const {
    return FitRegions{data.data(), kSize, kSize, count, kPix, kLambda, 1.0};
  }
};

// One batch on one thread and the same batch on `threads`, alternately; the reported time is the
// parallel batch's median, the counters give both and the speedup.
void BM_FitBatch(benchmark::State &state) {
  const int32_t nparams = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  static const Batch batch(1000);
  static const std::vector<double> data4 = [] {
    std::vector<double> d = batch.data;
    for (double &v : d) {
      v = (v - 1.0) / 0.7;
    }
    return d;
  }();
  FitRegions regions = batch.regions();
  if (nparams == 4) {
    regions.data = data4.data();
  }
  const double *starts = nparams == 4 ? batch.starts4.data() : batch.starts6.data();
  std::vector<FitResult> one(static_cast<std::size_t>(batch.count));
  std::vector<FitResult> many(static_cast<std::size_t>(batch.count));
  std::vector<double> t_one, t_many;
  for (auto _ : state) {
    auto t0 = Clock::now();
    fit_regions(regions, starts, nparams, one.data(), 1);
    t_one.push_back(seconds_since(t0));
    t0 = Clock::now();
    fit_regions(regions, starts, nparams, many.data(), threads);
    const double t = seconds_since(t0);
    t_many.push_back(t);
    state.SetIterationTime(t);
  }
  int converged = 0, evaluations = 0;
  for (const FitResult &r : many) {
    converged += r.status > 0 ? 1 : 0;
    evaluations += r.evaluations;
  }
  state.counters["one_thread_ms"] = 1e3 * median(t_one);
  state.counters["threads_ms"] = 1e3 * median(t_many);
  state.counters["speedup"] = median(t_one) / median(t_many);
  state.counters["us_per_fit_1"] = 1e6 * median(t_one) / batch.count;
  state.counters["converged"] = converged;
  state.counters["evals_per_fit"] = static_cast<double>(evaluations) / batch.count;
}

// estimate_start on a 64 x 64 region (z over a decade, r over 10..40 um, centre 1.5 pixels off)
// beside fit_region with 6 parameters from its result, alternately, one thread, particle varied.
void BM_EstimateStart(benchmark::State &state) {
  omp_set_num_threads(1);
  static const Batch batch(64);
  const FitRegions regions = batch.regions();
  const EstimateRanges ranges{5e-3, 50e-3, 10e-6, 40e-6};
  FitWorkspace *ws = make_fit_workspace();
  std::vector<double> t_est, t_fit;
  int64_t call = 0;
  int ok = 0;
  for (auto _ : state) {
    const int32_t k = static_cast<int32_t>(call++ % batch.count);
    const double *s = &batch.starts6[static_cast<std::size_t>(k) * 6];
    double start[kFitMaxParams];
    auto t0 = Clock::now();
    ok += estimate_start(regions, k, s[0] - 1.5 * kPix, s[1] + 1.5 * kPix, ranges, start, ws);
    const double t = seconds_since(t0);
    t_est.push_back(t);
    state.SetIterationTime(t);
    FitResult r{};
    t0 = Clock::now();
    fit_region(regions, k, start, 6, &r, ws);
    t_fit.push_back(seconds_since(t0));
  }
  free_fit_workspace(ws);
  state.counters["estimate_ms"] = 1e3 * median(t_est);
  state.counters["fit_ms"] = 1e3 * median(t_fit);
  state.counters["estimate_over_fit"] = median(t_est) / median(t_fit);
  state.counters["ok_fraction"] = static_cast<double>(ok) / static_cast<double>(call);
}

// fit_region on one thread, a different particle each call, alternately with the uncertainties for
// correlated noise (as fits report them) and with the white-noise ones (the seam): the added time
// per fit, of regions of side x side (pixel-integrated, 1 + 0.7 g + 3 % noise; g + 3 % noise for
// 4 parameters), medians of alternate calls.
void BM_NoiseErrorsCost(benchmark::State &state) {
  omp_set_num_threads(1);
  const int32_t side = static_cast<int32_t>(state.range(0));
  const int32_t nparams = static_cast<int32_t>(state.range(1));
  const int32_t count = 64;
  const std::size_t px = static_cast<std::size_t>(side) * side;
  Lcg rng{24680 + side};
  std::vector<double> data, starts, g(px);
  for (int32_t k = 0; k < count; ++k) {
    const double x = (rng.uniform() - 0.5) * 4 * kPix, y = (rng.uniform() - 0.5) * 4 * kPix;
    const double z = 10e-3 + 40e-3 * rng.uniform(), r = 15e-6 + 10e-6 * rng.uniform();
    compute_model(ModelParams{x, y, z, r, kPix, kLambda, 1.0, side, side}, g.data());
    const double A = 3.141592653589793 * r * r / (kLambda * z);
    for (double v : g) {
      data.push_back(nparams == 6 ? 1.0 + 0.7 * (v + 0.03 * A * rng.normal())
                                  : v + 0.03 * A * rng.normal());
    }
    // The batches' starts (3 pixels and 10 % off), or near the truth (1 pixel and 3 % off): a
    // fit of fewer evaluations, beside which the errors' fixed cost weighs more.
    const bool near = state.range(2) != 0;
    const double off = near ? 1.0 : 3.0, f = near ? 0.03 : 0.1;
    const double s[6] = {x + off * kPix, y - off * kPix, z * (1 + f), r * (1 - f), 0.77, 0.9};
    starts.insert(starts.end(), s, s + nparams);
  }
  const FitRegions regions{data.data(), side, side, count, kPix, kLambda, 1.0};
  FitWorkspace *ws = make_fit_workspace();
  std::vector<double> t_new, t_white;
  int64_t call = 0, evaluations = 0;
  for (auto _ : state) {
    const int32_t k = static_cast<int32_t>(call++ % count);
    const double *s = &starts[static_cast<std::size_t>(k) * nparams];
    FitResult r{};
    fit_with_white_noise_errors(true);
    auto t0 = Clock::now();
    fit_region(regions, k, s, nparams, &r, ws);
    t_white.push_back(seconds_since(t0));
    fit_with_white_noise_errors(false);
    t0 = Clock::now();
    fit_region(regions, k, s, nparams, &r, ws);
    const double t = seconds_since(t0);
    evaluations += r.evaluations;
    t_new.push_back(t);
    state.SetIterationTime(t);
  }
  free_fit_workspace(ws);
  state.counters["fit_us"] = 1e6 * median(t_new);
  state.counters["white_fit_us"] = 1e6 * median(t_white);
  state.counters["added_us"] = 1e6 * (median(t_new) - median(t_white));
  state.counters["added_fraction"] = median(t_new) / median(t_white) - 1.0;
  state.counters["evals_per_fit"] = static_cast<double>(evaluations) / static_cast<double>(call);
}

// The two parts of that cost apart: the model and its derivatives stored, and correlated_errors.
void BM_NoiseErrorsParts(benchmark::State &state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const int32_t nparams = static_cast<int32_t>(state.range(1));
  const int64_t n = int64_t{side} * side;
  std::vector<double> image(static_cast<std::size_t>(n)), jac(static_cast<std::size_t>(6 * n));
  std::vector<double> data(static_cast<std::size_t>(n));
  JacobianTables tables;
  NoiseWork work;
  Lcg rng{1357};
  std::vector<double> t_jac, t_noise;
  for (auto _ : state) {
    const double z = 10e-3 + 40e-3 * rng.uniform(), r = 15e-6 + 10e-6 * rng.uniform();
    const ModelParams mp{kPix * rng.uniform(), 0.0, z, r, kPix, kLambda, 1.0, side, side};
    auto t0 = Clock::now();
    compute_model_jacobian(mp, image.data(), jac.data(), tables);
    t_jac.push_back(seconds_since(t0));
    for (int64_t i = 0; i < n; ++i) {
      data[static_cast<std::size_t>(i)] = image[static_cast<std::size_t>(i)] + 0.01 * rng.normal();
      jac[static_cast<std::size_t>(4 * n + i)] = image[static_cast<std::size_t>(i)];
      jac[static_cast<std::size_t>(5 * n + i)] = 1.0;
    }
    double errors[6], normal[36];
    for (int k = 0; k < nparams; ++k) { // J'J, as a fit has it
      for (int l = 0; l < nparams; ++l) {
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) {
          sum +=
              jac[static_cast<std::size_t>(k * n + i)] * jac[static_cast<std::size_t>(l * n + i)];
        }
        normal[l * nparams + k] = sum;
      }
    }
    t0 = Clock::now();
    const NoiseRegion region{data.data(), image.data(), jac.data(), nullptr,
                             normal,      nparams,      side,       side};
    correlated_errors(region, work, errors, nullptr);
    const double t = seconds_since(t0);
    t_noise.push_back(t);
    state.SetIterationTime(t);
  }
  state.counters["jacobian_us"] = 1e6 * median(t_jac);
  state.counters["noise_us"] = 1e6 * median(t_noise);
}

} // namespace

BENCHMARK(BM_NoiseErrorsParts)
    ->ArgNames({"side", "nparams"})
    ->Args({64, 4})
    ->Args({64, 6})
    ->Args({128, 6})
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoiseErrorsCost)
    ->ArgNames({"side", "nparams", "near"})
    ->Args({64, 4, 0})
    ->Args({64, 6, 0})
    ->Args({128, 4, 0})
    ->Args({128, 6, 0})
    ->Args({64, 6, 1})
    ->Args({128, 6, 1})
    ->Iterations(640)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FitBatch)
    ->ArgNames({"nparams", "threads"})
    ->Args({4, 6})
    ->Args({6, 6})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateStart)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
