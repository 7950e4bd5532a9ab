// zerpina-render: computes the model hologram of one particle and writes it as a greyscale PNG.
#include "model.h"

#include <CLI/CLI.hpp>
#include <png.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

const char *const kProg = "zerpina-render";

// Sanity bounds: each side fits a PNG comfortably, and the image of doubles stays within 1 GiB.
const long long kMaxSide = 65535;
const long long kMaxPixels = 1LL << 27;
const long long kMaxThreads = 1024;

enum class GreyMap { Symmetric, MinMax };

struct Options {
  double x_um = 0.0;
  double y_um = 0.0;
  double z_mm = 50.0;
  double r_um = 25.0;
  double lambda_nm = 532.0;
  double pix_um = 5.5;
  double n_factor = 0.0;
  long long rows = 512;
  long long cols = 512;
  long long threads = 6;
  int bits = 8;
  GreyMap map = GreyMap::Symmetric;
  std::string output = "hologram.png";
  std::string raw;
  bool quiet = false;
};

// The value checks of the options. Each names the text it rejects (CLI11 puts the option's name
// before it) and rewrites an accepted text to the exact value, so that CLI11's own conversion
// neither rounds a number again nor reads an integer as octal.
enum class Bound { None, Positive, NonNegative };

std::string check_number(std::string &text, Bound bound) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end != '\0') {
    return "'" + text + "' is not a number";
  }
  if (!std::isfinite(v)) {
    return "'" + text + "' is not a finite number";
  }
  if (bound == Bound::Positive && !(v > 0.0)) {
    return text + " must be greater than 0";
  }
  if (bound == Bound::NonNegative && v < 0.0) {
    return text + " must not be negative";
  }
  char exact[48];
  std::snprintf(exact, sizeof exact, "%a", v);
  text = exact;
  return "";
}

std::string check_integer(std::string &text, long long lo, long long hi) {
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end != '\0') {
    return "'" + text + "' is not an integer";
  }
  if (errno == ERANGE || v < lo || v > hi) {
    return text + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
  }
  text = std::to_string(v);
  return "";
}

// Returns 0 to go on, 2 on a usage error, -1 after --help.
int parse_args(int argc, char **argv, Options *o) {
  CLI::App app("Computes the model hologram of one spherical particle with zerpina's\n"
               "compute_model and writes it as a greyscale PNG. Every length option has the unit\n"
               "shown; internally all lengths are converted to micrometres (the model does not\n"
               "depend on the unit). A value follows its option as the next argument or after\n"
               "'=' (--r 30, --r=30).\n",
               kProg);
  app.get_formatter()->column_width(22);
  app.set_help_flag(); // added again last, under Output
  // Given twice, an option takes its last value; --size and --rows/--cols apply in their order.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  const auto real = [&app](const char *name, double *value, const char *unit, Bound bound,
                           const char *help) {
    app.add_option(name, *value, help)
        ->type_name(unit)
        ->transform(
            CLI::Validator([bound](std::string &text) { return check_number(text, bound); }, ""));
  };
  const auto whole = [&app](const char *name, long long *value, long long hi, const char *unit,
                            const char *help) {
    app.add_option(name, *value,
                   std::string(help) + ", 1.." + std::to_string(hi) + " (default " +
                       std::to_string(*value) + ")")
        ->type_name(unit)
        ->transform(
            CLI::Validator([hi](std::string &text) { return check_integer(text, 1, hi); }, ""))
        ->trigger_on_parse();
  };

  app.option_defaults()->group("Particle and optics");
  real("--x", &o->x_um, "UM", Bound::None,
       "particle centre along the rows direction, micrometres (default 0)");
  real("--y", &o->y_um, "UM", Bound::None,
       "particle centre along the columns direction, micrometres (default 0)");
  real("--z", &o->z_mm, "MM", Bound::Positive,
       "axial distance particle to sensor, millimetres, > 0 (default 50)");
  real("--r", &o->r_um, "UM", Bound::Positive, "particle radius, micrometres, > 0 (default 25)");
  real("--lambda", &o->lambda_nm, "NM", Bound::Positive,
       "wavelength, nanometres, > 0 (default 532)");
  real("--pix", &o->pix_um, "UM", Bound::Positive, "pixel pitch, micrometres, > 0 (default 5.5)");
  real("--N", &o->n_factor, "FACTOR", Bound::NonNegative,
       "pixel integration, dimensionless, >= 0 (default 0): 0 samples the\n"
       "pattern at the pixel centres; otherwise it is averaged over a window\n"
       "of FACTOR * pix, and a FACTOR above 1 also widens the pitch to it");

  app.option_defaults()->group("Image");
  whole("--rows", &o->rows, kMaxSide, "N", "image rows (PNG height)");
  whole("--cols", &o->cols, kMaxSide, "N", "image columns (PNG width)");
  app.add_option_function<std::string>(
         "--size",
         [o](const std::string &value) {
           // N for a square image, RxC for R rows and C columns.
           const std::size_t x = value.find('x');
           std::string rows = value.substr(0, x);
           std::string cols = x == std::string::npos ? value : value.substr(x + 1);
           std::string error = check_integer(rows, 1, kMaxSide);
           if (error.empty()) {
             error = check_integer(cols, 1, kMaxSide);
           }
           if (!error.empty()) {
             throw CLI::ValidationError(
                 "--size", x == std::string::npos ? error : "'" + value + "': " + error);
           }
           o->rows = std::stoll(rows);
           o->cols = std::stoll(cols);
         },
         "N: sets --rows and --cols to N; RxC: R rows, C columns\n"
         "rows x cols may not exceed " +
             std::to_string(kMaxPixels) + " pixels")
      ->type_name("N|RxC")
      ->trigger_on_parse();
  whole("--threads", &o->threads, kMaxThreads, "T", "OpenMP threads for compute_model");

  app.option_defaults()->group("Output");
  const CLI::Validator file_name(
      [](std::string &text) { return text.empty() ? "needs a file name" : ""; }, "");
  app.add_option("-o,--output", o->output, "PNG file to write (default hologram.png)")
      ->type_name("FILE")
      ->check(file_name);
  app.add_option("--bits", o->bits, "PNG bit depth (default 8)")
      ->type_name("8|16")
      ->check(CLI::IsMember({"8", "16"}).description(""));
  std::string map = "symmetric";
  app.add_option("--map", map,
                 "value-to-grey mapping (default symmetric):\n"
                 "  symmetric: 0 is mid-grey (128 of 255, 32768 of 65535); -M is\n"
                 "    black and +M white, with M the largest |value|\n"
                 "  minmax: the smallest value is black, the largest white\n"
                 "both linear, rounded to the nearest grey level; an image of one\n"
                 "value is mid-grey (symmetric) or black (minmax); NaN or infinite\n"
                 "values are black and reported")
      ->type_name("MAP")
      ->check(CLI::IsMember({"symmetric", "minmax"}).description(""));
  app.add_option("--raw", o->raw,
                 "also write the image as raw doubles: rows x cols IEEE 754 binary64,\n"
                 "little-endian, column-major (element of row j, column i at index\n"
                 "i * rows + j), no header; rows * cols * 8 bytes")
      ->type_name("FILE")
      ->check(file_name);
  app.add_flag("-q,--quiet", o->quiet, "print nothing on success");
  app.set_help_flag("-h,--help", "show this help and exit");
  app.footer("Orientation: PNG row j is model row j (the x direction, first index), PNG column i\n"
             "is model column i (the y direction, second index); PNG row 0 is at the top.\n"
             "\n"
             "Prints the wall-clock time of the compute_model call. Exit status: 0 on success, 2\n"
             "for a bad option or value, 1 when a file cannot be written or memory is short.");

  // CLI11 reads "--opt=" as "--opt" and takes the next argument as its value: pass an empty one.
  std::vector<std::string> args; // in reverse, as CLI11 takes them
  for (int k = argc - 1; k > 0; --k) {
    const std::string arg = argv[k];
    const bool empty_value = arg.compare(0, 2, "--") == 0 && arg.find('=') == arg.size() - 1;
    if (empty_value) {
      args.emplace_back();
    }
    args.push_back(empty_value ? arg.substr(0, arg.size() - 1) : arg);
  }
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp &) {
    std::fputs(app.help().c_str(), stdout);
    return -1;
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProg, e.what());
    return 2;
  }
  o->map = map == "minmax" ? GreyMap::MinMax : GreyMap::Symmetric;
  // -0 is the point-sampled mode like 0; store the plain zero.
  if (o->n_factor == 0.0) {
    o->n_factor = 0.0;
  }
  if (o->rows * o->cols > kMaxPixels) {
    std::fprintf(stderr, "%s: %lld x %lld pixels is more than the limit of %lld\n", kProg, o->rows,
                 o->cols, kMaxPixels);
    return 2;
  }
  if (!o->raw.empty() && o->raw == o->output) {
    std::fprintf(stderr, "%s: --raw and --output name the same file '%s'\n", kProg, o->raw.c_str());
    return 2;
  }
  return 0;
}

// An output file opened before the computation, so that a bad path fails fast; a file that
// this program created is removed again if it cannot be completed.
struct OutFile {
  FILE *f = nullptr;
  std::string path;
  bool created = false;
};

bool open_out(const std::string &path, OutFile *out) {
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  out->path = path;
  out->f = std::fopen(path.c_str(), "wb");
  if (out->f == nullptr) {
    std::fprintf(stderr, "%s: cannot open '%s' for writing: %s\n", kProg, path.c_str(),
                 std::strerror(errno));
    return false;
  }
  out->created = !existed;
  return true;
}

// Closes the file; on failure removes it when it was ours and is a regular file.
bool close_out(OutFile *out, bool ok) {
  if (out->f == nullptr) {
    return ok;
  }
  if (std::fclose(out->f) != 0 && ok) {
    std::fprintf(stderr, "%s: error writing '%s': %s\n", kProg, out->path.c_str(),
                 std::strerror(errno));
    ok = false;
  }
  out->f = nullptr;
  struct stat st;
  if (!ok && out->created && ::stat(out->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::remove(out->path.c_str());
  }
  return ok;
}

struct GreyScale {
  double offset; // value that maps to grey 0
  double gain;   // grey levels per unit of value
  long long nonfinite;
  double lo, hi; // finite value range
};

GreyScale make_scale(const double *img, long long n, GreyMap map, int bits) {
  GreyScale s{0.0, 0.0, 0, 0.0, 0.0};
  bool any = false;
  for (long long k = 0; k < n; ++k) {
    const double v = img[k];
    if (!std::isfinite(v)) {
      ++s.nonfinite;
      continue;
    }
    if (!any) {
      s.lo = s.hi = v;
      any = true;
    }
    s.lo = v < s.lo ? v : s.lo;
    s.hi = v > s.hi ? v : s.hi;
  }
  const double maxgrey = bits == 8 ? 255.0 : 65535.0;
  if (map == GreyMap::Symmetric) {
    const double m = std::fmax(std::fabs(s.lo), std::fabs(s.hi));
    s.offset = -m;
    s.gain = m > 0.0 ? maxgrey / (2.0 * m) : 0.0;
    if (!(m > 0.0)) {
      s.offset = 0.0;
    }
  } else {
    s.offset = s.lo;
    s.gain = s.hi > s.lo ? maxgrey / (s.hi - s.lo) : 0.0;
  }
  return s;
}

unsigned grey_of(double v, const GreyScale &s, GreyMap map, int bits) {
  const double maxgrey = bits == 8 ? 255.0 : 65535.0;
  if (!std::isfinite(v)) {
    return 0;
  }
  double g;
  if (s.gain == 0.0) {
    g = map == GreyMap::Symmetric ? std::floor(maxgrey * 0.5 + 0.5) : 0.0;
  } else {
    g = std::floor((v - s.offset) * s.gain + 0.5);
  }
  g = g < 0.0 ? 0.0 : (g > maxgrey ? maxgrey : g);
  return static_cast<unsigned>(g);
}

void png_fail(png_structp png, png_const_charp msg) {
  std::fprintf(stderr, "%s: PNG error: %s\n", kProg, msg);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp msg) {
  std::fprintf(stderr, "%s: PNG warning: %s\n", kProg, msg);
}

// Kept free of objects with destructors: libpng reports errors by longjmp back into it.
bool write_png_rows(FILE *f, const double *img, int rows, int cols, int bits, GreyMap map,
                    const GreyScale *scale, png_bytep rowbuf, const char *comment) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  if (png == nullptr) {
    std::fprintf(stderr, "%s: out of memory for the PNG writer\n", kProg);
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::fprintf(stderr, "%s: out of memory for the PNG writer\n", kProg);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(cols), static_cast<png_uint_32>(rows), bits,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_text text;
  std::memset(&text, 0, sizeof text);
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<png_charp>("Comment");
  text.text = const_cast<png_charp>(comment);
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      const unsigned g = grey_of(img[static_cast<int64_t>(i) * rows + j], *scale, map, bits);
      if (bits == 8) {
        rowbuf[i] = static_cast<png_byte>(g);
      } else {
        rowbuf[2 * i] = static_cast<png_byte>(g >> 8);
        rowbuf[2 * i + 1] = static_cast<png_byte>(g & 0xFFu);
      }
    }
    png_write_row(png, rowbuf);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool write_raw(FILE *f, const double *img, long long n, const std::string &path) {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  const bool little = first == 1;
  bool ok = true;
  if (little) {
    ok = std::fwrite(img, sizeof(double), static_cast<size_t>(n), f) == static_cast<size_t>(n);
  } else {
    for (long long k = 0; k < n && ok; ++k) {
      unsigned char b[8], le[8];
      std::memcpy(b, &img[k], 8);
      for (int q = 0; q < 8; ++q) {
        le[q] = b[7 - q];
      }
      ok = std::fwrite(le, 1, 8, f) == 8;
    }
  }
  if (ok) {
    ok = std::fflush(f) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "%s: error writing '%s': %s\n", kProg, path.c_str(), std::strerror(errno));
  }
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  const int status = parse_args(argc, argv, &o);
  if (status != 0) {
    return status < 0 ? 0 : status;
  }

  // Lengths in micrometres.
  ModelParams p;
  p.x = o.x_um;
  p.y = o.y_um;
  p.z = o.z_mm * 1000.0;
  p.r = o.r_um;
  p.pix = o.pix_um;
  p.lambda = o.lambda_nm / 1000.0;
  p.N = o.n_factor;
  p.rows = static_cast<int32_t>(o.rows);
  p.cols = static_cast<int32_t>(o.cols);
  const long long npix = o.rows * o.cols;

  double *img = static_cast<double *>(std::malloc(static_cast<size_t>(npix) * sizeof(double)));
  png_bytep rowbuf = static_cast<png_bytep>(std::malloc(static_cast<size_t>(o.cols) * 2));
  if (img == nullptr || rowbuf == nullptr) {
    std::fprintf(stderr, "%s: not enough memory for a %lld x %lld image\n", kProg, o.rows, o.cols);
    std::free(img);
    std::free(rowbuf);
    return 1;
  }

  OutFile png_out, raw_out;
  bool ok = open_out(o.output, &png_out);
  if (ok && !o.raw.empty()) {
    ok = open_out(o.raw, &raw_out);
  }

  if (ok) {
#ifdef _OPENMP
    omp_set_num_threads(static_cast<int>(o.threads));
    // Start the thread team first, so the time shown is the call's, as a host's later calls see it.
#pragma omp parallel
    {}
#endif
    const auto t0 = std::chrono::steady_clock::now();
    const bool built = compute_model(p, img);
    const auto t1 = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (!built) {
      std::fprintf(stderr, "%s: compute_model could not allocate its lookup tables\n", kProg);
      ok = false;
    } else if (!o.quiet) {
      std::printf("compute_model: %.3f ms for %lld x %lld pixels, %lld thread(s), %s\n", ms, o.rows,
                  o.cols, o.threads, p.N == 0.0 ? "point-sampled" : "pixel-integrated");
    }
  }

  GreyScale scale{};
  if (ok) {
    scale = make_scale(img, npix, o.map, o.bits);
    if (scale.nonfinite > 0) {
      std::fprintf(stderr, "%s: warning: %lld of %lld values are NaN or infinite (shown black)\n",
                   kProg, scale.nonfinite, npix);
    }
    char comment[512];
    std::snprintf(comment, sizeof comment,
                  "zerpina-render x=%.17g um y=%.17g um z=%.17g mm r=%.17g um lambda=%.17g nm "
                  "pix=%.17g um N=%.17g rows=%lld cols=%lld map=%s grey=(value-%.17g)*%.17g",
                  o.x_um, o.y_um, o.z_mm, o.r_um, o.lambda_nm, o.pix_um, o.n_factor, o.rows, o.cols,
                  o.map == GreyMap::Symmetric ? "symmetric" : "minmax", scale.offset, scale.gain);
    ok = write_png_rows(png_out.f, img, p.rows, p.cols, o.bits, o.map, &scale, rowbuf, comment);
    if (!ok) {
      std::fprintf(stderr, "%s: could not write '%s'\n", kProg, o.output.c_str());
    }
  }
  ok = close_out(&png_out, ok) && ok;
  if (ok && raw_out.f != nullptr) {
    ok = write_raw(raw_out.f, img, npix, o.raw);
  }
  ok = close_out(&raw_out, ok) && ok;
  if (!ok) {
    // The PNG alone is not the whole result when the raw file failed.
    if (png_out.created) {
      struct stat st;
      if (::stat(png_out.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::remove(png_out.path.c_str());
      }
    }
  } else if (!o.quiet) {
    char range[96];
    if (scale.nonfinite == npix) {
      std::snprintf(range, sizeof range, "no finite values");
    } else {
      std::snprintf(range, sizeof range, "values %.6g .. %.6g", scale.lo, scale.hi);
    }
    std::printf("wrote %s (%d-bit, %s map, %s)%s%s\n", o.output.c_str(), o.bits,
                o.map == GreyMap::Symmetric ? "symmetric" : "minmax", range,
                o.raw.empty() ? "" : " and ", o.raw.c_str());
  }
  std::free(img);
  std::free(rowbuf);
  return ok ? 0 : 1;
}
