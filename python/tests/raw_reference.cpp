// The core's own output for the Python tests: one call, its column-major doubles written raw.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jacobian.h"
#include "model.h"

using namespace zerpina;

// raw_reference model|jacobian x y z r pix lambda N rows cols threads out.raw
int main(int argc, char **argv) {
  if (argc != 13 || (std::strcmp(argv[1], "model") != 0 && std::strcmp(argv[1], "jacobian") != 0)) {
    std::fprintf(stderr, "usage: %s model|jacobian x y z r pix lambda N rows cols threads out\n",
                 argv[0]);
    return 2;
  }
  ModelParams p{};
  double *fields[] = {&p.x, &p.y, &p.z, &p.r, &p.pix, &p.lambda, &p.N};
  for (int i = 0; i < 7; ++i) {
    *fields[i] = std::strtod(argv[2 + i], nullptr); // the caller prints 17 digits: exact
  }
  p.rows = static_cast<int32_t>(std::atol(argv[9]));
  p.cols = static_cast<int32_t>(std::atol(argv[10]));
  omp_set_num_threads(std::atoi(argv[11]));
  const bool jacobian = argv[1][0] == 'j';
  const size_t n = static_cast<size_t>(p.rows) * static_cast<size_t>(p.cols);
  std::vector<double> out(jacobian ? 5 * n : n);
  const bool ok = jacobian ? compute_model_jacobian(p, out.data(), out.data() + n)
                           : compute_model(p, out.data());
  FILE *f = std::fopen(argv[12], "wb");
  if (!ok || f == nullptr || std::fwrite(out.data(), sizeof(double), out.size(), f) != out.size()) {
    std::fprintf(stderr, "raw_reference: failed\n");
    return 1;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
