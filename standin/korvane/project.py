"""Stand-in for the host's project module.

The cell cache binds it lazily and never calls into it.
"""

name = "demo"
