"""What a function hands back from another call is checked against its declared result."""

import pytest

from korvane.core import cellbank
from tests.cellbank.conftest import Reads


class Name(str):
    pass


def from_delete_cells(call):
    """`call`, with _delete_cells handing back what the row gives."""

    def run(cb, monkeypatch, returned):
        monkeypatch.setattr(cellbank, "_delete_cells", lambda cellbank, cell_idxs: returned)
        return call(cb)

    return run


def factory_name(cb, monkeypatch, returned):
    """_maybe_get_factory_name of a cell whose factory_name reads what the row gives."""
    return cellbank._maybe_get_factory_name(kcell=Reads(returned))


remove_duplicates = from_delete_cells(lambda cb: cellbank._remove_duplicate_cell_names(cb))
delete_cell = from_delete_cells(lambda cb: cellbank._delete_cell(None, 1))
clear = from_delete_cells(lambda cb: cellbank.clear_cells_from_cache(remove_unnamed=False))
clear_and_sweep = from_delete_cells(lambda cb: cellbank.clear_cells_from_cache(remove_unnamed=True))


@pytest.mark.parametrize(
    "call, returned, outcome",
    [
        pytest.param(factory_name, 5, (TypeError, "Expected str, got int"), id="factory name, int"),
        pytest.param(factory_name, Name("straight"), (TypeError, "Expected str, got Name"), id="factory name, str subclass"),
        pytest.param(factory_name, None, None, id="factory name, None"),
        pytest.param(remove_duplicates, (1,), (TypeError, "Expected list, got tuple"), id="duplicates, tuple"),
        pytest.param(remove_duplicates, None, None, id="duplicates, None"),
        pytest.param(delete_cell, (1,), (TypeError, "Expected list, got tuple"), id="delete cell, tuple"),
        pytest.param(delete_cell, None, None, id="delete cell, None"),
        pytest.param(clear, (5,), (TypeError, "Expected list, got tuple"), id="clear, tuple"),
        pytest.param(clear, None, None, id="clear, None"),
        # None passes the check; the sweep then has no list to extend.
        pytest.param(clear_and_sweep, None, (AttributeError, "'NoneType' object has no attribute 'extend'"), id="clear with the sweep, None"),
    ],
)
def test_a_result_of_another_type_is_refused_and_none_passes(cb, monkeypatch, call, returned, outcome):
    """A result declared `str` or `list` that another call handed back as some other
    type (a subclass included) raises TypeError "Expected <declared>, got <type>"; None
    passes the check, and is returned unless the function goes on to use it."""
    if outcome is None:
        assert call(cb, monkeypatch, returned) is None
    else:
        error, message = outcome
        with pytest.raises(error) as raised:
            call(cb, monkeypatch, returned)
        assert (type(raised.value), str(raised.value)) == (error, message)
