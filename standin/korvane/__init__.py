"""Stand-in for the host application package ``korvane``.

The native extension modules ``korvane.core.runvault`` and
``korvane.core.cellbank`` are extension modules of the host package; this
package provides just enough of the host for them to be tested and demoed.
Importing it must stay cheap: it imports no submodule.
"""

import pkgutil

# The native .so modules live in another sys.path entry (site-packages); let it join this package.
__path__ = pkgutil.extend_path(__path__, __name__)

__version__ = "0.9.0"
