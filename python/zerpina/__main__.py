"""python3 -m zerpina fit ...: the zerpina-fit command through the interpreter."""

import sys

from .cli import EXIT_USAGE, main

_USAGE = "usage: python3 -m zerpina fit RECORDING --pix P --wavelength L ... (fit --help: all options)"

if __name__ == "__main__":
    argv = sys.argv[1:]
    if argv[:1] == ["fit"]:
        sys.exit(main(argv[1:], prog="python3 -m zerpina fit"))
    if argv[:1] in (["-h"], ["--help"]):
        print(_USAGE)
        sys.exit(0)
    print(_USAGE, file=sys.stderr)
    sys.exit(EXIT_USAGE)
