// detect_particles and model_many: frames of known particles plus seeded noise found within
// their uncertainties (a faint one beside a bright one, one centred outside the frame, dark and
// bright ones, propagated opaque discs), no fit reported that lies outside the ranges or that no
// particle could give, empty and featureless frames, identical results for any thread count, and
// bad input.
#include "detect.h"
#include "kept_team.h"
#include "model.h"
#include "seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace zerpina;

namespace {

const double kPix = 5.5; // micrometres
// Micrometres as well, like x, y, z and r, so that an amplitude pi r^2 / (lambda z) has no
// dimension: r = 25 and z = 30000 give 1963.5 / 15960 = 0.12.
const double kLambda = 0.532;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Park-Miller uniforms and Box-Muller normals: the same numbers on every platform.
struct Noise {
  // The whole state of the generator. It must start between 1 and 2147483646: a seed of 0 would
  // stay 0 and send log(0) into normal().
  int64_t seed;
  double uniform() {
    // The product reaches about 3.6e13, so it needs the 64-bit type. The state moves before it is
    // used: seed 11 becomes 184877 and returns 8.6e-5. The modulus is prime, so a valid state
    // never becomes 0 and the result lies strictly between 0 and 1.
    seed = (16807 * seed) % 2147483647;
    return static_cast<double>(seed) / 2147483647.0;
  }
  double normal() {
    // Two separate statements fix the order of the draws; two calls inside one expression could be
    // evaluated in either order and change the sequence between compilers. Each normal uses up
    // exactly two uniforms.
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

struct Particle {
  double x, y, z, r;
  double a = 1.0; // 1 + a g: an opaque particle is dark, a = -4
};

// 1 + the sum of the particles' models times their amplitudes (each computed alone), plus noise
// of sigma.
std::vector<double> make_frame(int32_t rows, int32_t cols, const std::vector<Particle> &ps,
                               double sigma, int64_t seed) {
  const int64_t n = static_cast<int64_t>(rows) * cols;
  std::vector<double> frame(n, 1.0), g(n);
  for (const Particle &p : ps) {
    const ModelParams mp{p.x, p.y, p.z, p.r, kPix, kLambda, 0.0, rows, cols};
    EXPECT_TRUE(compute_model(mp, g.data()));
    for (int64_t i = 0; i < n; ++i) {
      frame[i] += p.a * g[i];
    }
  }
  Noise noise{seed};
  for (double &v : frame) {
    v += sigma * noise.normal();
  }
  return frame;
}

// Ranges that hold every particle of these tests: depths 10 to 100 mm and radii 10 to 40 um.
// Fields not set here keep their defaults, and tests change single fields on the returned copy.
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
    // Squared distances order the same way as distances. The strict comparison keeps the earlier
    // particle on a tie, and the null test lets the first one in. The pointer returned aims into
    // d, so it is valid only until free_detection.
    if (best == nullptr || dx * dx + dy * dy < best2) {
      best = &d.particles[k];
      best2 = dx * dx + dy * dy;
    }
  }
  return best;
}

// Each particle found, x, y, z within `within` sigma (and 2 pixels); no other particle reported.
void expect_found(const Detection &d, const std::vector<Particle> &ps, double within = 3.0) {
  ASSERT_EQ(d.status, kDetectOk);
  EXPECT_EQ(d.count, static_cast<int32_t>(ps.size()));
  for (const Particle &p : ps) {
    const DetectedParticle *f = nearest(d, p);
    ASSERT_NE(f, nullptr);
    SCOPED_TRACE(::testing::Message() << "particle at " << p.x << ", " << p.y << ", z " << p.z);
    EXPECT_LT(std::hypot(f->params[0] - p.x, f->params[1] - p.y), 2.0 * kPix);
    EXPECT_LE(std::fabs(f->params[0] - p.x), within * f->errors[0]);
    EXPECT_LE(std::fabs(f->params[1] - p.y), within * f->errors[1]);
    EXPECT_LE(std::fabs(f->params[2] - p.z), within * f->errors[2]);
    EXPECT_GT(f->status, 0);
    EXPECT_GT(f->snr, 5.0);
  }
}

// Eight particles at least 40 pixels apart over depths 11 to 98 mm, noise 0.003 (their
// amplitudes pi r^2 / (lambda z) are 5 to 60 times that).
const std::vector<Particle> kEight = {
    {-336.9, -2.2, 10679.0, 19.5},    {-1209.9, 937.8, 22377.0, 14.2},
    {-458.1, -313.4, 76119.0, 39.0},  {501.0, -906.3, 22241.0, 38.5},
    {131.9, 1102.1, 66660.0, 26.9},   {347.0, 658.8, 43769.0, 35.0},
    {-983.3, -1045.8, 16090.0, 24.7}, {-722.3, 1057.1, 98255.0, 30.1}};

// J0 by Abramowitz and Stegun 9.4.1 and 9.4.3 (absolute error below 1e-7): the reference's own
// Bessel function, apart from the core's.
double bessel_j0(double x) {
  x = std::fabs(x);
  if (x <= 3.0) {
    const double t = (x / 3.0) * (x / 3.0);
    return 1.0 + t * (-2.2499997 +
                      t * (1.2656208 +
                           t * (-0.3163866 + t * (0.0444479 + t * (-0.0039444 + t * 0.0002100)))));
  }
  const double t = 3.0 / x;
  const double f =
      0.79788456 +
      t * (-0.00000077 +
           t * (-0.00552740 +
                t * (-0.00009512 + t * (0.00137237 + t * (-0.00072805 + t * 0.00014476)))));
  const double theta =
      x - 0.78539816 +
      t * (-0.04166397 +
           t * (-0.00003954 +
                t * (0.00262573 + t * (-0.00054125 + t * (-0.00029333 + t * 0.00013558)))));
  return f * std::cos(theta) / std::sqrt(x);
}

// The hologram of opaque discs centred on pixel centres, by the disc's Fresnel integral: the field
// 1 - sum of U_k, U(rho) = -2 i k e^{i k rho^2} int_0^r e^{i k s^2} J0(2 k rho s) s ds with
// k = pi / (lambda z) (composite 4-point Gauss-Legendre, 16 panels), its intensity plus noise.
// Exact in each disc's Fresnel number r^2 / (lambda z), where the model is only its far field.
std::vector<double> disc_frame(int32_t rows, int32_t cols, const std::vector<Particle> &discs,
                               double sigma, int64_t seed) {
  using C = std::complex<double>;
  const double node[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                          0.8611363115940526};
  const double weight[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                            0.3478548451374538};
  const int32_t panels = 16;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  std::vector<C> field(n, C(1.0, 0.0));
  for (const Particle &d : discs) {
    const double k = 3.141592653589793 / (kLambda * d.z);
    const int32_t cj = static_cast<int32_t>(std::lround(d.x / kPix)) + rows / 2;
    const int32_t ci = static_cast<int32_t>(std::lround(d.y / kPix)) + cols / 2;
    std::vector<C> at; // U by squared distance in pixels, each computed once
    std::vector<bool> known;
    for (int32_t i = 0; i < cols; ++i) {
      for (int32_t j = 0; j < rows; ++j) {
        const int64_t key = int64_t{j - cj} * (j - cj) + int64_t{i - ci} * (i - ci);
        if (key >= static_cast<int64_t>(at.size())) {
          at.resize(key + 1);
          known.resize(key + 1, false);
        }
        if (!known[key]) {
          const double rho = kPix * std::sqrt(static_cast<double>(key));
          C sum(0.0, 0.0);
          const double h = d.r / panels;
          for (int32_t q = 0; q < panels; ++q) {
            for (int m = 0; m < 4; ++m) {
              const double sv = h * (q + 0.5 + 0.5 * node[m]);
              sum += (0.5 * h * weight[m] * sv * bessel_j0(2.0 * k * rho * sv)) *
                     std::exp(C(0.0, k * sv * sv));
            }
          }
          at[key] = C(0.0, -2.0 * k) * std::exp(C(0.0, k * rho * rho)) * sum;
          known[key] = true;
        }
        field[int64_t{i} * rows + j] -= at[key];
      }
    }
  }
  std::vector<double> frame(n);
  Noise noise{seed};
  for (int64_t i = 0; i < n; ++i) {
    frame[i] = std::norm(field[i]) + sigma * noise.normal();
  }
  return frame;
}

// disc_frame is the Fresnel integral, the paraxial approximation: where its near discs are held
// to their uncertainties the opaque fits report the paraxial image's own best values (without the
// shift to an exact propagation, 1-7 um in z for these discs).
struct ParaxialFits {
  ParaxialFits() { fit_opaque_as_paraxial(true); }
  ~ParaxialFits() { fit_opaque_as_paraxial(false); }
  ParaxialFits(const ParaxialFits &) = delete;
  ParaxialFits &operator=(const ParaxialFits &) = delete;
};

// What every particle reported must be: in the ranges asked (z and r within 3 of their
// uncertainties, r measured) and of an amplitude and offset that a particle on a background of 1
// can have: base + c the background about it (base 1 on a frame of the contrast I / I0 - 1).
void expect_reportable(const Detection &d, const DetectOptions &o, double base = 0.0) {
  for (int32_t k = 0; k < d.count; ++k) {
    const DetectedParticle &f = d.particles[k];
    SCOPED_TRACE(::testing::Message()
                 << "reported at " << f.params[0] << ", " << f.params[1] << ", z " << f.params[2]
                 << ", r " << f.params[3] << ", a " << f.params[4] << ", c " << f.params[5]);
    EXPECT_GE(f.params[2] + 3.0 * f.errors[2], o.zmin);
    EXPECT_LE(f.params[2] - 3.0 * f.errors[2], o.zmax);
    EXPECT_LT(f.errors[3], f.params[3]); // a radius measured
    EXPECT_GE(f.params[3] + 3.0 * f.errors[3], o.rmin);
    EXPECT_LE(f.params[3] - 3.0 * f.errors[3], o.rmax);
    EXPECT_LE(std::fabs(f.params[4]), 16.0 * (base + f.params[5]));
    EXPECT_GT(base + f.params[5], 0.25);
    EXPECT_LT(base + f.params[5], 4.0);
  }
}

TEST(Detect, FindsEveryParticleOfAFrameWithinItsUncertainties) {
  // 512 pixels of 5.5 um reach 1408 um either side of the centre, so all eight centres, the
  // furthest at 1209.9, lie inside and no margin is needed.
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
  // The count matters here as much as the positions: a ring of the bright particle reported as a
  // third one fails the test.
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
  // x = 148 * 5.5 = 814 um while the frame ends at 704 um, so the centre is 20 pixels out and a
  // margin of 30 takes it in. The first call found nothing and so holds no particles, which is why
  // d can be passed again without being freed.
  o.margin = 30;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, o, &d));
  expect_found(d, ps);
  free_detection(&d);
}

TEST(Detect, FindsDarkAndBrightParticlesAlike) {
  // An opaque particle on a frame divided by its background is dark (1 - 4 g); the same eight
  // drawn dark, bright, and half of each, at the noise that leaves them the signal of the first
  // test. Dark or bright, each is found within its uncertainties, with its amplitude's sign, and
  // as precisely.
  struct Case {
    const char *name;
    double a[2]; // of the even and the odd particles
  } cases[] = {{"bright", {4.0, 4.0}}, {"dark", {-4.0, -4.0}}, {"mixed", {-4.0, 4.0}}};
  std::vector<std::vector<double>> errors;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Particle> ps = kEight;
    for (size_t k = 0; k < ps.size(); ++k) {
      ps[k].a = c.a[k % 2];
    }
    const auto frame = make_frame(512, 512, ps, 0.012, 11);
    Detection d;
    ASSERT_TRUE(detect_particles({frame.data(), 512, 512, kPix, kLambda, 0.0}, options(4), &d));
    expect_found(d, ps);
    errors.emplace_back();
    for (const Particle &p : ps) {
      const DetectedParticle *f = nearest(d, p);
      ASSERT_NE(f, nullptr);
      EXPECT_LE(std::fabs(f->params[3] - p.r), 3.0 * f->errors[3]);
      EXPECT_LE(std::fabs(f->params[4] - p.a), 3.0 * f->errors[4]);
      for (int m = 0; m < 4; ++m) {
        errors.back().push_back(f->errors[m]);
      }
    }
    free_detection(&d);
  }
  // The uncertainties of x, y, z and r of each particle: a dark particle's within a fifth of the
  // same particle's bright (each is estimated from its own residual's bands, which differ by the
  // estimates' own scatter).
  for (size_t i = 0; i < errors[0].size(); ++i) {
    EXPECT_NEAR(errors[1][i] / errors[0][i], 1.0, 0.2) << i;
  }
}

TEST(Detect, ReportsOnlyFitsInTheRangesThatAParticleCanGive) {
  // Frames whose fits go astray: dark particles of 10 um at 80 mm, whose radius their first
  // zones barely fix (a fit slides along a r^2 to a tiny r with a huge amplitude); and opaque
  // discs propagated by their Fresnel integral (Fresnel numbers 0.04 to 0.23, where the model's
  // far field is off by up to a sixth), one of them of a radius beyond the range (45 um); the
  // first also as the contrast I / I0 - 1 (a frame about 0, as a recording's frames divided by
  // their background are fitted). Every particle reported is one the rules let through and lies
  // on a true particle; those that must be found are.
  const std::vector<Particle> small = {{-200.0, -200.0, 80000.0, 10.0, -4.0},
                                       {200.0, -150.0, 80000.0, 10.0, -4.0},
                                       {-150.0, 250.0, 80000.0, 10.0, -4.0},
                                       {250.0, 200.0, 80000.0, 10.0, -4.0}};
  const std::vector<Particle> discs = {{-198.0, -148.5, 12000.0, 38.0},
                                       {247.5, 198.0, 20000.0, 45.0},
                                       {-297.0, 346.5, 40000.0, 30.0},
                                       {297.0, -297.0, 15000.0, 25.0}};
  std::vector<double> contrast = make_frame(256, 256, small, 0.01, 7);
  for (double &v : contrast) {
    v -= 1.0;
  }
  // A contrast frame a little off 0 (a background divided out to 2 %, twice the noise), its
  // noise given.
  std::vector<double> shifted = contrast;
  for (double &v : shifted) {
    v += 0.02;
  }
  struct Case {
    const char *name;
    std::vector<double> frame;
    double base;                       // the frame's background less its level
    double noise;                      // given, or 0: estimated
    std::vector<Particle> truth, must; // where particles are; those to be found
  } cases[] = {{"small, radius barely fixed",
                make_frame(256, 256, small, 0.01, 7),
                0.0,
                0.0,
                small,
                {small[0], small[1], small[2]}},
               {"the same as contrast", contrast, 1.0, 0.0, small, {small[0], small[1], small[2]}},
               {"the same as contrast a little off 0, noise given",
                shifted,
                1.0,
                0.01,
                small,
                {small[0], small[1], small[2]}},
               {"propagated discs",
                disc_frame(256, 256, discs, 0.003, 5),
                0.0,
                0.0,
                discs,
                {discs[0], discs[2], discs[3]}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DetectOptions o = options(4);
    o.noise = c.noise;
    Detection d;
    ASSERT_TRUE(detect_particles({c.frame.data(), 256, 256, kPix, kLambda, 0.0}, o, &d));
    expect_reportable(d, o, c.base);
    for (int32_t k = 0; k < d.count; ++k) {
      const DetectedParticle &f = d.particles[k];
      double nearest2 = std::numeric_limits<double>::infinity();
      for (const Particle &p : c.truth) {
        nearest2 = std::min(nearest2, (f.params[0] - p.x) * (f.params[0] - p.x) +
                                          (f.params[1] - p.y) * (f.params[1] - p.y));
      }
      EXPECT_LT(std::sqrt(nearest2), kPix) << "a ghost at " << f.params[0] << ", " << f.params[1];
      EXPECT_LT(f.params[4], 0.0);
    }
    EXPECT_GE(d.count, static_cast<int32_t>(c.must.size()));
    for (const Particle &p : c.must) {
      const DetectedParticle *f = nearest(d, p);
      ASSERT_NE(f, nullptr);
      EXPECT_LT(std::hypot(f->params[0] - p.x, f->params[1] - p.y), kPix);
      EXPECT_LT(std::fabs(f->params[2] - p.z), 0.1 * p.z); // the far field's bias at F = 0.23
    }
    free_detection(&d);
  }
}

// Two detections of one frame: the same particles, bit for bit.
void expect_same_detections(const Detection &one, const Detection &many) {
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
}

// The detection of a frame (n x n) on 1 thread and on 2, 5 and 64: the same bits.
void expect_same_for_any_thread_count(const std::vector<double> &frame, int32_t n,
                                      DetectOptions o) {
  Detection one;
  o.threads = 1;
  ASSERT_TRUE(detect_particles({frame.data(), n, n, kPix, kLambda, 0.0}, o, &one));
  ASSERT_GT(one.count, 0);
  for (int32_t threads : {2, 5, 64}) {
    SCOPED_TRACE(threads);
    Detection many;
    o.threads = threads;
    ASSERT_TRUE(detect_particles({frame.data(), n, n, kPix, kLambda, 0.0}, o, &many));
    expect_same_detections(one, many);
    free_detection(&many);
  }
  free_detection(&one);
}

TEST(Detect, WithTheOpaqueModelFindsPropagatedDiscsWithinTheirUncertainties) {
  // The opaque model is exact in the disc's Fresnel number: the discs that the interference
  // model finds only to a tenth in z (Fresnel numbers up to 0.23) are found within their
  // uncertainties, the one of a radius beyond the range (45 um) left out, nothing else reported.
  const std::vector<Particle> discs = {{-198.0, -148.5, 12000.0, 38.0, -4.0},
                                       {247.5, 198.0, 20000.0, 45.0, -4.0},
                                       {-297.0, 346.5, 40000.0, 30.0, -4.0},
                                       {297.0, -297.0, 15000.0, 25.0, -4.0}};
  const auto frame = disc_frame(256, 256, discs, 0.003, 5);
  DetectOptions o = options(4);
  o.model = kModelOpaque;
  Detection d;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, o, &d));
  // With the discs' interference taken, their errors are those of the noise alone: over 16 noise
  // draws of this frame the 12 pulls' means stay within 0.7 and their spreads 0.6-1.2, and the
  // largest of the 192 was 3.3 (this draw's y of the last disc): 4 sigma bounds one draw.
  const std::vector<Particle> inside = {discs[0], discs[2], discs[3]};
  expect_found(d, inside, 4.0);
  expect_reportable(d, o);
  for (const Particle &p : inside) {
    const DetectedParticle *f = nearest(d, p);
    ASSERT_NE(f, nullptr);
    EXPECT_LE(std::fabs(f->params[3] - p.r), 4.0 * f->errors[3]);
    EXPECT_DOUBLE_EQ(f->params[4], -4.0 * f->params[5]); // the opaque fit's amplitude
  }
  free_detection(&d);
  // The same bits for any thread count with the opaque model's fits and subtraction too.
  expect_same_for_any_thread_count(frame, 256, o);
}

namespace {

// The opaque model's detection (into d) of discs on a 256 x 256 frame, depths from zmin and
// radii up to 80: each disc found, its fitted radius within 3 of its errors.
void expect_opaque_discs_found(const std::vector<double> &frame, const std::vector<Particle> &discs,
                               double zmin, Detection *d) {
  DetectOptions o = options(4);
  o.model = kModelOpaque;
  o.zmin = zmin;
  o.rmax = 80.0;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, o, d));
  expect_found(*d, discs);
  for (const Particle &p : discs) {
    const DetectedParticle *f = nearest(*d, p);
    ASSERT_NE(f, nullptr);
    EXPECT_LE(std::fabs(f->params[3] - p.r), 3.0 * f->errors[3]);
  }
}

} // namespace

TEST(Detect, WithTheOpaqueModelFindsNearPropagatedDiscsAlone) {
  // Fresnel numbers 0.4 and 0.5, where the far-field start alone leads the opaque fit to a false
  // minimum too far and too small, whose leftover rings were then found as more particles.
  const std::vector<Particle> discs = {{-198.0, -148.5, 7000.0, 40.0, -4.0},
                                       {220.0, 181.5, 9000.0, 50.0, -4.0}};
  const ParaxialFits paraxial;
  Detection d;
  expect_opaque_discs_found(disc_frame(256, 256, discs, 0.003, 9), discs, 5000.0, &d);
  free_detection(&d);
}

TEST(Detect, WithTheOpaqueModelNearDiscsInterfering) {
  // Three near discs (Fresnel numbers 0.27 to 0.34) 58 to 60 pixels apart: inside each shadow the
  // others' fringes are gone (the frame is |1 - sum U_k|^2), which the sum of their images would
  // show. Fitted beside the others' field, each is found within its uncertainties and its fit
  // leaves the noise alone (without the cross terms the fits left 21 to 27 times its variance).
  const double sigma = 0.005;
  const std::vector<Particle> discs = {{-165.0, 0.0, 24000.0, 60.0, -4.0},
                                       {165.0, 0.0, 32000.0, 74.5, -4.0},
                                       {0.0, 275.0, 21000.0, 61.0, -4.0}};
  Detection d;
  expect_opaque_discs_found(disc_frame(256, 256, discs, sigma, 3), discs, 15000.0, &d);
  for (const Particle &p : discs) {
    const DetectedParticle *f = nearest(d, p);
    ASSERT_NE(f, nullptr);
    EXPECT_NEAR(f->variance / (sigma * sigma), 1.0, 0.1) << p.x << ", " << p.y;
  }
  free_detection(&d);
}

namespace {

// Two opaque discs detected in a 256 x 256 frame of |1 - U1 - U2|^2 over depths 2 to 20 mm: each
// found as one particle within 2 px, and within 5 % in z (and in r where check_r).
void expect_two_discs_found(const std::vector<Particle> &discs, int64_t seed, bool check_r) {
  const auto frame = disc_frame(256, 256, discs, 0.01, seed);
  DetectOptions o = options(4);
  o.model = kModelOpaque;
  o.zmin = 2000.0;
  o.zmax = 20000.0;
  Detection d;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, o, &d));
  EXPECT_EQ(d.count, 2);
  for (const Particle &p : discs) {
    bool seen = false;
    for (int32_t k = 0; k < d.count; ++k) {
      const double *q = d.particles[k].params;
      seen = seen || (std::hypot(q[0] - p.x, q[1] - p.y) < 2.0 * kPix &&
                      std::fabs(q[2] - p.z) < 0.05 * p.z &&
                      (!check_r || std::fabs(q[3] - p.r) < 0.05 * p.r));
    }
    EXPECT_TRUE(seen) << "the disc at z " << p.z;
  }
  free_detection(&d);
}

} // namespace

TEST(Detect, WithTheOpaqueModelFindsTwoDiscsOneBehindTheOtherAsTwo) {
  // Centres 0 to 4 px apart in x, y, depths 10 mm apart: their fringes' spacings differ, so they
  // are two particles (once merged by their lateral distance alone). The frame is |1 - U1 - U2|^2.
  for (const double apart : {0.0, 3.0, 4.0}) {
    SCOPED_TRACE(::testing::Message() << apart << " px apart");
    const std::vector<Particle> discs = {{11.0, -5.5, 4000.0, 20.0, -4.0},
                                         {11.0 + apart * kPix, -5.5, 14000.0, 28.0, -4.0}};
    expect_two_discs_found(discs, 21, false);
  }
}

TEST(Detect, WithTheOpaqueModelSplitsTheBlendOfTwoDiscsOneBehindTheOther) {
  // Centres 0 or 1 px apart, depths 10 mm apart, the nearer the larger: a single disc's fit
  // lands between their depths with the nearer's radius (a blend), and what it leaves was fitted
  // as a third disc nearer still; fitted jointly from starts at their own depths they are the
  // two they are, each within 5 % in z and r.
  struct Case {
    double apart; // px along x
    Particle nearer, farther;
  } cases[] = {{0.0, {0.0, 0.0, 8000.0, 36.0, -4.0}, {0.0, 0.0, 18000.0, 24.0, -4.0}},
               {1.0, {0.0, 0.0, 5800.0, 29.0, -4.0}, {0.0, 0.0, 15800.0, 25.0, -4.0}},
               {1.0, {0.0, 0.0, 4700.0, 35.0, -4.0}, {0.0, 0.0, 14700.0, 24.0, -4.0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "z " << c.nearer.z << " and " << c.farther.z);
    std::vector<Particle> discs = {c.nearer, c.farther};
    discs[1].x += c.apart * kPix;
    expect_two_discs_found(discs, 41, true);
  }
}

TEST(Detect, WithTheOpaqueModelGivesEdgeDiscsUncertaintiesThatCoverTheirErrors) {
  // Near discs (Fresnel numbers 0.1 to 0.7) 2 px inside an edge, on it and 4 px beyond it, where
  // only part of the pattern shows: each found within 3 of its uncertainties in x, y, z and r,
  // and a converged fit only with z within 5 %.
  const std::vector<Particle> discs = {{687.5, -330.0, 2500.0, 30.0, -4.0},
                                       {-341.0, -704.0, 3000.0, 15.0, -4.0},
                                       {-220.0, 726.0, 2200.0, 25.0, -4.0}};
  const auto frame = disc_frame(256, 256, discs, 0.01, 33);
  const ParaxialFits paraxial;
  DetectOptions o = options(4);
  o.model = kModelOpaque;
  o.zmin = 2000.0;
  o.zmax = 20000.0;
  o.margin = 20;
  Detection d;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, o, &d));
  EXPECT_EQ(d.count, 3);
  for (const Particle &p : discs) {
    SCOPED_TRACE(::testing::Message() << "the disc at " << p.x << ", " << p.y);
    const DetectedParticle *f = nearest(d, p);
    ASSERT_NE(f, nullptr);
    const double truth[4] = {p.x, p.y, p.z, p.r};
    for (int k = 0; k < 4; ++k) {
      EXPECT_LE(std::fabs(f->params[k] - truth[k]), 3.0 * f->errors[k]) << "parameter " << k;
    }
    EXPECT_TRUE(f->status <= 0 || std::fabs(f->params[2] - p.z) < 0.05 * p.z);
  }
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
  } cases[] = {{"empty", nullptr, 0, 0},
               {"no columns", flat.data(), n, 0},
               {"constant", flat.data(), n, n},
               {"noise only", noise.data(), n, n},
               {"all missing", gone.data(), n, n}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Detection d;
    EXPECT_TRUE(detect_particles({c.data, c.rows, c.cols, kPix, kLambda, 0.0}, options(2), &d));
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
    // Columns are contiguous, so this blanks column 200 over all its rows.
    frame[200 * 256 + j] = kNaN;
  }
  // Column 130, row 120. The particle's centre is near column 135 and row 118, so this pixel lies
  // among its central fringes.
  frame[130 * 256 + 120] = std::numeric_limits<double>::infinity();
  frame[10 * 256 + 10] = -std::numeric_limits<double>::infinity();
  Detection d;
  ASSERT_TRUE(detect_particles({frame.data(), 256, 256, kPix, kLambda, 0.0}, options(3), &d));
  // 256 pixels of the dead column plus the two infinities, which lie in other columns and are not
  // counted twice.
  EXPECT_EQ(d.missing, 258);
  expect_found(d, ps);
  free_detection(&d);
}

TEST(Detect, ResultsAreTheSameBitForBitForAnyThreadCount) {
  // The eight bright, and half of them dark; and particles centred beyond the edges, each tried
  // from centres further out with starts of either sign.
  std::vector<Particle> mixed = kEight;
  for (size_t k = 0; k < mixed.size(); k += 2) {
    mixed[k].a = -1.0;
  }
  for (const auto &ps : {kEight, mixed}) {
    expect_same_for_any_thread_count(make_frame(512, 512, ps, 0.003, 11), 512, options(1));
  }
  const std::vector<Particle> edges = {{(128 + 20) * kPix, 30.0, 30000.0, 25.0},
                                       {-200.0, -(128 + 12) * kPix, 20000.0, 30.0, -1.0}};
  DetectOptions o = options(1);
  o.margin = 30;
  expect_same_for_any_thread_count(make_frame(256, 256, edges, 0.003, 3), 256, o);
}

TEST(Detect, ResultsAreTheSameWhateverDetectionsRanBefore) {
  // The tables a detection holds are set from its own frame and ranges: a detection of another
  // geometry, ranges and model before it, on this thread or a team's, changes no bit.
  const auto frame = make_frame(512, 512, kEight, 0.003, 11);
  const DetectFrame f{frame.data(), 512, 512, kPix, kLambda, 0.0};
  const std::vector<Particle> near = {{0.0, 0.0, 4000.0, 60.0, -4.0}};
  const auto other = make_frame(200, 260, near, 0.01, 5);
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Detection first, again, between;
    ASSERT_TRUE(detect_particles(f, options(threads), &first));
    ASSERT_GT(first.count, 0);
    DetectOptions o = options(threads);
    o.zmin = 2000.0;
    o.zmax = 8000.0;
    o.rmin = 30.0;
    o.rmax = 90.0;
    o.margin = 10;
    o.model = kModelOpaque;
    ASSERT_TRUE(detect_particles({other.data(), 200, 260, 3.45, 0.633, 0.0}, o, &between));
    ASSERT_TRUE(detect_particles(f, options(threads), &again));
    expect_same_detections(first, again);
    free_detection(&first);
    free_detection(&again);
    free_detection(&between);
  }
}

#if !ZERPINA_FLAVOUR_WINDOWS
// A thread that starts its share of a step late (its core busy elsewhere) is left out of the
// following steps, in the caller's record of the team too; the particles are the same.
TEST(Detect, ALateThreadIsLeftOutOfTheFollowingSteps) {
  const std::vector<Particle> ps = {{-200.0, 150.0, 30000.0, 25.0}, {250.0, -180.0, 50000.0, 20.0}};
  const auto frame = make_frame(256, 256, ps, 0.003, 7);
  const DetectFrame f{frame.data(), 256, 256, kPix, kLambda, 0.0};
  Detection one;
  ASSERT_TRUE(detect_particles(f, options(1), &one));
  ASSERT_GT(one.count, 0);
  DetectOptions o = options(4);
  DetectTeam team;
  // No whole team tried again within the detection: the next try comes 2 s after a late thread.
  team.retry_wait = 1.0;
  o.team = &team;
  // Far later than a step of the calling thread's can take, even under a sanitizer.
  delay_detect_thread_for_tests(2, 300000000);
  Detection late;
  const bool ok = detect_particles(f, o, &late);
  delay_detect_thread_for_tests(-1, 0);
  ASSERT_TRUE(ok);
  expect_same_detections(one, late);
  EXPECT_GE(team.limit, 1);
  EXPECT_LE(team.limit, 2); // thread 2 is in no team of the record's size
  EXPECT_GT(team.retry_at, 0.0);
  free_detection(&late);
  free_detection(&one);
}
#endif

#if ZERPINA_PARALLEL
// Which threads of a timed team were kept from their cores: the runtime's own start (which delays
// the calling thread too) and a thread it has just started are no sign of a busy core.
TEST(Detect, ATeamsLateThreadsAreToldFromTheRuntimesStart) {
  struct Case {
    const char *name;
    double entry[3], used[3], stolen[3];
    int32_t limit;
  };
  const Case cases[] = {
      {"the runtime's start delays all", {5e-3, 5.01e-3, 5.02e-3}, {1.0, 1.0, 1.0}, {0, 0, 0}, 0},
      {"a new thread starts late", {0.0, 1e-5, 1.5e-3}, {1.0, 1.0, 5e-5}, {0, 0, 0}, 0},
      {"an old thread starts late", {0.0, 1e-5, 1.5e-3}, {1.0, 1.0, 1.0}, {0, 0, 0}, 2},
      {"a thread kept from its core in its jobs",
       {0.0, 0.0, 0.0},
       {1.0, 1.0, 1.0},
       {0, 0, 1.5e-3},
       2},
  };
  for (const Case &c : cases) {
    TeamClock clock(true);
    clock.granted = 3;
    for (int32_t k = 0; k < 3; ++k) {
      clock.entry[k] = c.entry[k];
      clock.used[k] = c.used[k];
      clock.walls[k] = c.entry[0] + 2e-3;
      clock.stolen[k] = c.stolen[k];
    }
    DetectTeam record;
    KeptTeam kept{record};
    clock.note(kept);
    EXPECT_EQ(record.limit, c.limit) << c.name;
  }
}
#endif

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
  option_case("unknown model", kDetectBadOptions, [](DetectOptions &o) { o.model = 7; });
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
  // The product, about 4.6e18, still fits a signed 64-bit count, but at 8 bytes a pixel the size,
  // about 3.7e19, exceeds 2^64. The data pointer is not null, so the failure has to come from the
  // storage, and only one double stands behind it.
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

#if !ZERPINA_FLAVOUR_WINDOWS
// A late thread is left out of the following steps of model_many with the caller's record, for
// either model kind; the image is the same.
TEST(ModelMany, ALateThreadIsLeftOutOfTheFollowingStepsWithACallersRecord) {
  const int32_t rows = 64, cols = 64;
  std::vector<double> ps;
  for (int32_t k = 0; k < 8; ++k) {
    ps.insert(ps.end(), {-100.0 + 25.0 * k, 60.0 - 15.0 * k, 20000.0 + 5000.0 * k, 20.0, 1.0, 1.0});
  }
  for (int32_t kind : {kModelInterference, kModelOpaque}) {
    SCOPED_TRACE(kind);
    std::vector<double> one(rows * cols), late(rows * cols);
    ASSERT_TRUE(model_many(ps.data(), 8, 1.0, kPix, kLambda, 0.0, rows, cols, one.data(), 1, kind));
    DetectTeam team;
    team.retry_wait = 1.0; // the next try of a whole team after the call
    delay_detect_thread_for_tests(2, 300000000);
    const bool ok =
        model_many(ps.data(), 8, 1.0, kPix, kLambda, 0.0, rows, cols, late.data(), 4, kind, &team);
    delay_detect_thread_for_tests(-1, 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::memcmp(one.data(), late.data(), one.size() * sizeof(double)), 0);
    EXPECT_GE(team.limit, 1);
    EXPECT_LE(team.limit, 3);
  }
}
#endif

} // namespace
