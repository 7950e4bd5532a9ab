# Installs the Debian packages that the build and the tests need, when any is missing.
# Sourced by tools/test, tools/render and tools/droplets; takes the package list as arguments.
zerpina_install_deps() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "error: need root (or sudo) to install: ${missing[*]}" >&2; return 1; }
    sudo="sudo"
  fi
  $sudo apt-get update -q || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

ZERPINA_BUILD_PACKAGES=(cmake make g++ pkg-config libpng-dev libcli11-dev binutils
  libeigen3-dev)
# What tools/droplets adds: the Python package's build and what the example reads and draws with.
ZERPINA_DROPLETS_PACKAGES=(python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pandas
  python3-scipy python3-pil python3-matplotlib)
ZERPINA_TEST_PACKAGES=(libgtest-dev libbenchmark-dev valgrind octave liboctave-dev
  g++-mingw-w64-x86-64-posix wine64 clang libomp-dev libclang-rt-14-dev
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-scipy python3-pandas
  python3-pytest python3-venv python3-pip python3-build python3-setuptools python3-wheel
  python3-distributed python3-tifffile python3-tqdm python3-tables python3-matplotlib
  python3-pil python3-av python3-zarr)
# Octave draws the examples' figures through gnuplot: any build of it serves, and one that is
# installed stays (gnuplot-nox, which needs no X server, would replace it).
command -v gnuplot >/dev/null || ZERPINA_TEST_PACKAGES+=(gnuplot-nox)
