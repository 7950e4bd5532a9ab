// Writes the reference images of the shared cases with the model core linked into this program.
#include "image_cases.h"
#include "model.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

using namespace zerpina;

// Computes each shared case in turn and writes its image under the directory given as the sole
// argument. The first failure ends the run, leaving earlier images on disk; exit status is 2 for
// wrong usage, 1 for a failure.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  std::error_code error;
  // An existing directory leaves error clear, so reruns work.
  std::filesystem::create_directories(argv[1], error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", argv[1], error.message().c_str());
    return 1;
  }
  for (const ImageCase &c : image_cases()) {
    // Values are matched by position, so their order must follow the ModelParams fields.
    const ModelParams p{c.x, c.y, c.z, c.r, c.pix, c.lambda, c.N, c.rows, c.cols};
    // compute_model receives only a raw pointer, so the buffer must be fully sized here.
    std::vector<double> image(case_elements(c));
    if (!compute_model(p, image.data())) {
      std::fprintf(stderr, "%s: the tables could not be built\n", c.name);
      return 1;
    }
    if (!write_image(reference_path(argv[1], c), image)) {
      std::fprintf(stderr, "%s: cannot write %s\n", c.name, reference_path(argv[1], c).c_str());
      return 1;
    }
  }
  return 0;
}
