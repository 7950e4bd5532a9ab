// The calls whose images the Windows module must reproduce; shared by the native reference
// writer and the program that runs under Wine, so both evaluate the very same cases.
#ifndef ZERPINA_TESTS_WINDOWS_IMAGE_CASES_H
#define ZERPINA_TESTS_WINDOWS_IMAGE_CASES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ImageCase {
  const char *name;
  double x, y, z, r, pix, lambda;
  double sizeg[2]; // as the host passes it; the module truncates toward zero
  double N;
  int32_t rows, cols; // the truncated sizes, which the reference image has
};

// Lengths in micrometres: a 632.8 nm laser, a 5.5 um camera pitch, particles 2.5 to 15 cm
// away. Odd sizes, off-axis and far-outside particles and each N regime appear.
inline const std::vector<ImageCase> &image_cases() {
  static const std::vector<ImageCase> cases = {
      {"point_centre", 0.0, 0.0, 1.0e5, 25.0, 5.5, 0.6328, {128, 128}, 0.0, 128, 128},
      {"point_offaxis_odd", 37.3, -81.9, 2.5e4, 12.0, 5.5, 0.6328, {97, 131}, 0.0, 97, 131},
      {"point_far_outside", 2400.0, 1800.0, 8.0e4, 40.0, 5.5, 0.6328, {64, 80}, 0.0, 64, 80},
      {"integrated_n1", -20.0, 15.5, 5.0e4, 20.0, 5.5, 0.6328, {120, 100}, 1.0, 120, 100},
      {"integrated_half", 10.0, 5.0, 3.0e4, 10.0, 5.5, 0.6328, {73, 64}, 0.5, 73, 64},
      {"integrated_wide_pitch", -100.0, 60.0, 1.5e5, 30.0, 5.5, 0.6328, {90, 90}, 2.0, 90, 90},
      {"fractional_sizes", 3.0, -4.0, 6.0e4, 15.0, 5.5, 0.6328, {48.9, 64.2}, 1.0, 48, 64},
  };
  return cases;
}

inline std::size_t case_elements(const ImageCase &c) {
  return static_cast<std::size_t>(c.rows) * static_cast<std::size_t>(c.cols);
}

// Reference images are raw little-endian doubles, column-major, one file per case.
inline std::string reference_path(const std::string &dir, const ImageCase &c) {
  return dir + "/" + c.name + ".f64";
}

inline bool write_image(const std::string &path, const std::vector<double> &image) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  const bool ok = std::fwrite(image.data(), sizeof(double), image.size(), f) == image.size();
  return std::fclose(f) == 0 && ok;
}

inline bool read_image(const std::string &path, std::size_t count, std::vector<double> *image) {
  image->assign(count, 0.0);
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  const bool ok = std::fread(image->data(), sizeof(double), count, f) == count &&
                  std::fgetc(f) == EOF; // exactly the expected size
  std::fclose(f);
  return ok;
}

#endif
