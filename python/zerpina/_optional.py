"""Optional dependencies, imported where a feature needs one and named with the package that brings it."""

import importlib

# Top-level module -> (Debian package, the extra of pyproject.toml that installs it with pip).
PACKAGES = {
    "tifffile": ("python3-tifffile", "tiff"),
    "PIL": ("python3-pil", "png"),
    "tqdm": ("python3-tqdm", "progress"),
    "tables": ("python3-tables", "hdf5"),
    "distributed": ("python3-distributed", "cluster"),
    "matplotlib": ("python3-matplotlib", "plot"),
    "av": ("python3-av", "video"),
    "zarr": ("python3-zarr", "zarr"),
    "scipy": ("python3-scipy", "smooth"),
}


# Also a RuntimeError, so that callers reporting run errors (the command line) report it too.
class MissingDependency(ModuleNotFoundError, RuntimeError):
    """An optional module that a feature needs is not installed."""


def require(module, feature):
    """Imports ``module`` for ``feature`` or raises MissingDependency naming what to install."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as e:
        top = module.split(".")[0]
        if e.name not in (top, module):  # the module is there but one of its own imports is not
            raise
        debian, extra = PACKAGES[top]
        raise MissingDependency(
            f"{feature} needs the Python module {top}: install it with "
            f"'apt-get install {debian}' (Debian) or 'pip install zerpina[{extra}]'",
            name=top) from None
