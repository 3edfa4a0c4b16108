"""The reference-leak hunt finds a leak: the probe's deliberately leaking functions fail
it, a function that keeps nothing passes."""

import pytest

from tests.refleak import CALLS_PER_BATCH, assert_no_leak, hunt, nothing

probe = pytest.importorskip("_frameprobe", reason="build the probe module (make probe) and set KORVANE_PROBE_DIR")
pytestmark = pytest.mark.refleak_hunt

kept = object()


@pytest.mark.parametrize(
    "leak, per_call",
    [
        (lambda: probe.leak_reference(kept), (1, 0)),  # a reference to an object that lives on
        (probe.leak_block, (1, 1)),  # a list that is never freed
    ],
)
def test_a_leaking_function_fails_the_hunt(leak, per_call):
    with pytest.raises(AssertionError, match="per batch"):
        assert_no_leak([(leak, nothing)])
    refs, blocks = per_call
    assert set(hunt([leak])) == {(CALLS_PER_BATCH * refs, CALLS_PER_BATCH * blocks)}


def test_a_function_that_keeps_nothing_passes():
    values = ("a", None, {}, [], 1)
    assert_no_leak([(lambda: probe.positional(*values), nothing)])
