"""Stand-in for the host's logging service.

The native modules call ``get_logger()`` and log through the returned
standard-library logger named "korvane". Only a NullHandler is attached, so
pytest's ``caplog`` sees every record.
"""

import logging

_logger = logging.getLogger("korvane")
_logger.addHandler(logging.NullHandler())


def get_logger() -> logging.Logger:
    """Return the host logger ("korvane")."""
    return _logger
