// The opaque disc's image and derivatives beside the interference model's, per pixel, on one
// thread (and beside the interference model's team for large images), the particle moved on
// every call; and opaque fits beside interference fits.
#include "bench_timing.h"
#include "fit.h"
#include "jacobian.h"
#include "model.h"
#include "opaque.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace zerpina;

namespace {

// The default particle (micrometres), moved slightly on every call as a fit moves it; fresnel
// scales the distance so that r^2 / (lambda z) takes that value (0: the default 50 mm).
ModelParams particle(int n, bool integrated, int64_t call, double fresnel) {
  const double k = static_cast<double>(call % 64);
  ModelParams p;
  p.x = 0.01 * k;
  p.y = -0.013 * k;
  p.r = 25.0 * (1.0 - 1e-5 * k);
  p.lambda = 0.532;
  const double z = fresnel > 0.0 ? 25.0 * 25.0 / (p.lambda * fresnel) : 50000.0;
  p.z = z * (1.0 + 1e-5 * k);
  p.pix = 5.5;
  p.N = integrated ? 1.0 : 0.0;
  p.rows = n;
  p.cols = n;
  return p;
}

double fresnel_of(benchmark::State &state) { return static_cast<double>(state.range(2)) / 1000.0; }

// compute_model and compute_opaque_model alternately at the same particle, each with its own set;
// the reported time is the opaque call's median, the counters both medians and their ratio.
void BM_OpaqueVsModel(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const bool integrated = state.range(1) != 0;
  const double fresnel = fresnel_of(state);
  omp_set_num_threads(static_cast<int>(state.range(3)));
  std::vector<double> out(static_cast<std::size_t>(n) * n);
  ModelTables model;
  OpaqueTables opaque;
  compute_model(particle(n, integrated, 0, fresnel), out.data(), model);
  compute_opaque_model(particle(n, integrated, 0, fresnel), out.data(), opaque);
  std::vector<double> t_model, t_opaque;
  int64_t call = 0;
  for (auto _ : state) {
    const ModelParams p = particle(n, integrated, ++call, fresnel);
    auto t0 = Clock::now();
    compute_model(p, out.data(), model);
    t_model.push_back(seconds_since(t0));
    benchmark::DoNotOptimize(out.data());
    t0 = Clock::now();
    compute_opaque_model(p, out.data(), opaque);
    const double t = seconds_since(t0);
    t_opaque.push_back(t);
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(t);
  }
  const double m = median(t_model), o = median(t_opaque);
  state.counters["model_ns_px"] = 1e9 * m / (static_cast<double>(n) * n);
  state.counters["opaque_ns_px"] = 1e9 * o / (static_cast<double>(n) * n);
  state.counters["ratio"] = o / m;
}

// compute_model_jacobian and compute_opaque_jacobian alternately, likewise.
void BM_OpaqueJacobianVsJacobian(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const bool integrated = state.range(1) != 0;
  const double fresnel = fresnel_of(state);
  omp_set_num_threads(static_cast<int>(state.range(3)));
  std::vector<double> out(static_cast<std::size_t>(n) * n), jac(4 * out.size());
  JacobianTables model;
  OpaqueTables opaque;
  compute_model_jacobian(particle(n, integrated, 0, fresnel), out.data(), jac.data(), model);
  compute_opaque_jacobian(particle(n, integrated, 0, fresnel), out.data(), jac.data(), opaque);
  std::vector<double> t_model, t_opaque;
  int64_t call = 0;
  for (auto _ : state) {
    const ModelParams p = particle(n, integrated, ++call, fresnel);
    auto t0 = Clock::now();
    compute_model_jacobian(p, out.data(), jac.data(), model);
    t_model.push_back(seconds_since(t0));
    benchmark::DoNotOptimize(jac.data());
    t0 = Clock::now();
    compute_opaque_jacobian(p, out.data(), jac.data(), opaque);
    const double t = seconds_since(t0);
    t_opaque.push_back(t);
    benchmark::DoNotOptimize(jac.data());
    state.SetIterationTime(t);
  }
  const double m = median(t_model), o = median(t_opaque);
  state.counters["model_ns_px"] = 1e9 * m / (static_cast<double>(n) * n);
  state.counters["opaque_ns_px"] = 1e9 * o / (static_cast<double>(n) * n);
  state.counters["ratio"] = o / m;
}

// Sizes, modes, Fresnel numbers (in thousandths: the default particle and a near one) and
// threads (one, as a fit runs them; with 6, compute_model's team beside the opaque model, which
// runs on the calling thread).
void sizes(benchmark::internal::Benchmark *b) {
  for (int fresnel : {23, 1000}) {
    for (int mode : {0, 1}) {
      for (int n : {64, 128, 256}) {
        b->Args({n, mode, fresnel, 1});
      }
    }
  }
  for (int threads : {1, 6}) {
    b->Args({1024, 1, 23, threads});
  }
  b->Args({256, 1, 23, 6});
}

// Fits of one 64 x 64 region with 6 values, alternately of the interference model to its own
// image (c + a g, a dark particle: a < 0) and of the opaque model to its own (c |1 - U|^2), both
// with 2 % noise, from the same start off in every value; the particle and the noise change on
// every call (16 data sets each). Reported: the opaque fit's median, both medians, their ratio.
// At z = 15 mm (r = 20 um: kappa w = 0.09) the opaque image takes the sinc form, at 2.5 mm
// (0.52) a 2 x 2 average a pixel.
void BM_OpaqueFitVsFit(benchmark::State &state) {
  const int n = 64;
  const int sets = 16;
  const std::size_t pixels = static_cast<std::size_t>(n) * n;
  std::vector<double> plain(sets * pixels), opaque(sets * pixels);
  std::vector<double> truths(6 * sets);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 0.02);
  for (int k = 0; k < sets; ++k) {
    double *q = &truths[6 * k];
    q[0] = 3.0 + 0.37 * k;
    q[1] = -2.0 - 0.21 * k;
    q[2] = static_cast<double>(state.range(0)) * (1.0 + 0.01 * k);
    q[3] = 20.0 * (1.0 - 0.005 * k);
    q[5] = 0.9;
    q[4] = -4.0 * q[5];
    const ModelParams mp{q[0], q[1], q[2], q[3], 5.5, 0.532, 1.0, n, n};
    compute_model(mp, &plain[k * pixels]);
    compute_opaque_model(mp, &opaque[k * pixels]);
    for (std::size_t i = 0; i < pixels; ++i) {
      plain[k * pixels + i] = q[5] + q[4] * plain[k * pixels + i] + noise(rng);
      opaque[k * pixels + i] = q[5] * opaque[k * pixels + i] + noise(rng);
    }
  }
  FitWorkspace *ws = make_fit_workspace();
  std::vector<double> t_plain, t_opaque;
  int64_t call = 0;
  double evaluations[2] = {0.0, 0.0};
  for (auto _ : state) {
    const int k = static_cast<int>(call++ % sets);
    const double *q = &truths[6 * k];
    const double start[6] = {q[0] + 3.0, q[1] - 2.0, q[2] * 1.04, q[3] * 0.96, q[4], 1.0};
    FitRegions plain_regions{&plain[k * pixels], n, n, 1, 5.5, 0.532, 1.0, kModelInterference};
    FitRegions opaque_regions{&opaque[k * pixels], n, n, 1, 5.5, 0.532, 1.0, kModelOpaque};
    FitResult r;
    auto t0 = Clock::now();
    fit_region(plain_regions, 0, start, 6, &r, ws);
    t_plain.push_back(seconds_since(t0));
    evaluations[0] += r.evaluations;
    t0 = Clock::now();
    fit_region(opaque_regions, 0, start, 6, &r, ws);
    const double t = seconds_since(t0);
    t_opaque.push_back(t);
    evaluations[1] += r.evaluations;
    state.SetIterationTime(t);
  }
  free_fit_workspace(ws);
  const double m = median(t_plain), o = median(t_opaque);
  state.counters["fit_ms"] = 1e3 * m;
  state.counters["opaque_fit_ms"] = 1e3 * o;
  state.counters["ratio"] = o / m;
  state.counters["evals"] = evaluations[0] / static_cast<double>(call);
  state.counters["opaque_evals"] = evaluations[1] / static_cast<double>(call);
}

} // namespace

BENCHMARK(BM_OpaqueVsModel)
    ->ArgNames({"n", "integrated", "fresnel_e3", "threads"})
    ->Apply(sizes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpaqueJacobianVsJacobian)
    ->ArgNames({"n", "integrated", "fresnel_e3", "threads"})
    ->Apply(sizes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_OpaqueFitVsFit)
    ->ArgName("z_um")
    ->Arg(15000)
    ->Arg(2500)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
