// Times compute_model beside the first version's whole-table path and direct per-pixel
// evaluations (the same bessel_j1, and the C library's j1), with the particle moved slightly on
// every call as a fit moves it; a fit-shaped loop of finite-difference steps; and the evaluation
// alone (the same particle again, so that the kept tables need no fill).
#include "full_table_model.h"
#include "generators.h"
#include "model.h"

#include <benchmark/benchmark.h>
#include <math.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

using namespace zerpina;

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
double libm_jinc(double u) { return u >= 1e-12 ? ::j1(u) / u : 0.5; }
double direct_sinc(double u) { return std::fabs(u) >= 1e-12 ? std::sin(u) / u : 1.0; }

// The same model with sin and a J1 called for every pixel, columns split like the kernel's.
template <double (*Jinc)(double)> void direct_model(const ModelParams &m, double *out) {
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
      const double J = Jinc(g.kj * rho);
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
  direct_model<direct_jinc>(m, direct.data());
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

// The particle of call k: moved by fractions of a pixel and by parts per thousand in z and r, so
// that no two calls in a row share their geometry (nor their fitted tables).
ModelParams moved(const ModelParams &base, int64_t k) {
  ModelParams m = base;
  const double s = static_cast<double>((k * 7919) % 64) / 64.0; // in [0, 1)
  m.x += (s - 0.5) * 0.8 * base.pix;
  m.y += (0.5 - s) * 0.6 * base.pix;
  m.z *= 1.0 + (s - 0.5) * 2e-3;
  m.r *= 1.0 + (0.5 - s) * 2e-3;
  return m;
}

// One whole image per iteration through evaluate(params, out), which returns false on failure.
// Args: image side, mode (0 point-sampled, 1 pixel-integrated), threads.
template <typename Evaluate>
void run_image(benchmark::State &state, Evaluate evaluate, bool move = true) {
  const int n = static_cast<int>(state.range(0));
  const bool integrated = state.range(1) != 0;
  omp_set_num_threads(static_cast<int>(state.range(2)));
  const ModelParams base = particle(n, integrated);
  std::vector<double> out(static_cast<size_t>(n) * n);
  int64_t k = 0;
  for (auto _ : state) {
    if (!evaluate(move ? moved(base, k++) : base, out.data())) {
      state.SkipWithError("a table could not be allocated");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, n, integrated);
}

bool ours(const ModelParams &m, double *out) { return compute_model(m, out); }

void BM_compute_model(benchmark::State &state) { run_image(state, ours); }

void BM_full_table(benchmark::State &state) { run_image(state, full_table_model); }

void BM_direct(benchmark::State &state) {
  run_image(state, [](const ModelParams &m, double *out) {
    direct_model<direct_jinc>(m, out);
    return true;
  });
}

void BM_direct_libm_j1(benchmark::State &state) {
  run_image(state, [](const ModelParams &m, double *out) {
    direct_model<libm_jinc>(m, out);
    return true;
  });
}

// The same particle on every call: the tables the first call filled are kept and fit again, so
// the time is the evaluation alone.
void BM_evaluation(benchmark::State &state) { run_image(state, ours, false); }

// A finite-difference Levenberg-Marquardt step's five calls on a 64 x 64 region, 200 steps:
// the base, then x and y moved by 1e-6 of the pitch, then z and r by 1e-6 of their value.
// Args: mode, threads. Time is per call.
void BM_fit_loop(benchmark::State &state) {
  const bool integrated = state.range(0) != 0;
  omp_set_num_threads(static_cast<int>(state.range(1)));
  const ModelParams start = particle(64, integrated);
  std::vector<double> out(64 * 64);
  for (auto _ : state) {
    for (int step = 0; step < 200; ++step) {
      ModelParams m = moved(start, step);
      ModelParams calls[5] = {m, m, m, m, m};
      calls[1].x += 1e-6 * m.pix;
      calls[2].y += 1e-6 * m.pix;
      calls[3].z *= 1.0 + 1e-6;
      calls[4].r *= 1.0 + 1e-6;
      for (const ModelParams &c : calls) {
        if (!compute_model(c, out.data())) {
          state.SkipWithError("a table could not be allocated");
          return;
        }
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  state.counters["per_call"] = benchmark::Counter(
      1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// An image with no rows and a billion columns: the call does no work per column.
void BM_empty_image(benchmark::State &state) {
  ModelParams m = particle(0, false);
  m.cols = 1000000000;
  double sink = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(compute_model(m, &sink));
  }
}

void sizes_modes_threads(benchmark::internal::Benchmark *b) {
  for (int n : {32, 64, 128, 256, 512, 1024, 2048}) {
    for (int mode : {0, 1}) {
      for (int threads : {1, 6}) {
        b->Args({n, mode, threads});
      }
    }
  }
}

#define ZERPINA_IMAGE_BENCH(fn)                                                                    \
  BENCHMARK(fn)                                                                                    \
      ->Apply(sizes_modes_threads)                                                                 \
      ->ArgNames({"n", "mode", "threads"})                                                         \
      ->UseRealTime()                                                                              \
      ->Unit(benchmark::kMicrosecond)

ZERPINA_IMAGE_BENCH(BM_compute_model);
ZERPINA_IMAGE_BENCH(BM_full_table);
ZERPINA_IMAGE_BENCH(BM_direct);
ZERPINA_IMAGE_BENCH(BM_direct_libm_j1);
ZERPINA_IMAGE_BENCH(BM_evaluation);
BENCHMARK(BM_fit_loop)
    ->ArgsProduct({{0, 1}, {1, 6}})
    ->ArgNames({"mode", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_empty_image)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::AddCustomContext("particle",
                              "x=y=0, z=50 mm, r=25 um, lambda=532 nm, pix=5.5 um, moved on every "
                              "call (but in BM_evaluation); mode 0: N=0, mode 1: N=1");
  benchmark::AddCustomContext("err_rel_A", "max |compute_model - direct| / A over the image");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
