"""The type stubs installed beside the modules: they give each function's signature as the
function reports it, and mypy's tools accept them against the modules."""

import ast
import inspect
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from korvane.core import cellbank, runvault
from tests.helpers import SANITIZER_RUNTIME

STANDIN = Path(__file__).resolve().parents[1] / "standin"
MODULES = [pytest.param(runvault, id="runvault"), pytest.param(cellbank, id="cellbank")]


def installed_stub(module) -> Path:
    return Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")


def run(args: list[str], cwd: Path, **env: str) -> subprocess.CompletedProcess:
    return subprocess.run(args, cwd=cwd, env={**os.environ, **env}, capture_output=True, text=True, timeout=900)


def parameters(node: ast.FunctionDef) -> list[tuple[str, str, str | None, str | None]]:
    """(name, kind, annotation text, default as repr) of each parameter of a stub function."""
    a = node.args
    kinds = inspect.Parameter
    positional = [(arg, kinds.POSITIONAL_ONLY) for arg in a.posonlyargs] + [(arg, kinds.POSITIONAL_OR_KEYWORD) for arg in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    listed = [(arg, kind, default) for (arg, kind), default in zip(positional, defaults)]
    listed += [(a.vararg, kinds.VAR_POSITIONAL, None)] if a.vararg else []
    listed += [(arg, kinds.KEYWORD_ONLY, default) for arg, default in zip(a.kwonlyargs, a.kw_defaults)]
    listed += [(a.kwarg, kinds.VAR_KEYWORD, None)] if a.kwarg else []
    return [
        (arg.arg, kind.name, arg.annotation and ast.unparse(arg.annotation), default and ast.unparse(default)) for arg, kind, default in listed
    ]


@pytest.mark.parametrize("module", MODULES)
def test_stubs_and_signatures_agree(module):
    stub = ast.parse(installed_stub(module).read_text(encoding="utf-8"))
    defined = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
    functions = [name for name, value in vars(module).items() if inspect.isroutine(value) and type(value).__module__ == module.__name__]
    assert list(defined) == functions  # every function, in the module's order
    for name in functions:
        signature = inspect.signature(getattr(module, name))
        reported = [
            (p.name, p.kind.name, p.annotation, None if p.default is p.empty else repr(p.default)) for p in signature.parameters.values()
        ]
        assert (name, parameters(defined[name])) == (name, reported)
        assert (name, ast.unparse(defined[name].returns)) == (name, signature.return_annotation)


# The cell cache's stub names kfactory's types, which mypy reads from kfactory itself. mypy's
# tools check the stubs' text against what the modules report, the same on every build;
# under the sanitizer runtime mypy itself runs three times slower (72 s against 25 s for the
# cell cache), so they run on the other builds only.
mypy_tool = pytest.mark.skipif(SANITIZER_RUNTIME, reason="mypy's tools run on the builds without the sanitizer runtime")
EACH_MODULE = [pytest.param(runvault, id="runvault"), pytest.param(cellbank, id="cellbank", marks=pytest.mark.klayout)]


@mypy_tool
@pytest.mark.parametrize("module", EACH_MODULE)
def test_stubtest_accepts_the_installed_stubs(tmp_path, module):
    # mypy reads a package from one directory: it neither follows pkgutil.extend_path nor
    # takes packages from site-packages that carry no py.typed. So the host package (here its
    # stand-in) and the stubs installed beside the modules are laid into one tree, as they sit
    # together in the host's installation, and that tree is mypy's path. The modules stubtest
    # imports are still the installed ones, through the suite's sys.path.
    tree = tmp_path / "mypypath"
    shutil.copytree(STANDIN / "korvane", tree / "korvane", ignore=shutil.ignore_patterns("__pycache__"))
    for each in (runvault, cellbank):
        shutil.copyfile(installed_stub(each), tree / "korvane" / "core" / installed_stub(each).name)
    result = run([sys.executable, "-m", "mypy.stubtest", module.__name__], tmp_path, MYPYPATH=str(tree))
    assert (result.returncode, result.stdout.strip()) == (0, "Success: no issues found in 1 module"), result.stdout + result.stderr


@mypy_tool
@pytest.mark.parametrize("module", EACH_MODULE)
def test_stubgen_runs_on_the_modules(tmp_path, module):
    # The stubgen command's own entry point: mypy's compiled wheels cannot run
    # `python -m mypy.stubgen` ("No code object available").
    entry = "import sys; from mypy.stubgen import main; sys.exit(main())"
    result = run([sys.executable, "-c", entry, "-m", module.__name__, "-o", "out"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    name = module.__name__.rsplit(".", 1)[1]
    ast.parse((tmp_path / "out" / "korvane" / "core" / f"{name}.pyi").read_text(encoding="utf-8"))


# A host's code calling the modules wrongly, as a type checker reads it.
CLIENT = """from korvane.core import cellbank, runvault

runvault.load_simulation_result(1)
count: str = runvault.clear_simulation_results()
cellbank.clear_cells_from_cache("straight", remove_unnamed=False)
"""
MYPY_FINDS = [
    'client.py:3: error: Argument 1 to "load_simulation_result" has incompatible type "int"; expected "str"  [arg-type]',
    'client.py:4: error: Incompatible types in assignment (expression has type "int", variable has type "str")  [assignment]',
    "Found 2 errors in 1 file (checked 1 source file)",
]
MYPY_SKIPS = [
    'client.py:1: error: Skipping analyzing "korvane.core": module is installed, but missing library stubs or py.typed marker  [import-untyped]',
    "client.py:1: note: See https://mypy.readthedocs.io/en/stable/running_mypy.html#missing-imports",
    "Found 1 error in 1 file (checked 1 source file)",
]
PYRIGHT_FINDS = [
    '  {client}:3:33 - error: Argument of type "Literal[1]" cannot be assigned to parameter "simulation_id" of type "str"'
    ' in function "load_simulation_result"',
    '  \u00a0\u00a0"Literal[1]" is not assignable to "str" (reportArgumentType)',  # pyright indents with no-break spaces
    '  {client}:4:14 - error: Type "int" is not assignable to declared type "str"',
    '  \u00a0\u00a0"int" is not assignable to "str" (reportAssignmentType)',
    "2 errors, 0 warnings, 0 informations",
]
# Without the marker pyright takes the package as untyped source, in which the compiled
# modules are no names at all.
PYRIGHT_MISSES = [
    '  {client}:1:26 - error: "cellbank" is unknown import symbol (reportAttributeAccessIssue)',
    '  {client}:1:36 - error: "runvault" is unknown import symbol (reportAttributeAccessIssue)',
    "2 errors, 0 warnings, 0 informations",
]


def installed_host(tmp_path: Path, typed: bool) -> Path:
    """An interpreter whose site-packages holds the host's package (its stand-in) with the
    modules and their stubs inside, as the host's installation has them, with or without
    the host's py.typed; returns its python."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    (site,) = (venv / "lib").glob("python3.*/site-packages")
    shutil.copytree(STANDIN / "korvane", site / "korvane", ignore=shutil.ignore_patterns("__pycache__"))
    for module in (runvault, cellbank):
        for path in (Path(module.__file__), installed_stub(module)):
            shutil.copyfile(path, site / "korvane" / "core" / path.name)
    if typed:
        (site / "korvane" / "py.typed").touch()
    (tmp_path / "client.py").write_text(CLIENT)
    return venv / "bin" / "python"


def unsanitized() -> dict[str, str]:
    """The environment of a checker, which reads files and loads no module of ours: no
    sanitizer runtime preloaded into it."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS")}


@pytest.mark.parametrize("typed, said", [pytest.param(True, MYPY_FINDS, id="py.typed"), pytest.param(False, MYPY_SKIPS, id="no py.typed")])
def test_mypy_reads_the_stubs_where_the_host_package_carries_py_typed(tmp_path, typed, said):
    python = installed_host(tmp_path, typed)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-executable", python, "--no-incremental", "client.py"],
        cwd=tmp_path,
        env=unsanitized(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (result.returncode, result.stdout.splitlines()) == (1, said), result.stderr


PYRIGHT = Path(sys.executable).with_name("pyright")


@pytest.mark.skipif(not PYRIGHT.exists(), reason="pyright is not installed here (requirements.txt has it; the wheels' venvs leave it out)")
@pytest.mark.skipif(shutil.which("node") is None, reason="pyright runs on Node.js, and no node is on PATH")
@pytest.mark.parametrize(
    "typed, said", [pytest.param(True, PYRIGHT_FINDS, id="py.typed"), pytest.param(False, PYRIGHT_MISSES, id="no py.typed")]
)
def test_pyright_reads_the_stubs_where_the_host_package_carries_py_typed(tmp_path, typed, said):
    python = installed_host(tmp_path, typed)
    result = subprocess.run(
        [PYRIGHT, "--pythonpath", python, "client.py"], cwd=tmp_path, env=unsanitized(), capture_output=True, text=True, timeout=300
    )
    said = [line.format(client=tmp_path / "client.py") for line in said]
    assert (result.returncode, result.stdout.splitlines()[1:]) == (1, said), result.stdout + result.stderr


@pytest.mark.parametrize("module", MODULES)
def test_the_stub_of_each_public_function_says_what_it_returns_raises_and_logs(module):
    # What an editor's hover and a type checker show: the stub's docstring, opening with the
    # module's own summary line.
    tree = ast.parse(installed_stub(module).read_text())
    public = [node for node in tree.body if isinstance(node, ast.FunctionDef) and not node.name.startswith("_")]
    assert public
    for node in public:
        text = ast.get_docstring(node) or ""
        own = getattr(module, node.name).__doc__.splitlines()
        summary = own[2] if own[0].startswith(f"{node.name}(") else own[0]  # after the signature line, where it has one
        assert text.splitlines()[0] == summary, node.name
        assert [part for part in ("Returns:", "Raises:", "Logs:") if f"\n{part}\n" not in text] == [], node.name
