"""The package's rooms: no import circle among zerpina's modules, and no module takes another's private names."""

import ast
import pathlib

PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "zerpina"
# linking.py's own check of link's options, called before a detection run starts: linking.py
# is to name it publicly, and then this entry goes.
KNOWN = {("zerpina.recordings.detect_frames", "zerpina.linking._check")}
EXTENSION = "zerpina._core"  # built, not in the tree: a module all the same


def _modules():
    found = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = ("zerpina",) + path.relative_to(PACKAGE).with_suffix("").parts
        package = parts[-1] == "__init__"
        found[".".join(parts[:-1] if package else parts)] = (path, package)
    return found


MODULES = _modules()


def _imports(name):
    """(module, name taken from it or None, the local name it is bound to) of each import,
    deferred ones too."""
    path, package = MODULES[name]
    here = name.split(".") if package else name.split(".")[:-1]
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for a in node.names:
                yield a.name, None, a.asname or (None if "." in a.name else a.name)
        elif isinstance(node, ast.ImportFrom):
            base = ".".join((here[:len(here) - node.level + 1] if node.level else [])
                            + ([node.module] if node.module else []))
            for a in node.names:
                whole = f"{base}.{a.name}"
                if whole in MODULES or whole == EXTENSION:  # a module: "from . import parallel"
                    yield whole, None, a.asname or a.name
                else:
                    yield base, a.name, a.asname or a.name


def test_the_rooms_are_found():
    assert {"zerpina.recordings.follow", "zerpina.recordings.sources.frames",
            "zerpina.cli.options", "zerpina.linking"} <= set(MODULES)


def test_no_import_circle():
    graph = {n: sorted({m for m, _, _ in _imports(n) if m in MODULES and m != n}) for n in MODULES}
    state, circles = {}, []

    def visit(name, path):
        state[name] = "open"
        for other in graph[name]:
            if state.get(other) == "open":
                circles.append(" -> ".join(path[path.index(other):] + [other]))
            elif other not in state:
                visit(other, path + [other])
        state[name] = "done"

    for name in graph:
        if name not in state:
            visit(name, [name])
    assert not circles, circles


def _private(n):
    return n.startswith("_") and not n.startswith("__")


def test_no_module_takes_another_modules_private_names():
    taken = []
    for name, (path, _) in MODULES.items():
        bound = {}  # local name -> another zerpina module, for its attributes below
        for module, what, local in _imports(name):
            if module not in MODULES or module == name:
                continue
            if what is None:
                if local:
                    bound[local] = module
            elif _private(what):
                taken.append((name, f"{module}.{what}"))
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                    and node.value.id in bound and _private(node.attr)):
                taken.append((name, f"{bound[node.value.id]}.{node.attr}"))
    assert not set(taken) - KNOWN, sorted(set(taken) - KNOWN)
    assert KNOWN <= set(taken), "an entry of KNOWN is gone: drop it"
