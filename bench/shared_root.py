"""A results root shared by two machines: what the store does on a GlusterFS volume seen
through two clients. Run on the volume that tools/fs-matrix makes (as root):

    tools/fs-matrix --command '.venv/3.13/bin/python bench/shared_root.py' glusterfs

It measures what readers through each client meet while four writers save through one
(`--only four-writers` runs just that; `--only settings` compares the reader's client and
volume settings, SHARED_ROOT_SETTINGS_SECONDS each, 60 by default); how soon a save
through one client is seen through the other; what reads of a result that is overwritten
in a loop meet on the other client, with the client's default mount and with its kernel
caches off, and with a retry; and what the store does with a root whose client is dead
(ENOTCONN) or lazily unmounted. Extra clients of the volume are
started here (glusterfs --no-daemon) and ended again by their PID.
"""

import errno
import json
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from contextlib import contextmanager
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# The stand-ins, the checkout (for tests.filesystems.four_writers) and, where
# KORVANE_NATIVE_DIR names one, another build's modules (DIR/korvane/core).
sys.path[:0] = [str(REPO / "standin"), str(REPO), *filter(None, [os.environ.get("KORVANE_NATIVE_DIR")])]

from korvane import settings  # noqa: E402
from korvane.core import runvault  # noqa: E402
from korvane.models import SimulationHyperparameters  # noqa: E402
from tests.filesystems import four_writers  # noqa: E402

FS = json.loads(os.environ["KORVANE_FS"])
SECONDS = float(os.environ.get("SHARED_ROOT_SECONDS", "8"))
FOUR_WRITERS_SECONDS = float(os.environ.get("SHARED_ROOT_FOUR_WRITERS_SECONDS", "60"))
CACHES_OFF = ["--attribute-timeout=0", "--entry-timeout=0", "--negative-timeout=0"]


def identity(k=0):
    return dict(
        component_name=f"wg{k}",
        factory_name="straight",
        component_settings={"k": k},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type="circuit",
    )


def save(k=0, n=0, size=1000):
    return runvault.save_simulation_result(
        **identity(k), result={"n": n, "samples": [n * 0.5] * size}, wavelengths=[1.55], execution_time_seconds=1.0
    )


@contextmanager
def client(*options):
    """One more FUSE client of the volume, with `options`; yields its mount point."""
    mnt = Path(tempfile.mkdtemp(prefix="client-", dir=FS["scratch"]))
    # In the volume's network namespace, where its server's address is.
    process = subprocess.Popen(
        [
            "nsenter",
            f"--net={FS['netns']}",
            "glusterfs",
            "--no-daemon",
            f"--volfile-server={FS['server']}",
            f"--volfile-id={FS['volume']}",
            f"--log-file={mnt}.log",
            *options,
            str(mnt),
        ]
    )
    try:
        deadline = time.monotonic() + 20
        while not os.path.ismount(mnt) or not os.path.isdir(mnt / "."):
            assert process.poll() is None and time.monotonic() < deadline, "the client did not mount"
            time.sleep(0.05)
        yield mnt, process
    finally:
        subprocess.run(["umount", str(mnt)], capture_output=True)
        if process.poll() is None:
            process.kill()
        process.wait()
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True)  # a killed client's mount
        os.rmdir(mnt)


def fresh(top, label):
    path = Path(top) / "shared-root" / f"{label}-{time.time_ns()}"
    return path


def visibility(writer_root, reader_root, rounds=200):
    """Milliseconds from a save's return on one client until the other client loads it:
    a new result, then the same result saved over."""
    new, replaced = [], []
    for k in range(rounds):
        settings.configure(simulations_dir=writer_root)
        saved = save(k, 0)
        new.append(ms_until_loaded(saved.simulation_id, reader_root, lambda loaded: loaded is not None, OSError))
    for k in range(rounds // 4):
        settings.configure(simulations_dir=reader_root)
        runvault.load_simulation_result(runvault._compute_simulation_id(**identity(k)))  # the reader knows the name
        settings.configure(simulations_dir=writer_root)
        saved = save(k, 1)
        replaced.append(
            ms_until_loaded(saved.simulation_id, reader_root, lambda loaded: loaded is not None and loaded.result["n"] == 1, Exception)
        )
    return new, replaced


def ms_until_loaded(simulation_id, reader_root, wanted, passing):
    """Milliseconds until a load through `reader_root` gives what `wanted` accepts; errors of
    the `passing` classes (the result meanwhile absent or half there) are tried again."""
    start = time.perf_counter()
    settings.configure(simulations_dir=reader_root)
    while True:
        try:
            if wanted(runvault.load_simulation_result(simulation_id)):
                return (time.perf_counter() - start) * 1000
        except passing:
            pass


def ms(values):
    values = sorted(values)
    return (
        f"median {statistics.median(values):.2f} ms, 95th {values[int(len(values) * 0.95)]:.2f} ms, "
        f"max {values[-1]:.1f} ms ({len(values)} saves)"
    )


WRITER = """
import json, os, sys, time
sys.path.insert(0, {standin!r})
from korvane import settings
from korvane.core import runvault
from korvane.models import SimulationHyperparameters
settings.configure(simulations_dir={root!r})
ident = dict(component_name="wg", factory_name="straight", component_settings={{}}, model_parameters={{}},
             hyperparameters=SimulationHyperparameters(), simulation_type="circuit")
print("ready", flush=True)
n, failed, deadline = 0, {{}}, time.monotonic() + {seconds}
while time.monotonic() < deadline:
    n += 1
    try:
        if {way!r}.startswith("store"):
            for attempt in range(6 if {way!r} == "store, with retry" else 1):
                try:
                    runvault.save_simulation_result(**ident, result={{"n": n, "samples": [n * 0.5] * {size}}},
                                                    wavelengths=[1.55], execution_time_seconds=1.0)
                    break
                except OSError as error:  # tried again after 1, 2, 4, 8, 16 ms
                    if error.errno not in (2, 116) or attempt == 5 or {way!r} == "store":
                        raise
                    time.sleep(0.001 * 2 ** attempt)
        else:  # the same bytes written the plain ways, for comparison
            data = json.dumps({{"n": n, "samples": [n * 0.5] * {size}}}).encode()
            path = settings.get_simulations_dir() / "circuit" / "plain.json"
            path.parent.mkdir(parents=True, exist_ok=True)
            if {way!r} == "in place":
                path.write_bytes(data)
            else:
                temporary = path.with_name(f".plain-{{os.getpid()}}-{{n}}.tmp")
                temporary.write_bytes(data)
                os.rename(temporary, path)
    except OSError as error:
        failed[repr(error)[:120]] = failed.get(repr(error)[:120], 0) + 1
print(json.dumps([n, failed]))
"""


def overwritten_reads(writer_root, reader_root, retry, size=1000, call="load", writers=1):
    """Loads of one result through `reader_root` while another process saves it over and
    over through `writer_root`: what each load meets. With `retry`, a load that meets an
    error or nothing is tried again after 1, 2, 4, 8, 16 ms; the outcome is the last try's."""
    settings.configure(simulations_dir=writer_root)
    simulation_id = save(0, 0).simulation_id  # the result exists before the loop
    code = textwrap.dedent(WRITER.format(standin=str(REPO / "standin"), root=str(writer_root), seconds=SECONDS, size=size, way="store"))
    started = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True) for _ in range(writers)]
    for writer in started:
        assert writer.stdout.readline().strip() == "ready"
    settings.configure(simulations_dir=reader_root)
    outcomes, tries = {}, []
    warned = []
    catch = logging.Handler(logging.WARNING)
    catch.emit = lambda record: warned.append(record)
    logging.getLogger("korvane").addHandler(catch)
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline:
        for attempt in range(6 if retry else 1):
            try:
                if call == "load":
                    kind = "record" if runvault.load_simulation_result(simulation_id) is not None else "None (not found)"
                else:
                    warned.clear()
                    listed = runvault.list_simulation_results()
                    kind = "record" if listed else "warning (not read)" if warned else "not listed"
            except OSError as error:
                kind = {errno.ENOENT: "FileNotFoundError", errno.ESTALE: "ESTALE"}.get(error.errno, repr(error))
            except Exception as error:  # the decoder's or the validation's: a file read part-written
                kind = f"parse error ({type(error).__name__})"
            if kind == "record" or not retry or attempt == 5:
                break
            time.sleep(0.001 * 2**attempt)
        tries.append(attempt + 1)
        outcomes[kind] = outcomes.get(kind, 0) + 1
    logging.getLogger("korvane").removeHandler(catch)
    saves, failed = 0, {}
    for writer in started:
        count, errors = json.loads(writer.communicate(timeout=60)[0].strip().splitlines()[-1])
        saves += count
        for error, times in errors.items():
            failed[error] = failed.get(error, 0) + times
    return outcomes, saves, tries, failed


def concurrent_saves(roots, size, way):
    """Saves of one result by one process per root at once, the store's way, or a plain
    temporary renamed over the file, or the in-place write: how many, and what failed."""
    code = [textwrap.dedent(WRITER.format(standin=str(REPO / "standin"), root=str(root), seconds=SECONDS, size=size, way=way)) for root in roots]
    started = [subprocess.Popen([sys.executable, "-c", c], stdout=subprocess.PIPE, text=True) for c in code]
    saves, failed = 0, {}
    for writer in started:
        count, errors = json.loads(writer.communicate(timeout=120)[0].strip().splitlines()[-1])
        saves += count
        for error, times in errors.items():
            kind = error.split(":")[0] + ")"
            failed[kind] = failed.get(kind, 0) + times
    return saves, failed


def show_reads(label, outcomes, saves, tries, failed):
    reads = sum(outcomes.values())
    shares = ", ".join(f"{kind} {count} ({100 * count / reads:.1f}%)" for kind, count in sorted(outcomes.items(), key=lambda item: -item[1]))
    extra = f"; tries per read: mean {statistics.mean(tries):.2f}, max {max(tries)}" if max(tries) > 1 else ""
    failures = f"; saves that failed: {failed}" if failed else ""
    print(f"  {label}: {reads} reads during {saves} saves: {shares}{extra}{failures}")


def absent_or_error(call):
    try:
        return repr(call())
    except OSError as error:
        return f"{type(error).__name__} errno {errno.errorcode.get(error.errno, error.errno)}"


def dead_client():
    """A root whose client process died: the mount answers ENOTCONN."""
    with client() as (mnt, process):
        root = fresh(mnt, "dead")
        settings.configure(simulations_dir=root)
        saved = save(0, 0)
        process.kill()
        process.wait()
        for when in ("at once", "2 s later"):
            if when != "at once":
                time.sleep(2)  # past the kernel's attribute and entry timeouts (1 s)
            print(
                f"  {when}: os.stat(root): {absent_or_error(lambda: os.stat(root) and 'a stat result')}, "
                f"load: {absent_or_error(lambda: runvault.load_simulation_result(saved.simulation_id))}, "
                f"find: {absent_or_error(lambda: runvault.find_simulation_result(**identity(0)))}, "
                f"list: {absent_or_error(lambda: runvault.list_simulation_results())}, "
                f"delete: {absent_or_error(lambda: runvault.delete_simulation_result(saved.simulation_id))}, "
                f"save: {absent_or_error(lambda: save(0, 1))}"
            )


def lazily_unmounted():
    """A root whose mount was lazily detached (umount -l): the path is the directory underneath."""
    with client() as (mnt, process):
        lazy = fresh(mnt, "lazy")
        settings.configure(simulations_dir=lazy)
        saved = save(0, 0)
        subprocess.run(["umount", "-l", str(mnt)], check=True)
        print(
            f"  after umount -l: load: {absent_or_error(lambda: runvault.load_simulation_result(saved.simulation_id))}, "
            f"list: {absent_or_error(lambda: runvault.list_simulation_results())}"
        )
        again = save(0, 1)
        underneath = lazy / "circuit" / f"wg0_{again.simulation_id}.json"
        print(
            f"  a save then returns a record and writes {underneath.relative_to(mnt)} on the local disk: "
            f"{underneath.exists()}; the volume (other client) holds the first save still: "
            f"{(Path(FS['client2']) / lazy.relative_to(mnt) / 'circuit' / f'wg0_{saved.simulation_id}.json').exists()}"
        )
        shutil.rmtree(mnt / "shared-root")  # what went to the local disk


def four_writers_at_once(one, other):
    """What the calls of a reader on each client meet while four writers save through the first."""
    label = fresh("", "four-writers")
    report = four_writers.run(one / label, {"the other client": other / label, "the writer's own client": one / label}, FOUR_WRITERS_SECONDS)
    failed = ", ".join(f"{kind} {count}" for kind, count in report["failed"].most_common()) or "none"
    print(
        f"  {report['saves']['hot']} saves of the hot result and {report['saves']['cold']} of the others "
        f"in {FOUR_WRITERS_SECONDS:g} s; saves that failed: {failed}"
    )
    for client in ("the other client", "the writer's own client"):
        calls = report[client]
        hot = sum(calls["load hot"].values()) + sum(calls["find hot"].values())
        errors = sum(count for call in ("load hot", "find hot") for kind, count in calls[call].items() if kind != "record")
        print(f"  {client}: {errors} of {hot} loads and finds of the hot result ({100 * errors / hot:.2f}%) gave no record")
        for call, outcomes in calls.items():
            shares = ", ".join(f"{kind} {count}" for kind, count in outcomes.most_common())
            print(f"    {call}: {shares}")


# The client and volume settings compared with four writers (`--only settings`): the other
# client's mount options, and the volume's options for its run (reset after it).
SETTINGS = {
    "default": ([], {}),
    "the kernel's timeouts 0": (CACHES_OFF, {}),
    "the kernel's timeouts 0, the volume's metadata cache off": (CACHES_OFF, {"performance.stat-prefetch": "off"}),
    "--use-readdirp=no": (["--use-readdirp=no"], {}),
}
SETTINGS_SECONDS = float(os.environ.get("SHARED_ROOT_SETTINGS_SECONDS", "60"))


def gluster(*args):
    subprocess.run(["gluster", "--mode=script", f"--glusterd-sock={FS['cli']}", *args], check=True, capture_output=True)


@contextmanager
def volume_options(options):
    """The volume with `options` set, reset to their defaults after."""
    for option, value in options.items():
        gluster("volume", "set", FS["volume"], option, value)
    try:
        yield
    finally:
        for option in options:
            gluster("volume", "reset", FS["volume"], option)
        time.sleep(2)  # the clients take the volume's new graph


def torn(outcomes):
    """How many of a call's outcomes got part of a file: a decoder's error, or a listing that met one."""
    return sum(count for kind, count in outcomes.items() if kind.startswith("torn") or "(torn:" in kind)


def settings_compared(one):
    """Four writers through the first client, a reader through an extra client mounted with
    each setting and one through the writers' own, SETTINGS_SECONDS each."""
    for name, (mount_options, options) in SETTINGS.items():
        with volume_options(options), client(*mount_options) as (mnt, _):
            time.sleep(2)
            label = fresh("", "settings")
            report = four_writers.run(one / label, {"other": mnt / label, "own": one / label}, SETTINGS_SECONDS)
        print(f"{name}: {report['saves']['hot']} saves of the hot result, {report['saves']['cold']} of the others")
        for client_name in ("other", "own"):
            calls = report[client_name]
            reads = sum(sum(outcomes.values()) for outcomes in calls.values())
            cut = sum(torn(outcomes) for outcomes in calls.values())
            hot = calls["load hot"] + calls["find hot"]
            missed = sum(count for kind, count in hot.items() if kind != "record" and not kind.startswith("torn"))
            print(
                f"  {'the other client' if client_name == 'other' else 'the writers own client'}: {reads} calls "
                f"({reads / SETTINGS_SECONDS:.0f} a second), {cut} cut short ({cut * 60 / SETTINGS_SECONDS:.1f} a minute), "
                f"{missed} of {hot.total()} loads and finds of the hot result without a record: "
                + (", ".join(f"{kind} {count}" for kind, count in hot.most_common() if kind != "record") or "none")
            )


def main():
    one, other = Path(FS["mount"]), Path(FS["client2"])
    if sys.argv[1:] == ["--only", "settings"]:
        print(f"GlusterFS volume {FS['volume']}: four writers through {one} for {SETTINGS_SECONDS:g} s a setting")
        settings_compared(one)
        return
    print(f"GlusterFS volume {FS['volume']} (replica 2, two bricks on this machine), clients {one} and {other}, module {runvault.__file__}")
    print(
        "four writers through the first client, two of them saving over one hot result of up to 0.5 MB and two "
        f"over {four_writers.COLD} others, and a reader on each client:"
    )
    four_writers_at_once(one, other)
    if sys.argv[1:] == ["--only", "four-writers"]:
        return
    label = fresh("", "visibility")
    new, replaced = visibility(one / label, other / label)
    print(f"seen through the other client (default mount), a new result: {ms(new)}")
    print(f"  a result saved over, the reader having loaded it before: {ms(replaced)}")
    print("reads of one result saved over and over by another process through the first client:")
    for options, name in (([], "the other client, default mount"), (CACHES_OFF, "the other client, " + " ".join(CACHES_OFF))):
        with client(*options) as (mnt, _):
            for call, retry in (("load", False), ("load", True), ("list", False)):
                label = fresh("", "overwritten")
                show_reads(f"{name}, {call}{' with retry' if retry else ''}", *overwritten_reads(one / label, mnt / label, retry, call=call))
    for call, retry in (("load", False), ("load", True), ("list", False)):
        label = fresh("", "overwritten")
        show_reads(
            f"the writer's own client, {call}{' with retry' if retry else ''}", *overwritten_reads(one / label, one / label, retry, call=call)
        )
    print("saves of one result by three processes at once, two through the first client and one through the other:")
    for way in ("store", "store, with retry", "rename", "in place"):
        for size in (1000, 30000):
            label = fresh("", "saves")
            saves, failed = concurrent_saves([one / label, one / label, other / label], size, way)
            shares = ", ".join(f"{kind} {count} ({100 * count / saves:.2f}%)" for kind, count in failed.items()) or "none"
            print(f"  {way}, {size * 10 // 1000} KB: {saves} saves, failed: {shares}")
    print("a dead client (its process killed):")
    dead_client()
    print("a lazily unmounted client:")
    lazily_unmounted()


if __name__ == "__main__":
    main()
