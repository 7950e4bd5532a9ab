// zerpina_jacobian.mexa64 through the stand-in host: its messages and their identifiers, numthreads
// read as a whole number, the two outputs, J's size and layout, J against the core and against
// differences of g, and one output computing g alone.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "jacobian.h"
#include "mex_call.h"
#include "model.h"

using namespace zerpina;

namespace {

// Tests the module that returns an image g and its derivatives J with respect to x, y, z and r.
// Calls that need one output go through Module, while Entry makes the two-output calls and hands
// back both arrays. The values are compared exactly with compute_model and compute_model_jacobian,
// and J is also checked against central differences of images from the module itself. A shared
// list of three image shapes feeds both comparisons.
const std::string kUsage = "Usage: [g,J]=zerpina_jacobian(x,y,z,r,pix,lambda,sizeg,flag,N)";
// Expected only after the message for numthreads; the other messages end in the shorter text.
const std::string kUsageLong =
    "Usage: [g,J]=zerpina_jacobian(x,y,z,r,pix,lambda,sizeg,flag,N[,numthreads=6])";

std::string bad(const char *name) {
  return std::string("Error: argument ") + name + " is not correct\n" + kUsage;
}
const std::string kThreadsMessage = "Error: argument numthreads is not correct, it should be a "
                                    "real double scalar, a whole number >= 0\n" +
                                    kUsageLong;

// Filled by position, so the order must follow the fields of ModelParams: two doubles swapped
// would still compile. The casts are needed because braces refuse a narrowing conversion, and the
// sizes must fit int32_t.
ModelParams params_of(const Inputs &in) {
  return ModelParams{in.x,
                     in.y,
                     in.z,
                     in.r,
                     in.pix,
                     in.lambda,
                     in.N,
                     static_cast<int32_t>(in.rows),
                     static_cast<int32_t>(in.cols)};
}

// The module's entry point, loaded for the life of the object; Module gives back slot 0 only.
class Entry {
public:
  Entry() {
    std::string error;
    module_ = load_module(ZERPINA_JACOBIAN_MODULE_PATH, &error);
    // Records the failure and goes on, since a constructor cannot use ASSERT. The null pointer
    // left behind makes call2 return false.
    EXPECT_NE(module_, nullptr) << error;
  }
  // A copy would unload the same module a second time in its destructor.
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
  ~Entry() {
    std::string error;
    if (module_ != nullptr) {
      EXPECT_TRUE(unload_module(module_, &error)) << error;
    }
  }
  // Two outputs; both arrays go to arrays. False, with the message, when the call failed.
  bool call2(Arrays &arrays, std::vector<const mxArray *> prhs, mxArray **g, mxArray **J,
             std::string *error) {
    // Null at the start, so that an output the call did not fill stays recognisable.
    mxArray *plhs[2] = {nullptr, nullptr};
    const int32_t nrhs = static_cast<int32_t>(prhs.size());
    // The null test comes first and keeps module_entry from being called on a module that did not
    // load.
    const bool ok =
        module_ != nullptr && host_call(module_entry(module_), 2, plhs, nrhs, prhs.data()) == 0;
    *error = host_error_message();
    // Handed over whether or not the call succeeded, so arrays made before a failure are not lost.
    // The caller gets plain pointers and must not free them.
    arrays.own(plhs[0]);
    arrays.own(plhs[1]);
    *g = plhs[0];
    *J = plhs[1];
    return ok;
  }

private:
  LoadedModule *module_ = nullptr;
};

struct MessageCase {
  const char *name;
  int32_t nlhs;
  int32_t nrhs;
  int position; // input replaced by a wrong one, or -1
  bool complex; // the wrong input is complex (else 2 x 1)
  std::string message;
  const char *identifier;
};

TEST(JacobianModule, MessagesNameTheFunctionAndAllowTwoOutputs) {
  Module module(ZERPINA_JACOBIAN_MODULE_PATH);
  ASSERT_TRUE(module.loaded());
  const std::vector<MessageCase> cases = {
      {"no_inputs", 1, 0, -1, false, kUsage, "inputCount"},
      {"eight_inputs_three_outputs", 3, 8, -1, false, kUsage, "inputCount"},
      {"eleven_inputs", 2, 11, -1, false, kUsage, "inputCount"},
      {"three_outputs", 3, 9, -1, false, "Too many output arguments!\n" + kUsage, "outputCount"},
      {"five_outputs_ten_inputs", 5, 10, -1, false, "Too many output arguments!\n" + kUsage,
       "outputCount"},
      {"x_complex", 2, 9, 0, true, bad("x"), "x"},
      {"pix_2x1", 2, 9, 4, false, bad("pixelsize"), "pix"},
      {"sizeg_2x1", 2, 9, 6, false,
       "Error: argument sizeg is not correct, it should be a 1x2 matrix\n" + kUsage, "sizeg"},
      {"flag_complex", 1, 9, 7, true, bad("flag"), "flag"},
      {"N_complex", 1, 9, 8, true, bad("N"), "N"},
      {"numthreads_2x1", 2, 10, 9, false, kThreadsMessage, "numthreads"},
  };
  for (const MessageCase &c : cases) {
    Arrays arrays;
    std::vector<const mxArray *> in = make_inputs(arrays, Inputs{});
    in.push_back(arrays.scalar(2));
    in.push_back(arrays.scalar(0));
    in.push_back(arrays.scalar(0));
    if (c.position >= 0) {
      in[static_cast<std::size_t>(c.position)] =
          c.complex ? arrays.make(HOST_DOUBLE, true, {1, 1}) : arrays.doubles({2, 1}, {1, 2});
    }
    const CallResult r = module.call(arrays, c.nlhs, in, c.nrhs);
    EXPECT_TRUE(r.failed) << c.name;
    EXPECT_EQ(r.error, c.message) << c.name;
    EXPECT_EQ(r.identifier, std::string("zerpina:jacobian:") + c.identifier) << c.name;
  }
}

// numthreads is read as a whole number >= 0 (zerpina itself tests its shape alone): a fraction,
// a negative count, NaN or Inf ends the call before anything is created; 0 and counts past the
// cap pass.
TEST(JacobianModule, NumthreadsIsAWholeNumber) {
  Module module(ZERPINA_JACOBIAN_MODULE_PATH);
  ASSERT_TRUE(module.loaded());
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double numthreads;
    bool refused;
  } cases[] = {{2.5, true},  {-1, true}, {std::nan(""), true}, {inf, true},
               {-inf, true}, {0, false}, {3, false},           {1e12, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.numthreads);
    Arrays arrays;
    std::vector<const mxArray *> in = make_inputs(arrays, Inputs{});
    in.push_back(arrays.scalar(c.numthreads));
    const CallResult r = module.call(arrays, 2, in);
    EXPECT_EQ(r.failed, c.refused) << r.error;
    EXPECT_EQ(r.error, c.refused ? kThreadsMessage : "");
    EXPECT_EQ(r.identifier, c.refused ? "zerpina:jacobian:numthreads" : "");
    EXPECT_EQ(r.out == nullptr, c.refused);
  }
}

struct ImageCase {
  const char *name;
  Inputs in;
};

// None of the images is square, so swapped rows and columns would show up in the sizes. They cover
// N of 1 and 2 besides the default, and one image of a single column.
std::vector<ImageCase> image_cases() {
  std::vector<ImageCase> cases;
  Inputs a; // 24 x 20, point-sampled
  cases.push_back({"point_24x20", a});
  Inputs b;
  b.N = 1;
  b.rows = 17;
  b.cols = 1;
  cases.push_back({"integrated_17x1", b});
  Inputs c;
  c.N = 2;
  c.x = 40;
  c.rows = 9;
  c.cols = 31;
  cases.push_back({"N2_9x31", c});
  return cases;
}

TEST(JacobianModule, TwoOutputsGiveTheImageAndJOfNumelByFour) {
  Entry module;
  for (const ImageCase &c : image_cases()) {
    Arrays arrays;
    mxArray *plhs[2];
    std::string error;
    ASSERT_TRUE(module.call2(arrays, make_inputs(arrays, c.in), &plhs[0], &plhs[1], &error))
        << c.name << ": " << error;
    ASSERT_NE(plhs[1], nullptr) << c.name;
    // The number of pixels and so of rows in J: the 24 x 20 image gives a J of 480 x 4.
    const std::size_t n = static_cast<std::size_t>(c.in.rows * c.in.cols);
    EXPECT_EQ(host_dims(plhs[0])[0], static_cast<std::size_t>(c.in.rows));
    EXPECT_EQ(host_dims(plhs[0])[1], static_cast<std::size_t>(c.in.cols));
    ASSERT_EQ(host_ndims(plhs[1]), 2u);
    EXPECT_EQ(host_dims(plhs[1])[0], n) << c.name;
    EXPECT_EQ(host_dims(plhs[1])[1], 4u) << c.name;
    // The very numbers of the core: the image and the columns x, y, z, r in g(:)'s order.
    std::vector<double> image(n);
    // Column by column, as the host stores matrices: the derivative of pixel i for parameter k is
    // at k * n + i. With 17 pixels, the z column starts at 34.
    std::vector<double> jac(4 * n);
    ASSERT_TRUE(compute_model_jacobian(params_of(c.in), image.data(), jac.data()));
    // Exact equality, not a tolerance: the module must pass the core's numbers on unchanged.
    EXPECT_EQ(values_of(plhs[0]), image) << c.name;
    EXPECT_EQ(values_of(plhs[1]), jac) << c.name;
    std::vector<double> model(n);
    ASSERT_TRUE(compute_model(params_of(c.in), model.data()));
    // Asking for J must not alter g, so the image is compared with the plain model too.
    EXPECT_EQ(values_of(plhs[0]), model) << c.name << ": g is not zerpina's image";
  }
}

TEST(JacobianModule, ColumnsOfJAgreeWithDifferencesOfG) {
  // Steps of 1e-3 of a pitch (x, y) and 3e-4 of the value (z, r): far above the table spacing, so
  // the central differences see the model's slope; their own error stays below 3e-5 of the
  // largest derivative, while a column out of place would miss by its whole size.
  Entry entry;
  // Loaded next to entry because the shifted images need only g, which a call with one output
  // gives.
  Module module(ZERPINA_JACOBIAN_MODULE_PATH);
  ASSERT_TRUE(module.loaded());
  for (const ImageCase &c : image_cases()) {
    Arrays arrays;
    mxArray *g = nullptr;
    mxArray *J = nullptr;
    std::string error;
    ASSERT_TRUE(entry.call2(arrays, make_inputs(arrays, c.in), &g, &J, &error)) << error;
    const std::size_t n = static_cast<std::size_t>(c.in.rows * c.in.cols);
    const std::vector<double> jac = values_of(J);
    ASSERT_EQ(jac.size(), 4 * n);
    for (int k = 0; k < 4; ++k) {
      Inputs plus = c.in;
      Inputs minus = c.in;
      // Lets k choose the parameter, in the order of J's columns.
      double *pp[4] = {&plus.x, &plus.y, &plus.z, &plus.r};
      double *pm[4] = {&minus.x, &minus.y, &minus.z, &minus.r};
      // Read before the shift below changes the value. For z and r the step is a fraction of the
      // value, so these must not be zero, or the quotient would divide by zero.
      const double h = k < 2 ? 1e-3 * c.in.pix : 3e-4 * *pp[k];
      *pp[k] += h;
      *pm[k] -= h;
      const CallResult rp = module.call(arrays, 1, make_inputs(arrays, plus));
      const CallResult rm = module.call(arrays, 1, make_inputs(arrays, minus));
      ASSERT_FALSE(rp.failed || rm.failed);
      const std::vector<double> gp = values_of(rp.out);
      const std::vector<double> gm = values_of(rm.out);
      double largest = 0.0;
      double err = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        // The two points lie 2h apart. Taking them on both sides cancels the error term that is
        // linear in h.
        const double d = (gp[i] - gm[i]) / (2.0 * h);
        largest = std::fmax(largest, std::fabs(jac[k * n + i]));
        err = std::fmax(err, std::fabs(d - jac[k * n + i]));
      }
      // The bound scales with the largest entry of the same column, so columns of different units
      // can share it. A column of zeros would fail, because the comparison is strict.
      EXPECT_LT(err, 1e-4 * largest) << c.name << ", column " << k;
    }
  }
}

TEST(JacobianModule, OneOutputComputesTheImageOnly) {
  Module module(ZERPINA_JACOBIAN_MODULE_PATH);
  ASSERT_TRUE(module.loaded());
  // No requested output must behave like one: slot 0 is filled and J is left out.
  for (int32_t nlhs : {0, 1}) {
    Arrays arrays;
    const Inputs in;
    const CallResult r = module.call(arrays, nlhs, make_inputs(arrays, in));
    ASSERT_FALSE(r.failed) << r.error;
    std::vector<double> model(static_cast<std::size_t>(in.rows * in.cols));
    ASSERT_TRUE(compute_model(params_of(in), model.data()));
    EXPECT_EQ(values_of(r.out), model);
    int creations = 0;
    for (const HostLogEntry &e : r.log) {
      // The comparison adds 1 for each matrix created; a J would make it 2.
      creations += e.op == HOST_OP_CREATE_DOUBLE_MATRIX;
    }
    EXPECT_EQ(creations, 1) << "no J is created for " << nlhs << " outputs";
  }
}

TEST(JacobianModule, EmptyImageGivesZeroByFourJ) {
  Entry module;
  Arrays arrays;
  Inputs in;
  // With no rows there are no pixels, so J has no rows either, but it must keep its four columns.
  in.rows = 0;
  in.cols = 7;
  mxArray *g = nullptr;
  mxArray *J = nullptr;
  std::string error;
  ASSERT_TRUE(module.call2(arrays, make_inputs(arrays, in), &g, &J, &error)) << error;
  EXPECT_EQ(host_dims(J)[0], 0u);
  EXPECT_EQ(host_dims(J)[1], 4u);
}

} // namespace
