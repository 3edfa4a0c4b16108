"""Stand-in for the host's lazy import helper.

``lazy_import("pkg.mod")`` returns a proxy for a module and
``lazy_import("pkg.mod", "name")`` a proxy for one of its attributes. Nothing
is imported until first use; the module is then kept in the proxy, while the
attribute is looked up on it at every use (so monkeypatching is seen). The
native modules use these proxies on hot paths (orjson, logging).
"""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import Any


class _LazyModule:
    """Stands for a module; attribute access loads and forwards to it."""

    __slots__ = ("_lazy_name", "_lazy_module")

    def __init__(self, module: str) -> None:
        self._lazy_name = module
        self._lazy_module: ModuleType | None = None

    def _lazy_load(self) -> ModuleType:
        module = importlib.import_module(self._lazy_name)
        self._lazy_module = module
        return module

    def __getattr__(self, name: str) -> Any:
        module = self._lazy_module
        if module is None:
            module = self._lazy_load()
        return getattr(module, name)

    def __dir__(self) -> list[str]:
        return dir(self._lazy_module or self._lazy_load())

    def __repr__(self) -> str:
        return f"<lazy module {self._lazy_name!r}>"


class _LazyAttribute:
    """Stands for ``module.attr``; calling, str() and attribute access forward."""

    __slots__ = ("_lazy_name", "_lazy_attr", "_lazy_module")

    def __init__(self, module: str, attr: str) -> None:
        self._lazy_name = module
        self._lazy_attr = attr
        self._lazy_module: ModuleType | None = None

    def _lazy_load(self) -> ModuleType:
        module = importlib.import_module(self._lazy_name)
        self._lazy_module = module
        return module

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        module = self._lazy_module
        if module is None:
            module = self._lazy_load()
        return getattr(module, self._lazy_attr)(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        module = self._lazy_module
        if module is None:
            module = self._lazy_load()
        return getattr(getattr(module, self._lazy_attr), name)

    def __str__(self) -> str:
        return str(getattr(self._lazy_module or self._lazy_load(), self._lazy_attr))

    def __dir__(self) -> list[str]:
        return dir(getattr(self._lazy_module or self._lazy_load(), self._lazy_attr))

    def __repr__(self) -> str:
        return f"<lazy attribute {self._lazy_name}.{self._lazy_attr}>"


def lazy_import(module: str, attr: str | None = None) -> Any:
    """Return a proxy for ``module`` (or ``module.attr``) that imports on first use."""
    if attr is None:
        return _LazyModule(module)
    return _LazyAttribute(module, attr)
