import logging

import pytest


@pytest.fixture
def root(settings):
    """The simulations root of the test (not created)."""
    return settings.get_simulations_dir()


@pytest.fixture
def logs(caplog):
    """The store's log records, from debug level up."""
    caplog.set_level(logging.DEBUG, logger="korvane")
    return caplog


@pytest.fixture
def hyper():
    # Imported here, so that an interpreter without pydantic meets the suites' guard
    # (tests/conftest.py) rather than this file's import.
    from korvane.models import SimulationHyperparameters

    return SimulationHyperparameters()
