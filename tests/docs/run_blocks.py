"""Runs the code blocks of the README and docs/ as a newcomer would, so that the pages cannot drift.

Every fenced block carries a marker on the line before it:

    <!-- run -->               a shell block (run in bash), or a Python block (run with `python`)
    <!-- run: COMMAND -->      the block saved to a file, then `COMMAND FILE` (e.g. octave-cli ...)
    <!-- file: NAME -->        the block saved as NAME, for the blocks after it
    <!-- fragment: WHY -->     not run: part of a program, placeholders, a benchmark, a cluster ...

The pages run in the order of the README's contents list (the README first) on one copy of the repository (the tracked files, as in a fresh clone), with
HOME in the work folder, so that ~/venv-zerpina and ~/zerpina land there. Each page runs in a bash
of its own, from the copy's root, its blocks in order; a page after the Python install finds the
venv active, as a newcomer's new shell does after `. ~/venv-zerpina/bin/activate`. An `apt-get
install` line is not run: each package it names must be installed already.

Usage: run_blocks.py --source ROOT --work FOLDER [--check] PAGE...
  --check  only check that every block has a marker (no copy, nothing run)
Exit status: 0 every block ran (or, with --check, every block is marked), 1 a failure, 77 a tool
that the runnable blocks need is missing (the test is then skipped, unless required).
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys

MARKER = re.compile(r"^<!--\s*(run|file|fragment)\s*(?::\s*(.*?))?\s*-->$")
FENCE = re.compile(r"^```(\S*)\s*$")
APT = re.compile(r"^\s*(?:sudo\s+)?apt-get\s+install\s+(.*)$")
TOOLS = ["bash", "cmake", "g++", "make", "pkg-config", "octave-cli", "dpkg-query"]


class Block:
    def __init__(self, page, line, lang, kind, arg, text):
        self.page, self.line, self.lang, self.kind, self.arg, self.text = (
            page, line, lang, kind, arg, text)

    def where(self):
        return f"{self.page}:{self.line}"


def blocks_of(path, name):
    """The fenced blocks of a page with their markers; a list of faults for unmarked ones."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, faults = [], []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        start = i
        i += 1
        body = []
        while i < len(lines) and lines[i].rstrip() != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            faults.append(f"{name}:{start + 1}: a block that is never closed")
            break
        i += 1
        before = start - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        marker = MARKER.match(lines[before].strip()) if before >= 0 else None
        if marker is None:
            faults.append(f"{name}:{start + 1}: a ```{fence.group(1)} block without a marker "
                          "(<!-- run -->, <!-- run: COMMAND -->, <!-- file: NAME --> or "
                          "<!-- fragment: WHY -->)")
            continue
        kind, arg = marker.group(1), marker.group(2) or ""
        lang = fence.group(1)
        if kind == "run" and not arg and lang not in ("sh", "python"):
            faults.append(f"{name}:{start + 1}: <!-- run --> needs a sh or python block, or a "
                          f"command (<!-- run: COMMAND -->), not ```{lang}")
        if kind == "file" and not arg:
            faults.append(f"{name}:{start + 1}: <!-- file: NAME --> without a name")
        blocks.append(Block(name, start + 1, lang, kind, arg, "\n".join(body) + "\n"))
    return blocks, faults


def shell_lines(text):
    """A shell block with each `apt-get install` line (continued lines joined) turned into a check."""
    out, joined = [], None
    for line in text.split("\n"):
        if joined is None and not APT.match(line):
            out.append(line)
            continue
        joined = (joined or "") + line.rstrip().rstrip("\\") + " "
        if line.rstrip().endswith("\\"):
            continue
        packages = APT.match(joined).group(1).split()
        out.append("zerpina_docs_installed " + " ".join(shlex.quote(p) for p in packages))
        joined = None
    return "\n".join(out)


PRELUDE = r"""set -e -o pipefail
zerpina_docs_installed() {
  local missing=()
  for p in "$@"; do
    case "$p" in -*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "the page names packages that are not installed: ${missing[*]}" >&2
    return 1
  fi
}
"""


def page_script(blocks, work, venv):
    """One bash script for a page: its runnable blocks in order, each announced by its place."""
    parts = [PRELUDE, f'cd {shlex.quote(os.path.join(work, "src"))}']
    if os.path.isdir(venv):
        parts.append(f". {shlex.quote(os.path.join(venv, 'bin', 'activate'))}")
    for n, b in enumerate(blocks):
        if b.kind == "fragment":
            continue
        parts.append(f"echo {shlex.quote('=== ' + b.where() + ' (' + b.kind + ')')}")
        saved = os.path.join(work, "blocks", f"{b.page.replace('/', '_')}_{b.line}")
        if b.kind == "file":
            parts.append(f'mkdir -p "$(dirname {b.arg})"')
            parts.append(f"cat > {b.arg} <<'ZERPINA_DOCS_BLOCK'\n{b.text}ZERPINA_DOCS_BLOCK")
        elif b.arg:  # run: COMMAND
            ext = {"matlab": ".m", "python": ".py", "sh": ".sh"}.get(b.lang, "")
            with open(saved + ext, "w", encoding="utf-8") as f:
                f.write(b.text)
            parts.append(f"{b.arg} {shlex.quote(saved + ext)}")
        elif b.lang == "python":
            with open(saved + ".py", "w", encoding="utf-8") as f:
                f.write(b.text)
            parts.append(f"python {shlex.quote(saved + '.py')}")
        else:
            parts.append(shell_lines(b.text))
    return "\n".join(parts) + "\n"


def in_reading_order(source, names):
    """README.md first, then the pages in the order its contents list links them, then the rest."""
    readme = os.path.join(source, "README.md")
    linked = re.findall(r"\]\((docs/[^)#]+\.md)", open(readme, encoding="utf-8").read()) \
        if os.path.exists(readme) else []
    rank = {name: i for i, name in enumerate(["README.md"] + linked)}
    return sorted(dict.fromkeys(names), key=lambda n: (rank.get(n, len(rank)), n))


def copy_source(source, dest):
    """The tracked files, as a clone has them (the working tree's content)."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0:
        shutil.copytree(source, dest, ignore=shutil.ignore_patterns("build", ".git", "dist"))
        return
    for rel in listed.stdout.decode().split("\0"):
        if not rel or not os.path.lexists(os.path.join(source, rel)):
            continue
        target = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(source, rel), target, follow_symlinks=False)


def main():
    ap = argparse.ArgumentParser(description="Runs the code blocks of the README and docs/.")
    ap.add_argument("--source", required=True)
    ap.add_argument("--work")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("pages", nargs="+")
    args = ap.parse_args()

    pages, faults = [], []
    for name in in_reading_order(args.source, args.pages):
        blocks, page_faults = blocks_of(os.path.join(args.source, name), name)
        pages.append((name, blocks))
        faults += page_faults
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    count = sum(len(b) for _, b in pages)
    runnable = sum(1 for _, bs in pages for b in bs if b.kind != "fragment")
    print(f"{count} blocks on {len(pages)} pages, {runnable} to run, every one marked")
    if args.check:
        return 0

    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"docs blocks not run: {', '.join(missing)} not found", file=sys.stderr)
        return 77
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "home"))
    os.makedirs(os.path.join(work, "blocks"))
    copy_source(os.path.abspath(args.source), os.path.join(work, "src"))
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "VIRTUAL_ENV", "CMAKE_", "MAKE", "ZERPINA_"))}
    env["HOME"] = os.path.join(work, "home")
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep)
                                  if "venv" not in p)
    venv = os.path.join(env["HOME"], "venv-zerpina")
    for name, blocks in pages:
        if all(b.kind == "fragment" for b in blocks):
            continue
        script = os.path.join(work, "blocks", name.replace("/", "_") + ".sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write(page_script(blocks, work, venv))
        print(f"--- {name}", flush=True)
        done = subprocess.run(["bash", script], env=env, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            print(f"FAIL: a block of {name} ended with status {done.returncode} (the last one "
                  f"announced above; the page's script is {script})", file=sys.stderr)
            return 1
    print("every runnable block ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
