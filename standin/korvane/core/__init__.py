"""Stand-in for the host's ``korvane.core`` package."""

import pkgutil

# The native .so modules live in another sys.path entry (site-packages); let it join this package.
__path__ = pkgutil.extend_path(__path__, __name__)
