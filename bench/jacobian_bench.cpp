// Times compute_model_jacobian beside compute_model alone, and a whole Levenberg-Marquardt fit of
// one particle with the analytic derivatives beside one with finite differences of the model and
// beside the fit engine's fit_region.
#include "bench_timing.h"
#include "fit.h"
#include "jacobian.h"
#include "model.h"
#include "seams.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace zerpina;

namespace {

const double kPi = 3.141592653589793;

// The default particle, lengths in micrometres, moved slightly on every call as a fit moves it.
ModelParams particle(int n, bool integrated, int64_t call) {
  const double k = static_cast<double>(call % 64);
  ModelParams p;
  p.x = 0.01 * k;
  p.y = -0.013 * k;
  p.z = 50000.0 * (1.0 + 1e-5 * k);
  p.r = 25.0 * (1.0 - 1e-5 * k);
  p.pix = 5.5;
  p.lambda = 0.532;
  p.N = integrated ? 1.0 : 0.0;
  p.rows = n;
  p.cols = n;
  return p;
}

// What a pair of timed calls writes into: n x n images, the model and its four derivatives.
struct JacobianRun {
  int n;
  bool integrated;
  std::size_t pixels;
  std::vector<double> out, jac;
  explicit JacobianRun(benchmark::State &state)
      : n(static_cast<int>(state.range(0))), integrated(state.range(2) != 0),
        pixels(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)), out(pixels),
        jac(4 * pixels) {
    omp_set_num_threads(static_cast<int>(state.range(1)));
  }
};

// model(call, p) and jacobian(p) alternately, p the particle of the call; the reported time is the
// median of the jacobian calls, the counters give both medians and their ratio.
template <class Model, class Jacobian>
void time_alternately(benchmark::State &state, JacobianRun &run, Model model, Jacobian jacobian) {
  std::vector<double> t_model;
  std::vector<double> t_jac;
  int64_t call = 0;
  for (auto _ : state) {
    ++call;
    const ModelParams p = particle(run.n, run.integrated, call);
    auto t0 = Clock::now();
    model(call, p);
    t_model.push_back(seconds_since(t0));
    benchmark::DoNotOptimize(run.out.data());
    t0 = Clock::now();
    jacobian(p);
    const double t = seconds_since(t0);
    t_jac.push_back(t);
    benchmark::DoNotOptimize(run.jac.data());
    state.SetIterationTime(t);
  }
  const double m = median(t_model);
  const double j = median(t_jac);
  state.counters["model_us"] = 1e6 * m;
  state.counters["jacobian_us"] = 1e6 * j;
  state.counters["ratio"] = j / m;
  state.counters["jac_ns_per_px"] = 1e9 * j / static_cast<double>(run.pixels);
}

// compute_model and compute_model_jacobian, each call at a particle that differs from the call
// before it (the core keeps tables filled for an unchanged scale).
void BM_JacobianVsModel(benchmark::State &state) {
  JacobianRun run(state);
  compute_model_jacobian(particle(run.n, run.integrated, 0), run.out.data(),
                         run.jac.data()); // warm tables, threads
  time_alternately(
      state, run,
      [&](int64_t call, const ModelParams &) {
        compute_model(particle(run.n, run.integrated, call + 32), run.out.data());
      },
      [&](const ModelParams &p) { compute_model_jacobian(p, run.out.data(), run.jac.data()); });
}

// The same pair with caller-owned sets, as a fitter holds them: a ModelTables for the model and a
// JacobianTables for the jacobian, both at the same particle, which moves on every call.
void BM_JacobianVsModelOwnTables(benchmark::State &state) {
  JacobianRun run(state);
  ModelTables model_tables;
  JacobianTables jacobian_tables;
  const ModelParams p0 = particle(run.n, run.integrated, 0);
  compute_model(p0, run.out.data(), model_tables); // warm tables, threads
  compute_model_jacobian(p0, run.out.data(), run.jac.data(), jacobian_tables);
  time_alternately(
      state, run,
      [&](int64_t, const ModelParams &p) { compute_model(p, run.out.data(), model_tables); },
      [&](const ModelParams &p) {
        compute_model_jacobian(p, run.out.data(), run.jac.data(), jacobian_tables);
      });
}

// ---- The fit: the particle of examples/fit_particle.m on a 64 x 64 region, metres. ----

struct Particle {
  double v[4]; // x, y, z, r
};

const Particle kTruth = {{12.3e-6, -7.9e-6, 15e-3, 20e-6}};
const Particle kStart = {{12.3e-6 + 3 * 5.5e-6, -7.9e-6 - 4 * 5.5e-6, 15e-3 * 1.04, 20e-6 * 0.96}};
const double kPix = 5.5e-6;
const double kLambda = 532e-9;
const double kN = 1.0;
const int kSize = 64;

ModelParams params_of(const Particle &q) {
  return ModelParams{q.v[0], q.v[1], q.v[2], q.v[3], kPix, kLambda, kN, kSize, kSize};
}

// The exact model (std::cyl_bessel_j) plus 3 % of its peak in Gaussian noise, fixed seed.
std::vector<double> noisy_data() {
  const ModelParams m = params_of(kTruth);
  const double lz = m.lambda * m.z;
  const double A = kPi * m.r * m.r / lz, kj = 2 * kPi * m.r / lz, ks = kPi / lz;
  const double kc = kPi * m.N * m.pix / lz;
  const double p = m.N > 1 ? m.N * m.pix : m.pix;
  auto sinc = [](double u) { return u == 0 ? 1.0 : std::sin(u) / u; };
  std::vector<double> g(static_cast<std::size_t>(kSize * kSize));
  double peak = 0.0;
  for (int i = 0; i < kSize; ++i) {
    const double dy = m.y - (std::floor(-kSize / 2.0) + i) * p;
    for (int j = 0; j < kSize; ++j) {
      const double dx = m.x - (std::floor(-kSize / 2.0) + j) * p;
      const double rho2 = dx * dx + dy * dy;
      const double u = kj * std::sqrt(rho2);
      const double jinc = u == 0 ? 0.5 : std::cyl_bessel_j(1.0, u) / u;
      const double v = A * jinc * std::sin(ks * rho2) * sinc(kc * dx) * sinc(kc * dy);
      g[static_cast<std::size_t>(i * kSize + j)] = v;
      peak = std::max(peak, std::fabs(v));
    }
  }
  // The example's own generator (Park-Miller, Box-Muller), so both fit the same noise.
  int64_t seed = 20261223;
  auto uniform = [&seed]() {
    seed = (16807 * seed) % 2147483647;
    return static_cast<double>(seed) / 2147483647.0;
  };
  for (double &v : g) {
    const double u1 = uniform();
    const double u2 = uniform();
    v += 0.03 * peak * (std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2));
  }
  return g;
}

// Solves the 4 x 4 system a x = b by elimination with partial pivoting; false when singular.
bool solve4(double a[4][4], double b[4], double x[4]) {
  for (int c = 0; c < 4; ++c) {
    int piv = c;
    for (int r = c + 1; r < 4; ++r) {
      piv = std::fabs(a[r][c]) > std::fabs(a[piv][c]) ? r : piv;
    }
    if (!(a[piv][c] != 0.0)) {
      return false;
    }
    std::swap(a[c], a[piv]);
    std::swap(b[c], b[piv]);
    for (int r = c + 1; r < 4; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 4; ++k) {
        a[r][k] -= f * a[c][k];
      }
      b[r] -= f * b[c];
    }
  }
  for (int c = 3; c >= 0; --c) {
    double s = b[c];
    for (int k = c + 1; k < 4; ++k) {
      s -= a[c][k] * x[k];
    }
    x[c] = s / a[c][c];
  }
  return true;
}

struct FitResult {
  Particle p;
  int model_calls; // compute_model or compute_model_jacobian calls
  int iterations;
};

// Levenberg-Marquardt with Marquardt's diagonal scaling; analytic: every trial point is
// evaluated with its derivatives (one call); finite differences: one model call per trial and
// four more, forward steps of 1e-6 of the pitch (x, y) and of the value (z, r), per accepted one.
FitResult fit(const std::vector<double> &data, bool analytic) {
  const std::size_t n = data.size();
  std::vector<double> g(n), jac(4 * n), gt(n), jt(4 * n), gs(n);
  FitResult res{kStart, 0, 0};
  auto evaluate = [&](const Particle &q, std::vector<double> &image, std::vector<double> &J) {
    if (analytic) {
      compute_model_jacobian(params_of(q), image.data(), J.data());
      ++res.model_calls;
      return;
    }
    compute_model(params_of(q), image.data());
    ++res.model_calls;
  };
  auto differences = [&](const Particle &q, const std::vector<double> &image,
                         std::vector<double> &J) {
    for (int k = 0; k < 4; ++k) {
      Particle s = q;
      const double h = k < 2 ? 1e-6 * kPix : 1e-6 * q.v[k];
      s.v[k] += h;
      compute_model(params_of(s), gs.data());
      ++res.model_calls;
      const double step = s.v[k] - q.v[k];
      for (std::size_t i = 0; i < n; ++i) {
        J[k * n + i] = (gs[i] - image[i]) / step;
      }
    }
  };
  auto cost_of = [&](const std::vector<double> &image) {
    double c = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      c += (data[i] - image[i]) * (data[i] - image[i]);
    }
    return c;
  };
  evaluate(res.p, g, jac);
  if (!analytic) {
    differences(res.p, g, jac);
  }
  double cost = cost_of(g);
  double lambda = 1e-3;
  for (int it = 0; it < 50; ++it) {
    res.iterations = it + 1;
    // J'J and J'r in one pass over the pixels (a fitter's own work, the same for both methods).
    double H[4][4] = {};
    double grad[4] = {};
    for (std::size_t i = 0; i < n; ++i) {
      const double r = data[i] - g[i];
      const double j0 = jac[i], j1 = jac[n + i], j2 = jac[2 * n + i], j3 = jac[3 * n + i];
      grad[0] += j0 * r;
      grad[1] += j1 * r;
      grad[2] += j2 * r;
      grad[3] += j3 * r;
      H[0][0] += j0 * j0;
      H[0][1] += j0 * j1;
      H[0][2] += j0 * j2;
      H[0][3] += j0 * j3;
      H[1][1] += j1 * j1;
      H[1][2] += j1 * j2;
      H[1][3] += j1 * j3;
      H[2][2] += j2 * j2;
      H[2][3] += j2 * j3;
      H[3][3] += j3 * j3;
    }
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < a; ++b) {
        H[a][b] = H[b][a];
      }
    }
    bool accepted = false;
    double delta[4] = {0, 0, 0, 0};
    while (!accepted && lambda < 1e12) {
      double M[4][4];
      double b[4];
      for (int a = 0; a < 4; ++a) {
        for (int c = 0; c < 4; ++c) {
          M[a][c] = H[a][c] + (a == c ? lambda * H[a][a] : 0.0);
        }
        b[a] = grad[a];
      }
      if (!solve4(M, b, delta)) {
        break;
      }
      Particle trial = res.p;
      for (int k = 0; k < 4; ++k) {
        trial.v[k] += delta[k];
      }
      evaluate(trial, gt, jt);
      const double c = cost_of(gt);
      if (c < cost) {
        accepted = true;
        res.p = trial;
        cost = c;
        std::swap(g, gt);
        if (analytic) {
          std::swap(jac, jt);
        } else {
          differences(res.p, g, jac);
        }
        lambda = std::max(lambda * 0.1, 1e-12);
      } else {
        lambda *= 10.0;
      }
    }
    if (!accepted) {
      break;
    }
    // Converged when no parameter moves by more than 1e-6 of its scale.
    const double scale[4] = {kPix, kPix, kTruth.v[2], kTruth.v[3]};
    double largest = 0.0;
    for (int k = 0; k < 4; ++k) {
      largest = std::max(largest, std::fabs(delta[k]) / scale[k]);
    }
    if (largest < 1e-6) {
      break;
    }
  }
  return res;
}

void BM_Fit(benchmark::State &state) {
  const bool analytic = state.range(0) != 0;
  omp_set_num_threads(static_cast<int>(state.range(1)));
  static const std::vector<double> data = noisy_data();
  FitResult r{};
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    r = fit(data, analytic);
    const double t = seconds_since(t0);
    times.push_back(t);
    state.SetIterationTime(t);
  }
  state.counters["fit_ms"] = 1e3 * median(times);
  state.counters["model_calls"] = r.model_calls;
  state.counters["iterations"] = r.iterations;
  state.counters["dx_px"] = (r.p.v[0] - kTruth.v[0]) / kPix;
  state.counters["dy_px"] = (r.p.v[1] - kTruth.v[1]) / kPix;
  state.counters["dz_rel"] = (r.p.v[2] - kTruth.v[2]) / kTruth.v[2];
  state.counters["dr_rel"] = (r.p.v[3] - kTruth.v[3]) / kTruth.v[3];
}

// fit_region (the core's engine; its FitResult, not the loop's) and the hand-written loop above,
// alternately on the same region from the same start, one thread: the reported time is
// fit_region's median, the counters give both medians and their ratio. With 6 parameters the
// data are 1 + 0.7 g + noise and the start has a and c 10 % off.
void BM_FitRegionVsLoop(benchmark::State &state) {
  const int nparams = static_cast<int>(state.range(0));
  omp_set_num_threads(1);
  static const std::vector<double> data4 = noisy_data();
  static const std::vector<double> data6 = [] {
    std::vector<double> d = noisy_data();
    for (double &v : d) {
      v = 1.0 + 0.7 * v;
    }
    return d;
  }();
  const std::vector<double> &data = nparams == 4 ? data4 : data6;
  const FitRegions regions{data.data(), kSize, kSize, 1, kPix, kLambda, kN};
  const double start[kFitMaxParams] = {kStart.v[0], kStart.v[1], kStart.v[2],
                                       kStart.v[3], 0.77,        0.9};
  FitWorkspace *ws = make_fit_workspace();
  zerpina::FitResult r{};
  fit_region(regions, 0, start, nparams, &r, ws); // warm tables
  std::vector<double> t_engine;
  std::vector<double> t_loop;
  FitResult loop{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    loop = fit(data4, true);
    t_loop.push_back(seconds_since(t0));
    t0 = Clock::now();
    fit_region(regions, 0, start, nparams, &r, ws);
    const double t = seconds_since(t0);
    t_engine.push_back(t);
    state.SetIterationTime(t);
  }
  free_fit_workspace(ws);
  const double e = median(t_engine);
  const double l = median(t_loop);
  state.counters["engine_ms"] = 1e3 * e;
  state.counters["loop_ms"] = 1e3 * l;
  state.counters["loop_over_engine"] = l / e;
  state.counters["evaluations"] = r.evaluations;
  state.counters["iterations"] = r.iterations;
  state.counters["loop_calls"] = loop.model_calls;
  state.counters["status"] = r.status;
  state.counters["dx_px"] = (r.params[0] - kTruth.v[0]) / kPix;
  state.counters["dz_rel"] = (r.params[2] - kTruth.v[2]) / kTruth.v[2];
  state.counters["dr_rel"] = (r.params[3] - kTruth.v[3]) / kTruth.v[3];
}

// One 64 x 64 fit by the engine as it is (the sums taken in the derivatives' pass) and by its
// former path (compute_model, the stored Jacobian, then the sums in passes of their own),
// alternately on the same region from the same start, one thread: the reported time is the
// engine's median, fused_speedup the ratio of the medians.
void BM_FitFusedVsStored(benchmark::State &state) {
  const int nparams = static_cast<int>(state.range(0));
  omp_set_num_threads(1);
  std::vector<double> data = noisy_data();
  if (nparams == 6) {
    for (double &v : data) {
      v = 1.0 + 0.7 * v;
    }
  }
  const FitRegions regions{data.data(), kSize, kSize, 1, kPix, kLambda, kN};
  const double start[kFitMaxParams] = {kStart.v[0], kStart.v[1], kStart.v[2],
                                       kStart.v[3], 0.77,        0.9};
  FitWorkspace *ws = make_fit_workspace();
  zerpina::FitResult fused{}, stored{};
  fit_region(regions, 0, start, nparams, &fused, ws); // warm tables
  std::vector<double> t_fused, t_stored;
  int64_t k = 0;
  for (auto _ : state) {
    // The start moves a little on every fit, so that no two fits share their tables' ranges.
    double moved[kFitMaxParams];
    std::copy(start, start + kFitMaxParams, moved);
    moved[0] += 1e-3 * kPix * static_cast<double>(k % 97);
    moved[2] *= 1.0 + 1e-4 * static_cast<double>(k++ % 89);
    fit_with_stored_jacobian(true);
    auto t0 = Clock::now();
    fit_region(regions, 0, moved, nparams, &stored, ws);
    t_stored.push_back(seconds_since(t0));
    fit_with_stored_jacobian(false);
    t0 = Clock::now();
    fit_region(regions, 0, moved, nparams, &fused, ws);
    const double t = seconds_since(t0);
    t_fused.push_back(t);
    state.SetIterationTime(t);
  }
  free_fit_workspace(ws);
  state.counters["fused_ms"] = 1e3 * median(t_fused);
  state.counters["stored_ms"] = 1e3 * median(t_stored);
  state.counters["fused_speedup"] = median(t_stored) / median(t_fused);
  state.counters["evaluations"] = fused.evaluations;
  state.counters["evaluations_stored"] = stored.evaluations;
  state.counters["status"] = fused.status;
  state.counters["status_stored"] = stored.status;
  double worst = 0.0;
  for (int p = 0; p < nparams; ++p) {
    worst = std::fmax(worst, std::fabs(fused.params[p] - stored.params[p]) / stored.errors[p]);
  }
  state.counters["max_diff_in_sigma"] = worst;
}

void sizes(benchmark::internal::Benchmark *b) {
  for (int mode : {0, 1}) {
    for (int threads : {1, 6}) {
      for (int n : {32, 64, 256, 1024}) {
        b->Args({n, threads, mode});
      }
    }
  }
}

} // namespace

BENCHMARK(BM_JacobianVsModel)
    ->ArgNames({"n", "threads", "integrated"})
    ->Apply(sizes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JacobianVsModelOwnTables)
    ->ArgNames({"n", "threads", "integrated"})
    ->Apply(sizes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fit)
    ->ArgNames({"analytic", "threads"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 6})
    ->Args({0, 6})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FitFusedVsStored)
    ->Arg(4)
    ->Arg(6)
    ->ArgName("nparams")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitRegionVsLoop)
    ->ArgNames({"nparams"})
    ->Arg(4)
    ->Arg(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
