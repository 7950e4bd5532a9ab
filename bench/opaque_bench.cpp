// The opaque disc's image and derivatives beside the interference model's, per pixel, on one
// thread, the particle moved on every call; and opaque fits beside interference fits.
#include "bench_timing.h"
#include "fit.h"
#include "jacobian.h"
#include "model.h"
#include "opaque.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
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
  omp_set_num_threads(1);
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
  omp_set_num_threads(1);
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

// Sizes, modes, and Fresnel numbers (in thousandths): the default particle and a near one.
void sizes(benchmark::internal::Benchmark *b) {
  for (int fresnel : {23, 1000}) {
    for (int mode : {0, 1}) {
      for (int n : {64, 128, 256}) {
        b->Args({n, mode, fresnel});
      }
    }
  }
}

} // namespace

BENCHMARK(BM_OpaqueVsModel)
    ->ArgNames({"n", "integrated", "fresnel_e3"})
    ->Apply(sizes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpaqueJacobianVsJacobian)
    ->ArgNames({"n", "integrated", "fresnel_e3"})
    ->Apply(sizes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
