// The start that every model_many shares: its arguments checked and the image set to the offset.
#ifndef ZERPINA_CORE_OFFSET_IMAGE_H
#define ZERPINA_CORE_OFFSET_IMAGE_H

#include <cstdint>

namespace zerpina {

// The image's pixel count with out (when there are any) set to offset, or -1 for arguments that
// describe no image: negative sizes or count, no particles for a count, no out for pixels.
inline int64_t offset_image(const double *particles, int32_t count, double offset, int32_t rows,
                            int32_t cols, double *out) {
  if (rows < 0 || cols < 0 || count < 0 || (count > 0 && particles == nullptr)) {
    return -1;
  }
  const int64_t pixels = static_cast<int64_t>(rows) * cols;
  if (pixels == 0) {
    return 0;
  }
  if (out == nullptr) {
    return -1;
  }
  for (int64_t i = 0; i < pixels; ++i) {
    out[i] = offset;
  }
  return pixels;
}

} // namespace zerpina

#endif
