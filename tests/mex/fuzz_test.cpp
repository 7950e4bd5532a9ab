// Seeded random calls of the module files through the stand-in host: each call ends with the
// message (and error identifier) that the order of the tests predicts, or gives the core's outputs
// bit for bit, and leaves no host array behind. Call k of a run with --seed S runs on seed S + k,
// so `mex_fuzz_test --seed <its seed> --count 1` replays a failing call alone.
#include <omp.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fit.h"
#include "host_api.h"
#include "jacobian.h"
#include "loader.h"
#include "model.h"

using namespace zerpina;

namespace {

// The host grants matrices up to this size, so a call may fail its creation without the memory.
constexpr uint64_t kMatrixLimit = uint64_t(64) << 20;
// Images that are computed stay small: the run is thousands of calls under the sanitizers.
constexpr uint64_t kMaxPixels = uint64_t(1) << 16;
constexpr int kMaxReported = 10;

const char *const INPUT_NAMES[10] = {"x",      "y",     "z",    "r", "pixelsize",
                                     "lambda", "sizeg", "flag", "N", "numthreads"};
const char *const CLASS_NAMES[12] = {"double", "single", "int8",  "uint8",  "int16",   "uint16",
                                     "int32",  "uint32", "int64", "uint64", "logical", "char"};
const char kOutOfMemory[] = "Out of memory. The matrix could not be created.";

const char kCountRule[] = ", it should be a real double scalar, a whole number >= 0";

size_t columns_required(int position) { return position == 6 ? 2 : 1; }

bool whole_count(double v) { return std::isfinite(v) && v >= 0.0 && v == std::floor(v); }

class Rng {
public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  int below(int n) { return int(engine_() % uint64_t(n)); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(engine_);
  }
  uint64_t bits() { return engine_(); }

private:
  std::mt19937_64 engine_;
};

double extreme(Rng &rng) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double denormal = std::numeric_limits<double>::denorm_min();
  const double pool[] = {nan,
                         -nan,
                         inf,
                         -inf,
                         0.0,
                         -0.0,
                         denormal,
                         -denormal,
                         1e-310,
                         -3e-320,
                         2.2250738585072014e-308,
                         1e308,
                         -1e308,
                         1.7976931348623157e308,
                         -1.7976931348623157e308,
                         1e-300,
                         1e300,
                         -1e-300,
                         2147483647.5,
                         2147483648.0,
                         -2147483649.0,
                         1e-12,
                         -1.0,
                         0.5};
  return pool[rng.below(int(sizeof(pool) / sizeof(pool[0])))];
}

// A value of a physical call at this position, lengths in micrometres.
double typical(Rng &rng, int position) {
  switch (position) {
  case 0:
  case 1:
    return rng.uniform(-200, 200);
  case 2:
    return rng.uniform(500, 1e6);
  case 3:
    return rng.uniform(0.5, 60);
  case 4:
    return rng.uniform(1, 12);
  case 5:
    return rng.uniform(0.3, 1.1);
  case 6:
    return rng.chance(0.6)   ? double(rng.below(48))
           : rng.chance(0.5) ? double(rng.below(300))
                             : rng.uniform(-4, 64);
  case 8: {
    const double n[] = {0, 0, 0.5, 1, 1, 1.5, 2, 3};
    return rng.chance(0.8) ? n[rng.below(8)] : rng.uniform(-3, 3);
  }
  case 9:
    return rng.chance(0.8) ? double(rng.below(20)) : rng.uniform(-4, 40);
  default:
    return rng.uniform(-10, 10);
  }
}

double value(Rng &rng, int position) {
  if (rng.chance(0.12)) {
    return extreme(rng);
  }
  const double v = typical(rng, position);
  return rng.chance(0.08) ? -v : v;
}

// Truncation toward zero to 32 bits as the gateway documents it, NaN 0, saturating beyond.
int32_t truncated(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  if (v >= 2147483647.0) {
    return INT32_MAX;
  }
  if (v <= -2147483648.0) {
    return INT32_MIN;
  }
  return int32_t(std::trunc(v));
}

uint64_t extent(int32_t n) { return n > 0 ? uint64_t(n) : 0; }

// One matrix that a successful call creates, in the order of creation.
struct OutputPlan {
  const char *name;
  int32_t rows, cols;  // as handed to the creation
  std::string refusal; // not empty: the gateway ends the call with this message before creating it
  const char *refusal_id = ""; // the identifier's last part
};

// A module file and its outputs: what a call that passes the argument tests creates for nlhs
// outputs, and those outputs' values from the core called directly (false: it could not allocate).
struct Module {
  const char *path;
  const char *function; // of the usage line
  const char *outputs;  // before the = of the usage line
  int32_t max_outputs;
  std::vector<OutputPlan> (*plan)(int32_t nlhs, const ModelParams &p);
  bool (*reference)(int32_t nlhs, const ModelParams &p, std::vector<std::vector<double>> *values);
  // zerpina_fit's inputs (data, P0, pix, lambda, N[, numthreads]) in place of zerpina's: its
  // inputs, course and outputs come from the fit_ functions below, not from plan and reference.
  bool fit_signature = false;
  // Errors under identifiers of this prefix, numthreads read as a whole number; null: zerpina's
  // errors, the message alone, and numthreads' shape alone tested.
  const char *ids = nullptr;
};

std::vector<double> doubles(uint64_t count) { return std::vector<double>(size_t(count)); }
double *data_or_null(std::vector<double> &v) { return v.empty() ? nullptr : v.data(); }

std::vector<OutputPlan> image_plan(int32_t, const ModelParams &p) {
  return {{"greal", p.rows, p.cols, ""}};
}

bool image_reference(int32_t, const ModelParams &p, std::vector<std::vector<double>> *values) {
  values->assign(1, doubles(extent(p.rows) * extent(p.cols)));
  return compute_model(p, data_or_null((*values)[0]));
}

// zerpina_jacobian: g alone for fewer than two outputs, else g and J, numel(g) x 4.
std::vector<OutputPlan> jacobian_plan(int32_t nlhs, const ModelParams &p) {
  std::vector<OutputPlan> plan = {{"g", p.rows, p.cols, ""}};
  if (nlhs >= 2) {
    const uint64_t pixels = extent(p.rows) * extent(p.cols);
    plan.push_back({"J", int32_t(std::min<uint64_t>(pixels, INT32_MAX)), 4,
                    pixels > INT32_MAX ? "Error: the image has more than 2147483647 pixels, too "
                                         "many for the rows of J"
                                       : "",
                    "tooManyPixels"});
  }
  return plan;
}

bool jacobian_reference(int32_t nlhs, const ModelParams &p,
                        std::vector<std::vector<double>> *values) {
  const uint64_t pixels = extent(p.rows) * extent(p.cols);
  values->assign(1, doubles(pixels));
  bool built = compute_model(p, data_or_null((*values)[0]));
  if (nlhs >= 2) {
    std::vector<double> image = doubles(pixels);
    values->push_back(doubles(4 * pixels));
    built = compute_model_jacobian(p, data_or_null(image), data_or_null((*values)[1])) && built;
  }
  return built;
}

// The Linux module, the Windows module's messages on the Linux core, the module with derivatives.
// A module with outputs of its own is one more row, with its own plan and reference.
const Module MODULES[] = {
    {ZERPINA_MODULE_PATH, "quastor", "greal", 1, image_plan, image_reference},
    {ZERPINA_WINMSGS_MODULE_PATH, "zerpina", "greal", 1, image_plan, image_reference},
    {ZERPINA_JACOBIAN_MODULE_PATH, "zerpina_jacobian", "[g,J]", 2, jacobian_plan,
     jacobian_reference, false, "zerpina:jacobian:"},
    {ZERPINA_FIT_MODULE_PATH, "zerpina_fit", "[P,S,info]", 3, nullptr, nullptr, true,
     "zerpina:fit:"},
};
constexpr int kModules = int(sizeof(MODULES) / sizeof(MODULES[0]));

std::string usage(const Module &m, const char *last = "N") {
  return std::string("Usage: ") + m.outputs + "=" + m.function + "(x,y,z,r,pix,lambda,sizeg,flag," +
         last + ")";
}

std::string input_message(const Module &m, int position) {
  if (position == 6) {
    return "Error: argument sizeg is not correct, it should be a 1x2 matrix\n" + usage(m);
  }
  if (position == 9) {
    return std::string("Error: argument numthreads is not correct") +
           (m.ids != nullptr ? kCountRule : "") + "\n" + usage(m, "N[,numthreads=6]");
  }
  return "Error: argument " + std::string(INPUT_NAMES[position]) + " is not correct\n" + usage(m);
}

// Whether a call that passes the argument tests ends at a matrix creation, without evaluating.
bool ends_at_a_creation(const Module &m, int32_t nlhs, const ModelParams &p) {
  for (const OutputPlan &o : m.plan(nlhs, p)) {
    if (!o.refusal.empty() || extent(o.rows) * extent(o.cols) > kMatrixLimit / sizeof(double)) {
      return true;
    }
  }
  return false;
}

// One input as the fuzzer made it.
struct ArrayPlan {
  int32_t cls = HOST_DOUBLE;
  bool complex = false;
  bool sparse = false;
  std::vector<size_t> dims{1, 1};
  size_t nonzeros = 0;
  std::vector<double> values; // of a real double: every stored value
};

size_t stored(const ArrayPlan &s) {
  if (s.sparse) {
    return s.nonzeros;
  }
  size_t n = 1;
  for (size_t d : s.dims) {
    n *= d;
  }
  return n;
}

size_t pick_extent(Rng &rng) {
  const size_t e[] = {0, 1, 1, 1, 2, 2, 3};
  return e[rng.below(7)];
}

// An input made wrong in one or more ways, or anything.
void mutate(Rng &rng, ArrayPlan &s) {
  {
    if (rng.chance(0.2)) { // anything
      s.cls = rng.chance(0.4) ? int32_t(HOST_DOUBLE) : int32_t(rng.below(12));
      s.complex = s.cls <= HOST_UINT64 && rng.chance(0.25);
      s.dims.assign(size_t(2 + (rng.chance(0.3) ? 1 + rng.below(2) : 0)), 0);
      for (size_t &d : s.dims) {
        d = pick_extent(rng);
      }
    } else { // a near miss: the right shape, then one to three changes
      const int changes = 1 + rng.below(3);
      for (int c = 0; c < changes; ++c) {
        switch (rng.below(6)) {
        case 0:
          s.cls = 1 + rng.below(11);
          break;
        case 1:
          s.sparse = true;
          s.cls = rng.chance(0.25) ? HOST_LOGICAL : HOST_DOUBLE;
          break;
        case 2:
          s.complex = true;
          break;
        case 3:
          s.dims[0] = pick_extent(rng);
          break;
        case 4:
          s.dims[1] = pick_extent(rng);
          break;
        default:
          s.dims.push_back(pick_extent(rng)); // 3-D, sometimes still a valid 1 x n x 1
          break;
        }
      }
    }
    if (s.sparse) {
      s.dims.resize(2);
      s.complex = s.complex && s.cls == HOST_DOUBLE;
      const size_t cells = s.dims[0] * s.dims[1];
      s.nonzeros = size_t(rng.below(int(cells) + 1));
    }
    s.complex = s.complex && s.cls <= HOST_UINT64;
  }
}

// A valid input, or with probability `fault` one that is wrong in one or more ways, or anything.
ArrayPlan make_plan(Rng &rng, int position, double fault) {
  ArrayPlan s;
  s.dims = {1, columns_required(position)};
  if (rng.chance(fault)) {
    mutate(rng, s);
  }
  if (s.cls == HOST_DOUBLE && !s.complex) {
    s.values.resize(stored(s));
    for (double &v : s.values) {
      v = value(rng, position);
    }
  }
  return s;
}

// Keeps computed images small, leaving empty sizes and those where a creation fails as they are.
void limit_sizes(Rng &rng, const Module &module, int32_t nlhs, ArrayPlan &sizeg) {
  if (sizeg.values.size() < 2) {
    return;
  }
  // Now and then a size near the host's limit, where only a later, larger creation may fail.
  if (rng.chance(0.15)) {
    sizeg.values[0] = rng.uniform(1400, 1800);
    sizeg.values[1] = rng.uniform(1400, 1800);
  }
  for (int tries = 0; tries < 100; ++tries) {
    ModelParams p{};
    p.rows = truncated(sizeg.values[0]);
    p.cols = truncated(sizeg.values[1]);
    if (extent(p.rows) * extent(p.cols) <= kMaxPixels || ends_at_a_creation(module, nlhs, p)) {
      return;
    }
    sizeg.values[size_t(rng.below(2))] = typical(rng, 6);
  }
  sizeg.values[0] = 4;
  sizeg.values[1] = 4;
}

// Values exact in the class (see class_value), stored as its elements.
template <typename T> void store_as(const std::vector<double> &values, void *to) {
  for (size_t i = 0; i < values.size(); ++i) {
    static_cast<T *>(to)[i] = static_cast<T>(values[i]);
  }
}

void store_in_class(int32_t cls, const std::vector<double> &values, void *to) {
  switch (cls) {
  case HOST_SINGLE:
    return store_as<float>(values, to);
  case HOST_INT8:
    return store_as<int8_t>(values, to);
  case HOST_UINT8:
    return store_as<uint8_t>(values, to);
  case HOST_INT16:
    return store_as<int16_t>(values, to);
  case HOST_UINT16:
    return store_as<uint16_t>(values, to);
  case HOST_INT32:
    return store_as<int32_t>(values, to);
  case HOST_UINT32:
    return store_as<uint32_t>(values, to);
  case HOST_INT64:
    return store_as<int64_t>(values, to);
  default:
    return store_as<uint64_t>(values, to);
  }
}

// A value of a numeric class other than double, as the double it converts to: a float's own
// value, or a whole number that every integer class holds (0 to 100).
double class_value(Rng &rng, int32_t cls, double like) {
  if (cls == HOST_SINGLE) {
    return double(float(like));
  }
  return std::floor(rng.uniform(0, 101));
}

mxArray *create(const ArrayPlan &s, Rng &rng) {
  mxArray *a = s.sparse ? host_create_sparse(s.cls, s.complex, s.dims[0], s.dims[1], s.nonzeros)
                        : host_create_array(s.cls, s.complex, s.dims.size(), s.dims.data());
  if (a == nullptr) {
    std::fprintf(stderr, "the stand-in host could not create an input\n");
    std::exit(2);
  }
  const size_t bytes = host_element_count(a) * host_element_size(s.cls);
  if (!s.values.empty() && s.cls != HOST_DOUBLE) {
    store_in_class(s.cls, s.values, host_real_data(a));
  } else if (!s.values.empty()) {
    std::memcpy(host_real_data(a), s.values.data(), s.values.size() * sizeof(double));
  } else {
    // Values that must never be read: noise.
    for (void *data : {host_real_data(a), host_imag_data(a)}) {
      for (size_t i = 0; data != nullptr && i < bytes; ++i) {
        static_cast<unsigned char *>(data)[i] = static_cast<unsigned char>(rng.bits());
      }
    }
  }
  return a;
}

std::string describe(const ArrayPlan &s) {
  std::string text = s.sparse ? "sparse " : "";
  text += s.complex ? "complex " : "";
  text += CLASS_NAMES[s.cls];
  for (size_t i = 0; i < s.dims.size(); ++i) {
    text += (i == 0 ? " " : "x") + std::to_string(s.dims[i]);
  }
  if (s.sparse) {
    text += " (" + std::to_string(s.nonzeros) + " stored)";
  }
  if (!s.values.empty()) {
    text += " {";
    for (size_t i = 0; i < s.values.size(); ++i) {
      char v[32];
      std::snprintf(v, sizeof(v), "%s%.17g", i == 0 ? "" : " ", s.values[i]);
      text += v;
    }
    text += "}";
  }
  return text;
}

struct Op {
  int32_t op;
  int32_t array;
  int64_t a = 0, b = 0; // rows and columns of a creation; the thread count
  bool operator==(const Op &o) const {
    return op == o.op && array == o.array && a == o.a && b == o.b;
  }
};

std::string op_text(const Op &o) {
  static const char *const names[] = {
      "isdouble", "iscomplex",  "getm",     "getn",  "getpr", "create",     "errmsg",
      "printf",   "setthreads", "issparse", "ndims", "dims",  "getclassid", "getdata"};
  std::string text = o.op >= 0 && o.op < 14 ? names[o.op] : "op" + std::to_string(o.op);
  if (o.op == HOST_OP_CREATE_DOUBLE_MATRIX) {
    text += " " + std::to_string(o.a) + " " + std::to_string(o.b);
  } else if (o.op == HOST_OP_SET_NUM_THREADS) {
    text += " " + std::to_string(o.a);
  } else if (o.array != HOST_NO_ARRAY) {
    text += " " + (o.array == HOST_CREATED_ARRAY ? std::string("out") : std::to_string(o.array));
  }
  return text;
}

// What the order of the tests and the gateway's course make of a call.
struct Prediction {
  std::string error;      // empty: an image
  std::string identifier; // of the error
  std::string outcome;    // for the summary
  std::vector<Op> log;
  ModelParams params{};
  std::vector<OutputPlan> outputs; // created by a call without error
  int32_t fit_rows = 0, fit_cols = 0, fit_count = 0, fit_nparams = 0; // of zerpina_fit's regions
  int32_t fit_threads = 6;
};

Prediction predict(const Module &module, int32_t nlhs, int32_t nrhs,
                   const std::vector<ArrayPlan> &plans) {
  Prediction p;
  const auto fail = [&](const std::string &message, const std::string &outcome, const char *id) {
    p.log.push_back({HOST_OP_ERR_MSG_TXT, HOST_NO_ARRAY});
    p.error = message;
    p.identifier = module.ids != nullptr ? module.ids + std::string(id) : "";
    p.outcome = outcome;
    return p;
  };
  static const char *const ids[10] = {"x",      "y",     "z",    "r", "pix",
                                      "lambda", "sizeg", "flag", "N", "numthreads"};
  if (nrhs != 9 && nrhs != 10) {
    return fail(usage(module), "input count", "inputCount");
  }
  if (nlhs > module.max_outputs) {
    return fail("Too many output arguments!\n" + usage(module), "output count", "outputCount");
  }
  for (int i = 0; i < nrhs; ++i) {
    const ArrayPlan &s = plans[size_t(i)];
    size_t n = 1;
    for (size_t d = 1; d < s.dims.size(); ++d) {
      n *= s.dims[d];
    }
    const bool failing[5] = {s.cls != HOST_DOUBLE, s.sparse, s.complex, s.dims[0] != 1,
                             n != columns_required(i)};
    const int32_t ops[5] = {HOST_OP_IS_DOUBLE, HOST_OP_IS_SPARSE, HOST_OP_IS_COMPLEX, HOST_OP_GET_M,
                            HOST_OP_GET_N};
    for (int t = 0; t < 5; ++t) {
      p.log.push_back({ops[t], i});
      if (failing[t]) {
        static const char *const tests[5] = {"class", "sparse", "complex", "rows", "columns"};
        return fail(input_message(module, i), std::string("refused by ") + tests[t], ids[i]);
      }
    }
  }
  if (nrhs == 10 && module.ids != nullptr) {
    p.log.push_back({HOST_OP_GET_PR, 9});
    if (!whole_count(plans[9].values[0])) {
      return fail(input_message(module, 9), "refused by value", ids[9]);
    }
  }
  for (int i : {0, 1, 2, 3, 4, 5, 6, 8}) {
    p.log.push_back({HOST_OP_GET_PR, i});
  }
  const auto at = [&](int i) { return plans[size_t(i)].values[0]; };
  p.params.x = at(0);
  p.params.y = at(1);
  p.params.z = at(2);
  p.params.r = at(3);
  p.params.pix = at(4);
  p.params.lambda = at(5);
  p.params.rows = truncated(plans[6].values[0]);
  p.params.cols = truncated(plans[6].values[1]);
  p.params.N = at(8);
  int64_t threads = 6;
  if (nrhs == 10) {
    p.log.push_back({HOST_OP_GET_PR, 9});
    threads = std::min<int64_t>(truncated(at(9)), std::max(omp_get_num_procs(), 6));
  }
  p.log.push_back({HOST_OP_SET_NUM_THREADS, HOST_NO_ARRAY, threads});
  p.outputs = module.plan(nlhs, p.params);
  for (const OutputPlan &o : p.outputs) {
    if (!o.refusal.empty()) {
      return fail(o.refusal, std::string(o.name) + " refused", o.refusal_id);
    }
    p.log.push_back({HOST_OP_CREATE_DOUBLE_MATRIX, HOST_NO_ARRAY, o.rows, o.cols});
    if (extent(o.rows) * extent(o.cols) > kMatrixLimit / sizeof(double)) {
      p.error = kOutOfMemory;
      p.outcome = std::string(o.name) + " out of memory";
      return p;
    }
    p.log.push_back({HOST_OP_GET_PR, HOST_CREATED_ARRAY});
    p.outcome += (p.outcome.empty() ? "" : "+") + std::string(o.name);
  }
  if (extent(p.params.rows) * extent(p.params.cols) == 0) {
    p.outcome = "empty " + p.outcome;
  }
  return p;
}

// --- zerpina_fit: data (rows x cols x K), P0 (K x 4 or K x 6), pix, lambda, N[, numthreads] ---

std::string fit_usage(const char *last = "N") {
  return std::string("Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,") + last + ")";
}

// Small regions, so that thousands of fits stay quick; the values of a start near a physical
// particle (micrometres) or, now and then, anything.
std::vector<ArrayPlan> fit_plans(Rng &rng, int32_t nrhs, double fault) {
  const size_t rows = size_t(rng.below(13)), cols = size_t(rng.below(13));
  const size_t count = size_t(rng.below(4));
  const size_t nparams = rng.chance(0.5) ? 4 : 6;
  std::vector<ArrayPlan> plans;
  for (int i = 0; i < nrhs; ++i) {
    ArrayPlan s;
    if (i == 0) {
      s.dims = {rows, cols};
      if (count != 1 || rng.chance(0.5)) {
        s.dims.push_back(count);
      }
    } else if (i == 1) {
      s.dims = {count, nparams};
    }
    if (rng.chance(fault)) {
      mutate(rng, s);
    }
    // Data of any real numeric class is read, as its values in double.
    const bool numeric_data = i == 0 && s.cls <= HOST_UINT64 && !s.sparse;
    if ((s.cls == HOST_DOUBLE || numeric_data) && !s.complex) {
      s.values.resize(stored(s));
      for (size_t e = 0; e < s.values.size(); ++e) {
        double &v = s.values[e];
        if (i == 0) {
          v = rng.chance(0.02) ? extreme(rng) : rng.uniform(-0.05, 0.05);
          if (s.cls != HOST_DOUBLE) {
            v = class_value(rng, s.cls, v);
          }
        } else if (i == 1) {
          const size_t column = s.dims[0] > 0 ? e / s.dims[0] : 0;
          const double lo[6] = {-20, -20, 5000, 3, 0.5, -0.1};
          const double hi[6] = {20, 20, 50000, 30, 2, 0.1};
          v = rng.chance(0.05) ? extreme(rng) : rng.uniform(lo[column % 6], hi[column % 6]);
        } else {
          const int like[4] = {4, 5, 8, 9}; // zerpina's pix, lambda, N, numthreads
          v = value(rng, like[i - 2 < 4 ? i - 2 : 3]);
        }
      }
    }
    plans.push_back(s);
  }
  return plans;
}

Prediction predict_fit(int32_t nlhs, int32_t nrhs, const std::vector<ArrayPlan> &plans) {
  Prediction p;
  const auto fail = [&](const std::string &message, const std::string &outcome, const char *id) {
    p.log.push_back({HOST_OP_ERR_MSG_TXT, HOST_NO_ARRAY});
    p.error = message;
    p.identifier = std::string("zerpina:fit:") + id;
    p.outcome = outcome;
    return p;
  };
  if (nrhs < 5) {
    return fail(fit_usage(), "input count", "inputCount");
  }
  if (nlhs > 3) {
    return fail("Too many output arguments!\n" + fit_usage(), "output count", "outputCount");
  }
  // Inputs beyond five or six are name-value pairs: their count alone tells where they begin.
  const int inputs = nrhs <= 6 ? nrhs : 5 + (nrhs - 5) % 2;
  static const char *const names[6] = {"data", "P0", "pix", "lambda", "N", "numthreads"};
  for (int i = 0; i < inputs; ++i) {
    const ArrayPlan &s = plans[size_t(i)];
    std::string message = "Error: argument " + std::string(names[i]) + " is not correct";
    if (i == 0) {
      message += ", it should be a real numeric rows x cols x K array";
    } else if (i == 1) {
      message += ", it should be a Kx4 or Kx6 matrix, K = size(data,3)";
    } else if (i == 5) {
      message += kCountRule;
    }
    message += "\n" + (i == 5 ? fit_usage("N[,numthreads=6]") : fit_usage());
    size_t n = 1;
    for (size_t d = 1; d < s.dims.size(); ++d) {
      n *= s.dims[d];
    }
    std::vector<std::pair<int32_t, bool>> tests = {{HOST_OP_IS_DOUBLE, s.cls != HOST_DOUBLE}};
    if (i == 0 && s.cls != HOST_DOUBLE) { // data of another class: asked for it, numeric passes
      tests = {{HOST_OP_IS_DOUBLE, false}, {HOST_OP_GET_CLASS_ID, s.cls > HOST_UINT64}};
    }
    tests.push_back({HOST_OP_IS_SPARSE, s.sparse});
    tests.push_back({HOST_OP_IS_COMPLEX, s.complex});
    if (i == 0) {
      tests.push_back({HOST_OP_GET_NDIMS, s.dims.size() > 3});
      tests.push_back({HOST_OP_GET_DIMS, false}); // every size here is within 32 bits
    } else if (i == 1) {
      tests.push_back({HOST_OP_GET_M, s.dims[0] != size_t(p.fit_count)});
      tests.push_back({HOST_OP_GET_N, n != 4 && n != 6});
    } else {
      tests.push_back({HOST_OP_GET_M, s.dims[0] != 1});
      tests.push_back({HOST_OP_GET_N, n != 1});
    }
    if (i == 5) { // the thread count's value is read with its shape
      tests.push_back({HOST_OP_GET_PR, !whole_count(s.values.empty() ? 0.0 : s.values[0])});
    }
    for (const auto &t : tests) {
      p.log.push_back({t.first, i});
      if (t.second) {
        return fail(message, std::string("refused ") + names[i], names[i]);
      }
    }
    if (i == 0) {
      p.fit_rows = int32_t(s.dims[0]);
      p.fit_cols = int32_t(s.dims[1]);
      p.fit_count = s.dims.size() == 3 ? int32_t(s.dims[2]) : 1;
    } else if (i == 1) {
      p.fit_nparams = int32_t(n);
    }
  }
  if (inputs < nrhs) {
    // The first pair's name: asked whether it is a text row, then (five long) read; noise never
    // spells 'Model', so the call ends with the model's message.
    const int q = inputs;
    const ArrayPlan &s = plans[size_t(q)];
    p.log.push_back({HOST_OP_GET_CLASS_ID, q});
    if (s.cls == HOST_CHAR) {
      p.log.push_back({HOST_OP_GET_NDIMS, q});
      if (s.dims.size() == 2) {
        p.log.push_back({HOST_OP_GET_M, q});
        if (s.dims[0] <= 1) {
          p.log.push_back({HOST_OP_GET_N, q});
          if (s.dims[1] == 5) {
            p.log.push_back({HOST_OP_GET_DATA, q});
          }
        }
      }
    }
    return fail("Error: argument Model is not correct, options come in pairs 'Model', "
                "'interference' or 'Model', 'opaque'\n" +
                    fit_usage("N[,numthreads=6][,'Model','opaque']"),
                "refused Model", "Model");
  }
  p.log.push_back({plans[0].cls == HOST_DOUBLE ? HOST_OP_GET_PR : HOST_OP_GET_DATA, 0});
  for (int i = 1; i < 5; ++i) {
    p.log.push_back({HOST_OP_GET_PR, i});
  }
  if (nrhs == 6) {
    p.log.push_back({HOST_OP_GET_PR, 5});
    p.fit_threads =
        std::min<int32_t>(truncated(plans[5].values[0]), std::max(omp_get_num_procs(), 6));
  }
  p.log.push_back({HOST_OP_SET_NUM_THREADS, HOST_NO_ARRAY, p.fit_threads});
  const char *const outputs[3] = {"P", "S", "info"};
  const int32_t widths[3] = {p.fit_nparams, p.fit_nparams, 5};
  for (int32_t i = 0; i < std::max(nlhs, 1); ++i) {
    p.outputs.push_back({outputs[i], p.fit_count, widths[i], ""});
    p.log.push_back({HOST_OP_CREATE_DOUBLE_MATRIX, HOST_NO_ARRAY, p.fit_count, widths[i]});
    p.log.push_back({HOST_OP_GET_PR, HOST_CREATED_ARRAY});
    p.outcome += (p.outcome.empty() ? "fit " : "+") + std::string(outputs[i]);
  }
  if (p.fit_count == 0) {
    p.outcome = "no regions " + p.outcome;
  } else if (p.fit_rows * p.fit_cols == 0) {
    p.outcome = "empty regions " + p.outcome;
  }
  return p;
}

// P, S and info from fit_regions called directly on one thread, in the host's K x n layout.
void fit_reference(const Prediction &p, const std::vector<ArrayPlan> &plans,
                   std::vector<std::vector<double>> *values) {
  const size_t count = size_t(p.fit_count), np = size_t(p.fit_nparams);
  const double no_pixel = 0.0;
  std::vector<double> starts(count * np);
  for (size_t k = 0; k < count; ++k) {
    for (size_t j = 0; j < np; ++j) {
      starts[k * np + j] = plans[1].values[j * count + k];
    }
  }
  const FitRegions regions{plans[0].values.empty() ? &no_pixel : plans[0].values.data(),
                           p.fit_rows,
                           p.fit_cols,
                           p.fit_count,
                           plans[2].values[0],
                           plans[3].values[0],
                           plans[4].values[0]};
  std::vector<FitResult> results(count);
  fit_regions(regions, starts.data(), p.fit_nparams, results.data(), 1);
  values->assign(3, std::vector<double>());
  for (size_t j = 0; j < np; ++j) {
    for (size_t k = 0; k < count; ++k) {
      (*values)[0].push_back(results[k].params[j]);
      (*values)[1].push_back(results[k].errors[j]);
    }
  }
  for (int j = 0; j < 5; ++j) {
    for (size_t k = 0; k < count; ++k) {
      const FitResult &r = results[k];
      const double info[5] = {r.variance, double(r.iterations), double(r.evaluations),
                              double(r.status), double(r.pixels)};
      (*values)[2].push_back(info[j]);
    }
  }
}

// What is wrong with one output of a successful call, or "".
std::string output_fault(mxArray *out, const OutputPlan &o, const std::vector<double> &expected) {
  const std::string name = o.name;
  if (out == nullptr) {
    return "  no output " + name + "\n";
  }
  const uint64_t rows = extent(o.rows), cols = extent(o.cols);
  const size_t *dims = host_dims(out);
  if (host_class(out) != HOST_DOUBLE || host_is_complex(out) || host_is_sparse(out) ||
      host_ndims(out) != 2 || dims[0] != rows || dims[1] != cols) {
    return "  " + name + " is not a real double " + std::to_string(rows) + " x " +
           std::to_string(cols) + " matrix\n";
  }
  const double *got = static_cast<const double *>(host_real_data(out));
  if (expected.empty() ||
      std::memcmp(got, expected.data(), expected.size() * sizeof(double)) == 0) {
    return "";
  }
  size_t first = 0;
  while (std::memcmp(&got[first], &expected[first], sizeof(double)) == 0) {
    ++first;
  }
  char text[160];
  std::snprintf(text, sizeof(text), "  element %zu of %s is %.17g, the core gives %.17g\n", first,
                o.name, got[first], expected[first]);
  return text;
}

struct Run {
  uint64_t base_seed = 1;
  int count = 3000;
  int failures = 0;
  std::map<std::string, int> outcomes;
  std::vector<LoadedModule *> modules;
};

// One call from its seed; false when it did not do what was predicted.
bool fuzz_call(Run &run, int k) {
  const uint64_t seed = run.base_seed + uint64_t(k);
  Rng rng(seed);
  const int module_index = rng.below(kModules);
  const Module &module = MODULES[module_index];
  int32_t nlhs, nrhs;
  if (rng.chance(0.2)) {
    nlhs = rng.below(13);
    nrhs = rng.below(13);
  } else {
    // Every count the module allows, now and then one more.
    nlhs = rng.chance(0.1) ? module.max_outputs + 1 : rng.below(module.max_outputs + 1);
    nrhs = (module.fit_signature ? 5 : 9) + rng.below(2);
  }
  // About one call in two has a wrong input somewhere.
  const double fault = rng.chance(0.5) ? 0.0 : 0.15;
  std::vector<ArrayPlan> plans;
  if (module.fit_signature) {
    plans = fit_plans(rng, nrhs, fault);
  } else {
    for (int i = 0; i < nrhs; ++i) {
      plans.push_back(make_plan(rng, i, fault));
    }
    if (nrhs > 6) {
      limit_sizes(rng, module, nlhs, plans[6]);
    }
  }
  const Prediction p =
      module.fit_signature ? predict_fit(nlhs, nrhs, plans) : predict(module, nlhs, nrhs, plans);

  const size_t live_before = host_live_arrays();
  std::vector<mxArray *> arrays;
  for (const ArrayPlan &s : plans) {
    arrays.push_back(create(s, rng));
  }
  // Exactly nrhs inputs: a read past them is the sanitizer's to see.
  std::vector<const mxArray *> prhs(arrays.begin(), arrays.end());
  std::vector<mxArray *> plhs(size_t(std::max(nlhs, 1)), nullptr);
  const int32_t status = host_call(module_entry(run.modules[size_t(module_index)]), nlhs,
                                   plhs.data(), nrhs, prhs.empty() ? nullptr : prhs.data());
  std::vector<Op> log;
  for (size_t i = 0; i < host_log_size(); ++i) {
    const HostLogEntry e = host_log_entry(i);
    log.push_back({e.op, e.array, e.a, e.b});
  }
  const std::string error = host_error_message();
  const std::string identifier = host_error_identifier();
  const std::string printed = host_printed();

  std::string wrong;
  if ((status != 0) != !p.error.empty() || error != p.error) {
    wrong += "  ended with \"" + error + "\", expected \"" + p.error + "\"\n";
  }
  if (identifier != p.identifier) {
    wrong += "  error identifier \"" + identifier + "\", expected \"" + p.identifier + "\"\n";
  }
  if (log != p.log) {
    size_t first = 0;
    while (first < log.size() && first < p.log.size() && log[first] == p.log[first]) {
      ++first;
    }
    const auto from = [first](const std::vector<Op> &ops) {
      std::string text;
      for (size_t i = first; i < ops.size() && i < first + 6; ++i) {
        text += " [" + op_text(ops[i]) + "]";
      }
      return text + (ops.size() > first + 6 ? " ..." : "");
    };
    wrong += "  operations from entry " + std::to_string(first) + ":" + from(log) +
             "\n  expected:" + from(p.log) + "\n";
  }
  if (!printed.empty()) {
    wrong += "  printed \"" + printed + "\"\n";
  }
  const size_t created = p.error.empty() ? p.outputs.size() : 0;
  for (size_t i = 0; i < plhs.size(); ++i) {
    if (i >= created && plhs[i] != nullptr) {
      wrong += "  output slot " + std::to_string(i) + " is set\n";
    }
  }
  if (created > 0) {
    std::vector<std::vector<double>> values;
    if (module.fit_signature) {
      fit_reference(p, plans, &values);
    } else if (!module.reference(nlhs, p.params, &values)) {
      wrong += "  the core called directly could not allocate its tables\n";
    }
    for (size_t i = 0; i < created && i < plhs.size() && i < values.size(); ++i) {
      wrong += output_fault(plhs[i], p.outputs[i], values[i]);
    }
  }
  for (mxArray *a : plhs) {
    host_destroy_array(a);
  }
  for (mxArray *a : arrays) {
    host_destroy_array(a);
  }
  if (host_live_arrays() != live_before) {
    wrong += "  " + std::to_string(host_live_arrays() - live_before) + " host arrays left over\n";
  }

  ++run.outcomes[p.outcome];
  if (wrong.empty()) {
    return true;
  }
  if (++run.failures <= kMaxReported) {
    std::printf("FAILED call %d (seed %" PRIu64 ", %s module): %s\n%s", k, seed, module.function,
                p.outcome.c_str(), wrong.c_str());
    std::printf("  call: nlhs %d, nrhs %d\n", nlhs, nrhs);
    for (size_t i = 0; i < plans.size(); ++i) {
      std::printf("    %zu: %s\n", i + 1, describe(plans[i]).c_str());
    }
    std::printf("  replay: mex_fuzz_test --seed %" PRIu64 " --count 1 (this call alone)\n"
                "          mex_fuzz_test --seed %" PRIu64 " --count %d (the run up to it)\n",
                seed, run.base_seed, k + 1);
  }
  return false;
}

bool parse(int argc, char **argv, Run *run) {
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    char *end = nullptr;
    if (option == "--seed") {
      run->base_seed = std::strtoull(argv[i + 1], &end, 10);
    } else if (option == "--count") {
      run->count = int(std::strtol(argv[i + 1], &end, 10));
    } else {
      return false;
    }
    if (end == argv[i + 1] || *end != '\0') {
      return false;
    }
  }
  return run->count >= 0;
}

} // namespace

int main(int argc, char **argv) {
  Run run;
  if (!parse(argc, argv, &run)) {
    std::fprintf(stderr, "usage: %s [--seed S] [--count N]\n", argv[0]);
    return 2;
  }
  host_set_matrix_limit(kMatrixLimit);
  for (const Module &module : MODULES) {
    std::string error;
    LoadedModule *m = load_module(module.path, &error);
    if (m == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", module.path, error.c_str());
      return 1;
    }
    run.modules.push_back(m);
    // The Windows settings print their notice on the first call: taken here.
    mxArray *slot = nullptr;
    host_call(module_entry(m), 0, &slot, 0, nullptr);
  }
  const size_t live = host_live_arrays();
  for (int k = 0; k < run.count; ++k) {
    fuzz_call(run, k);
  }
  for (LoadedModule *m : run.modules) {
    std::string error;
    if (!unload_module(m, &error)) {
      std::printf("FAILED: unloading: %s\n", error.c_str());
      ++run.failures;
    }
  }
  if (host_live_arrays() != live) {
    std::printf("FAILED: %zu host arrays left at the end\n", host_live_arrays() - live);
    ++run.failures;
  }
  std::printf("%d calls from seed %" PRIu64 ":", run.count, run.base_seed);
  for (const auto &o : run.outcomes) {
    std::printf(" %s %d;", o.first.c_str(), o.second);
  }
  std::printf("\n%d failed\n", run.failures);
  return run.failures == 0 ? 0 : 1;
}
