"""The wheels in dist/ (`make wheel`): every extension module in a wheel loads on each Linux
that the wheel's platform tag names. It is built for the tag's architecture, needs only
the C library's own shared objects (the C++ runtime is linked in), exports its entry point
and nothing else, and asks for no glibc symbol version newer than the tag's."""

import io
import re
import zipfile
from pathlib import Path

import pytest
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

DIST = Path(__file__).resolve().parents[1] / "dist"
WHEELS = sorted(DIST.glob("*.whl"))

C_LIBRARY = {"libc.so.6", "libpthread.so.0", "libdl.so.2", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
MACHINES = {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64"}
# The glibc versions of the legacy manylinux names.
LEGACY = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def promise(wheel: Path) -> tuple[tuple[int, int], str]:
    """The oldest glibc among the wheel's manylinux tags, and the tags' one architecture."""
    platforms = wheel.name.removesuffix(".whl").split("-")[-1].split(".")
    glibcs, architectures = [], set()
    for platform in platforms:
        if match := re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", platform):
            glibcs.append((int(match[1]), int(match[2])))
            architectures.add(match[3])
        elif match := re.fullmatch(r"(manylinux\w*?)_(\w+)", platform):
            glibcs.append(LEGACY[match[1]])
            architectures.add(match[2])
    assert glibcs and len(architectures) == 1, f"{wheel.name}: no manylinux platform tag of one architecture"
    return min(glibcs), architectures.pop()


def modules() -> list:
    if not WHEELS:
        return [pytest.param(None, None, marks=pytest.mark.skip(reason="no wheels in dist/ (make wheel builds them)"))]
    found = []
    for wheel in WHEELS:
        with zipfile.ZipFile(wheel) as archive:
            members = [name for name in archive.namelist() if name.endswith(".so")]
        assert members, f"{wheel.name} holds no extension module"
        found += [pytest.param(wheel, member, id=f"{wheel.name}:{member}") for member in members]
    return found


@pytest.mark.parametrize("wheel, member", modules())
def test_the_module_loads_wherever_the_wheel_tag_promises(wheel, member):
    glibc, architecture = promise(wheel)
    with zipfile.ZipFile(wheel) as archive:
        elf = ELFFile(io.BytesIO(archive.read(member)))
    name = Path(member).name.split(".")[0]

    assert elf["e_machine"] == MACHINES[architecture]

    dynamic = next(section for section in elf.iter_sections() if isinstance(section, DynamicSection))
    needed = [tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
    assert sorted(set(needed) - C_LIBRARY) == []

    exported = [
        symbol.name
        for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
        if symbol["st_shndx"] != "SHN_UNDEF" and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK", "STB_GNU_UNIQUE")
    ]
    assert exported == [f"PyInit_{name}"]

    versions = next(section for section in elf.iter_sections() if isinstance(section, GNUVerNeedSection))
    asked = {auxiliary.name for _, auxiliaries in versions.iter_versions() for auxiliary in auxiliaries}
    glibc_versions = [tuple(map(int, version.split("_")[1].split("."))) for version in asked if version.startswith("GLIBC_2.")]
    assert glibc_versions
    newer = sorted(f"GLIBC_{'.'.join(map(str, version))}" for version in glibc_versions if version > glibc)
    assert newer == []
