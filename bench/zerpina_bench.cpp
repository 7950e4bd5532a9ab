// Times compute_model beside a direct per-pixel evaluation with the math library, and the table
// builds apart from the evaluation.
#include "generators.h"
#include "lookup_table.h"
#include "model.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

// The default particle of zerpina-render, lengths in micrometres.
ModelParams particle(int n, bool integrated) {
  ModelParams p;
  p.x = 0.0;
  p.y = 0.0;
  p.z = 50000.0;
  p.r = 25.0;
  p.pix = 5.5;
  p.lambda = 0.532;
  p.N = integrated ? 1.0 : 0.0;
  p.rows = n;
  p.cols = n;
  return p;
}

// The per-call quantities of the kernel, derived the same way, for the peer and the table ranges.
struct Geometry {
  double kj, ks, A, kc, p, x0, y0, dxmax, dymax;
  bool integrated;
};

Geometry geometry(const ModelParams &m) {
  Geometry g;
  const double inv = 1.0 / (m.lambda * m.z);
  g.kj = (m.r * kTwoPi) * inv;
  g.ks = kPi * inv;
  g.A = (m.r * m.r) * g.ks;
  g.kc = ((m.N * m.pix) * kPi) * inv;
  g.p = 1.0 < m.N ? m.N * m.pix : m.pix;
  g.x0 = std::floor(-static_cast<double>(m.rows) * 0.5) * g.p;
  g.y0 = std::floor(-static_cast<double>(m.cols) * 0.5) * g.p;
  g.dxmax = std::fmax(std::fabs(m.x - g.x0), std::fabs((m.x - g.x0) - (m.rows - 1) * g.p));
  g.dymax = std::fmax(std::fabs(m.y - g.y0), std::fabs((m.y - g.y0) - (m.cols - 1) * g.p));
  g.integrated = m.N != 0.0 && !std::isnan(m.N);
  return g;
}

double direct_jinc(double u) { return u >= 1e-12 ? bessel_j1(u) / u : 0.5; }
double direct_sinc(double u) { return std::fabs(u) >= 1e-12 ? std::sin(u) / u : 1.0; }

// The same model with sin and bessel_j1 called for every pixel, columns split like the kernel's.
void direct_model(const ModelParams &m, double *out) {
  const Geometry g = geometry(m);
  const int32_t rows = m.rows;
  const int32_t cols = m.cols;
#pragma omp parallel for schedule(static)
  for (int32_t i = 0; i < cols; ++i) {
    const double dy = m.y - (i * g.p + g.y0);
    double *col = out + static_cast<int64_t>(i) * rows;
    for (int32_t j = 0; j < rows; ++j) {
      const double dx = (m.x - g.x0) - j * g.p;
      const double rho2 = dx * dx + dy * dy;
      const double rho = std::sqrt(rho2);
      const double J = direct_jinc(g.kj * rho);
      const double S = std::sin(g.ks * rho2);
      if (g.integrated) {
        const double cy = direct_sinc(std::fabs(dy * g.kc));
        const double cx = direct_sinc(std::fabs(g.kc * dx));
        col[j] = (((g.A * cy) * J) * S) * cx;
      } else {
        col[j] = (g.A * J) * S;
      }
    }
  }
}

// Largest |ours - direct| / A for one size and mode, computed once per run.
double relative_error(int n, bool integrated) {
  static std::map<std::pair<int, bool>, double> cache;
  const auto key = std::make_pair(n, integrated);
  const auto it = cache.find(key);
  if (it != cache.end()) {
    return it->second;
  }
  const ModelParams m = particle(n, integrated);
  std::vector<double> ours(static_cast<size_t>(n) * n), direct(ours.size());
  if (!compute_model(m, ours.data())) {
    return NAN;
  }
  direct_model(m, direct.data());
  double worst = 0.0;
  for (size_t k = 0; k < ours.size(); ++k) {
    worst = std::fmax(worst, std::fabs(ours[k] - direct[k]));
  }
  const double err = worst / geometry(m).A;
  cache.emplace(key, err);
  return err;
}

void set_counters(benchmark::State &state, int n, bool integrated) {
  const double npix = static_cast<double>(n) * n;
  // Inverted rate: seconds of wall time per pixel, shown as e.g. 1.2ns.
  state.counters["per_px"] = benchmark::Counter(
      npix, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["err_rel_A"] = relative_error(n, integrated);
}

// One whole image per iteration through evaluate(params, out), which returns false on failure.
// Args: image side, mode (0 point-sampled, 1 pixel-integrated), threads.
template <typename Evaluate> void run_image(benchmark::State &state, Evaluate evaluate) {
  const int n = static_cast<int>(state.range(0));
  const bool integrated = state.range(1) != 0;
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const ModelParams m = particle(n, integrated);
  std::vector<double> out(static_cast<size_t>(n) * n);
  for (auto _ : state) {
    if (!evaluate(m, out.data())) {
      state.SkipWithError("compute_model could not allocate its tables");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, n, integrated);
}

void BM_compute_model(benchmark::State &state) { run_image(state, compute_model); }

void BM_direct(benchmark::State &state) {
  run_image(state, [](const ModelParams &m, double *out) {
    direct_model(m, out);
    return true;
  });
}

// The table builds of one call (ranges as compute_model sets them for the given side), timed
// apart from their release. Args: image side, mode, threads.
void BM_table_build(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const bool integrated = state.range(1) != 0;
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const ModelParams m = particle(n, integrated);
  const Geometry g = geometry(m);
  const double D = std::sqrt(g.dxmax * g.dxmax + g.dymax * g.dymax);
  double release_s = 0.0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    set_range(j1c_table, (D + g.p) * g.kj);
    if (integrated) {
      set_range(sinc_table, (std::fmax(g.dxmax, g.dymax) + g.p) * g.kc);
    }
    const auto t0 = clock::now();
    init_sintable();
    init_j1ctable();
    if (integrated) {
      init_sinctable();
    }
    const auto t1 = clock::now();
    if (Tsintable == nullptr || Tj1ctable == nullptr || (integrated && Tsinctable == nullptr)) {
      state.SkipWithError("a table could not be allocated");
    }
    benchmark::DoNotOptimize(Tsintable);
    benchmark::DoNotOptimize(Tj1ctable);
    delete_sinctable();
    delete_sintable();
    delete_j1ctable();
    const auto t2 = clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    release_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // The time column is the builds alone; the release is reported beside it.
  state.counters["release_us"] =
      benchmark::Counter(release_s * 1e6, benchmark::Counter::kAvgIterations);
}

void sizes_modes_threads(benchmark::internal::Benchmark *b) {
  for (int n : {64, 256, 1024, 2048}) {
    for (int mode : {0, 1}) {
      for (int threads : {1, 6}) {
        b->Args({n, mode, threads});
      }
    }
  }
}

BENCHMARK(BM_table_build)
    ->Apply(sizes_modes_threads)
    ->ArgNames({"n", "mode", "threads"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_compute_model)
    ->Apply(sizes_modes_threads)
    ->ArgNames({"n", "mode", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_direct)
    ->Apply(sizes_modes_threads)
    ->ArgNames({"n", "mode", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::AddCustomContext(
      "particle", "x=y=0, z=50 mm, r=25 um, lambda=532 nm, pix=5.5 um; mode 0: N=0, mode 1: N=1");
  benchmark::AddCustomContext("err_rel_A", "max |compute_model - direct| / A over the image");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
