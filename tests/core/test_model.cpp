// compute_model against the plain evaluation of the model, bit for bit, and its edge cases.
#include "lookup_table.h"
#include "model.h"
#include "model_eval.h"
#include "reference.h"
#include "seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !ZERPINA_FLAVOUR_WINDOWS
#include <omp.h>
#endif

using namespace zerpina;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kSentinel = -12345.678;

// A 24.7 um particle 5 cm away at 532 nm on a 5.5 um grid, lengths in micrometres.
ModelParams particle(int32_t rows, int32_t cols, double x, double y, double N) {
  return ModelParams{x, y, 50000.0, 24.7, 5.5, 0.532, N, rows, cols};
}

struct Outcome {
  bool ok;
  std::vector<double> image;
};

// Runs the kernel into a buffer with guard elements after it, which must stay untouched.
Outcome run(const ModelParams &m, ModelTables *tables = nullptr) {
  const std::size_t n =
      static_cast<std::size_t>(std::max(m.rows, 0)) * static_cast<std::size_t>(std::max(m.cols, 0));
  std::vector<double> buf(n + 4, kSentinel);
  const bool ok =
      tables != nullptr ? compute_model(m, buf.data(), *tables) : compute_model(m, buf.data());
  for (std::size_t k = n; k < buf.size(); ++k) {
    EXPECT_TRUE(ref::same_bits(buf[k], kSentinel)) << "element past the image written";
  }
  buf.resize(n);
  return Outcome{ok, buf};
}

// The same call on tables that no earlier call has touched, as on a freshly loaded module.
Outcome run_fresh(const ModelParams &m) {
  ModelTables fresh;
  return run(m, &fresh);
}

std::string hex(double v) {
  char s[40];
  std::snprintf(s, sizeof s, "%a", v);
  return s;
}

// Number of elements whose bits differ; the first difference goes into the failure message.
::testing::AssertionResult same_image(const std::vector<double> &got,
                                      const std::vector<double> &want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
  }
  std::size_t bad = 0, first = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (!ref::same_bits(got[k], want[k]) && bad++ == 0) {
      first = k;
    }
  }
  if (bad == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << bad << " of " << got.size() << " elements differ; first at offset " << first << ": "
         << hex(got[first]) << " vs " << hex(want[first]);
}

bool all_nan(const std::vector<double> &v) {
  for (double e : v) {
    if (!std::isnan(e)) {
      return false;
    }
  }
  return true;
}

struct Case {
  const char *name;
  ModelParams m;
};

// Around the switch between entries computed where they are read and whole tables: 2 * 181^2 is
// below the jinc table's 131072 entries, 2 * 256^2 is not; 2 * (8190 + 2) reaches the sinc's 16384.
const Case kCases[] = {
    {"even 64x48", particle(64, 48, 12.3, -7.9, 0.0)},
    {"odd 33x17", particle(33, 17, -20.1, 31.7, 0.0)},
    {"odd 33x17, N = 0.5", particle(33, 17, -20.1, 31.7, 0.5)},
    {"even 40x30, N = 1", particle(40, 30, 3.3, 4.4, 1.0)},
    {"odd 25x31, N = 2", particle(25, 31, -9.0, 15.5, 2.0)},
    {"even 20x20, N = 3", particle(20, 20, 40.0, -1.0, 3.0)},
    {"odd 15x22, N = 1.3", particle(15, 22, -11.1, 7.7, 1.3)},
    {"1 x 40", particle(1, 40, 0.0, 0.0, 0.0)},
    {"1 x 7, N = 1", particle(1, 7, 2.0, -3.0, 1.0)},
    {"40 x 1, N = 1", particle(40, 1, 0.0, 0.0, 1.0)},
    {"1 x 1", particle(1, 1, 0.0, 0.0, 0.0)},
    {"1 x 1, N = 2", particle(1, 1, 0.3, 0.0, 2.0)},
    {"31 x 33", particle(31, 33, 4.1, -2.2, 0.0)},
    {"31 x 33, N = 0.5", particle(31, 33, 4.1, -2.2, 0.5)},
    {"64 x 64", particle(64, 64, 0.7, 1.9, 0.0)},
    {"64 x 64, N = 1", particle(64, 64, 0.7, 1.9, 1.0)},
    {"181 x 181", particle(181, 181, -3.3, 8.8, 0.0)},
    {"181 x 181, N = 2", particle(181, 181, -3.3, 8.8, 2.0)},
    {"256 x 256", particle(256, 256, 5.5, -5.5, 0.0)},
    {"256 x 256, N = 1", particle(256, 256, 5.5, -5.5, 1.0)},
    {"8190 x 2, N = 1: whole sinc table", particle(8190, 2, 10.0, 0.0, 1.0)},
    {"particle off the image", particle(16, 20, 900.0, -1200.0, 0.0)},
    {"particle off the image, N = 2", particle(16, 20, 900.0, -1200.0, 2.0)},
    {"on axis 4x4", particle(4, 4, 0.0, 0.0, 0.0)},
    {"on axis 4x4, N = 1", particle(4, 4, 0.0, 0.0, 1.0)},
    {"N = -0 is point-sampled", particle(12, 9, 1.0, 2.0, -0.0)},
    {"NaN N", particle(12, 9, 1.0, 2.0, kNaN)},
    {"negative N", particle(12, 9, 1.0, 2.0, -1.0)},
    {"jinc arguments across 8", ModelParams{300.0, -50.0, 50000.0, 60.0, 5.5, 0.532, 0.0, 96, 96}},
    {"jinc arguments across 8, whole table",
     ModelParams{300.0, -50.0, 50000.0, 60.0, 5.5, 0.532, 1.0, 300, 260}},
    // 9.5 mm away: the jinc arguments pass 8 within the image, so whole groups of four entries
    // take the asymptotic form; from 2 * 181^2 reads on, only the entries read are filled.
    {"near the sampling limit 128x128", ModelParams{1.3, -0.9, 9500.0, 25.0, 5.5, 0.532, 0.0, 128, 128}},
    {"near the sampling limit 200x190, entries read filled",
     ModelParams{1.3, -0.9, 9500.0, 25.0, 5.5, 0.532, 0.0, 200, 190}},
    {"near the sampling limit 256x256, N = 1, entries read filled",
     ModelParams{-2.1, 0.4, 9500.0, 25.0, 5.5, 0.532, 1.0, 256, 256}},
    {"near the sampling limit 400x370, whole table",
     ModelParams{1.3, -0.9, 9500.0, 25.0, 5.5, 0.532, 0.0, 400, 370}},
    {"huge sine phase", ModelParams{600.0, 0.0, 10.0, 0.002, 5.5, 0.5, 0.0, 32, 32}},
    {"huge sine phase, N = 1", ModelParams{600.0, 0.0, 10.0, 0.002, 5.5, 0.5, 1.0, 32, 32}},
    {"negative z", ModelParams{600.0, 0.0, -10.0, 0.002, 5.5, 0.5, 0.0, 32, 32}},
    {"negative pitch and radius, N = 1",
     ModelParams{5.0, 7.0, 50000.0, -20.0, -5.5, 0.532, 1.0, 30, 24}},
    {"0 rows", particle(0, 5, 1.0, 2.0, 1.0)},
    {"0 columns", particle(3, 0, 1.0, 2.0, 0.0)},
};

#if ZERPINA_FLAVOUR_WINDOWS
const int kThreadCounts[] = {1};
#else
const int kThreadCounts[] = {1, 2, 6, 13};
#endif

// Every loop, source of entries and thread count against the plain evaluation with whole tables.
TEST(Model, BitExactAgainstThePlainEvaluation) {
#if !ZERPINA_FLAVOUR_WINDOWS
  const int saved = omp_get_max_threads();
#endif
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const ref::Result want = ref::model(c.m);
    for (VectorLoop loop : {VectorLoop::kBest, VectorLoop::kScalar}) {
      set_vector_loop(loop);
      for (int threads : kThreadCounts) {
#if !ZERPINA_FLAVOUR_WINDOWS
        omp_set_num_threads(threads);
#endif
        const Outcome got = run(c.m);
        EXPECT_TRUE(got.ok);
        EXPECT_TRUE(same_image(got.image, want.image))
            << (loop == VectorLoop::kBest ? "best loop" : "scalar loop") << ", " << threads
            << " threads";
      }
    }
    set_vector_loop(VectorLoop::kBest);
    // The fitted ranges are set even when no element is written.
    const ModelTables &t = module_tables();
    EXPECT_TRUE(ref::same_bits(t.j1c.range, want.j1c_range)) << hex(t.j1c.range);
    EXPECT_TRUE(ref::same_bits(t.j1c.scale, 131072.0 / want.j1c_range));
    if (ref::geometry(c.m).integrated) {
      EXPECT_TRUE(ref::same_bits(t.sinc.range, want.sinc_range)) << hex(t.sinc.range);
    }
  }
#if !ZERPINA_FLAVOUR_WINDOWS
  omp_set_num_threads(saved);
#endif
}

TEST(Model, PixelOnTheAxisIsExactlyZero) {
  for (double N : {0.0, 1.0}) {
    const Outcome got = run(particle(4, 4, 0.0, 0.0, N));
    EXPECT_EQ(got.image[2 * 4 + 2], 0.0) << "N = " << N;
    EXPECT_NE(got.image[1 * 4 + 2], 0.0) << "N = " << N;
  }
}

TEST(Model, NaNParameterMakesEveryElementNaN) {
  double ModelParams::*const fields[] = {&ModelParams::x, &ModelParams::y,   &ModelParams::z,
                                         &ModelParams::r, &ModelParams::pix, &ModelParams::lambda};
  for (double N : {0.0, 1.0}) {
    for (std::size_t k = 0; k < std::size(fields); ++k) {
      ModelParams m = particle(9, 8, 3.0, -2.0, N);
      m.*fields[k] = kNaN;
      const Outcome got = run(m);
      EXPECT_TRUE(got.ok);
      EXPECT_TRUE(all_nan(got.image)) << "field " << k << ", N = " << N;
    }
  }
}

TEST(Model, NaNNPerFlavour) {
  const Outcome nan_n = run(particle(17, 12, 5.0, -3.0, kNaN));
  EXPECT_TRUE(nan_n.ok);
#if ZERPINA_FLAVOUR_WINDOWS
  EXPECT_TRUE(all_nan(nan_n.image));
#else
  EXPECT_TRUE(same_image(nan_n.image, run(particle(17, 12, 5.0, -3.0, 0.0)).image));
#endif
}

// One set of tables through calls whose geometry, size and mode change: each image must be the
// one that tables no call has touched give, so no entry of an earlier scale is ever read.
TEST(Model, SequencesOfCallsMatchFreshTables) {
  std::vector<ModelParams> seq;
  for (int k = 0; k < 6; ++k) {
    const double d = 0.37 * k;
    seq.push_back(particle(64, 64, 1.0 + d, -2.0 - d, 0.0));
    seq.push_back(ModelParams{1.0 + d, 2.0, 50000.0 * (1.0 + 0.01 * k), 25.0 * (1.0 + 0.02 * k),
                              5.5, 0.532, 1.0, 64, 64});
    seq.push_back(particle(300, 280, 30.0 * k, 10.0, k % 2 == 0 ? 0.0 : 1.0)); // whole jinc table
    seq.push_back(particle(300, 280, 30.0 * k, 10.0, 0.0));                    // the same again
    seq.push_back(particle(31 + k, 33, -5.0 * k, 4.0, 0.5));
    seq.push_back(particle(8190, 2, 3.0 * k, 1.0, 1.0)); // whole sinc table
    seq.push_back(particle(1, 1, 0.0, 0.0, 2.0));
  }
  ModelTables tables;
  for (std::size_t k = 0; k < seq.size(); ++k) {
    const Outcome got = run(seq[k], &tables);
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(same_image(got.image, run_fresh(seq[k]).image)) << "call " << k;
  }
}

// A held jinc table (filled once at a scale of the caller's) serves every call it covers, within
// its interpolation's rounding of the call's own image; a call beyond it is compute_model's own
// image, bit for bit.
TEST(Model, AHeldJincTableServesTheCallsItCovers) {
  std::vector<double> entries(J1C_MASK + 1);
  LookupTable held = make_table(J1C_MASK, kJ1cRange);
  set_range(held, 300.0);
  fill_jinc_entries(entries.data(), held.scale, 0, held.count);
  held.storage = entries.data();
  ModelTables tables;
  const double A = 3.141592653589793 * 24.7 * 24.7 / (0.532 * 50000.0);
  for (const ModelParams &m :
       {particle(64, 64, 1.0, -2.0, 0.0), particle(300, 280, 30.0, 10.0, 0.0),
        particle(200, 90, 3.0, 1.0, 1.0), particle(1, 1, 0.0, 0.0, 2.0)}) {
    std::vector<double> got(static_cast<std::size_t>(m.rows) * m.cols);
    ASSERT_TRUE(compute_model(m, got.data(), tables, &held));
    const Outcome own = run_fresh(m);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Linear interpolation errs by at most h^2 max|jinc''| / 8 = h^2 / 64, h = 300 / 2^17.
      ASSERT_NEAR(got[i], own.image[i], 1e-7 * A) << i;
    }
  }
  // Beyond the table (a particle a hundred times nearer reads u of some 650), and a table with no
  // storage: the call's own tables.
  LookupTable empty = held;
  empty.storage = nullptr;
  const std::pair<ModelParams, const LookupTable *> own_tables[] = {
      {ModelParams{1.0, 2.0, 500.0, 24.7, 5.5, 0.532, 0.0, 300, 280}, &held},
      {particle(300, 280, 30.0, 10.0, 0.0), &empty}};
  for (const auto &[m, t] : own_tables) {
    std::vector<double> got(static_cast<std::size_t>(m.rows) * m.cols);
    ASSERT_TRUE(compute_model(m, got.data(), tables, t));
    EXPECT_TRUE(same_image(got, run_fresh(m).image));
  }
}

TEST(Model, NoImageDependsOnAnEarlierCall) {
  const ModelParams point = particle(33, 17, -20.1, 31.7, 0.0);
  const ModelParams integrated = particle(64, 48, 100.0, 50.0, 2.0);
  const Outcome point_alone = run_fresh(point);
  const Outcome integrated_alone = run_fresh(integrated);
  EXPECT_TRUE(same_image(run(integrated).image, integrated_alone.image));
  EXPECT_TRUE(same_image(run(point).image, point_alone.image)) << "after a pixel-integrated call";
  EXPECT_TRUE(same_image(run(point).image, point_alone.image)) << "repeated";
  EXPECT_TRUE(same_image(run(integrated).image, integrated_alone.image)) << "repeated";
}

// The formula is even in N, r and the sign of lambda * z: the same image, bit for bit.
TEST(Model, SignsOfNRadiusAndDistanceDoNotChangeTheImage) {
  const ModelParams base{12.0, -7.0, 50000.0, 25.0, 5.5, 0.532, 1.0, 40, 36};
  struct Flip {
    const char *what;
    double ModelParams::*field;
  };
  for (const Flip &f : {Flip{"N", &ModelParams::N}, Flip{"r", &ModelParams::r},
                        Flip{"z", &ModelParams::z}, Flip{"lambda", &ModelParams::lambda}}) {
    for (double N : {0.0, 0.5, 1.0}) {
      ModelParams m = base;
      m.N = N;
      const Outcome want = run(m);
      m.*f.field = -(m.*f.field);
      EXPECT_TRUE(same_image(run(m).image, want.image)) << "negative " << f.what << ", N = " << N;
    }
  }
}

double max_error_over_A(const ModelParams &m, const std::vector<double> &image) {
  const std::vector<long double> exact = ref::exact_model(m);
  const long double A = 3.141592653589793238462643383279502884L * m.r * m.r /
                        std::fabs(static_cast<long double>(m.lambda) * m.z);
  long double worst = 0;
  for (std::size_t k = 0; k < image.size(); ++k) {
    const long double e = std::fabs(image[k] - exact[k]) / A;
    worst = std::isnan(e) ? e : std::max(worst, e);
  }
  return static_cast<double>(worst);
}

// Inputs outside the physical ones follow the formula too: negative pitch or wavelength, a sine
// phase far below -2^31, and particles so far off that a fitted table's last interval was read.
TEST(Model, InputsOutsideThePhysicalOnesFollowTheFormula) {
  struct Bounded {
    const char *name;
    ModelParams m;
    double bound; // the interpolation error grows with the span a table covers
  };
  const Bounded cases[] = {
      {"negative pitch", ModelParams{12.0, -7.0, 50000.0, 25.0, -5.5, 0.532, 0.0, 40, 36}, 5e-9},
      {"negative pitch, N = 2", ModelParams{12.0, -7.0, 50000.0, 25.0, -5.5, 0.532, 2.0, 40, 36},
       5e-9},
      {"negative z, huge phase", ModelParams{600.0, 0.0, -10.0, 0.002, 5.5, 0.5, 0.0, 32, 32},
       5e-9},
      {"negative lambda and pitch", ModelParams{3.0, 1.0, 50000.0, 25.0, -5.5, -0.532, 1.0, 20, 20},
       5e-9},
      {"40000 x 1: farthest sinc position in the last interval",
       ModelParams{0.0, 0.0, 50e3, 25.0, 5.5, 0.532, 1.0, 40000, 1}, 2e-6},
      {"jinc: particle 140000 pitches off",
       ModelParams{140000 * 5.5, 0.0, 50e3, 25.0, 5.5, 0.532, 0.0, 4, 4}, 5e-9},
  };
  for (const Bounded &c : cases) {
    const Outcome got = run(c.m);
    ASSERT_TRUE(got.ok) << c.name;
    EXPECT_LT(max_error_over_A(c.m, got.image), c.bound) << c.name;
  }
  // The element that read entry 0 as its upper neighbour: -4.27e-7 before, the formula -2.27e-8.
  const ModelParams far{0.0, 0.0, 50e3, 25.0, 5.5, 0.532, 1.0, 40000, 1};
  EXPECT_NEAR(run(far).image[0], static_cast<double>(ref::exact_model(far)[0]), 1e-9);
}

TEST(Model, DegenerateInputsGiveTheFormulasLimit) {
  for (double N : {0.0, 1.0}) {
    ModelParams m = particle(10, 9, 3.0, -2.0, N);
    m.r = 0.0;
    const Outcome zero_r = run(m);
    ASSERT_TRUE(zero_r.ok);
    for (double v : zero_r.image) {
      ASSERT_EQ(v, 0.0) << "r = 0, N = " << N;
    }
    m = particle(10, 9, 3.0, -2.0, N);
    m.z = 0.0;
    EXPECT_TRUE(all_nan(run(m).image)) << "z = 0, N = " << N;
    m = particle(10, 9, 3.0, -2.0, N);
    m.lambda = 0.0;
    EXPECT_TRUE(all_nan(run(m).image)) << "lambda = 0, N = " << N;
  }
  // No window: the pixel-integrated image is the point-sampled one.
  for (double pix : {0.0, 5.5}) {
    ModelParams point = particle(10, 9, 3.0, -2.0, 0.0);
    point.pix = pix;
    ModelParams integrated = point;
    integrated.N = pix == 0.0 ? 1.0 : 1e-320;
    EXPECT_TRUE(same_image(run(integrated).image, run(point).image)) << "pix = " << pix;
    EXPECT_FALSE(all_nan(run(point).image)) << "pix = " << pix;
  }
}

TEST(Model, ImageWithoutElementsReturnsAtOnce) {
  // A walk over 2^31 columns would take seconds; nothing is read or written.
  EXPECT_TRUE(run(particle(0, INT32_MAX, 1.0, 2.0, 1.0)).ok);
  EXPECT_TRUE(run(particle(-5, INT32_MAX, 1.0, 2.0, 0.0)).ok);
}

// Callers with tables of their own evaluate at the same time; the sanitizers watch the storage.
#if !ZERPINA_FLAVOUR_WINDOWS
// A thread that starts its share late (its core busy elsewhere) is left out of the next calls,
// which give the same image on the smaller team; a whole team is tried again later.
TEST(Model, ALateThreadIsLeftOutUntilTheNextTryOfAWholeTeam) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  const ModelParams m = particle(256, 256, 5.5, -5.5, 0.0);
  const ref::Result want = ref::model(m);
  ModelTables tables;
  ASSERT_TRUE(run(m, &tables).ok);
  // Far later than the caller's own share can take, even under a sanitizer on a loaded machine.
  delay_thread_for_tests(2, 300000000);
  const Outcome late = run(m, &tables);
  delay_thread_for_tests(-1, 0);
  EXPECT_TRUE(same_image(late.image, want.image));
  EXPECT_GE(tables.team_limit, 1);
  EXPECT_LE(tables.team_limit, 3);
  EXPECT_GT(tables.retry_at, 0);
  // The retry would come after 50 ms, which a loaded machine under a sanitizer can pass before
  // the next call starts: hold it off so the smaller team is what is checked.
  tables.retry_at = INT64_MAX;
  const Outcome smaller = run(m, &tables);
  EXPECT_TRUE(same_image(smaller.image, want.image));
  EXPECT_LE(tables.team, 3);
  // Once the time to try again has come, a call runs on the whole team.
  tables.retry_at = 0;
  const Outcome retried = run(m, &tables);
  EXPECT_TRUE(same_image(retried.image, want.image));
  EXPECT_EQ(tables.team, 4);
  omp_set_num_threads(saved);
}
#endif

TEST(Model, CallersWithTheirOwnTablesRunConcurrently) {
  const ModelParams a = particle(64, 64, 1.0, 2.0, 0.0);
  const ModelParams b = particle(300, 260, -4.0, 9.0, 1.0);
  const std::vector<double> want_a = run_fresh(a).image;
  const std::vector<double> want_b = run_fresh(b).image;
  std::atomic<int> wrong{0};
  auto worker = [&](const ModelParams &m, const std::vector<double> &want) {
    ModelTables tables;
    std::vector<double> out(want.size());
    for (int k = 0; k < 20; ++k) {
      if (!compute_model(k % 2 == 0 ? m : a, out.data(), tables)) {
        ++wrong;
      } else if (k % 2 == 0 && std::memcmp(out.data(), want.data(), out.size() * 8) != 0) {
        ++wrong;
      }
    }
  };
  std::thread t1(worker, std::cref(a), std::cref(want_a));
  std::thread t2(worker, std::cref(b), std::cref(want_b));
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
}

std::size_t g_fail_bytes = 0;
void *fail_one_size(std::size_t bytes) {
  return bytes == g_fail_bytes ? nullptr : std::malloc(bytes);
}

// A refused block ends the call with false and NaN, frees every block of the set, and the next
// call builds what it needs again: at a set's first call and at a later one.
// Threads a call with plenty of work runs on: one bitmap of entry marks each.
std::size_t max_threads() {
#if ZERPINA_FLAVOUR_WINDOWS
  return 1;
#else
  return static_cast<std::size_t>(omp_get_max_threads());
#endif
}

TEST(Model, FailedTableAllocationGivesFalseAndNaN) {
  struct Failure {
    const char *block;
    std::size_t bytes;
    ModelParams m;
    bool ok_first, ok_later; // the sine table, once filled, is kept: a later call needs no block
  };
  const Failure failures[] = {
      {"sine", 65536 * sizeof(double), particle(10, 7, 2.0, 1.0, 0.0), false, true},
      {"jinc", 131072 * sizeof(double), particle(300, 260, 2.0, 1.0, 0.0), false, false},
      {"jinc, not needed by a small image", 131072 * sizeof(double),
       particle(64, 64, 2.0, 1.0, 0.0), true, true},
      {"sinc", 16384 * sizeof(double), particle(8190, 2, 2.0, 1.0, 1.0), false, false},
      {"sinc, not needed when point-sampled", 16384 * sizeof(double),
       particle(8190, 2, 2.0, 1.0, 0.0), true, true},
      {"row factors", 37 * sizeof(double), particle(37, 5, 2.0, 1.0, 1.0), false, false},
      {"jinc entry marks", static_cast<std::size_t>(kMarkWords) * sizeof(uint64_t) * max_threads(),
       ModelParams{1.3, -0.9, 9500.0, 25.0, 5.5, 0.532, 0.0, 200, 190}, false, false},
  };
  for (bool later : {false, true}) {
    for (const Failure &f : failures) {
      SCOPED_TRACE(std::string(f.block) + (later ? ", later call" : ", first call"));
      ModelTables tables;
      if (later) {
        ASSERT_TRUE(run(particle(20, 20, 0.0, 0.0, 1.0), &tables).ok);
      }
      tables.team_limit = 0; // the size of the marks' block counts the threads of the call
      g_fail_bytes = f.bytes;
      set_table_allocator(fail_one_size);
      const Outcome failed = run(f.m, &tables);
      set_table_allocator(nullptr);
      const bool ok = later ? f.ok_later : f.ok_first;
      EXPECT_EQ(failed.ok, ok);
      if (ok) {
        EXPECT_TRUE(same_image(failed.image, ref::model(f.m).image));
      } else {
        EXPECT_TRUE(all_nan(failed.image));
        EXPECT_EQ(tables.sin.storage, nullptr);
        EXPECT_EQ(tables.j1c.storage, nullptr);
        EXPECT_EQ(tables.sinc.storage, nullptr);
        EXPECT_EQ(tables.row_factors, nullptr);
        EXPECT_EQ(tables.jinc_marks, nullptr);
      }
      const Outcome after = run(f.m, &tables);
      EXPECT_TRUE(after.ok);
      EXPECT_TRUE(same_image(after.image, ref::model(f.m).image));
    }
  }
}

} // namespace
