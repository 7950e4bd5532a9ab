// Runs zerpina_fit.mexw64 and zerpina_estimate.mexw64 in the stand-in host under Wine: their
// export, notice and messages, and outputs byte for byte those of the Windows flavour of the fit
// engine linked into this program, for any thread count.
// Usage: zerpina_wine_fit_test <zerpina_fit.mexw64> <zerpina_estimate.mexw64>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "about_text.h"
#include "fit.h"
#include "model.h"
#include "wine_harness.h"

using namespace zerpina;

namespace {

// The messages are compared with == against strings built from these two, so a changed space or
// comma in either module's usage text fails the test.
const std::string kFitUsage = "Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N)";
const std::string kEstimateUsage = "Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange)";

// Lengths in micrometres; small regions, so that the run stays short under Wine.
constexpr double kPix = 5.5, kLambda = 0.532, kN = 1.0;
// A region has 28 * 24 = 672 pixels and the stack of three 2016 values; region k starts at 672 *
// k.
constexpr int32_t kRows = 28, kCols = 24, kCount = 3;
// Each row is x, y, z, r, the order in which ModelParams, the start values and the fitted
// parameters take them. x and y are in pixels, z and r in micrometres.
const double kParticles[kCount][4] = {
    {3.0, -2.0, 20000.0, 12.0}, {-8.5, 6.0, 15000.0, 10.0}, {1.0, 11.0, 26000.0, 14.0}};

// Region k: the model of particle k plus a fixed pattern of noise of 2 % of its peak; scaled
// (c + a * g, a = 1.5, c = 0.1 of the peak) for fits of six parameters.
std::vector<double> make_regions(bool scaled) {
  const size_t pixels = size_t(kRows) * size_t(kCols);
  std::vector<double> data(pixels * kCount);
  for (int32_t k = 0; k < kCount; ++k) {
    // The image is computed straight into region k's slice of the stack and then altered in place,
    // so no copy of the clean image remains.
    const double *p = kParticles[k];
    const ModelParams m{p[0], p[1], p[2], p[3], kPix, kLambda, kN, kRows, kCols};
    double *g = data.data() + pixels * size_t(k);
    CHECK(compute_model(m, g), "the regions' images");
    // The peak has to be known before the second loop, which overwrites g: noise and offset are
    // both fractions of the clean image's peak.
    double peak = 0.0;
    for (size_t i = 0; i < pixels; ++i)
      peak = std::fmax(peak, std::fabs(g[i]));
    // The gain applies to the noise too. With a peak of 1, a clean value of 1 and no noise becomes
    // 0.1 + 1.5 * 1 = 1.6, and the noise amplitude grows from 0.02 to 0.03.
    const double a = scaled ? 1.5 : 1.0, c = scaled ? 0.1 * peak : 0.0;
    for (size_t i = 0; i < pixels; ++i)
      g[i] = c + a * (g[i] + 0.02 * peak * std::sin(0.7 * double(i) + double(k)));
  }
  return data;
}

// Starts a few per cent and pixels off, K x n in MATLAB's layout and as the core's rows.
void make_starts(int32_t nparams, std::vector<double> *column_major, std::vector<double> *rows) {
  column_major->assign(size_t(kCount * nparams), 0.0);
  rows->assign(size_t(kCount * nparams), 0.0);
  for (int32_t k = 0; k < kCount; ++k) {
    const double *p = kParticles[k];
    // Entries five and six are gain and offset, copied only for six parameters. Particle 0 starts
    // at 5, -3.5, 20600, 11.64, so the fit has real work to do in each of the first four.
    const double start[6] = {p[0] + 2.0, p[1] - 1.5, 1.03 * p[2], 0.97 * p[3], 1.4, 0.0};
    for (int32_t j = 0; j < nparams; ++j) {
      (*column_major)[size_t(j * kCount + k)] = start[j];
      (*rows)[size_t(k * nparams + j)] = start[j];
    }
  }
}

// The expected values come from one single-threaded run of the linked engine; each call of the
// module must then reproduce them bit for bit, whatever its thread count.
void check_fit(HostEntry fit) {
  for (int32_t nparams : {4, 6}) {
    // A four-parameter fit has no gain or offset to absorb the scaling, so it gets the unscaled
    // regions.
    const std::vector<double> data = make_regions(nparams == 6);
    const FitRegions regions{data.data(), kRows, kCols, kCount, kPix, kLambda, kN};
    const std::string name = std::to_string(nparams) + " parameters";
    std::vector<double> p0, starts;
    make_starts(nparams, &p0, &starts);
    std::vector<FitResult> results(kCount);
    CHECK(fit_regions(regions, starts.data(), nparams, results.data(), 1), name);
    std::vector<double> P, S, info(5 * kCount);
    // Parameters run in the outer loop because P and S are K x n in column-major order: all
    // regions of parameter 0 come first, then those of parameter 1.
    for (int32_t j = 0; j < nparams; ++j) {
      for (int32_t k = 0; k < kCount; ++k) {
        P.push_back(results[size_t(k)].params[j]);
        S.push_back(results[size_t(k)].errors[j]);
      }
    }
    for (int32_t k = 0; k < kCount; ++k) {
      const FitResult &r = results[size_t(k)];
      // info is K x 5, one column per quantity, so the status of region 1 lands at 3 * 3 + 1 = 10.
      info[size_t(k)] = r.variance;
      info[size_t(kCount + k)] = r.iterations;
      info[size_t(2 * kCount + k)] = r.evaluations;
      info[size_t(3 * kCount + k)] = r.status;
      info[size_t(4 * kCount + k)] = double(r.pixels);
      // Without this check, two fits that fail in the same way would still compare as equal.
      CHECK(r.status > 0, name + ": region " + std::to_string(k) + " did not converge");
      std::printf("%s, region %d: status %d after %d evaluations, z %.6f (true %.1f)\n",
                  name.c_str(), int(k), int(r.status), int(r.evaluations), r.params[2],
                  kParticles[k][2]);
    }
    // A value of -1 leaves the optional last argument out, which tests the module's default thread
    // count.
    for (double threads : {-1.0, 1.0, 6.0}) {
      Inputs in;
      in.add({size_t(kRows), size_t(kCols), size_t(kCount)}, data)
          .add({size_t(kCount), size_t(nparams)}, p0)
          .scalar(kPix)
          .scalar(kLambda)
          .scalar(kN);
      if (threads > 0)
        in.scalar(threads);
      const Outputs r = call_module(fit, 3, in);
      const std::string what = name + ", numthreads " + std::to_string(threads);
      CHECK(r.status == 0, what + ": " + r.error);
      CHECK(same_bits(r.out[0], P), what + ": P is not the core's");
      CHECK(same_bits(r.out[1], S), what + ": S is not the core's");
      CHECK(same_bits(r.out[2], info), what + ": info is not the core's");
    }
  }
  // K = 0 is valid input: the call has to succeed with empty outputs and not report a wrong size.
  Inputs empty;
  empty.add({size_t(kRows), size_t(kCols), 0}).add({0, 6}).scalar(kPix).scalar(kLambda).scalar(kN);
  const Outputs r = call_module(fit, 3, empty);
  CHECK(r.status == 0 && r.out[0].empty() && r.out[2].empty(), "no regions: " + r.error);
}

// Camera counts in uint16 and single fit as their values in double: the module's conversion,
// and the host operations it imports for them (mxGetClassID, mxGetData) resolved under Windows.
void check_camera_data(HostEntry fit) {
  std::vector<double> counts = make_regions(false);
  double peak = 0.0;
  for (double v : counts)
    peak = std::fmax(peak, std::fabs(v));
  for (double &v : counts)
    v = std::round(70.0 + 50.0 * v / peak);
  std::vector<double> p0, starts;
  make_starts(6, &p0, &starts);
  for (int32_t k = 0; k < kCount; ++k) {
    // The gain and offset columns must match the counts' scale; the shared starts of 1.4 and 0
    // belong to the other scaling. Here 50 / peak and 70 are the factors used to make the counts.
    p0[size_t(4 * kCount + k)] = 50.0 / peak;
    p0[size_t(5 * kCount + k)] = 70.0;
  }
  const size_t dims[3] = {size_t(kRows), size_t(kCols), size_t(kCount)};
  Inputs in;
  in.add({dims[0], dims[1], dims[2]}, counts).add({size_t(kCount), 6}, p0).scalar(kPix);
  in.scalar(kLambda).scalar(kN);
  const Outputs as_double = call_module(fit, 3, in);
  CHECK(as_double.status == 0, "camera counts as double: " + as_double.error);
  for (int32_t cls : {HOST_UINT16, HOST_SINGLE}) {
    mxArray *a = host_create_array(cls, false, 3, dims);
    for (size_t i = 0; i < counts.size(); ++i) {
      // The host's data pointer is untyped, so the element type written must match the class the
      // array was created with.
      if (cls == HOST_UINT16)
        static_cast<uint16_t *>(host_real_data(a))[i] = static_cast<uint16_t>(counts[i]);
      else
        static_cast<float *>(host_real_data(a))[i] = static_cast<float>(counts[i]);
    }
    // The inputs free the previous array and own this one from now on, so it must not be destroyed
    // here. P0 and the scalars stay the same for each class.
    in.replace(0, a);
    const Outputs r = call_module(fit, 3, in);
    const std::string what = cls == HOST_UINT16 ? "uint16 data" : "single data";
    CHECK(r.status == 0, what + ": " + r.error);
    for (int i = 0; i < 3; ++i)
      CHECK(same_bits(r.out[i], as_double.out[i]), what + " does not fit as its values in double");
  }
}

// The module gets the centres as a K x 2 column-major matrix, the engine as x, y pairs. For region
// 1 that is xy[1] and xy[4] against centres[2] and centres[3].
void check_estimate(HostEntry estimate, const std::vector<double> &data) {
  const FitRegions regions{data.data(), kRows, kCols, kCount, kPix, kLambda, kN};
  std::vector<double> xy(2 * kCount), centres(2 * kCount);
  for (int32_t k = 0; k < kCount; ++k) {
    xy[size_t(k)] = centres[size_t(2 * k)] = kParticles[k][0];
    xy[size_t(kCount + k)] = centres[size_t(2 * k + 1)] = kParticles[k][1];
  }
  std::vector<double> starts(6 * kCount), expected(6 * kCount);
  // The same limits go to the module below as zrange and rrange. The true z of 15000 to 26000 and
  // r of 10 to 14 lie inside them.
  CHECK(estimate_starts(regions, centres.data(), {8000, 40000, 5, 25}, starts.data(), nullptr, 1),
        "estimate_starts");
  // The engine writes six values per region, the module K values per parameter, so the expected
  // result is transposed: starts[8] (region 1, z) becomes expected[7].
  for (int32_t k = 0; k < kCount; ++k)
    for (int32_t j = 0; j < 6; ++j)
      expected[size_t(j * kCount + k)] = starts[size_t(6 * k + j)];
  for (double threads : {1.0, 6.0}) {
    Inputs in;
    in.add({size_t(kRows), size_t(kCols), size_t(kCount)}, data)
        .add({size_t(kCount), 2}, xy)
        .scalar(kPix)
        .scalar(kLambda)
        .scalar(kN)
        .add({1, 2}, {8000, 40000})
        .add({1, 2}, {5, 25})
        .scalar(threads);
    const Outputs r = call_module(estimate, 1, in);
    CHECK(r.status == 0, "estimate: " + r.error);
    CHECK(same_bits(r.out[0], expected), "the estimate is not the core's");
  }
}

// The order matters: the notice checks need the very first call of each module, and the later
// checks rely on it having been printed already.
void run(const std::string &fit_path, const std::string &estimate_path) {
  HostEntry fit = nullptr, estimate = nullptr;
  LoadedModule *mf = load_checked(fit_path, &fit);
  LoadedModule *me = load_checked(estimate_path, &estimate);
  if (mf == nullptr || me == nullptr)
    return;

  // Each module's notice on its first call, then the messages.
  Inputs none;
  Outputs r = call_module(fit, 1, none, 0);
  CHECK(r.printed == ABOUT_TEXT, "zerpina_fit's first call prints the notice");
  CHECK(r.status == 1 && r.error == kFitUsage, "no inputs: " + r.error);
  r = call_module(estimate, 1, none, 0);
  CHECK(r.printed == ABOUT_TEXT, "zerpina_estimate's first call prints the notice");
  CHECK(r.status == 1 && r.error == kEstimateUsage, "no inputs: " + r.error);

  {
    Inputs in;
    // P0 is a valid 2 x 4 for K = 2, so the complex flag of data is the only fault.
    in.add({4, 4, 2}, {}, true).add({2, 4}).scalar(kPix).scalar(kLambda).scalar(kN);
    r = call_module(fit, 3, in);
    CHECK(r.printed.empty(), "the notice is printed once");
    CHECK(r.status == 1 && r.error == "Error: argument data is not correct, it should be a real "
                                      "numeric rows x cols x K array\n" +
                                          kFitUsage,
          "complex data: " + r.error);
  }
  {
    Inputs in;
    in.add({4, 4, 2}).add({2, 5}).scalar(kPix).scalar(kLambda).scalar(kN);
    r = call_module(fit, 3, in);
    CHECK(r.status == 1 && r.error == "Error: argument P0 is not correct, it should be a Kx4 or "
                                      "Kx6 matrix, K = size(data,3)\n" +
                                          kFitUsage,
          "P0 of 5 columns: " + r.error);
    // P0 is still wrong here, yet the message expected is about the outputs: their count is tested
    // before P0.
    r = call_module(fit, 4, in);
    CHECK(r.status == 1 && r.error == "Too many output arguments!\n" + kFitUsage,
          "four outputs: " + r.error);
  }
  {
    Inputs in;
    in.add({4, 4, 2}).add({2, 2}).scalar(kPix).scalar(kLambda).scalar(kN);
    // rrange is in order, so only the reversed zrange can be named in the message.
    in.add({1, 2}, {8000, 4000}).add({1, 2}, {5, 25});
    r = call_module(estimate, 1, in);
    CHECK(r.status == 1 && r.error == "Error: argument zrange is not correct, it should be a 1x2 "
                                      "matrix [min max] with 0 < min <= max, both finite\n" +
                                          kEstimateUsage,
          "reversed zrange: " + r.error);
  }

  check_fit(fit);
  check_camera_data(fit);
  check_estimate(estimate, make_regions(true));

  // The entry pointers are dead after this, so no call may follow.
  unload(mf);
  unload(me);
}

} // namespace

int main(int argc, char **argv) {
  return two_module_main(argc, argv, "<zerpina_fit.mexw64> <zerpina_estimate.mexw64>", "fit", run);
}
