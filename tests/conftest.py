"""Assembles the host environment for the suites.

The host package and halvex are the stand-ins in standin/; the native modules are
those installed into the venv, or the build named by KORVANE_NATIVE_DIR (a tree holding
korvane/core/*.so, e.g. the sanitizer build). KORVANE_PROBE_DIR names the directory of
the test-only frame probe module. Subprocesses started by tests inherit the same path.
"""

import os
import stat
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
STANDIN = REPO / "standin"

_path = [str(STANDIN)]
for variable in ("KORVANE_NATIVE_DIR", "KORVANE_PROBE_DIR"):
    if os.environ.get(variable):
        _path.append(str(Path(os.environ[variable]).resolve()))
for entry in reversed(_path):
    if entry not in sys.path:
        sys.path.insert(0, entry)
os.environ["PYTHONPATH"] = os.pathsep.join(_path + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])


def pytest_configure(config):
    """Under an interpreter that lacks the native modules or the host's packages (any but a
    venv of `make test`), the run stops at once with one line saying how to run it, instead
    of an import error deep in a suite."""
    try:
        import korvane.core.cellbank  # noqa: F401
        import korvane.core.runvault  # noqa: F401
        import korvane.models  # noqa: F401 (pydantic)
    except ImportError as error:
        raise pytest.UsageError(f"{error} for {sys.executable}; {_how_to_run()}") from None


def _how_to_run() -> str:
    """`make test`, and the interpreter of the newest venv here with the modules installed."""
    venvs = sorted(
        (p.parent for p in REPO.glob(".venv/*.*/.installed") if p.parent.name.replace(".", "").isdigit()),
        key=lambda venv: tuple(map(int, venv.name.split("."))),
    )
    ready = f", or `{venvs[-1].relative_to(REPO)}/bin/python -m pytest` (the frame suites skip there: no probe)" if venvs else ""
    return f"run the suites with `make test`{ready}"


def pytest_addoption(parser):
    parser.addoption(
        "--refleak-hunt",
        action="store_true",
        help="run only the reference-leak hunt (tests marked refleak_hunt; needs a debug interpreter)",
    )


# How many tests the choice between the hunt and the other suites left out, and how many
# were deselected in all. Under pytest-xdist the workers collect and deselect, and send
# both counts to the controller, which writes the lines.
_LEFT_OUT = pytest.StashKey[int]()
_DESELECTED = pytest.StashKey[int]()


def pytest_deselected(items):
    config = items[0].config if items else None
    if config is not None:
        config.stash[_DESELECTED] = config.stash.get(_DESELECTED, 0) + len(items)
        if hasattr(config, "workeroutput"):
            config.workeroutput["deselected"] = config.stash[_DESELECTED]


@pytest.hookimpl(optionalhook=True)  # pytest-xdist's hook: a run without it has none
def pytest_testnodedown(node, error):
    """A pytest-xdist worker is done: its counts (every worker collects the same tests)."""
    for key, name in ((_LEFT_OUT, "left_out"), (_DESELECTED, "deselected")):
        if name in getattr(node, "workeroutput", {}):
            node.config.stash[key] = node.workeroutput[name]


def pytest_collection_modifyitems(config, items):
    """The cell cache's suites need KLayout (marker `klayout`); the reference-leak hunt
    runs alone, on a debug interpreter, and only when asked for."""
    hunting = config.getoption("--refleak-hunt")
    if hunting and not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--refleak-hunt needs a debug build of CPython (sys.gettotalrefcount)")
    kept, dropped = [], []
    for item in items:
        if "cellbank" in item.path.relative_to(REPO).parts:
            item.add_marker(pytest.mark.klayout)
        (kept if (item.get_closest_marker("refleak_hunt") is not None) == hunting else dropped).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept
    config.stash[_LEFT_OUT] = len(dropped)
    if hasattr(config, "workeroutput"):
        config.workeroutput["left_out"] = len(dropped)


# Old-style wrappers (hookwrapper), which pytest 7 (Debian's) knows too.
@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_sessionfinish(session):
    """After pytest's last line ("N passed, M deselected"), one line per kind of deselected
    test: what was left out and the command that runs it."""
    yield
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        for line in _left_out(session.config, session.config.stash.get(_DESELECTED, 0)):
            reporter.write_line(line)


def _left_out(config, deselected: int) -> list[str]:
    """The reference-leak hunt or the other suites (whichever this run left out), and what
    the command line's -m, -k or --deselect took away."""
    ours = config.stash.get(_LEFT_OUT, 0)
    lines = []
    if ours and config.getoption("--refleak-hunt"):
        lines.append(f"deselected: the {ours} tests of every other suite (--refleak-hunt runs the hunt alone); `make test` runs them")
    elif ours:
        here = " (this one is: `pytest --refleak-hunt -p no:logging`)" if hasattr(sys, "gettotalrefcount") else ""
        lines.append(
            f"deselected: the {ours} tests of the reference-leak hunt (marked refleak_hunt), which run alone with"
            f" --refleak-hunt on a debug CPython{here}; `make compat` runs them (the forky root's python3.14-dbg and python3.15-dbg)"
        )
    if deselected > ours:
        asked = [
            f"{flag} {value!r}"
            for flag, value in (
                ("-m", config.option.markexpr),
                ("-k", config.option.keyword),
                ("--deselect", " ".join(config.option.deselect or ())),
            )
            if value
        ]
        lines.append(f"deselected: {deselected - ours} more by the command line's {', '.join(asked) or 'options'}")
    return lines


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Captured output and log lines may hold file names with undecodable bytes (as
    surrogate escapes); a report that crosses to pytest-xdist's controller must be UTF-8, so
    such characters travel as backslash escapes."""
    report = (yield).get_result()
    report.sections = [(title, text.encode("utf-8", "backslashreplace").decode("utf-8")) for title, text in report.sections]


def pytest_report_header(config):
    import korvane.core.cellbank
    import korvane.core.runvault

    return [f"native modules: {korvane.core.runvault.__file__}, {korvane.core.cellbank.__file__}"]


@pytest.fixture
def settings(tmp_path):
    """The host settings, pointed at fresh directories under tmp_path; restored after."""
    from korvane import settings as host_settings

    host_settings.configure(simulations_dir=tmp_path / "simulations", build_dir=tmp_path / "build", pdk_name="generic")
    yield host_settings
    host_settings.reset()


@pytest.fixture
def denied(tmp_path):
    """Makes a path inaccessible (mode 000) for the test, restored after.

    Skips where the process can read it anyway (root with its DAC capabilities; `make
    test` drops them so these tests run there too).
    """
    probe = tmp_path / "denied-probe"
    probe.mkdir()
    probe.chmod(0)
    try:
        os.listdir(probe)
        can_read_anyway = True
    except PermissionError:
        can_read_anyway = False
    probe.chmod(stat.S_IRWXU)
    if can_read_anyway:
        pytest.skip("file permissions do not bind this process (root with CAP_DAC_OVERRIDE)")
    changed = []

    def deny(path: Path, mode: int = 0) -> Path:
        changed.append((path, path.stat().st_mode))
        path.chmod(mode)
        return path

    yield deny
    for path, mode in reversed(changed):
        path.chmod(mode)
