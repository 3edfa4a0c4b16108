"""A signature table of more parameters than a native function can bind does not compile."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
COMPILER = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")

# A module source with one function of `count` positional parameters.
SOURCE = """
#include "frame/function.hpp"

namespace names {{
FRAME_NAME(wide);
}}

namespace {{
constexpr frame::Param params[] = {{{rows}}};
frame::Ref body(const frame::Namespace&, const frame::Args<{count}>&) {{ return frame::Ref(); }}
}}

extern const frame::Signature wide;
const frame::Signature wide{{.name = names::wide, .returns = "None", .body = frame::body<params, body>}};
"""


def compile_table(tmp_path: Path, count: int) -> subprocess.CompletedProcess:
    rows = ", ".join(f'{{"p{i}", frame::Kind::PositionalOrKeyword, "Any"}}' for i in range(count))
    source = tmp_path / f"wide_{count}.cpp"
    source.write_text(SOURCE.format(rows=rows, count=count))
    command = [COMPILER, "-std=c++20", "-fsyntax-only", f"-I{REPO}", f"-I{sysconfig.get_paths()['include']}", str(source)]
    return subprocess.run(command, capture_output=True, text=True)


@pytest.mark.skipif(COMPILER is None, reason="needs a C++ compiler (c++, g++ or clang++)")
@pytest.mark.parametrize("count, compiles", [(16, True), (17, False)])
def test_a_table_of_more_than_16_parameters_fails_to_compile(tmp_path, count, compiles):
    if not (Path(sysconfig.get_paths()["include"]) / "Python.h").exists():
        pytest.skip("needs the interpreter's headers (Python.h)")
    compiled = compile_table(tmp_path, count)
    assert (compiled.returncode == 0) is compiles, compiled.stderr
    if not compiles:
        assert "a native function takes at most 16 parameters (kMaxParams)" in compiled.stderr
