"""Stand-in for the host's settings service.

The native modules read the current settings through the ``get_*`` functions
at every use; tests and the demo change them with ``configure`` and ``reset``.
No directory is ever created here.
"""

from pathlib import Path

_simulations_dir: Path
_build_dir: Path
_pdk_name: str


def reset() -> None:
    """Restore the defaults."""
    global _simulations_dir, _build_dir, _pdk_name
    _simulations_dir = Path.home() / ".korvane" / "simulations"
    _build_dir = Path.home() / ".korvane" / "build"
    _pdk_name = "generic"


def configure(
    *,
    simulations_dir: str | Path | None = None,
    build_dir: str | Path | None = None,
    pdk_name: str | None = None,
) -> None:
    """Change the given settings; the others keep their values."""
    global _simulations_dir, _build_dir, _pdk_name
    if simulations_dir is not None:
        _simulations_dir = Path(simulations_dir)
    if build_dir is not None:
        _build_dir = Path(build_dir)
    if pdk_name is not None:
        _pdk_name = pdk_name


def get_simulations_dir() -> Path:
    """Directory of the simulation results store."""
    return _simulations_dir


def get_build_dir() -> Path:
    """Build directory of the project."""
    return _build_dir


def get_pdk_name() -> str:
    """Name of the active PDK."""
    return _pdk_name


reset()
