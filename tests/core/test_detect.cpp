// detect_particles and model_many: frames of known particles plus seeded noise found within
// their uncertainties (a faint one beside a bright one, one centred outside the frame), empty
// and featureless frames, identical results for any thread count, and bad input.
#include "detect.h"
#include "model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace zerpina;

namespace {

const double kPix = 5.5; // micrometres
const double kLambda = 0.532;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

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
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

struct Particle {
  double x, y, z, r;
};

// 1 + the sum of the particles' models (each computed alone), plus noise of sigma.
std::vector<double> make_frame(int32_t rows, int32_t cols, const std::vector<Particle> &ps,
                               double sigma, int64_t seed) {
  const int64_t n = static_cast<int64_t>(rows) * cols;
  std::vector<double> frame(n, 1.0), g(n);
  for (const Particle &p : ps) {
    const ModelParams mp{p.x, p.y, p.z, p.r, kPix, kLambda, 0.0, rows, cols};
    EXPECT_TRUE(compute_model(mp, g.data()));
    for (int64_t i = 0; i < n; ++i) {
      frame[i] += g[i];
    }
  }
  Noise noise{seed};
  for (double &v : frame) {
    v += sigma * noise.normal();
  }
  return frame;
}

DetectOptions options(int32_t threads) {
  DetectOptions o;
  o.zmin = 10000.0;
  o.zmax = 100000.0;
  o.rmin = 10.0;
  o.rmax = 40.0;
  o.threads = threads;
  return o;
}

// The found particle nearest to p (in x, y), or null.
const DetectedParticle *nearest(const Detection &d, const Particle &p) {
  const DetectedParticle *best = nullptr;
  double best2 = 0.0;
  for (int32_t k = 0; k < d.count; ++k) {
    const double dx = d.particles[k].params[0] - p.x, dy = d.particles[k].params[1] - p.y;
    if (best == nullptr || dx * dx + dy * dy < best2) {
      best = &d.particles[k];
      best2 = dx * dx + dy * dy;
    }
  }
  return best;
}

// Each particle found, x, y, z within 3 sigma (and 2 pixels); no other particle reported.
void expect_found(const Detection &d, const std::vector<Particle> &ps) {
  ASSERT_EQ(d.status, kDetectOk);
  EXPECT_EQ(d.count, static_cast<int32_t>(ps.size()));
  for (const Particle &p : ps) {
    const DetectedParticle *f = nearest(d, p);
    ASSERT_NE(f, nullptr);
    SCOPED_TRACE(::testing::Message() << "particle at " << p.x << ", " << p.y << ", z " << p.z);
    EXPECT_LT(std::hypot(f->params[0] - p.x, f->params[1] - p.y), 2.0 * kPix);
    EXPECT_LE(std::fabs(f->params[0] - p.x), 3.0 * f->errors[0]);
    EXPECT_LE(std::fabs(f->params[1] - p.y), 3.0 * f->errors[1]);
    EXPECT_LE(std::fabs(f->params[2] - p.z), 3.0 * f->errors[2]);
    EXPECT_GT(f->status, 0);
    EXPECT_GT(f->snr, 5.0);
  }
}

// Eight particles at least 40 pixels apart over depths 11 to 98 mm, noise 0.003 (their
// amplitudes pi r^2 / (lambda z) are 5 to 60 times that).
const std::vector<Particle> kEight = {
    {-336.9, -2.2, 10679.0, 19.5},  {-1209.9, 937.8, 22377.0, 14.2},
    {-458.1, -313.4, 76119.0, 39.0}, {501.0, -906.3, 22241.0, 38.5},
    {131.9, 1102.1, 66660.0, 26.9},  {347.0, 658.8, 43769.0, 35.0},
    {-983.3, -1045.8, 16090.0, 24.7}, {-722.3, 1057.1, 98255.0, 30.1}};

TEST(Detect, FindsEveryParticleOfAFrameWithinItsUncertainties) {
  const auto frame = make_frame(512, 512, kEight, 0.003, 11);
  Detection d;
  ASSERT_TRUE(detect_particles({frame.data(), 512, 512, kPix, kLambda, 0.0}, options(4), &d));
  expect_found(d, kEight);
  EXPECT_EQ(d.binning, 4); // 22 um search pixels: the 10 mm templates' first zones still resolved
  EXPECT_NEAR(d.noise, 0.003, 0.003); // estimated from the residual
  EXPECT_EQ(d.missing, 0);
  for (int32_t k = 1; k < d.count; ++k) {
    EXPECT_GE(d.particles[k - 1].snr, d.particles[k].snr); // strongest first
  }
  free_detection(&d);
  EXPECT_EQ(d.particles, nullptr);
}

TEST(Detect, FindsAFaintParticleBesideABrightOne) {
  // Amplitudes 0.41 and 0.011 (4 times the noise), 60 pixels apart.
  const std::vector<Particle> ps = {{-100.0, 50.0, 18000.0, 35.0}, {230.0, 50.0, 60000.0, 14.0}};
  const auto frame = make_frame(256, 256, ps, 0.0028, 5);
  Detection d;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, options(4), &d));
  expect_found(d, ps);
  free_detection(&d);
}

TEST(Detect, FindsAParticleCentredOutsideTheFrameWithinTheMargin) {
  // 20 pixels beyond the last row; its rings reach in.
  const std::vector<Particle> ps = {{(128 + 20) * kPix, 30.0, 30000.0, 25.0}};
  const auto frame = make_frame(256, 256, ps, 0.003, 3);
  DetectOptions o = options(4);
  Detection d;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, o, &d));
  EXPECT_EQ(d.count, 0) << "outside the searched area without a margin";
  o.margin = 30;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, o, &d));
  expect_found(d, ps);
  free_detection(&d);
}

TEST(Detect, FramesWithNothingToFindGiveNoParticles) {
  const int32_t n = 128;
  const std::vector<double> flat(n * n, 1.0);
  const auto noise = make_frame(n, n, {}, 0.01, 9);
  std::vector<double> gone(n * n, kNaN);
  struct Case {
    const char *name;
    const double *data;
    int32_t rows, cols;
  } cases[] = {{"empty", nullptr, 0, 0},      {"no columns", flat.data(), n, 0},
               {"constant", flat.data(), n, n}, {"noise only", noise.data(), n, n},
               {"all missing", gone.data(), n, n}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Detection d;
    EXPECT_TRUE(
        detect_particles({c.data, c.rows, c.cols, kPix, kLambda, 0.0}, options(2), &d));
    EXPECT_EQ(d.status, kDetectOk);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.particles, nullptr);
    free_detection(&d);
  }
}

TEST(Detect, MissingPixelsAreCountedAndLeftOut) {
  const std::vector<Particle> ps = {{-50.0, 40.0, 25000.0, 25.0}};
  auto frame = make_frame(256, 256, ps, 0.003, 21);
  // A dead column and a few hot pixels, one near the particle.
  for (int32_t j = 0; j < 256; ++j) {
    frame[200 * 256 + j] = kNaN;
  }
  frame[130 * 256 + 120] = std::numeric_limits<double>::infinity();
  frame[10 * 256 + 10] = -std::numeric_limits<double>::infinity();
  Detection d;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, options(3), &d));
  EXPECT_EQ(d.missing, 258);
  expect_found(d, ps);
  free_detection(&d);
}

TEST(Detect, ResultsAreTheSameBitForBitForAnyThreadCount) {
  const auto frame = make_frame(512, 512, kEight, 0.003, 11);
  Detection one;
  ASSERT_TRUE(detect_particles({frame.data(), 512, 512, kPix, kLambda, 0.0}, options(1), &one));
  ASSERT_GT(one.count, 0);
  for (int32_t threads : {2, 5, 64}) {
    SCOPED_TRACE(threads);
    Detection many;
    ASSERT_TRUE(
        detect_particles({frame.data(), 512, 512, kPix, kLambda, 0.0}, options(threads), &many));
    ASSERT_EQ(many.count, one.count);
    for (int32_t k = 0; k < one.count; ++k) {
      const DetectedParticle &a = one.particles[k], &b = many.particles[k];
      // Field by field: the record's padding holds nothing.
      EXPECT_EQ(std::memcmp(a.params, b.params, sizeof a.params), 0) << k;
      EXPECT_EQ(std::memcmp(a.errors, b.errors, sizeof a.errors), 0) << k;
      EXPECT_EQ(std::memcmp(&a.snr, &b.snr, sizeof a.snr), 0) << k;
      EXPECT_EQ(std::memcmp(&a.variance, &b.variance, sizeof a.variance), 0) << k;
      EXPECT_EQ(a.iterations, b.iterations);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.pixels, b.pixels);
    }
    EXPECT_EQ(many.noise, one.noise);
    free_detection(&many);
  }
  free_detection(&one);
}

TEST(Detect, BadInputIsRefusedWithItsStatusAndNoParticles) {
  const std::vector<double> frame(64 * 64, 1.0);
  const DetectFrame good{frame.data(), 64, 64, kPix, kLambda, 0.0};
  struct Case {
    const char *name;
    DetectFrame f;
    DetectOptions o;
    int32_t status;
  };
  std::vector<Case> cases;
  const auto frame_case = [&](const char *name, DetectFrame f) {
    cases.push_back({name, f, options(1), kDetectBadFrame});
  };
  const auto option_case = [&](const char *name, int32_t status, auto change) {
    DetectOptions o = options(1);
    change(o);
    cases.push_back({name, good, o, status});
  };
  frame_case("null data", {nullptr, 64, 64, kPix, kLambda, 0.0});
  frame_case("negative rows", {frame.data(), -1, 64, kPix, kLambda, 0.0});
  frame_case("zero pix", {frame.data(), 64, 64, 0.0, kLambda, 0.0});
  frame_case("NaN lambda", {frame.data(), 64, 64, kPix, kNaN, 0.0});
  frame_case("negative N", {frame.data(), 64, 64, kPix, kLambda, -1.0});
  option_case("zmin 0", kDetectBadRanges, [](DetectOptions &o) { o.zmin = 0.0; });
  option_case("zmin > zmax", kDetectBadRanges, [](DetectOptions &o) { o.zmin = 2e5; });
  option_case("NaN rmax", kDetectBadRanges, [](DetectOptions &o) { o.rmax = kNaN; });
  option_case("rmin > rmax", kDetectBadRanges, [](DetectOptions &o) { o.rmin = 50.0; });
  option_case("threshold 0", kDetectBadOptions, [](DetectOptions &o) { o.threshold = 0.0; });
  option_case("NaN threshold", kDetectBadOptions, [](DetectOptions &o) { o.threshold = kNaN; });
  option_case("negative noise", kDetectBadOptions, [](DetectOptions &o) { o.noise = -1.0; });
  option_case("negative margin", kDetectBadOptions, [](DetectOptions &o) { o.margin = -1; });
  option_case("region 4", kDetectBadOptions, [](DetectOptions &o) { o.region = 4; });
  option_case("negative limit", kDetectBadOptions, [](DetectOptions &o) { o.max_particles = -2; });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Detection d;
    EXPECT_FALSE(detect_particles(c.f, c.o, &d));
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.particles, nullptr);
    EXPECT_STRNE(detect_status_message(d.status), "unknown detection status");
  }
  EXPECT_FALSE(detect_particles(good, options(1), nullptr));
}

TEST(Detect, AFrameTooLargeForMemoryFailsCleanly) {
  // 2^31 - 1 squared pixels: no storage of that size exists; nothing is read.
  const double one = 1.0;
  const int32_t huge = 2147483647;
  Detection d;
  DetectOptions o = options(1);
  EXPECT_FALSE(detect_particles({&one, huge, huge, kPix, kLambda, 0.0}, o, &d));
  EXPECT_EQ(d.status, kDetectOutOfMemory);
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(d.missing, 0);
}

// Margins and region sides at the edges of their ranges: refused before any size is formed or
// any storage asked for (a margin of 2^20 about a small frame once asked for terabytes, a region
// of 1e9 overflowed the widest region's side), accepted up to the edge.
TEST(Detect, MarginsAndRegionsAreCheckedAgainstTheirRangesFirst) {
  const auto frame = make_frame(64, 48, {}, 0.003, 7);
  const struct {
    const char *name;
    int32_t rows, cols, margin, region;
    bool accepted;
  } cases[] = {
      {"margin the shorter side", 64, 48, 48, 64, true},
      {"margin beyond the shorter side", 64, 48, 49, 64, false},
      {"margin 2^20", 64, 48, kMaxMargin, 64, false},
      {"margin 2^31 - 1", 64, 48, INT32_MAX, 64, false},
      {"empty frame, margin 30", 0, 0, 30, 64, true},
      {"empty frame, margin above 2^20", 0, 48, kMaxMargin + 1, 64, false},
      {"region 8", 64, 48, 0, 8, true},
      {"region 2^20", 64, 48, 0, kMaxRegion, true},
      {"region above 2^20", 64, 48, 0, kMaxRegion + 1, false},
      {"region 1e9", 64, 48, 0, 1000000000, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DetectOptions o = options(2);
    o.margin = c.margin;
    o.region = c.region;
    Detection d;
    EXPECT_EQ(detect_particles({frame.data(), c.rows, c.cols, kPix, kLambda, 0.0}, o, &d),
              c.accepted);
    EXPECT_EQ(d.status, c.accepted ? kDetectOk : kDetectBadOptions);
    EXPECT_EQ(d.count, 0);
    free_detection(&d);
  }
}

TEST(ModelMany, IsTheOffsetPlusEachParticlesModelTimesItsAmplitude) {
  const int32_t rows = 70, cols = 45; // tiles that do not divide the columns
  const double ps[3][6] = {{-30.0, 20.0, 20000.0, 20.0, 1.5, 7.0},
                           {100.0, -60.0, 50000.0, 30.0, -0.5, 7.0},
                           {400.0, 300.0, 80000.0, 15.0, 2.0, 7.0}}; // outside the frame
  std::vector<double> expect(rows * cols, 0.25), g(rows * cols);
  for (const auto &p : ps) {
    const ModelParams mp{p[0], p[1], p[2], p[3], kPix, kLambda, 0.0, rows, cols};
    ASSERT_TRUE(compute_model(mp, g.data()));
    for (size_t i = 0; i < g.size(); ++i) {
      expect[i] += p[4] * g[i];
    }
  }
  std::vector<double> one(rows * cols), many(rows * cols);
  ASSERT_TRUE(model_many(&ps[0][0], 3, 0.25, kPix, kLambda, 0.0, rows, cols, one.data(), 1));
  ASSERT_TRUE(model_many(&ps[0][0], 3, 0.25, kPix, kLambda, 0.0, rows, cols, many.data(), 7));
  EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0);
  for (size_t i = 0; i < expect.size(); ++i) {
    // Tiles have grids of their own: the same values to table accuracy.
    ASSERT_NEAR(one[i], expect[i], 1e-6) << "element " << i;
  }
  // No particles: the offset alone; bad sizes refused.
  ASSERT_TRUE(model_many(nullptr, 0, 3.0, kPix, kLambda, 0.0, rows, cols, one.data(), 2));
  EXPECT_EQ(one[0], 3.0);
  EXPECT_EQ(one.back(), 3.0);
  EXPECT_FALSE(model_many(nullptr, 1, 0.0, kPix, kLambda, 0.0, rows, cols, one.data(), 2));
  EXPECT_FALSE(model_many(&ps[0][0], 3, 0.0, kPix, kLambda, 0.0, -1, cols, one.data(), 2));
}

} // namespace
