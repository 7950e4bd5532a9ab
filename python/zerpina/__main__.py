"""python -m zerpina: the package's commands through the interpreter (zerpina-fit as "fit")."""

import sys

from . import __version__
from .cli import EXIT_USAGE, leave, main, tune_process

_HELP = f"""usage: python -m zerpina COMMAND [ARGS...]

zerpina {__version__}: model holograms of spherical particles, fits to recorded holograms and
a detector of every particle of a frame.

commands:
  fit    fit particles in a recording (a TIFF file or a folder of images): tracked from
         --start positions, each row of a --detections table, or every frame's particles
         found with --detect (--link gives them ids); the zerpina-fit command
         (python -m zerpina fit --help lists its options)

options:
  -h, --help  show this help and exit
  --version   show the version and exit"""

if __name__ == "__main__":
    argv = sys.argv[1:]
    if argv[:1] == ["fit"]:
        tune_process()
        leave(main(argv[1:], prog="python -m zerpina fit"))
    if argv[:1] in (["-h"], ["--help"]):
        print(_HELP)
        sys.exit(0)
    if argv[:1] == ["--version"]:
        print(f"zerpina {__version__}")
        sys.exit(0)
    what = f"unknown command {argv[0]!r}" if argv else "a command is needed"
    print(f"{_HELP}\n\npython -m zerpina: error: {what}", file=sys.stderr)
    sys.exit(EXIT_USAGE)
