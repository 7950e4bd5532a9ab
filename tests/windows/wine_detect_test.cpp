// Runs zerpina_detect.mexw64 in the stand-in host under Wine: its export, notice and messages, a
// frame of known particles found, byte for byte what the Windows flavour of the detector linked
// into this program gives, for any thread count, and empty outputs of the right widths.
// Usage: zerpina_wine_detect_test <zerpina_detect.mexw64>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "about_text.h"
#include "detect.h"
#include "wine_harness.h"

using namespace zerpina;

namespace {

const std::string kUsage = "Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange)";

// Lengths in micrometres; three particles on an offset, a small frame so that Wine runs it soon.
constexpr double kPix = 5.5, kLambda = 0.532, kN = 1.0, kOffset = 1.0, kNoise = 0.003;
// kCount is both the number of rows in kTruth and the count that check_detection expects to be
// found, so adding a particle changes both.
constexpr int32_t kRows = 128, kCols = 120, kCount = 3;
// The z and r values lie inside the ranges that good_inputs and check_detection search, 8000 to
// 50000 and 5 to 30; a row outside them could not be expected back. Only the first two columns are
// compared with the result.
const double kTruth[kCount][6] = {{-150.0, 110.0, 20000.0, 15.0, 1.0, 0.0},
                                  {140.0, -120.0, 35000.0, 20.0, 1.2, 0.0},
                                  {60.0, 170.0, 12000.0, 10.0, 0.9, 0.0}};

// zerpina's sum of the particles plus Gaussian noise (Park-Miller with Box-Muller).
std::vector<double> make_frame() {
  std::vector<double> frame(size_t(kRows) * size_t(kCols));
  CHECK(
      model_many(&kTruth[0][0], kCount, kOffset, kPix, kLambda, kN, kRows, kCols, frame.data(), 1),
      "the frame's image");
  // The fixed seed repeats the same noise in each run. It must not be a multiple of the modulus,
  // or every draw would be 0 and log(u1) infinite. The state needs 64 bits because the product
  // exceeds 32: 16807 * 20261225 = 340530408575, which leaves 1227992349, a first draw of about
  // 0.5718.
  uint64_t seed = 20261225;
  const auto uniform = [&seed] {
    seed = (16807 * seed) % 2147483647;
    return double(seed) / 2147483647.0;
  };
  for (double &v : frame) {
    // Each element takes two draws, u1 first; swapping them, or using the sine half of the pair as
    // well, would give another frame.
    const double u1 = uniform(), u2 = uniform();
    v += kNoise * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  return frame;
}

// A good call's inputs with the frame given; threshold and numthreads when not negative.
void good_inputs(Inputs &in, std::vector<size_t> dims, const std::vector<double> &frame,
                 double threshold = -1, double threads = -1) {
  // The chain fixes the positions 0 to 5 that the cases in check_messages refer to: frame, pix,
  // lambda, N, zrange, rrange.
  in.add(std::move(dims), frame)
      .scalar(kPix)
      .scalar(kLambda)
      .scalar(kN)
      .add({1, 2}, {8000, 50000})
      .add({1, 2}, {5, 30});
  // Inputs are positional, so numthreads needs a threshold before it: with threshold -1 and
  // threads 4, the 4 would land in the threshold's slot.
  if (threshold >= 0)
    in.scalar(threshold);
  if (threads >= 0)
    in.scalar(threads);
}

// Must be the first to call the module, since the notice is expected from the very first call and
// from none after it.
void check_messages(HostEntry detect) {
  Inputs none;
  Outputs r = call_module(detect, 3, none, 0);
  CHECK(r.printed == ABOUT_TEXT, "the first call prints the notice");
  CHECK(r.status == 1 && r.error == kUsage, "no inputs: " + r.error);

  // Each case spoils one input of a good call: position is its index, and empty values leave the
  // new array as the host created it.
  const struct {
    const char *name;
    int position;
    std::vector<size_t> dims;
    std::vector<double> values;
    bool complex;
    std::string message;
    const char *identifier;
  } cases[] = {
      {"complex frame",
       0,
       {8, 8},
       {},
       true,
       "Error: argument frame is not correct, it should be a real numeric rows x cols matrix\n" +
           kUsage,
       "zerpina:detect:frame"},
      {"pix 0",
       1,
       {1, 1},
       {0.0},
       false,
       "Error: argument pix is not correct, it should be a real double scalar > 0, finite\n" +
           kUsage,
       "zerpina:detect:pix"},
      {"reversed rrange",
       5,
       {1, 2},
       {30, 5},
       false,
       "Error: argument rrange is not correct, it should be a 1x2 matrix [min max] with "
       "0 < min <= max, both finite\n" +
           kUsage,
       "zerpina:detect:rrange"},
      {"Margin beyond the frame",
       9,
       {1, 1},
       {9.0},
       false,
       "Error: argument Margin is not correct, it should be a real double scalar, a whole number "
       ">= 0, at most the frame's shorter side and 1048576\n"
       "Usage: [D,S,info]=zerpina_detect(frame,pix,lambda,N,zrange,rrange"
       "[,threshold=5[,numthreads=6]][,'Model','opaque'][,'Margin',M=0])",
       "zerpina:detect:Margin"},
  };
  for (const auto &c : cases) {
    Inputs in;
    // Threshold and numthreads fill slots 6 and 7, so the name Margin sits in 8 and its value in
    // 9, the position its case replaces. The 8 x 8 frame makes a margin of 9 one more than the
    // shorter side allows.
    good_inputs(in, {8, 8}, {}, 5, 1);
    in.text("Margin").scalar(0);
    mxArray *wrong = host_create_array(HOST_DOUBLE, c.complex, c.dims.size(), c.dims.data());
    if (!c.values.empty())
      std::memcpy(host_real_data(wrong), c.values.data(), c.values.size() * sizeof(double));
    // The array passes to in here, which destroys it with the rest at the end of the iteration.
    in.replace(size_t(c.position), wrong);
    r = call_module(detect, 3, in);
    CHECK(r.printed.empty(), std::string(c.name) + ": the notice is printed once");
    CHECK(r.status == 1 && r.error == c.message, std::string(c.name) + ": " + r.error);
    CHECK(r.identifier == c.identifier, std::string(c.name) + ": identifier " + r.identifier);
  }
  Inputs in;
  good_inputs(in, {8, 8}, {});
  r = call_module(detect, 4, in);
  CHECK(r.status == 1 && r.error == "Too many output arguments!\n" + kUsage,
        "four outputs: " + r.error);
}

void check_detection(HostEntry detect) {
  const std::vector<double> frame = make_frame();
  const DetectFrame f{frame.data(), kRows, kCols, kPix, kLambda, kN};
  // Options not set here keep their defaults, so the comparison below also relies on those
  // agreeing with the threshold of 5 given to the module.
  DetectOptions options;
  options.zmin = 8000;
  options.zmax = 50000;
  options.rmin = 5;
  options.rmax = 30;
  Detection d;
  CHECK(detect_particles(f, options, &d), detect_status_message(d.status));
  CHECK(d.count == kCount, "found " + std::to_string(d.count) + " particles");
  const size_t n = size_t(d.count);
  // Laid out as the module returns them, column-major with a row for each particle: with n = 3,
  // params[1] of particle 2 goes to D[1 * 3 + 2] = D[5].
  std::vector<double> D(6 * n), S(6 * n), info(4 * n);
  for (size_t k = 0; k < n; ++k) {
    const DetectedParticle &p = d.particles[k];
    for (size_t j = 0; j < 6; ++j) {
      D[j * n + k] = p.params[j];
      S[j * n + k] = p.errors[j];
    }
    info[k] = p.snr;
    info[n + k] = p.variance;
    info[2 * n + k] = p.iterations;
    info[3 * n + k] = p.status;
    std::printf("particle %d: x %.3f y %.3f z %.1f r %.3f, snr %.1f, status %d\n", int(k),
                p.params[0], p.params[1], p.params[2], p.params[3], p.snr, int(p.status));
  }
  // D, S and info hold copies by now; d.particles must not be read after this.
  free_detection(&d);
  // Each true particle within half a pixel of one found.
  for (int32_t t = 0; t < kCount; ++t) {
    // Columns 0 and 1 of D are x and y; z and r are not checked against the truth. The true
    // particles lie over 200 apart, so one found particle cannot satisfy two of them within 2.75.
    bool close_by = false;
    for (size_t k = 0; k < n; ++k)
      close_by = close_by || std::hypot(D[k] - kTruth[t][0], D[n + k] - kTruth[t][1]) < 0.5 * kPix;
    CHECK(close_by, "particle " + std::to_string(t) + " is not found where it is");
  }
  // -1 leaves numthreads out, which tests the module's own default beside one and six threads.
  for (double threads : {-1.0, 1.0, 6.0}) {
    Inputs in;
    good_inputs(in, {size_t(kRows), size_t(kCols)}, frame, 5.0, threads);
    const Outputs r = call_module(detect, 3, in);
    const std::string what = "numthreads " + std::to_string(threads);
    CHECK(r.status == 0, what + ": " + r.error);
    CHECK(same_bits(r.out[0], D), what + ": D is not the core's");
    CHECK(same_bits(r.out[1], S), what + ": S is not the core's");
    CHECK(same_bits(r.out[2], info), what + ": info is not the core's");
  }
  // Nothing to report: an empty frame, and none above the threshold.
  for (double threshold : {5.0, 1e9}) {
    // The threshold also picks the frame: 5.0 goes with a 0 x 0 frame, 1e9 with the full frame,
    // whose particles then all fall below it.
    Inputs in;
    if (threshold == 5.0)
      good_inputs(in, {0, 0}, {}, threshold);
    else
      good_inputs(in, {size_t(kRows), size_t(kCols)}, frame, threshold);
    const Outputs r = call_module(detect, 3, in);
    CHECK(r.status == 0, "nothing to report: " + r.error);
    CHECK(r.dims[0] == std::vector<size_t>({0, 6}) && r.dims[1] == std::vector<size_t>({0, 6}) &&
              r.dims[2] == std::vector<size_t>({0, 4}),
          "nothing to report: outputs of the right widths");
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <zerpina_detect.mexw64>\n", argv[0]);
    // 2 marks a wrong command line, apart from the 1 that finish returns for failed checks.
    return 2;
  }
  const std::string path = argv[1];
  HostEntry detect = nullptr;
  LoadedModule *m = load_checked(path, &detect);
  // A failed load has already been counted by load_checked, so skipping the checks still ends in
  // exit code 1.
  if (m != nullptr) {
    check_messages(detect);
    check_detection(detect);
    unload(m);
  }
  return finish("detect");
}
