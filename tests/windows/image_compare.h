// How far an image computed under another math library may stray from its reference.
#ifndef ZERPINA_TESTS_WINDOWS_IMAGE_COMPARE_H
#define ZERPINA_TESTS_WINDOWS_IMAGE_COMPARE_H

#include <cmath>
#include <cstddef>
#include <vector>

// mingw-w64's own sin and cos round a few table entries differently from glibc's, which moves
// roughly 0.1-1.2 % of the elements by at most a few 1e-16 of the largest value. A product
// grouped differently from the reference moves 70-90 % of them; the share bound sits between.
constexpr double kMaxDifferingShare = 0.05;
constexpr double kMaxRelativeDifference = 1e-14;

struct ImageDifference {
  std::size_t differing = 0; // elements not bit for bit equal
  std::size_t unmatched = 0; // NaN on one side only, or sizes that disagree
  double share = 0.0;        // differing / elements
  double max_relative = 0.0; // largest |a - b| over the largest |reference|
};

inline ImageDifference compare_images(const std::vector<double> &image,
                                      const std::vector<double> &reference) {
  ImageDifference d;
  if (image.size() != reference.size()) {
    d.unmatched = image.size() > reference.size() ? image.size() : reference.size();
    d.share = 1.0;
    return d;
  }
  double largest = 0.0, max_abs = 0.0;
  for (double v : reference)
    if (std::isfinite(v) && std::fabs(v) > largest)
      largest = std::fabs(v);
  for (std::size_t k = 0; k < image.size(); ++k) {
    const double a = image[k], b = reference[k];
    if (std::isnan(a) || std::isnan(b)) {
      if (std::isnan(a) != std::isnan(b)) {
        ++d.unmatched;
        ++d.differing;
      }
      continue;
    }
    if (a != b) {
      ++d.differing;
      max_abs = std::fmax(max_abs, std::fabs(a - b));
    }
  }
  d.share = image.empty() ? 0.0 : double(d.differing) / double(image.size());
  d.max_relative = largest > 0.0 ? max_abs / largest : max_abs;
  return d;
}

inline bool within_bounds(const ImageDifference &d) {
  return d.unmatched == 0 && d.share <= kMaxDifferingShare &&
         d.max_relative <= kMaxRelativeDifference;
}

#endif
