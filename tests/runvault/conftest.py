import pytest

from korvane.models import SimulationHyperparameters


@pytest.fixture
def root(settings):
    """The simulations root of the test (not created)."""
    return settings.get_simulations_dir()


@pytest.fixture
def hyper():
    return SimulationHyperparameters()
