// zerpina_fit.mexa64 and zerpina_estimate.mexa64 through the stand-in host: the messages and the
// host operations up to each, the outputs against fit_regions and estimate_starts called directly
// (byte for byte), a matrix as one region, thread counts, and empty stacks.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fit.h"
#include "mex_call.h"
#include "model.h"

using namespace zerpina;

namespace {

// Messages are compared whole, so each space and line break in these strings counts. The short
// usage line ends the messages about counts and about the required inputs; the long one, which
// also shows numthreads, ends the message about numthreads itself.
const std::string kFitUsage = "Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N)";
const std::string kFitUsageLong =
    "Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N[,numthreads=6])";
const std::string kEstimateUsage = "Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange)";
const std::string kEstimateUsageLong =
    "Usage: P0=zerpina_estimate(data,xy,pix,lambda,N,zrange,rrange[,numthreads=6])";
// The rule ends with its own line break, so a usage string can be appended directly and starts on
// a new line. kRangeRule and kThreadsRule are built the same way; kRangeRule also begins with a
// space because the argument's name is put before it.
const std::string kDataRule =
    "Error: argument data is not correct, it should be a real numeric rows x cols x K array\n";
const std::string kRangeRule =
    " is not correct, it should be a 1x2 matrix [min max] with 0 < min <= max, both finite\n";

// Builds the message shared by pix, lambda and N, which names the argument but gives no rule. For
// pix it is "Error: argument pix is not correct", a line break, then the usage line of the module
// under test.
std::string scalar_message(const char *name, const std::string &usage) {
  return std::string("Error: argument ") + name + " is not correct\n" + usage;
}
const std::string kThreadsRule = "Error: argument numthreads is not correct, it should be a real "
                                 "double scalar, a whole number >= 0\n";

// The identifier of each input's failure, by position.
const char *const kFitInputs[6] = {"data", "P0", "pix", "lambda", "N", "numthreads"};
// The index is the zero-based position in the call, and the name is the last part of the error
// identifier. numthreads is therefore 5 for the fit and 7 for the estimate, which takes two ranges
// before it.
const char *const kEstimateInputs[8] = {"data", "xy",     "pix",    "lambda",
                                        "N",    "zrange", "rrange", "numthreads"};

// The optics of every region (micrometres), and the region size: small, so that fits are quick.
constexpr double kPix = 5.5, kLambda = 0.532;
// A region has 28 * 24 = 672 pixels. Rows and columns differ, so exchanging them changes the
// data's meaning and the result. As compile-time constants both can stand in braced lists of
// size_t without a cast; a variable int32_t there would be a narrowing error.
constexpr int32_t kRows = 28, kCols = 24;

// x and y are offsets in pixels, while z and r are lengths in the same unit as kPix and kLambda.
// The order of the members is also the order of the first four fit parameters.
struct Particle {
  double x, y, z, r;
};
// Regions take these in turn by k % 3, so region 3 shows particle 0 again. All three lie inside
// the ranges EstimateInputs passes, 8000 to 40000 for z and 5 to 25 for r; a new particle outside
// them could not be found by the estimate tests.
const Particle kParticles[3] = {
    {3.0, -2.0, 20000.0, 12.0}, {-8.5, 6.0, 15000.0, 10.0}, {1.0, 11.0, 26000.0, 14.0}};

// Region k: the model of particle k, plus a fixed pattern of noise of 2 % of its peak; scaled
// (c + a * g with a = 1.5, c = 0.1 of the peak) for fits of six parameters.
std::vector<double> make_regions(int32_t count, double N, bool scaled = true) {
  const size_t pixels = size_t(kRows) * size_t(kCols);
  std::vector<double> data(pixels * size_t(count));
  for (int32_t k = 0; k < count; ++k) {
    const Particle &p = kParticles[k % 3];
    ModelParams m{p.x, p.y, p.z, p.r, kPix, kLambda, N, kRows, kCols};
    // Regions lie one after another without gaps, so region k starts at 672 * k. The model is
    // written straight into its place and then changed there.
    double *g = data.data() + pixels * size_t(k);
    EXPECT_TRUE(compute_model(m, g));
    // The peak has to be taken from the untouched model before the second loop overwrites it,
    // since both the noise and the offset c are fractions of it.
    double peak = 0.0;
    for (size_t i = 0; i < pixels; ++i) {
      peak = std::fmax(peak, std::fabs(g[i]));
    }
    const double a = scaled ? 1.5 : 1.0;
    const double c = scaled ? 0.1 * peak : 0.0;
    for (size_t i = 0; i < pixels; ++i) {
      // The noise is a sine of the pixel and region numbers, not a random draw. Two calls with
      // equal arguments give identical bits, which lets a test rebuild the data for its direct
      // call. The phase k also makes regions 0 and 3 differ although they show the same particle.
      // When scaled, the noise is multiplied too: 0.02 * 1.5 = 3 % of the model's peak.
      g[i] = c + a * (g[i] + 0.02 * peak * std::sin(0.7 * double(i) + double(k)));
    }
  }
  return data;
}

// Starts a few per cent and pixels off the truth, row k for region k, in MATLAB's K x n layout.
std::vector<double> starts_column_major(int32_t count, int32_t nparams) {
  std::vector<double> p0(size_t(count) * size_t(nparams));
  for (int32_t k = 0; k < count; ++k) {
    const Particle &p = kParticles[k % 3];
    // The last two values are the starts of a and c, against true values of 1.5 and a tenth of the
    // peak. With four parameters they are not stored, and the data must then be made unscaled,
    // because the fit has no a and c to absorb a scale.
    const double row[6] = {p.x + 2.0, p.y - 1.5, 1.03 * p.z, 0.97 * p.r, 1.4, 0.0};
    for (int32_t j = 0; j < nparams; ++j) {
      // Column major: all regions' values of parameter j stand together. With count 3, parameter 2
      // (z) of region 1 is element 2 * 3 + 1 = 7.
      p0[size_t(j) * size_t(count) + size_t(k)] = row[j];
    }
  }
  return p0;
}

// The checks of one input, each a line, ending with the failing one (or all of them). Data of
// a class other than double is also asked for its class.
enum class Kind { Data, DataOtherClass, Matrix, Range };
// Lists the host queries one input causes, in the order the module makes them. failing is a
// zero-based index into the list, and the default 99 lies past the end of each list, so it means
// that all checks are made. Because the other-class list has getclassid at index 1, every later
// check moves up by one: iscomplex is 2 for double data and 3 for uint16. A range also ends with
// getpr, as its values must be read to judge it.
std::string checks_of(int position, Kind kind, int failing = 99) {
  const std::vector<std::string> names =
      kind == Kind::Data
          ? std::vector<std::string>{"isdouble", "issparse", "iscomplex", "ndims", "dims"}
      : kind == Kind::DataOtherClass
          ? std::vector<std::string>{"isdouble",  "getclassid", "issparse",
                                     "iscomplex", "ndims",      "dims"}
      : kind == Kind::Range
          ? std::vector<std::string>{"isdouble", "issparse", "iscomplex", "getm", "getn", "getpr"}
          : std::vector<std::string>{"isdouble", "issparse", "iscomplex", "getm", "getn"};
  std::string text;
  // The failing check is itself logged, hence <=. For position 1, kind Matrix and failing 3 the
  // text is isdouble 1, issparse 1, iscomplex 1, getm 1, each on its own line.
  for (int c = 0; c < int(names.size()) && c <= failing; ++c) {
    text += names[size_t(c)] + " " + std::to_string(position) + "\n";
  }
  return text;
}

// A good call of zerpina_fit, whose inputs a case may replace.
struct FitInputs {
  // Pointers in call order: data, P0, pix, lambda, N. The struct owns nothing; the arrays are made
  // through Arrays and outlast it, so a test may copy this vector, swap entries, or take it from a
  // temporary.
  std::vector<const mxArray *> in;
  // The data is scaled exactly when six parameters are asked for, so data and starts always
  // describe the same kind of fit. The third size of the data and the rows of P0 both come from
  // count and therefore agree.
  FitInputs(Arrays &arrays, int32_t count, int32_t nparams, double N = 1.0) {
    in = {array_of(arrays, {size_t(kRows), size_t(kCols), size_t(count)},
                   make_regions(count, N, nparams == 6)),
          array_of(arrays, {size_t(count), size_t(nparams)}, starts_column_major(count, nparams)),
          arrays.scalar(kPix), arrays.scalar(kLambda), arrays.scalar(N)};
  }
};

// A wrong input of a position: how it is made and the check that refuses it.
struct Fault {
  const char *name;
  int position;
  HostClass cls;
  bool complex;
  std::vector<size_t> dims;
  // An index into the list checks_of gives for this position and class, not a count. Data of a
  // class other than double must be counted in the longer list with getclassid.
  int failing_check;
  // The value is passed on as the nonzero count when the sparse matrix is created. SIZE_MAX serves
  // as the mark for a full array because 0 would be a possible count.
  size_t sparse_nonzeros = SIZE_MAX; // a sparse matrix when not SIZE_MAX
};

// A sparse matrix has its own creation call, takes just the first two sizes and must be handed to
// arrays by own. Full arrays come from arrays.make, which takes any number of sizes.
mxArray *make_fault(Arrays &arrays, const Fault &f) {
  if (f.sparse_nonzeros != SIZE_MAX) {
    mxArray *a = host_create_sparse(f.cls, f.complex, f.dims[0], f.dims[1], f.sparse_nonzeros);
    arrays.own(a);
    return a;
  }
  return arrays.make(f.cls, f.complex, f.dims);
}

// Faults of zerpina_fit's inputs for a good call of K = 2 regions of kRows x kCols.
const std::vector<Fault> &fit_faults() {
  // The last number of an entry, before any sparse count, is the index of the refusing check. A
  // logical array fails at getclassid, 1, while complex double data fails at iscomplex, 2.
  // P0_transposed is 4 x 2 and fails at getm, 3, as 4 is not K = 2. P0_3d has two rows but fails
  // at getn, 4, since getn multiplies all sizes after the first: 4 * 2 = 8 columns.
  static const std::vector<Fault> faults = {
      {"data_logical", 0, HOST_LOGICAL, false, {kRows, kCols}, 1},
      {"data_char", 0, HOST_CHAR, false, {kRows, kCols}, 1},
      {"data_uint16_complex", 0, HOST_UINT16, true, {kRows, kCols, 2}, 3},
      {"data_single_4d", 0, HOST_SINGLE, false, {kRows, kCols, 2, 2}, 4},
      {"data_sparse", 0, HOST_DOUBLE, false, {kRows, kCols}, 1, 5},
      {"data_complex", 0, HOST_DOUBLE, true, {kRows, kCols, 2}, 2},
      {"data_4d", 0, HOST_DOUBLE, false, {kRows, kCols, 2, 2}, 3},
      {"P0_single", 1, HOST_SINGLE, false, {2, 4}, 0},
      {"P0_sparse", 1, HOST_DOUBLE, false, {2, 4}, 1, 8},
      {"P0_complex", 1, HOST_DOUBLE, true, {2, 4}, 2},
      {"P0_rows_1", 1, HOST_DOUBLE, false, {1, 4}, 3},
      {"P0_rows_3", 1, HOST_DOUBLE, false, {3, 6}, 3},
      {"P0_transposed", 1, HOST_DOUBLE, false, {4, 2}, 3},
      {"P0_cols_3", 1, HOST_DOUBLE, false, {2, 3}, 4},
      {"P0_cols_5", 1, HOST_DOUBLE, false, {2, 5}, 4},
      {"P0_cols_7", 1, HOST_DOUBLE, false, {2, 7}, 4},
      {"P0_3d", 1, HOST_DOUBLE, false, {2, 4, 2}, 4},
      {"pix_int32", 2, HOST_INT32, false, {1, 1}, 0},
      {"pix_sparse", 2, HOST_DOUBLE, false, {1, 1}, 1, 1},
      {"pix_complex", 2, HOST_DOUBLE, true, {1, 1}, 2},
      {"pix_2x1", 2, HOST_DOUBLE, false, {2, 1}, 3},
      {"lambda_empty", 3, HOST_DOUBLE, false, {0, 0}, 3},
      {"lambda_1x2", 3, HOST_DOUBLE, false, {1, 2}, 4},
      {"N_char", 4, HOST_CHAR, false, {1, 1}, 0},
      {"N_1x1x2", 4, HOST_DOUBLE, false, {1, 1, 2}, 4},
      {"numthreads_uint8", 5, HOST_UINT8, false, {1, 1}, 0},
      {"numthreads_complex", 5, HOST_DOUBLE, true, {1, 1}, 2},
      {"numthreads_1x2", 5, HOST_DOUBLE, false, {1, 2}, 4},
  };
  return faults;
}

// Gives the whole text expected when the input at this position is refused. It depends on the
// position alone, so a wrong class, a complex value and a wrong size of one input share a single
// message.
std::string fit_message(int position) {
  switch (position) {
  case 0:
    return kDataRule + kFitUsage;
  case 1:
    return "Error: argument P0 is not correct, it should be a Kx4 or Kx6 matrix, K = "
           "size(data,3)\n" +
           kFitUsage;
  case 2:
    return scalar_message("pix", kFitUsage);
  case 3:
    return scalar_message("lambda", kFitUsage);
  case 4:
    return scalar_message("N", kFitUsage);
  // Position 5, numthreads, the one case with the long usage line.
  default:
    return kThreadsRule + kFitUsageLong;
  }
}

// Inputs are checked strictly from left to right, so those before position contribute their full
// lists and the last is cut off after the failing check. fit_checks_until(4, 99) is thus the log
// of five good inputs. data_class changes the list of position 0 alone, since no other input is
// asked for its class.
std::string fit_checks_until(int position, int failing, HostClass data_class = HOST_DOUBLE) {
  const Kind data = data_class == HOST_DOUBLE ? Kind::Data : Kind::DataOtherClass;
  std::string text;
  for (int p = 0; p <= position; ++p) {
    text += checks_of(p, p == 0 ? data : Kind::Matrix, p < position ? 99 : failing);
  }
  return text;
}

TEST(FitModule, CountsEndWithTheUsageLine) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  Arrays arrays;
  FitInputs good(arrays, 2, 4);
  // Longer than any case needs: the call takes the number of inputs separately, so each case
  // passes the first nrhs of these.
  std::vector<const mxArray *> seven = good.in;
  seven.push_back(arrays.scalar(2));
  seven.push_back(arrays.scalar(2));
  // In the case of 4 outputs and 3 inputs both counts are wrong, and the message about the inputs
  // is expected; the input count is therefore tested first. The case of 6 and 6 shows that
  // numthreads does not raise the limit on outputs.
  const struct {
    int32_t nlhs, nrhs;
    std::string message;
  } cases[] = {
      {1, 0, kFitUsage},
      {1, 4, kFitUsage},
      {4, 3, kFitUsage},
      {4, 5, "Too many output arguments!\n" + kFitUsage},
      {6, 6, "Too many output arguments!\n" + kFitUsage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.nrhs) + " inputs, " + std::to_string(c.nlhs) + " outputs");
    const Outputs o = module.call(arrays, c.nlhs, seven, c.nrhs);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, c.message);
    // The two kinds of message are told apart by their first letter: a wrong input count gives the
    // bare usage line, which starts with U, and too many outputs starts with T.
    EXPECT_EQ(o.identifier,
              c.message[0] == 'U' ? "zerpina:fit:inputCount" : "zerpina:fit:outputCount");
    // The error is the sole host operation logged, so the counts are judged before any input is
    // queried.
    EXPECT_EQ(o.log, "errmsg\n");
  }
}

// Each wrong input ends the call with its own message after exactly the checks before it; a wrong
// input after it is never looked at.
TEST(FitModule, EachInputHasItsMessageInCallOrder) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  for (const Fault &f : fit_faults()) {
    SCOPED_TRACE(f.name);
    Arrays arrays;
    FitInputs good(arrays, 2, 4);
    std::vector<const mxArray *> in = good.in;
    in.push_back(arrays.scalar(2));
    in[size_t(f.position)] = make_fault(arrays, f);
    // A 1 x 3 char array would be refused by its own first check, so a module that looked ahead
    // would log more lines or report the wrong input. With the fault in P0, for example, pix is
    // char here and the log must still stop at P0. A fault in N leaves numthreads good.
    if (f.position < 4) {
      in[size_t(f.position) + 1] = arrays.make(HOST_CHAR, false, {1, 3});
    }
    // Counted after all inputs of the case exist, so an equal count after the call means that the
    // failed call left no array of its own behind.
    const size_t live = host_live_arrays();
    const Outputs o = module.call(arrays, 3, in);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, fit_message(f.position));
    EXPECT_EQ(o.identifier, std::string("zerpina:fit:") + kFitInputs[f.position]);
    // Only a fault in data changes its class. For faults further on the data is still double, and
    // its list has no getclassid.
    const HostClass data_class = f.position == 0 ? f.cls : HOST_DOUBLE;
    EXPECT_EQ(o.log, fit_checks_until(f.position, f.failing_check, data_class) + "errmsg\n");
    EXPECT_EQ(o.out[0], nullptr);
    EXPECT_EQ(host_live_arrays(), live);
  }
}

// A 3-D P0 of matching rows but two pages, and data whose third size does not match P0's rows.
TEST(FitModule, SizesThatDisagreeNameTheLaterInput) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  Arrays arrays;
  for (size_t pages : {size_t(1), size_t(3), size_t(0)}) {
    FitInputs good(arrays, 2, 6);
    std::vector<const mxArray *> in = good.in;
    // This data is valid by itself, so the refusal can come only when P0's 2 rows are compared
    // with its 1, 3 or 0 regions. That is why P0, the later of the two, is the input named.
    in[0] = arrays.make(HOST_DOUBLE, false, {size_t(kRows), size_t(kCols), pages});
    const Outputs o = module.call(arrays, 1, in);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, fit_message(1)) << pages << " regions";
  }
}

// The very numbers of fit_regions called directly with the same regions and starts: P, S, info
// in MATLAB's layout, for 4 and 6 parameters and both modes.
TEST(FitModule, OutputsAreFitRegionsByteForByte) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  for (int32_t nparams : {4, 6}) {
    for (double N : {0.0, 1.0}) {
      SCOPED_TRACE(std::to_string(nparams) + " parameters, N " + std::to_string(N));
      Arrays arrays;
      const int32_t K = 3;
      FitInputs in(arrays, K, nparams, N);
      const Outputs o = module.call(arrays, 3, in.in);
      ASSERT_FALSE(o.failed) << o.error;
      // The log fixes the order of the whole successful call: all checks first, then the reads of
      // the five inputs, then the thread count, and then each output created and opened in turn.
      // Without a numthreads input the count set is 6.
      EXPECT_EQ(o.log, fit_checks_until(4, 99) +
                           "getpr 0\ngetpr 1\ngetpr 2\ngetpr 3\ngetpr 4\nsetthreads 6\n"
                           "create 3 " +
                           std::to_string(nparams) + "\ngetpr out\ncreate 3 " +
                           std::to_string(nparams) + "\ngetpr out\ncreate 3 5\ngetpr out\n");

      const std::vector<double> data = make_regions(K, N, nparams == 6);
      const std::vector<double> p0 = starts_column_major(K, nparams);
      // fit_regions takes one row of parameters after another, while the module takes columns, so
      // the starts are transposed. With 4 parameters, z of region 1 is element 1 * 4 + 2 = 6 here
      // and 2 * 3 + 1 = 7 in p0.
      std::vector<double> starts(size_t(K * nparams));
      for (int32_t k = 0; k < K; ++k) {
        for (int32_t j = 0; j < nparams; ++j) {
          starts[size_t(k * nparams + j)] = p0[size_t(j * K + k)];
        }
      }
      const FitRegions regions{data.data(), kRows, kCols, K, kPix, kLambda, N};
      std::vector<FitResult> results(K);
      // One thread is used here against six in the module, so the comparison of bytes also
      // requires that the thread count has no effect on the results.
      ASSERT_TRUE(fit_regions(regions, starts.data(), nparams, results.data(), 1));
      std::vector<double> P, S, info(size_t(5 * K));
      // The parameter is the outer loop, so appending yields the columns of MATLAB's K x n layout
      // without computing an index. Exchanging the loops would give rows.
      for (int32_t j = 0; j < nparams; ++j) {
        for (int32_t k = 0; k < K; ++k) {
          P.push_back(results[size_t(k)].params[j]);
          S.push_back(results[size_t(k)].errors[j]);
        }
      }
      for (int32_t k = 0; k < K; ++k) {
        const FitResult &r = results[size_t(k)];
        // info has five columns of K values: variance, iterations, evaluations, status and pixels.
        // For K = 3 the status of region 1 is element 3 * 3 + 1 = 10.
        info[size_t(k)] = r.variance;
        info[size_t(K + k)] = r.iterations;
        info[size_t(2 * K + k)] = r.evaluations;
        info[size_t(3 * K + k)] = r.status;
        info[size_t(4 * K + k)] = double(r.pixels);
        // Equal bytes alone would also hold for fits that failed alike. These two checks make the
        // comparison meaningful: each fit must converge, and its z must be within 0.1 % of the
        // truth, which is 20 for region 0.
        EXPECT_GT(r.status, 0) << "region " << k << " did not converge";
        EXPECT_NEAR(r.params[2], kParticles[k].z, 1e-3 * kParticles[k].z);
      }
      EXPECT_EQ(dims_of(o.out[0]), (std::vector<size_t>{size_t(K), size_t(nparams)}));
      EXPECT_EQ(dims_of(o.out[1]), (std::vector<size_t>{size_t(K), size_t(nparams)}));
      EXPECT_EQ(dims_of(o.out[2]), (std::vector<size_t>{size_t(K), 5}));
      EXPECT_TRUE(same_bits(values_of(o.out[0]), P));
      EXPECT_TRUE(same_bits(values_of(o.out[1]), S));
      EXPECT_TRUE(same_bits(values_of(o.out[2]), info));
    }
  }
}

// Name-value pairs after the positional inputs choose the model: any case of 'Model' with
// 'interference' gives the call without them bit for bit, 'opaque' what fit_regions gives with
// that model; a wrong name, value or lone name ends the call with the model's message.
TEST(FitModule, ModelIsANameValuePair) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  const int32_t K = 3;
  Arrays arrays;
  FitInputs in(arrays, K, 6);
  // The call without options is the reference for the interference cases below, both for P and for
  // info.
  const Outputs plain = module.call(arrays, 3, in.in);
  ASSERT_FALSE(plain.failed) << plain.error;

  const std::vector<double> data = make_regions(K, 1.0);
  const std::vector<double> p0 = starts_column_major(K, 6);
  std::vector<double> starts(size_t(6 * K));
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t j = 0; j < 6; ++j) {
      starts[size_t(6 * k + j)] = p0[size_t(j * K + k)];
    }
  }
  FitRegions regions{data.data(), kRows, kCols, K, kPix, kLambda, 1.0};
  // model is set by name after the braces, which do not give it a value. The other direct calls
  // leave it alone and so use its default.
  regions.model = kModelOpaque;
  std::vector<FitResult> results(K);
  ASSERT_TRUE(fit_regions(regions, starts.data(), 6, results.data(), 1));
  std::vector<double> opaque;
  for (int32_t j = 0; j < 6; ++j) {
    for (int32_t k = 0; k < K; ++k) {
      opaque.push_back(results[size_t(k)].params[j]);
    }
  }

  const std::string model_message =
      "Error: argument Model is not correct, options come in pairs 'Model', 'interference' or "
      "'Model', 'opaque'\n"
      "Usage: [P,S,info]=zerpina_fit(data,P0,pix,lambda,N[,numthreads=6][,'Model','opaque'])";
  // Options may follow N directly or come after numthreads. A single extra input that is text has
  // no partner, so it is taken as numthreads and refused under that name. With numthreads present,
  // a lone name is instead an incomplete pair and gets the message about Model.
  const struct {
    const char *name;
    std::vector<const mxArray *> options;
    const std::vector<double> *P; // null: the call fails
    // Empty when the call must succeed. If P is null as well, the outputs are compared with those
    // of the call without options.
    std::string error;
  } cases[] = {
      {"interference", {text_of(arrays, "Model"), text_of(arrays, "interference")}, nullptr, ""},
      {"any case", {text_of(arrays, "MODEL"), text_of(arrays, "Interference")}, nullptr, ""},
      {"after numthreads",
       {arrays.scalar(2), text_of(arrays, "model"), text_of(arrays, "interference")},
       nullptr,
       ""},
      {"opaque", {text_of(arrays, "Model"), text_of(arrays, "opaque")}, &opaque, ""},
      {"twice, the last counts",
       {text_of(arrays, "Model"), text_of(arrays, "interference"), text_of(arrays, "Model"),
        text_of(arrays, "opaque")},
       &opaque,
       ""},
      {"unknown value",
       {text_of(arrays, "Model"), text_of(arrays, "clear")},
       nullptr,
       model_message},
      {"unknown name",
       {text_of(arrays, "Modle"), text_of(arrays, "opaque")},
       nullptr,
       model_message},
      {"numeric value", {text_of(arrays, "Model"), arrays.scalar(1)}, nullptr, model_message},
      {"a name without its value",
       {arrays.scalar(2), text_of(arrays, "Model")},
       nullptr,
       model_message},
      {"a value alone as numthreads",
       {text_of(arrays, "opaque")},
       nullptr,
       kThreadsRule + kFitUsageLong},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const mxArray *> call = in.in;
    call.insert(call.end(), c.options.begin(), c.options.end());
    const Outputs o = module.call(arrays, 3, call);
    if (!c.error.empty()) {
      EXPECT_TRUE(o.failed);
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.identifier,
                c.error == model_message ? "zerpina:fit:Model" : "zerpina:fit:numthreads");
      EXPECT_EQ(o.out[0], nullptr);
      continue;
    }
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_TRUE(same_bits(values_of(o.out[0]), c.P != nullptr ? *c.P : values_of(plain.out[0])));
    // For the interference cases info must match too, so iterations, evaluations and status are
    // the same and not just the fitted values.
    if (c.P == nullptr) {
      EXPECT_TRUE(same_bits(values_of(o.out[2]), values_of(plain.out[2])));
    }
  }
}

// A matrix is one region: the same outputs as the same data given as rows x cols x 1, and as
// the first region of a stack.
TEST(FitModule, MatrixIsOneRegion) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  Arrays arrays;
  const std::vector<double> data = make_regions(2, 1.0);
  // The first 672 values of a stack of two are region 0, so the matrix holds the very pixels that
  // the direct call below reads from the whole stack.
  const std::vector<double> first(data.begin(), data.begin() + kRows * kCols);
  const std::vector<double> p0 = starts_column_major(1, 6);
  mxArray *start = array_of(arrays, {1, 6}, p0);
  std::vector<std::vector<double>> outs[2];
  for (int shape = 0; shape < 2; ++shape) {
    std::vector<size_t> dims = {size_t(kRows), size_t(kCols)};
    // The second pass adds a third size of 1 and leaves data and starts unchanged, so a difference
    // between the passes could come only from the shape.
    if (shape == 1) {
      dims.push_back(1);
    }
    const Outputs o = module.call(arrays, 3,
                                  {array_of(arrays, dims, first), start, arrays.scalar(kPix),
                                   arrays.scalar(kLambda), arrays.scalar(1.0)});
    ASSERT_FALSE(o.failed) << o.error;
    for (int i = 0; i < 3; ++i) {
      outs[shape].push_back(values_of(o.out[i]));
    }
    EXPECT_EQ(dims_of(o.out[0]), (std::vector<size_t>{1, 6}));
  }
  // Vectors holding a NaN never compare equal with ==, so this also fails if either call gave NaN.
  EXPECT_EQ(outs[0], outs[1]);
  FitResult direct;
  FitWorkspace *ws = make_fit_workspace();
  const FitRegions regions{data.data(), kRows, kCols, 2, kPix, kLambda, 1.0};
  // With a single region, rows and columns are laid out alike, so p0 is passed without transposing
  // it, and a 1 x 6 output can be compared directly with params and errors. The workspace belongs
  // to this test, which must free it after the fit.
  fit_region(regions, 0, p0.data(), 6, &direct, ws);
  free_fit_workspace(ws);
  EXPECT_TRUE(same_bits(outs[0][0], std::vector<double>(direct.params, direct.params + 6)));
  EXPECT_TRUE(same_bits(outs[0][1], std::vector<double>(direct.errors, direct.errors + 6)));
}

// Every thread count gives the same bytes; the count set is zerpina's (capped, 6 by default).
TEST(FitModule, ThreadCountsGiveIdenticalResults) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  Arrays arrays;
  // Seven regions are more than the default of 6 threads, so even then they cannot be handed out
  // one per thread.
  const int32_t K = 7;
  FitInputs in(arrays, K, 6);
  // The largest count the module sets: the number of processors, but at least 6. On a machine with
  // 4 it is 6, on one with 16 it is 16.
  const int64_t cap = std::max(omp_get_num_procs(), 6);
  std::vector<std::vector<double>> reference;
  // The unused 0 of the first case stands for no numthreads input. Both 0 and -0.0 are passed on
  // as 0. The value 1e300 fits no integer type, and converting it would be undefined, so it has to
  // be capped while it is still a double.
  const struct {
    bool given;
    double numthreads;
    int64_t set;
  } cases[] = {{false, 0, 6},   {true, 1, 1},     {true, 3, 3},      {true, 0, 0},
               {true, -0.0, 0}, {true, 1e6, cap}, {true, 1e300, cap}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.numthreads);
    std::vector<const mxArray *> inputs = in.in;
    if (c.given) {
      inputs.push_back(arrays.scalar(c.numthreads));
    }
    const Outputs o = module.call(arrays, 3, inputs);
    ASSERT_FALSE(o.failed) << o.error;
    // The line break and "create" belong to the search text. They keep a count of 1 from matching
    // 16, and they require the thread count to be set directly before the first output is created.
    EXPECT_NE(o.log.find("setthreads " + std::to_string(c.set) + "\ncreate"), std::string::npos)
        << o.log;
    std::vector<std::vector<double>> values;
    for (int i = 0; i < 3; ++i) {
      values.push_back(values_of(o.out[i]));
    }
    // The first case, with the default count, becomes the reference for all later ones.
    if (reference.empty()) {
      reference = values;
    } else {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_bits(values[size_t(i)], reference[size_t(i)])) << "output " << i;
      }
    }
  }
}

// Fewer outputs create fewer matrices; none is created twice, and P is the same.
TEST(FitModule, OnlyTheOutputsAskedForAreCreated) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  Arrays arrays;
  FitInputs in(arrays, 2, 4);
  std::vector<double> P;
  for (int32_t nlhs : {0, 1, 2, 3}) {
    const Outputs o = module.call(arrays, nlhs, in.in);
    ASSERT_FALSE(o.failed) << o.error;
    size_t creations = 0;
    for (size_t at = o.log.find("create"); at != std::string::npos;
         at = o.log.find("create", at + 1)) {
      ++creations;
    }
    // Asking for 0 outputs still creates one, because MATLAB always has room for the first output
    // and shows it as ans. Hence 0 and 1 both give one creation, and 3 gives three.
    EXPECT_EQ(creations, size_t(std::max(nlhs, 1)));
    if (P.empty()) {
      P = values_of(o.out[0]);
    }
    EXPECT_TRUE(same_bits(values_of(o.out[0]), P));
  }
}

// No regions: empty outputs of P0's widths. Regions without pixels: NaN with status -3.
TEST(FitModule, EmptyStacksAndEmptyRegions) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  Arrays arrays;
  for (int32_t nparams : {4, 6}) {
    // The width of P and S must come from the columns of P0, as there is no fit to take it from. A
    // 0 x 0 result would lose it, so each size is checked.
    const Outputs o =
        module.call(arrays, 3,
                    {arrays.make(HOST_DOUBLE, false, {size_t(kRows), size_t(kCols), 0}),
                     arrays.make(HOST_DOUBLE, false, {0, size_t(nparams)}), arrays.scalar(kPix),
                     arrays.scalar(kLambda), arrays.scalar(1.0)});
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_EQ(dims_of(o.out[0]), (std::vector<size_t>{0, size_t(nparams)}));
    EXPECT_EQ(dims_of(o.out[1]), (std::vector<size_t>{0, size_t(nparams)}));
    EXPECT_EQ(dims_of(o.out[2]), (std::vector<size_t>{0, 5}));
  }
  // The last case does have pixels, but 3 of them for 4 parameters. It is expected to end just
  // like the empty ones, with a reported pixel count of 0. The call as a whole succeeds in each
  // case; the failure shows only in P and info.
  const struct {
    size_t rows, cols;
  } empties[] = {{0, size_t(kCols)}, {size_t(kRows), 0}, {0, 0}, {1, 3}};
  for (const auto &e : empties) {
    SCOPED_TRACE(std::to_string(e.rows) + " x " + std::to_string(e.cols));
    const Outputs o =
        module.call(arrays, 3,
                    {arrays.make(HOST_DOUBLE, false, {e.rows, e.cols, 2}),
                     array_of(arrays, {2, 4}, starts_column_major(2, 4)), arrays.scalar(kPix),
                     arrays.scalar(kLambda), arrays.scalar(1.0)});
    ASSERT_FALSE(o.failed) << o.error;
    const std::vector<double> P = values_of(o.out[0]);
    const std::vector<double> info = values_of(o.out[2]);
    ASSERT_EQ(P.size(), 8u);
    EXPECT_TRUE(std::all_of(P.begin(), P.end(), [](double v) { return std::isnan(v); }));
    // With K = 2 the status column starts at 3 * 2 = 6 and the pixel column at 4 * 2 = 8.
    EXPECT_EQ(info[6], double(kFitFailedEmpty));
    EXPECT_EQ(info[7], double(kFitFailedEmpty));
    EXPECT_EQ(info[8], 0.0);
  }
}

// NaN in one start fails that fit alone; NaN in a region's pixel leaves that pixel out.
TEST(FitModule, NonFiniteStartsFailTheirRegionOnlyAndNonFinitePixelsAreLeftOut) {
  Loaded module(ZERPINA_FIT_MODULE_PATH);
  Arrays arrays;
  std::vector<double> data = make_regions(3, 1.0, false);
  // Pixel 17 of region 1, element 672 + 17 = 689 of the stack.
  data[size_t(kRows * kCols) + 17] = std::nan("");
  std::vector<double> p0 = starts_column_major(3, 4);
  p0[3 * 3 + 2] = std::numeric_limits<double>::infinity(); // r of region 2
  const Outputs o = module.call(arrays, 3,
                                {array_of(arrays, {size_t(kRows), size_t(kCols), 3}, data),
                                 array_of(arrays, {3, 4}, p0), arrays.scalar(kPix),
                                 arrays.scalar(kLambda), arrays.scalar(1.0)});
  ASSERT_FALSE(o.failed) << o.error;
  const std::vector<double> info = values_of(o.out[2]);
  EXPECT_EQ(dims_of(o.out[2]), (std::vector<size_t>{3, 5}));
  // With K = 3 elements 9 to 11 are the status values and 12 to 14 the pixel counts. Region 1
  // still converges with 671 of its 672 pixels, and region 2 fails through its start alone,
  // without affecting the other two.
  EXPECT_GT(info[9], 0.0);
  EXPECT_GT(info[10], 0.0);
  EXPECT_EQ(info[11], double(kFitFailedNotFinite));
  const double all = double(kRows * kCols);
  EXPECT_EQ(info[12], all);
  EXPECT_EQ(info[13], all - 1.0) << "the NaN pixel is left out";
  const std::vector<double> P = values_of(o.out[0]);
  EXPECT_TRUE(std::isfinite(P[0]) && std::isfinite(P[1]));
  EXPECT_TRUE(std::isnan(P[2]));
}

// --- zerpina_estimate ---------------------------------------------------------------------

struct EstimateInputs {
  // Pointers in call order: data, xy, pix, lambda, N, zrange, rrange. As with FitInputs, the
  // arrays belong to Arrays, and tests may replace single entries.
  std::vector<const mxArray *> in;
  EstimateInputs(Arrays &arrays, int32_t count, double N = 1.0) {
    // The centres are the true ones in a K x 2 matrix: the first count values are x, the next
    // count are y. With count 2, y of region 0 is element 2.
    std::vector<double> xy(size_t(2 * count));
    for (int32_t k = 0; k < count; ++k) {
      xy[size_t(k)] = kParticles[k % 3].x;
      xy[size_t(count + k)] = kParticles[k % 3].y;
    }
    in = {array_of(arrays, {size_t(kRows), size_t(kCols), size_t(count)}, make_regions(count, N)),
          array_of(arrays, {size_t(count), 2}, xy),
          arrays.scalar(kPix),
          arrays.scalar(kLambda),
          arrays.scalar(N),
          arrays.row(8000, 40000),
          arrays.row(5, 25)};
  }
};

std::string estimate_message(int position) {
  switch (position) {
  case 0:
    return kDataRule + kEstimateUsage;
  case 1:
    return "Error: argument xy is not correct, it should be a Kx2 matrix, K = size(data,3)\n" +
           kEstimateUsage;
  case 2:
    return scalar_message("pix", kEstimateUsage);
  case 3:
    return scalar_message("lambda", kEstimateUsage);
  case 4:
    return scalar_message("N", kEstimateUsage);
  case 5:
    return "Error: argument zrange" + kRangeRule + kEstimateUsage;
  case 6:
    return "Error: argument rrange" + kRangeRule + kEstimateUsage;
  // Position 7, numthreads, again with the long usage line.
  default:
    return kThreadsRule + kEstimateUsageLong;
  }
}

std::string estimate_checks_until(int position, int failing, HostClass data_class = HOST_DOUBLE) {
  const Kind data = data_class == HOST_DOUBLE ? Kind::Data : Kind::DataOtherClass;
  std::string text;
  for (int p = 0; p <= position; ++p) {
    // The ranges at positions 5 and 6 have their values read as part of the checks, because their
    // order and sign decide whether they are accepted. A good call therefore logs getpr for them
    // here and once more when all inputs are read.
    const Kind kind = p == 0 ? data : (p == 5 || p == 6) ? Kind::Range : Kind::Matrix;
    text += checks_of(p, kind, p < position ? 99 : failing);
  }
  return text;
}

TEST(EstimateModule, MessagesInCallOrder) {
  Loaded module(ZERPINA_ESTIMATE_MODULE_PATH);
  const double inf = std::numeric_limits<double>::infinity();
  // position, fault (null: values of a 1 x 2 range), range values, failing check
  const struct {
    const char *name;
    int position;
    HostClass cls;
    bool complex;
    std::vector<size_t> dims;
    // Used only where failing is 99. Such an array passes all checks of class and shape and is
    // refused for its values, so its full list is expected, including getpr.
    double lo, hi;
    int failing;
  } cases[] = {
      {"data_logical", 0, HOST_LOGICAL, false, {kRows, kCols, 2}, 0, 0, 1},
      {"data_complex", 0, HOST_DOUBLE, true, {kRows, kCols, 2}, 0, 0, 2},
      {"data_int8_complex", 0, HOST_INT8, true, {kRows, kCols, 2}, 0, 0, 3},
      {"data_4d", 0, HOST_DOUBLE, false, {kRows, kCols, 1, 2}, 0, 0, 3},
      {"xy_rows_3", 1, HOST_DOUBLE, false, {3, 2}, 0, 0, 3},
      {"xy_2x3", 1, HOST_DOUBLE, false, {2, 3}, 0, 0, 4},
      {"xy_int32", 1, HOST_INT32, false, {2, 2}, 0, 0, 0},
      {"pix_complex", 2, HOST_DOUBLE, true, {1, 1}, 0, 0, 2},
      {"lambda_1x2", 3, HOST_DOUBLE, false, {1, 2}, 0, 0, 4},
      {"N_logical", 4, HOST_LOGICAL, false, {1, 1}, 0, 0, 0},
      {"zrange_2x1", 5, HOST_DOUBLE, false, {2, 1}, 0, 0, 3},
      {"zrange_scalar", 5, HOST_DOUBLE, false, {1, 1}, 0, 0, 4},
      {"zrange_reversed", 5, HOST_DOUBLE, false, {1, 2}, 4e4, 8e3, 99},
      {"zrange_zero", 5, HOST_DOUBLE, false, {1, 2}, 0, 8e3, 99},
      {"zrange_inf", 5, HOST_DOUBLE, false, {1, 2}, 8e3, inf, 99},
      {"zrange_nan", 5, HOST_DOUBLE, false, {1, 2}, std::nan(""), 8e3, 99},
      {"rrange_complex", 6, HOST_DOUBLE, true, {1, 2}, 0, 0, 2},
      {"rrange_negative", 6, HOST_DOUBLE, false, {1, 2}, -5, 25, 99},
      {"numthreads_1x2", 7, HOST_DOUBLE, false, {1, 2}, 0, 0, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Arrays arrays;
    EstimateInputs good(arrays, 2);
    std::vector<const mxArray *> in = good.in;
    in.push_back(arrays.scalar(2));
    mxArray *wrong = arrays.make(c.cls, c.complex, c.dims);
    if (c.failing == 99) {
      // The array was made as a 1 x 2 double for these cases, so the two writes fill it exactly.
      double *v = static_cast<double *>(host_real_data(wrong));
      v[0] = c.lo;
      v[1] = c.hi;
    }
    in[size_t(c.position)] = wrong;
    // numthreads is last and has no input after it to spoil.
    if (c.position < 7) {
      in[size_t(c.position) + 1] = arrays.make(HOST_CHAR, false, {1, 3});
    }
    const Outputs o = module.call(arrays, 1, in);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, estimate_message(c.position));
    EXPECT_EQ(o.identifier, std::string("zerpina:estimate:") + kEstimateInputs[c.position]);
    EXPECT_EQ(o.log,
              estimate_checks_until(c.position, c.failing, c.position == 0 ? c.cls : HOST_DOUBLE) +
                  "errmsg\n");
  }
  Arrays arrays;
  EstimateInputs good(arrays, 2);
  // Six of the seven required inputs are passed, one short of the minimum.
  const Outputs wrong_count = module.call(arrays, 1, good.in, 6);
  EXPECT_EQ(wrong_count.error, kEstimateUsage);
  EXPECT_EQ(wrong_count.identifier, "zerpina:estimate:inputCount");
  const Outputs two_outputs = module.call(arrays, 2, good.in);
  EXPECT_EQ(two_outputs.error, "Too many output arguments!\n" + kEstimateUsage);
  EXPECT_EQ(two_outputs.identifier, "zerpina:estimate:outputCount");
}

// A numthreads that is no whole number >= 0 is refused after its value is read, by either module;
// nothing is set or created.
TEST(FitAndEstimateModules, ThreadCountsThatAreNoWholeNumberAreRefused) {
  Loaded fit(ZERPINA_FIT_MODULE_PATH);
  Loaded estimate(ZERPINA_ESTIMATE_MODULE_PATH);
  // The values near 0 matter most: -0.25 and 4.9e-324, the smallest positive double, both become 0
  // when truncated, and 0 is an accepted count. The test for a whole number must therefore use the
  // double itself, and NaN and the infinities must fail it too.
  for (double v : {2.5, -1.0, -0.25, std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 4.9e-324}) {
    SCOPED_TRACE(v);
    Arrays arrays;
    std::vector<const mxArray *> in = FitInputs(arrays, 2, 4).in;
    in.push_back(arrays.scalar(v));
    Outputs o = fit.call(arrays, 3, in);
    EXPECT_EQ(o.error, kThreadsRule + kFitUsageLong);
    EXPECT_EQ(o.identifier, "zerpina:fit:numthreads");
    // numthreads is no range, but its checks are the same six, ending with getpr, because the
    // value must be read before it can be refused. No setthreads or create line follows.
    EXPECT_EQ(o.log, fit_checks_until(4, 99) + checks_of(5, Kind::Range) + "errmsg\n");
    in = EstimateInputs(arrays, 2).in;
    in.push_back(arrays.scalar(v));
    o = estimate.call(arrays, 1, in);
    EXPECT_EQ(o.error, kThreadsRule + kEstimateUsageLong);
    EXPECT_EQ(o.identifier, "zerpina:estimate:numthreads");
    EXPECT_EQ(o.out[0], nullptr);
  }
}

// The very starts of estimate_starts, K x 6 in MATLAB's layout, NaN rows where it failed, the
// same for every thread count; K = 0 gives 0 x 6.
TEST(EstimateModule, StartsAreEstimateStartsByteForByte) {
  Loaded module(ZERPINA_ESTIMATE_MODULE_PATH);
  Arrays arrays;
  const int32_t K = 4;
  std::vector<double> data = make_regions(K, 1.0);
  // Region 3 cannot be estimated: all but 6 of its pixels are missing.
  std::fill(data.begin() + 3 * kRows * kCols + 6, data.begin() + 4 * kRows * kCols, std::nan(""));
  // Four x values, then four y values. Region 3 has the centre of particle 0, matching the repeat
  // in make_regions, so its failure is due to the missing pixels and not to a wrong centre.
  std::vector<double> xy = {3.0, -8.5, 1.0, 3.0, -2.0, 6.0, 11.0, -2.0};
  EstimateInputs in(arrays, K);
  // The constructor made undamaged data, so data and xy are replaced here; otherwise the module
  // and the direct call would see different pixels.
  in.in[0] = array_of(arrays, {size_t(kRows), size_t(kCols), size_t(K)}, data);
  in.in[1] = array_of(arrays, {size_t(K), 2}, xy);

  // estimate_starts takes x and y of one region side by side, so the columns are interleaved:
  // region 1 has elements 2 and 3 here and elements 1 and 5 in xy.
  std::vector<double> centres(size_t(2 * K));
  for (int32_t k = 0; k < K; ++k) {
    centres[size_t(2 * k)] = xy[size_t(k)];
    centres[size_t(2 * k + 1)] = xy[size_t(K + k)];
  }
  const FitRegions regions{data.data(), kRows, kCols, K, kPix, kLambda, 1.0};
  std::vector<double> starts(size_t(6 * K));
  bool ok[K];
  ASSERT_TRUE(estimate_starts(regions, centres.data(), {8000, 40000, 5, 25}, starts.data(), ok, 1));
  std::vector<double> expected(size_t(6 * K));
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t j = 0; j < 6; ++j) {
      expected[size_t(j * K + k)] = starts[size_t(6 * k + j)];
    }
  }
  // Makes sure that the data contains both outcomes. If region 3 succeeded, the NaN row would go
  // untested.
  EXPECT_TRUE(ok[0] && ok[1] && ok[2] && !ok[3]);
  for (int32_t j = 0; j < 6; ++j) {
    EXPECT_TRUE(std::isnan(expected[size_t(j * K + 3)]));
  }
  for (double threads : {1.0, 3.0, 6.0}) {
    std::vector<const mxArray *> inputs = in.in;
    inputs.push_back(arrays.scalar(threads));
    const Outputs o = module.call(arrays, 1, inputs);
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_EQ(dims_of(o.out[0]), (std::vector<size_t>{size_t(K), 6}));
    // The comparison is by bytes because row 3 is NaN, and NaN is unequal to itself under ==.
    EXPECT_TRUE(same_bits(values_of(o.out[0]), expected)) << threads << " threads";
  }

  // 'Model', 'opaque' (after numthreads or without it) searches with that model.
  FitRegions opaque_regions = regions;
  // From here on starts, ok and expected are overwritten with the results of the opaque model, so
  // comparisons with the default model have to stand above.
  opaque_regions.model = kModelOpaque;
  ASSERT_TRUE(
      estimate_starts(opaque_regions, centres.data(), {8000, 40000, 5, 25}, starts.data(), ok, 1));
  for (int32_t k = 0; k < K; ++k) {
    for (int32_t j = 0; j < 6; ++j) {
      expected[size_t(j * K + k)] = starts[size_t(6 * k + j)];
    }
  }
  for (bool with_threads : {false, true}) {
    std::vector<const mxArray *> inputs = in.in;
    if (with_threads) {
      inputs.push_back(arrays.scalar(2));
    }
    inputs.push_back(text_of(arrays, "Model"));
    inputs.push_back(text_of(arrays, "opaque"));
    const Outputs o = module.call(arrays, 1, inputs);
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_TRUE(same_bits(values_of(o.out[0]), expected));
    // Only the last input is exchanged, which leaves a valid name with a shortened value. A
    // beginning of 'opaque' must not be accepted in its place.
    inputs.back() = text_of(arrays, "opaqu");
    EXPECT_EQ(module.call(arrays, 1, inputs).identifier, "zerpina:estimate:Model");
    EXPECT_EQ(module.call(arrays, 1, inputs).error,
              "Error: argument Model is not correct, options come in pairs 'Model', "
              "'interference' or 'Model', 'opaque'\nUsage: P0=zerpina_estimate(data,xy,pix,"
              "lambda,N,zrange,rrange[,numthreads=6][,'Model','opaque'])");
  }
  const Outputs o = module.call(arrays, 0, in.in);
  ASSERT_FALSE(o.failed) << o.error;
  // The ranges appear twice, once within their checks and once among the reads of all seven
  // inputs. No output was asked for, and still one 4 x 6 matrix is created.
  EXPECT_EQ(o.log, estimate_checks_until(6, 99) +
                       "getpr 0\ngetpr 1\ngetpr 2\ngetpr 3\ngetpr 4\ngetpr 5\ngetpr 6\n"
                       "setthreads 6\ncreate 4 6\ngetpr out\n");

  const Outputs empty = module.call(
      arrays, 1,
      {arrays.make(HOST_DOUBLE, false, {size_t(kRows), size_t(kCols), 0}),
       arrays.make(HOST_DOUBLE, false, {0, 2}), arrays.scalar(kPix), arrays.scalar(kLambda),
       arrays.scalar(1.0), arrays.row(8000, 40000), arrays.row(5, 25)});
  ASSERT_FALSE(empty.failed) << empty.error;
  EXPECT_EQ(dims_of(empty.out[0]), (std::vector<size_t>{0, 6}));
}

// The estimate is a start that the fit takes to the truth.
TEST(EstimateModule, FitFromTheEstimateConverges) {
  Loaded estimate(ZERPINA_ESTIMATE_MODULE_PATH);
  Loaded fit(ZERPINA_FIT_MODULE_PATH);
  Arrays arrays;
  const int32_t K = 3;
  EstimateInputs in(arrays, K);
  const Outputs e = estimate.call(arrays, 1, in.in);
  ASSERT_FALSE(e.failed) << e.error;
  // The K x 6 output of the estimate is passed on unchanged as P0, so the two modules must agree
  // on layout and parameter order. The optics are the same arrays in both calls, without the two
  // ranges.
  const Outputs f = fit.call(arrays, 3, {in.in[0], e.out[0], in.in[2], in.in[3], in.in[4]});
  ASSERT_FALSE(f.failed) << f.error;
  const std::vector<double> P = values_of(f.out[0]);
  const std::vector<double> S = values_of(f.out[1]);
  const std::vector<double> info = values_of(f.out[2]);
  // Within four uncertainties: on regions this small, r and a are barely told apart (A ~ a r^2).
  for (int32_t k = 0; k < K; ++k) {
    SCOPED_TRACE(k);
    // The first five parameters only. c is left out because its true value depends on each
    // region's peak, which make_regions does not return.
    const double truth[5] = {kParticles[k].x, kParticles[k].y, kParticles[k].z, kParticles[k].r,
                             1.5};
    EXPECT_GT(info[size_t(3 * K + k)], 0.0);
    for (int32_t j = 0; j < 5; ++j) {
      EXPECT_NEAR(P[size_t(j * K + k)], truth[j], 4 * S[size_t(j * K + k)]) << "parameter " << j;
    }
  }
}

// Camera data: every real numeric class is read as the doubles of its values. Values a camera
// gives (small whole numbers, exact in every class) fit to the very bits of the same values
// given as double, for zerpina_fit and zerpina_estimate alike; only the class is asked more.
template <typename T>
mxArray *array_as(Arrays &arrays, HostClass cls, std::vector<size_t> dims,
                  const std::vector<double> &values) {
  mxArray *a = arrays.make(cls, false, std::move(dims));
  // T must be the C++ type of cls: the cast sets the size of the step through the array, and a
  // wrong pairing would write past its end or leave part of it unfilled.
  T *to = static_cast<T *>(host_real_data(a));
  for (size_t i = 0; i < values.size(); ++i) {
    to[i] = static_cast<T>(values[i]);
  }
  return a;
}

TEST(CameraData, EveryNumericClassFitsAsItsValuesInDouble) {
  Loaded fit(ZERPINA_FIT_MODULE_PATH);
  Loaded estimate(ZERPINA_ESTIMATE_MODULE_PATH);
  const int32_t K = 2;
  const std::vector<size_t> dims = {size_t(kRows), size_t(kCols), size_t(K)};
  // Counts of 20 to 120 about a level of 70: within int8's range and exact in single.
  std::vector<double> counts = make_regions(K, 1.0);
  // The signed maximum, so v / peak is at most 1 and the largest count is 70 + 50 = 120, below
  // int8's limit of 127. Rounding makes the counts whole numbers, which each class in the list can
  // hold exactly; a fraction would be cut off in the integer classes and the bits would differ.
  const double peak = *std::max_element(counts.begin(), counts.end());
  for (double &v : counts) {
    v = std::round(70.0 + 50.0 * v / peak);
  }
  std::vector<double> p0 = starts_column_major(K, 6);
  for (int32_t k = 0; k < K; ++k) { // a and c near the counts' own scale and level
    // Columns 4 and 5 of the K x 6 starts are a and c. The general starts of 1.4 and 0 do not suit
    // counts, which have been rescaled by 50 / peak and raised by 70.
    p0[size_t(4 * K + k)] = 50.0 / peak;
    p0[size_t(5 * K + k)] = 70.0;
  }
  // Both helpers build all inputs but the data anew for each call from the same values, so two
  // calls differ in nothing but the class of the data.
  const auto fit_of = [&](Arrays &arrays, const mxArray *data) {
    return fit.call(arrays, 3,
                    {data, array_of(arrays, {size_t(K), 6}, p0), arrays.scalar(kPix),
                     arrays.scalar(kLambda), arrays.scalar(1.0)});
  };
  const auto estimate_of = [&](Arrays &arrays, const mxArray *data) {
    return estimate.call(arrays, 1,
                         {data, array_of(arrays, {size_t(K), 2}, {3.0, -8.5, -2.0, 6.0}),
                          arrays.scalar(kPix), arrays.scalar(kLambda), arrays.scalar(1.0),
                          arrays.row(8000, 40000), arrays.row(5, 25)});
  };
  Arrays arrays;
  const mxArray *as_double = array_of(arrays, dims, counts);
  const Outputs fit_double = fit_of(arrays, as_double);
  const Outputs estimate_double = estimate_of(arrays, as_double);
  ASSERT_FALSE(fit_double.failed || estimate_double.failed)
      << fit_double.error << estimate_double.error;
  // Status of region 0, element 3 * 2 = 6. Without it the classes could agree merely because all
  // of them failed in the same way.
  EXPECT_GT(values_of(fit_double.out[2])[size_t(3 * K)], 0.0) << "region 0 did not converge";

  // Pairs each class with the writer for its element type. The template's instances share one
  // signature, so they fit a plain function pointer. A class added here also needs to hold 20 to
  // 120 exactly.
  const struct {
    HostClass cls;
    mxArray *(*make)(Arrays &, HostClass, std::vector<size_t>, const std::vector<double> &);
  } classes[] = {
      {HOST_SINGLE, array_as<float>},    {HOST_INT8, array_as<int8_t>},
      {HOST_UINT8, array_as<uint8_t>},   {HOST_INT16, array_as<int16_t>},
      {HOST_UINT16, array_as<uint16_t>}, {HOST_INT32, array_as<int32_t>},
      {HOST_UINT32, array_as<uint32_t>}, {HOST_INT64, array_as<int64_t>},
      {HOST_UINT64, array_as<uint64_t>},
  };
  for (const auto &c : classes) {
    SCOPED_TRACE("class " + std::to_string(c.cls));
    const mxArray *data = c.make(arrays, c.cls, dims, counts);
    const Outputs f = fit_of(arrays, data);
    ASSERT_FALSE(f.failed) << f.error;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(same_bits(values_of(f.out[i]), values_of(fit_double.out[i]))) << "output " << i;
    }
    // Two things differ from the log for double data: getclassid among the checks, and getdata in
    // place of getpr for input 0. The other inputs must still be double and are read as before.
    EXPECT_EQ(f.log, fit_checks_until(4, 99, c.cls) +
                         "getdata 0\ngetpr 1\ngetpr 2\ngetpr 3\ngetpr 4\nsetthreads 6\n"
                         "create 2 6\ngetpr out\ncreate 2 6\ngetpr out\ncreate 2 5\ngetpr out\n");
    const Outputs e = estimate_of(arrays, data);
    ASSERT_FALSE(e.failed) << e.error;
    EXPECT_TRUE(same_bits(values_of(e.out[0]), values_of(estimate_double.out[0])));
  }
  // No regions of a camera class: empty outputs, nothing converted.
  const Outputs none = fit.call(arrays, 1,
                                {arrays.make(HOST_UINT16, false, {size_t(kRows), size_t(kCols), 0}),
                                 arrays.make(HOST_DOUBLE, false, {0, 4}), arrays.scalar(kPix),
                                 arrays.scalar(kLambda), arrays.scalar(1.0)});
  ASSERT_FALSE(none.failed) << none.error;
  EXPECT_EQ(dims_of(none.out[0]), (std::vector<size_t>{0, 4}));
}

} // namespace
