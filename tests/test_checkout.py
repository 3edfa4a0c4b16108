"""What a newcomer meets in the checkout: README's walk-through shows what it says, the
interpreter search says why it refuses one, the demo keeps a directory it was given and
writes one stream, the suites or the demo started with the wrong interpreter say how to
run them in one line, pytest's summary is followed by what was deselected, and `make help`
shows the commands table of docs/building.md, which names every target."""

import ast
import importlib.util
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tokenize
from pathlib import Path

import pytest

from tests.helpers import REPO, SANITIZER_RUNTIME

EXE = sys.executable


def run(args: list[str], cwd: Path = REPO, **env: str) -> subprocess.CompletedProcess:
    return subprocess.run(args, cwd=cwd, env={**os.environ, **env}, capture_output=True, text=True, timeout=300)


def without_native_modules(args: list[str], **env: str) -> subprocess.CompletedProcess:
    """Runs `args` with no path to a build of the native modules: not the one that conftest
    puts on PYTHONPATH, nor the one that KORVANE_NATIVE_DIR names (`make test-asan`)."""
    kept = {k: v for k, v in os.environ.items() if k not in ("KORVANE_NATIVE_DIR", "KORVANE_PROBE_DIR", "PYTHONPATH")}
    return subprocess.run(args, cwd=REPO, env={**kept, **env}, capture_output=True, text=True, timeout=300)


# ---- README's walk-through ---------------------------------------------------------------

WALKTHROUGH = re.search(r"The calls a host makes.*?```python\n(.*?)```", (REPO / "README.md").read_text(), re.S)[1]


def said_per_expression() -> list[tuple[int, str]]:
    """(line, comment) of each expression statement of the walk-through; a comment on a line
    of its own belongs to the statement above it."""
    statements = ast.parse(WALKTHROUGH).body
    comments: dict[int, list[str]] = {}
    for token in tokenize.generate_tokens(io.StringIO(WALKTHROUGH).readline):
        if token.type == tokenize.COMMENT:
            owner = [s for s in statements if s.lineno <= token.start[0]][-1]
            comments.setdefault(owner.lineno, []).append(token.string.removeprefix("#").strip())
    return [(s.lineno, " ".join(comments.get(s.lineno, []))) for s in statements if isinstance(s, ast.Expr)]


# Runs the walk-through as the interactive interpreter does, statement by statement, and
# prints what each expression statement shows (the repr of its value; nothing for None).
REPL = """
import ast, json, sys
code = sys.stdin.read()
namespace, shown = {}, {}
for node in ast.parse(code).body:
    if isinstance(node, ast.Expr):
        value = eval(compile(ast.Expression(node.value), "README.md", "eval"), namespace)
        shown[node.lineno] = None if value is None else repr(value)
    else:
        exec(compile(ast.Module([node], []), "README.md", "exec"), namespace)
print(json.dumps(shown))
"""


@pytest.fixture(scope="module")
def shown(tmp_path_factory) -> dict[int, str | None]:
    tmp = tmp_path_factory.mktemp("walkthrough")
    result = subprocess.run(
        [EXE, "-c", REPL],
        input=WALKTHROUGH,
        cwd=tmp,
        env={**os.environ, "TMPDIR": str(tmp)},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return {int(line): text for line, text in json.loads(result.stdout).items()}


@pytest.mark.klayout
@pytest.mark.parametrize("line, said", [pytest.param(*each, id=f"line {each[0]}") for each in said_per_expression()])
def test_each_line_of_the_walkthrough_shows_what_its_comment_says(shown, line, said):
    # A comment opens with what the line shows (then ":" or "," and prose); a line without
    # one shows nothing. None, which the interpreter does not echo, may be named.
    if shown[line] is None:
        assert said == "" or re.match(r"None\b", said)
    else:
        assert re.match(re.escape(shown[line]) + r"($|[:,] )", said), (shown[line], said)


# ---- tools/find-python -------------------------------------------------------------------

FAKES = {
    "shim": 'echo "pyenv: version \\`3.14.2\' is not installed (set by /root/.python-version)" >&2\nexit 1',
    "old": "echo cpython 3.11 /opt/python3.11/bin/python3.11",
    "pypy": "echo pypy 3.12 /opt/pypy/bin/pypy3",
    "good": f'exec "{EXE}" "$@"',
    "broken": "printf 'Traceback (most recent call last):\\n  File \"<string>\", line 1\\nImportError: no encodings\\n' >&2\nexit 1",
    "pyenv 3.12": "echo cpython 3.12 {pyenv}/versions/3.12.9/bin/python3",
}
SHIM = "does not run (exit status 1): pyenv: version `3.14.2' is not installed (set by /root/.python-version)"
OLD = "is CPython 3.11 (/opt/python3.11/bin/python3.11); 3.12 or newer is needed (kfactory 3.5 requires it)"
OFFER = f"find-python: {EXE} runs; name it with PYTHON={EXE}, or leave PYTHON= out to take it"
SOME = {"python3.14": "shim", "python3.13": "good", "python3.12": "old", "python3": "pypy"}
NONE = {"python3.14": "shim", "python3.12": "old", "python3": "pypy"}
# pyenv holding a CPython 3.12 that runs, beside a python3.12 shim on PATH that does not.
PYENV_312 = {"python3.13": "good", "python3.12": "shim", "versions/3.12.9/bin/python3": "pyenv 3.12"}
FIND_PYTHON = [
    pytest.param(SOME, "", 0, EXE, [], id="first-that-runs"),
    pytest.param(SOME, "python3.14", 1, "", [f"find-python: PYTHON=python3.14 is refused: it {SHIM}", OFFER], id="shim"),
    pytest.param(SOME, "python3.12", 1, "", [f"find-python: PYTHON=python3.12 is refused: it {OLD}", OFFER], id="old"),
    pytest.param(
        {**SOME, "broken": "broken"},
        "{bin}/broken",
        1,
        "",
        [
            "find-python: PYTHON={bin}/broken is refused: it does not run (exit status 1): ImportError: no encodings",
            OFFER,
        ],
        id="traceback",
    ),
    pytest.param(
        PYENV_312,
        "python3.12",
        1,
        "",
        [
            f"find-python: PYTHON=python3.12 is refused: it {SHIM}",
            "find-python: {pyenv}/versions/3.12.9/bin/python3 runs, pyenv's CPython of that version;"
            " name it with PYTHON={pyenv}/versions/3.12.9/bin/python3",
        ],
        id="same-version-in-pyenv",
    ),
    pytest.param(
        NONE,
        "/nonexistent/python3",
        1,
        "",
        [
            "find-python: PYTHON=/nonexistent/python3 is refused: it does not exist",
            "find-python: and no other CPython 3.12 or newer was found; install one (with its venv module and headers)",
        ],
        id="missing-and-no-other",
    ),
    pytest.param(
        NONE,
        "",
        1,
        "",
        [
            "find-python: no CPython 3.12 or newer found; tried:",
            f"find-python:   python3.14 {SHIM}",
            "find-python:   python3.13 is not on PATH",
            f"find-python:   python3.12 {OLD}",
            "find-python:   python3 is pypy 3.12, not CPython",
            "find-python:   pyenv holds no CPython 3.12+ ({pyenv}/versions/3.1[2-9]*/bin/python3)",
            "find-python: install one (with its venv module and headers), or name it with PYTHON=",
        ],
        id="none",
    ),
]


@pytest.mark.parametrize("on_path, argument, status, stdout, stderr", FIND_PYTHON)
def test_find_python_names_each_refusal_and_offers_only_what_ran(tmp_path, on_path, argument, status, stdout, stderr):
    bin_dir, pyenv = tmp_path / "bin", tmp_path / "pyenv"
    bin_dir.mkdir()
    pyenv.mkdir()
    for tool in ("sort", "head", "sed", "ls"):  # and nothing else: no interpreter of this machine's
        (bin_dir / tool).symlink_to(shutil.which(tool))
    for name, kind in on_path.items():
        # a command on PATH, or an interpreter of pyenv's
        fake = pyenv / name if "/" in name else bin_dir / name
        fake.parent.mkdir(parents=True, exist_ok=True)
        fake.write_text(f"#!/bin/sh\n{FAKES[kind]}\n".replace("{pyenv}", str(pyenv)))
        fake.chmod(0o755)

    def placed(text: str) -> str:
        return text.replace("{pyenv}", str(pyenv)).replace("{bin}", str(bin_dir))

    result = run([str(REPO / "tools" / "find-python"), placed(argument)], PATH=str(bin_dir), PYENV_ROOT=str(pyenv))
    expected = [placed(line) for line in stderr]
    assert (result.returncode, result.stdout.strip(), result.stderr.splitlines()) == (status, stdout, expected)


# ---- the demo ----------------------------------------------------------------------------

DEMO = str(REPO / "examples" / "demo.py")


@pytest.mark.klayout
def test_the_demo_keeps_a_given_directory_and_writes_one_stream(tmp_path):
    work = tmp_path / "work"
    result = run([EXE, DEMO, str(work)], cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    left = sorted(str(p.relative_to(work)) for p in work.rglob("*") if p.is_file())
    assert left == ["build/cellbank.oas", "simulations/circuit/wg_84eacaa2b1a591ec.json", "simulations/circuit/wg_c6b4884fd14f9de4.json"]
    lines = result.stdout.splitlines()
    assert lines[-3:] == [
        "== kept, as given on the command line",
        f"simulations root {work}/simulations: circuit/wg_84eacaa2b1a591ec.json, circuit/wg_c6b4884fd14f9de4.json",
        f"build directory {work}/build: cellbank.oas",
    ]
    # the cell cache's log line where it is logged: while the layout is loaded back
    assert lines[lines.index("  log: Loading CELLBANK from file.") + 1] == "loaded back:"


@pytest.mark.klayout
def test_the_demo_removes_only_its_own_temporary_directory(tmp_path):
    result = run([EXE, DEMO], cwd=tmp_path, TMPDIR=str(tmp_path))
    assert (result.returncode, result.stderr) == (0, "")
    assert "== kept" not in result.stdout and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "args, named",
    [
        pytest.param(["{file}"], "argument workdir", id="workdir"),
        pytest.param(["--build-dir", "{file}"], "argument --build-dir", id="build dir"),
    ],
)
def test_the_demo_refuses_a_file_for_a_directory_in_one_line(tmp_path, args, named):
    file = tmp_path / "a-file"
    file.write_text("")
    result = run([EXE, DEMO, *(arg.format(file=file) for arg in args)], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1] == f"demo.py: error: {named}: {file} is not a directory"
    assert file.read_text() == "" and sorted(tmp_path.iterdir()) == [file]


def test_the_demo_without_the_modules_says_how_to_run_it():
    # -S: no site-packages, so neither the native modules nor kfactory are found
    usage = without_native_modules([EXE, "-S", DEMO, "--help"])
    assert (usage.returncode, usage.stdout.splitlines()[0], usage.stderr) == (0, "usage: demo.py [-h] [--simulations-dir SIMULATIONS_DIR]", "")
    missing = without_native_modules([EXE, "-S", DEMO])
    assert (missing.returncode, missing.stdout, len(missing.stderr.splitlines())) == (1, "", 1)
    assert missing.stderr.startswith(f"demo.py: No module named 'korvane.core.cellbank' for {EXE}; run it with `make demo`")


# ---- the suites under another interpreter ----------------------------------------------


# The suites' own lines (conftest's), the same on every build of the modules: under the
# sanitizer runtime each pytest run they start costs half a minute, for nothing it could find.
plumbing = pytest.mark.skipif(SANITIZER_RUNTIME, reason="the suites' own lines, checked on the builds without the sanitizer runtime")

# What a run names: every suite, or one file of a suite whose conftest needs the host's
# packages.
CHOSEN = [
    pytest.param([], id="every suite"),
    pytest.param(["tests/runvault/test_save.py"], id="a store file"),
    pytest.param(["tests/cellbank/test_clearing.py"], id="a cell cache file"),
]


@plumbing
@pytest.mark.parametrize("chosen", CHOSEN)
def test_pytest_without_the_modules_stops_with_one_line(tmp_path, chosen):
    # pytest and what it needs, without the site-packages that hold the native modules
    for name in ("pytest", "_pytest", "py", "pluggy", "iniconfig", "packaging", "pygments"):
        spec = importlib.util.find_spec(name)
        source = Path(spec.submodule_search_locations[0]) if spec.submodule_search_locations else Path(spec.origin)
        (tmp_path / source.name).symlink_to(source)
    result = without_native_modules([EXE, "-S", "-m", "pytest", "-p", "no:cacheprovider", *chosen], PYTHONPATH=str(tmp_path))
    assert (result.returncode, result.stdout, len(result.stderr.strip().splitlines())) == (4, "", 1), result.stderr
    assert result.stderr.startswith(f"ERROR: No module named 'korvane.core.cellbank' for {EXE}; run the suites with `make test`")


DEBIAN_PYTHON = Path("/usr/bin/python3")


@plumbing
@pytest.mark.skipif(
    subprocess.run([DEBIAN_PYTHON, "-c", "import pytest"], capture_output=True).returncode != 0 if DEBIAN_PYTHON.exists() else True,
    reason="no pytest for /usr/bin/python3 (Debian's python3-pytest; .ci/run installs it)",
)
@pytest.mark.parametrize("chosen", CHOSEN)
def test_debians_own_pytest_stops_with_the_same_line(chosen):
    result = without_native_modules([str(DEBIAN_PYTHON), "-m", "pytest", "-p", "no:cacheprovider", *chosen])
    assert (result.returncode, result.stdout, len(result.stderr.strip().splitlines())) == (4, "", 1), result.stderr
    assert result.stderr.startswith(f"ERROR: No module named 'korvane.core.cellbank' for {DEBIAN_PYTHON}; run the suites with `make test`")


HUNT_FILE = "tests/runvault/test_refleak_hunt.py"
COLLECTED = re.compile(r"(?:\d+/\d+ tests|no tests) collected \((\d+) deselected\) in ")


def collected(*args: str) -> tuple[int, list[str]]:
    """The number pytest's summary says it deselected, and the lines after that summary."""
    result = run([EXE, "-m", "pytest", "--co", "-q", "-p", "no:cacheprovider", *args])
    lines = result.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if COLLECTED.match(line))
    return int(COLLECTED.match(lines[at])[1]), lines[at + 1 :]


@plumbing
@pytest.mark.parametrize("xdist", [[], ["-p", "no:xdist"]], ids=["with pytest-xdist", "without it (the aarch64 venvs)"])
def test_the_summary_is_followed_by_what_was_deselected_and_what_runs_it(xdist):
    hunt, after = collected(HUNT_FILE, *xdist)  # the whole file is the hunt
    said = (
        f"deselected: the {hunt} tests of the reference-leak hunt (marked refleak_hunt), which run alone with"
        " --refleak-hunt on a debug CPython; `make compat` runs them (the forky root's python3.14-dbg and python3.15-dbg)"
    )
    assert hunt > 0 and after == [said]
    deselected, after = collected(HUNT_FILE, "tests/test_names.py", "-k", "not twice", *xdist)
    assert deselected > hunt and after == [said, f"deselected: {deselected - hunt} more by the command line's -k 'not twice'"]


# ---- make help and the commands table of docs/building.md -----------------------------------------------

ROWS = re.findall(r"(?m)^\| (`make[^|]*?) \| (.*) \|$", (REPO / "docs" / "building.md").read_text())
VARIABLES = re.findall(r"(?m)^\| (`[A-Z_]+=`[^|]*?) \| (.*) \|$", (REPO / "docs" / "building.md").read_text())
HELP_FOOTER = "(each row of the commands and variables tables in docs/building.md says more)"
needs_make = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


def make(*args: str, cwd: Path = REPO) -> str:
    # not as a sub-make of `make test`: its flags and "Entering directory" lines stay out
    env = {name: value for name, value in os.environ.items() if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    result = subprocess.run(["make", "--no-print-directory", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def plain(markdown: str) -> str:
    """The text of a Markdown fragment: no code quotes, no bold, a link as its text."""
    return re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", markdown.replace("`", "").replace("**", ""))


@needs_make
def test_every_public_target_has_a_row_of_the_commands_table():
    database = make("-pn", "help")  # make's own reading of the Makefile; nothing is run
    phony = set(re.search(r"(?m)^\.PHONY: (.*)$", database)[1].split())
    internal = set(re.search(r"(?m)^INTERNAL_TARGETS := (.*)$", database)[1].split())
    default = re.search(r"(?m)^\.DEFAULT_GOAL := (.*)$", database)[1]
    named = [target or default for command, _ in ROWS for target in re.findall(r"`make(?: ([\w-]+))?`", command)]
    assert sorted(internal - phony) == []
    assert sorted(named) == sorted(phony - internal)


@needs_make
def test_make_help_prints_each_row_on_a_line_of_its_own():
    lines = make("help").splitlines()
    assert lines[-1] == HELP_FOOTER
    commands, variables = "\n".join(lines[:-1]).split("\n\n")
    for printed, rows in ((commands, ROWS), (variables, VARIABLES)):
        printed = printed.splitlines()
        assert [line.split("  ")[0] for line in printed] == [plain(command) for command, _ in rows]
        for line, (_, said) in zip(printed, rows):
            line_said = line.split("  ", 1)[1].strip()
            assert plain(said).startswith(line_said) and len(line) <= 100, line


def test_the_variables_table_names_what_the_makefile_reads():
    # Each variable a row names is one the Makefile sets a default for or reads.
    makefile = (REPO / "Makefile").read_text()
    names = [name for command, _ in VARIABLES for name in re.findall(r"`([A-Z_]+)=`", command)]
    assert {"T", "PYTHON", "ARGS", "JOBS", "PYTEST_ARGS"} <= set(names)
    assert [name for name in names if not re.search(rf"\$\({name}\)", makefile)] == []


@needs_make
def test_make_help_takes_a_new_row_up_as_it_is(tmp_path):
    shutil.copy(REPO / "Makefile", tmp_path)
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "building.md").write_text(
        "| command | what it does |\n|---|---|\n"
        "| `make wheel-test` | runs each wheel's suites. In a venv of its own |\n"
        "| `make test-filesystems` | runs the store's suites on each file system: ext4, xfs |\n"
        "| `make x`, `make y` | **builds** `x`; `y` is the same |\n"
        "| `make z` | says nothing more. |\n"
        "| `make w` | builds [the wheels](docs/wheels.md) (see [Wheels](#wheels)) |\n"
    )
    assert make("help", cwd=tmp_path).splitlines() == [
        "make wheel-test        runs each wheel's suites",
        "make test-filesystems  runs the store's suites on each file system",
        "make x, make y         builds x",
        "make z                 says nothing more",
        "make w                 builds the wheels (see Wheels)",
        HELP_FOOTER,
    ]


@needs_make
def test_a_target_works_alone_in_a_clean_checkout(tmp_path):
    # A clean checkout has no build/: the target makes what it writes into (the probes'
    # build directory and meson's log beside it), with this venv taken as made.
    venv = Path(sys.prefix)
    if not (venv / "bin" / "meson").exists() or SANITIZER_RUNTIME:
        pytest.skip("needs a venv with meson, without the sanitizer runtime (make test's)")
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, capture_output=True)
    if listed.returncode != 0:
        pytest.skip("not a git checkout")
    checkout = tmp_path / "checkout"
    for name in listed.stdout.decode().split("\0"):
        if name and (REPO / name).is_file():
            (checkout / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(REPO / name, checkout / name)
    env = {name: value for name, value in os.environ.items() if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    made = subprocess.run(
        ["make", "--no-print-directory", "probe", f"PYTHON={EXE}", f"VENV={venv}", "-o", f"{venv}/.interpreter", "-o", f"{venv}/.requirements"],
        cwd=checkout,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert made.returncode == 0, made.stdout + made.stderr
    assert [path.name.split(".")[0] for path in sorted(checkout.glob("build/*/_*probe.*.so"))] == ["_frameprobe", "_runvaultprobe"]
