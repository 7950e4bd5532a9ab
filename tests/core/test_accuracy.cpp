// The tabulated image against the model evaluated with exact functions in long double.
#include "model.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

using namespace zerpina;

namespace {

// Linear interpolation of the sine over 2 pi / 65536 errs by up to 1.2e-9 and jinc is at most
// 1/2; the sinc factors and the J1 approximation add less. A few times that still catches a
// wrong coefficient that the bit-exact reference might share.
const double kBound = 5e-9;

struct Accuracy {
  double max_error;                 // largest |image - exact| over |A|
  double sine_positions_above_2_31; // share of pixels whose sine position is 2^31 or more
};

Accuracy measure(const ModelParams &m) {
  std::vector<double> image(static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols));
  EXPECT_TRUE(compute_model(m, image.data()));
  const std::vector<long double> exact = ref::exact_model(m);
  const long double A = 3.141592653589793238462643383279502884L * m.r * m.r /
                        (static_cast<long double>(m.lambda) * m.z);
  const ref::Geometry g = ref::geometry(m);
  const double sin_scale = 65536.0 / ref::k2Pi;
  Accuracy a{0.0, 0.0};
  std::size_t huge = 0;
  for (int32_t i = 0; i < m.cols; ++i) {
    const double dy = m.y - (i * g.p + g.y0);
    for (int32_t j = 0; j < m.rows; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * static_cast<std::size_t>(m.rows) +
                            static_cast<std::size_t>(j);
      const double dx = m.x - (j * g.p + g.x0);
      huge += (sin_scale * g.ks) * (dx * dx + dy * dy) >= 2147483648.0 ? 1 : 0;
      const double e = static_cast<double>(std::fabs(image[k] - exact[k]) / std::fabs(A));
      a.max_error = std::isnan(e) ? e : std::fmax(a.max_error, e);
    }
  }
  a.sine_positions_above_2_31 = static_cast<double>(huge) / static_cast<double>(image.size());
  return a;
}

void report(const char *property, double value) {
  char s[32];
  std::snprintf(s, sizeof s, "%.3e", value);
  ::testing::Test::RecordProperty(property, s);
  std::cout << "[ accuracy ] " << property << " = " << s << " of A"
            << (ZERPINA_FLAVOUR_WINDOWS ? " (Windows flavour)" : "") << "\n";
}

TEST(Accuracy, ImageAgainstExactFunctions) {
  // 256 x 256, 40 um particle 5 cm away at 532 nm, off centre so that jinc arguments pass 8.
  struct Case {
    const char *property;
    double N;
  };
  for (const Case &c :
       {Case{"max_error_point_sampled", 0.0}, Case{"max_error_pixel_integrated_N1", 1.0},
        Case{"max_error_pixel_integrated_N2", 2.0}}) {
    const Accuracy a =
        measure(ModelParams{310.7, -123.4, 50000.0, 40.0, 5.5, 0.532, c.N, 256, 256});
    report(c.property, a.max_error);
    EXPECT_LT(a.max_error, kBound) << c.property;
  }
}

TEST(Accuracy, HugeSinePhaseKeepsTheTrueSine) {
  // lambda * z = 5, so rho^2 >= 2^16 * 5 puts the sine position at 2^31 or more: part of the image.
  const Accuracy a = measure(ModelParams{600.0, 0.0, 10.0, 0.002, 5.5, 0.5, 0.0, 32, 32});
  EXPECT_GT(a.sine_positions_above_2_31, 0.2);
  EXPECT_LT(a.sine_positions_above_2_31, 0.8);
  report("max_error_huge_phase", a.max_error);
  EXPECT_LT(a.max_error, kBound);
}

} // namespace
