"""Two processes clearing one results root at once: how many of the clears raise, and
whether every file was removed exactly once between them.

    PYTHONPATH=standin .venv/3.13/bin/python bench/concurrent_clear.py [--results 400] [--rounds 20]

Each round saves the results into a fresh root, starts two interpreters that import the
store and point it at the root, releases both through one pipe at the same moment, and
lets each call clear_simulation_results() with no filter. Both list the same files and
delete them in the same order, so they meet on most of them. A round reports what each
clear returned or raised; the sum of the two counts is the number of files removed.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "standin"))

from korvane import settings  # noqa: E402
from korvane.core import runvault  # noqa: E402
from korvane.models import SimulationHyperparameters  # noqa: E402

CLEARER = textwrap.dedent(
    """
    import json, os, pathlib, sys
    from korvane import settings
    from korvane.core import runvault
    settings.configure(simulations_dir=pathlib.Path(sys.argv[1]))
    os.write(int(sys.argv[2]), b"r")      # ready
    os.read(int(sys.argv[3]), 1)          # go
    try:
        print(json.dumps({"count": runvault.clear_simulation_results()}))
    except Exception as error:
        print(json.dumps({"raised": f"{type(error).__name__}: {error}"}))
    """
)


def fill(root: Path, results: int) -> None:
    settings.configure(simulations_dir=root)
    for k in range(results):
        runvault.save_simulation_result(
            component_name=f"wg{k}",
            factory_name="straight",
            component_settings={"k": k},
            model_parameters={},
            hyperparameters=SimulationHyperparameters(),
            simulation_type="circuit",
            result={"k": k},
            wavelengths=[1.55],
            execution_time_seconds=1.0,
        )


def one_round(root: Path) -> list[dict]:
    ready_read, ready_write = os.pipe()
    go_read, go_write = os.pipe()
    processes = []
    try:
        for _ in range(2):
            processes.append(
                subprocess.Popen(
                    [sys.executable, "-c", CLEARER, str(root), str(ready_write), str(go_read)],
                    pass_fds=(ready_write, go_read),
                    stdout=subprocess.PIPE,
                    text=True,
                    env={**os.environ, "PYTHONPATH": os.pathsep.join([str(REPO / "standin"), os.environ.get("PYTHONPATH", "")])},
                )
            )
        for _ in processes:
            assert os.read(ready_read, 1) == b"r"
        os.write(go_write, b"gg")  # both at once
        return [json.loads(process.communicate(timeout=120)[0]) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        for fd in (ready_read, ready_write, go_read, go_write):
            os.close(fd)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    raised_rounds = raised_clears = 0
    for round_number in range(args.rounds):
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch) / "simulations"
            fill(root, args.results)
            outcomes = one_round(root)
            left = len(list(root.rglob("*.json")))
        raised = [o["raised"] for o in outcomes if "raised" in o]
        counts = [o["count"] for o in outcomes if "count" in o]
        raised_rounds += bool(raised)
        raised_clears += len(raised)
        print(
            f"round {round_number + 1:2d}: counts {counts}, sum {sum(counts)}, files left {left}"
            + (f", raised: {raised[0][:120]}" if raised else "")
        )
    print(f"{raised_rounds} of {args.rounds} rounds had a clear that raised ({raised_clears} of {2 * args.rounds} clears)")


if __name__ == "__main__":
    main()
