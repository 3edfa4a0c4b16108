"""Listing results: directories chosen, files read, failures skipped, filters, order."""

import logging
import os
import types

import orjson
import pytest

from korvane.core import runvault
from tests.runvault.records import TYPE_OUTSIDE, place, record, save, unlistable_root

WARNING = logging.WARNING


def stored(root, type_dir, name, **fields):
    """A record's file at root/type_dir/name; returns the record."""
    result = record(**fields)
    place(root / type_dir / name, result)
    return result


def warning(path):
    return ("korvane", WARNING, f"Failed to parse simulation file: {path}")


def test_every_type_directory_is_read_and_the_newest_comes_first(root):
    old = stored(root, "circuit", "a.json", simulation_date="2025-01-01T00:00:00+00:00")
    new = stored(root, "fdtd", "b.json", simulation_date="2025-03-01T00:00:00.500000+00:00")
    middle = stored(root, "mode", "c.json", simulation_date="2025-02-01T00:00:00+00:00")
    assert runvault.list_simulation_results() == [new, middle, old]


def test_equal_dates_keep_the_enumeration_order(root):
    names = [f"r{i}.json" for i in range(12)]
    records = {name: stored(root, "t", name, component_name=name) for name in names}
    newest = stored(root, "u", "newest.json", simulation_date="2026-01-01T00:00:00+00:00")
    listed = runvault.list_simulation_results()
    assert listed[0] == newest
    assert listed[1:] == [records[name] for name in os.listdir(root / "t")]


def test_saved_results_come_back_newest_first(root):
    first = save(component_name="a")
    second = save(component_name="b")
    third = save(component_name="c")
    assert runvault.list_simulation_results() == sorted([first, second, third], key=lambda r: r.simulation_date, reverse=True)


@pytest.fixture
def variety(root):
    """Records that differ in each filtered field."""
    return {
        "base": stored(root, "t", "base.json"),
        "upper": stored(root, "t", "upper.json", component_name="WG"),
        "bend": stored(root, "t", "bend.json", factory_name="bend"),
        "no pdk": stored(root, "t", "nopdk.json", pdk_name=""),
        "error": stored(root, "t", "error.json", status="error", error_message="diverged"),
    }


@pytest.mark.parametrize(
    "filters, expected",
    [
        (dict(), {"base", "upper", "bend", "no pdk", "error"}),
        (dict(component_name="WG"), {"upper"}),  # case-sensitive
        (dict(component_name="w"), set()),  # no patterns
        (dict(factory_name="bend"), {"bend"}),
        (dict(pdk_name=""), {"no pdk"}),  # an empty filter is a filter
        (dict(status="error"), {"error"}),
        (dict(component_name="wg", factory_name="straight", pdk_name="generic", status="success"), {"base"}),
        (dict(component_name="wg", status="error"), {"error"}),
    ],
)
def test_filters_match_exactly(variety, filters, expected):
    listed = runvault.list_simulation_results(**filters)
    assert {name for name, r in variety.items() if r in listed} == expected and len(listed) == len(expected)


def test_the_type_filter_chooses_the_directory_not_the_field(root):
    stored(root, "other", "a.json", simulation_type="circuit")
    inside = stored(root, "circuit", "b.json", simulation_type="something else")
    assert runvault.list_simulation_results(simulation_type="circuit") == [inside]
    assert runvault.list_simulation_results(simulation_type="absent") == []


@pytest.mark.parametrize("simulation_type", ["", "."])
def test_an_empty_or_dot_type_filter_lists_the_root_itself(root, simulation_type, logs):
    in_root = stored(root, "", "in_root.json", simulation_type="")
    stored(root, "circuit", "typed.json")
    place(root / "bad.json", "not json")
    assert runvault.list_simulation_results(simulation_type=simulation_type) == [in_root]
    assert logs.record_tuples == [warning(root / "bad.json")]


def test_files_in_the_root_are_not_listed_without_a_type_filter(root):
    stored(root, "", "in_root.json")
    typed = stored(root, "circuit", "typed.json")
    assert runvault.list_simulation_results() == [typed]


@pytest.mark.parametrize("simulation_type", ["../elsewhere", "..", "a/b", "/abs"])
def test_a_type_filter_leading_outside_is_refused_before_anything_is_read(monkeypatch, tmp_path, simulation_type):
    stored(tmp_path, "elsewhere", "valid.json")

    def fail():
        raise AssertionError("the simulations root was asked for")

    monkeypatch.setattr(runvault, "get_simulations_dir", fail)
    with pytest.raises(ValueError) as refused:
        runvault.list_simulation_results(simulation_type=simulation_type)
    assert str(refused.value) == TYPE_OUTSIDE.format(simulation_type)


@pytest.mark.parametrize(
    "damage",
    ["not json", "truncated", "valid json, no record", "json array", "directory named *.json", "unreadable"],
)
def test_a_file_that_fails_is_skipped_with_one_warning(request, root, logs, damage):
    valid = [stored(root, "t", "a.json", component_name="a"), stored(root, "t", "c.json", component_name="c")]
    bad = root / "t" / "b.json"
    if damage == "directory named *.json":
        stored(root, "t", "b.json/inner.json", component_name="never read")
    elif damage == "unreadable":
        request.getfixturevalue("denied")(place(bad, record()))
    else:
        content = {
            "not json": "{nope",
            "truncated": orjson.dumps(record().model_dump())[:-1],
            "valid json, no record": '{"component_name": "b"}',
            "json array": "[]",
        }[damage]
        place(bad, content)
    listed = runvault.list_simulation_results()
    assert sorted(r.component_name for r in listed) == ["a", "c"] and all(r in valid for r in listed)
    assert logs.record_tuples == [warning(bad)]


def test_only_names_ending_in_json_are_read_dot_names_included(root, logs):
    hidden = stored(root, "t", ".hidden.json", component_name="hidden")
    bare = stored(root, "t", ".json", component_name="bare")
    for name in ("x.JSON", "x.json.bak", "x.jsonl", "x.tmp", ".runvault-1-2-3.tmp", "json"):
        place(root / "t" / name, "not json")
    listed = runvault.list_simulation_results()
    assert sorted(r.component_name for r in listed) == ["bare", "hidden"] and hidden in listed and bare in listed
    assert logs.record_tuples == []


def test_files_deeper_down_are_not_read(root, logs):
    stored(root, "t", "sub/deep.json")
    assert runvault.list_simulation_results() == [] and logs.record_tuples == []


def test_an_unreadable_type_directory_contributes_nothing_silently(root, denied, logs):
    stored(root, "closed", "a.json", component_name="closed")
    opened = stored(root, "open", "b.json", component_name="open")
    place(root / "plain-file", "not a directory")
    denied(root / "closed")
    assert runvault.list_simulation_results() == [opened]
    assert runvault.list_simulation_results(simulation_type="closed") == []
    assert logs.record_tuples == []


def test_linked_type_directories_are_followed(root, tmp_path):
    elsewhere = stored(tmp_path, "elsewhere", "a.json")
    root.mkdir()
    (root / "linked").symlink_to(tmp_path / "elsewhere")
    (root / "dangling").symlink_to(tmp_path / "absent")
    assert runvault.list_simulation_results() == [elsewhere]


@pytest.mark.parametrize("blocker", ["file", "denied"])
def test_a_type_filter_reads_its_directory_where_the_root_cannot_be_listed(request, blocker):
    # Without a type filter the listing raises (test_shared_rules); with one, the root is
    # never listed.
    unlistable_root(request, blocker)
    assert runvault.list_simulation_results(simulation_type="t") == ([] if blocker == "file" else [record()])


def test_each_file_is_decoded_validated_and_filtered_through_the_namespace(monkeypatch, root):
    path = place(root / "t" / "a.json", record())
    seen = []

    def loads(data):
        seen.append(("loads", type(data), data))
        return "decoded"

    class Model:
        @staticmethod
        def model_validate(data):
            seen.append(("model_validate", data))
            return types.SimpleNamespace(simulation_date="d")

    def matches(*args, **kwargs):
        seen.append(("_matches_filters", args[1:], kwargs))
        return 1

    monkeypatch.setattr(runvault, "orjson", types.SimpleNamespace(loads=loads))
    monkeypatch.setattr(runvault, "StoredSimulationResult", Model)
    monkeypatch.setattr(runvault, "_matches_filters", matches)
    (listed,) = runvault.list_simulation_results(component_name="wg", status="success")
    assert listed.simulation_date == "d"
    assert seen == [
        ("loads", bytes, path.read_bytes()),
        ("model_validate", "decoded"),
        ("_matches_filters", ("wg", None, None, "success"), {}),
    ]


@pytest.mark.parametrize("error, skipped", [(RuntimeError, True), (KeyboardInterrupt, False), (SystemExit, False)])
def test_only_ordinary_errors_of_a_file_are_skipped(monkeypatch, root, logs, error, skipped):
    stored(root, "t", "a.json", component_name="a")
    kept = stored(root, "t", "b.json", component_name="b")

    def matches(result, *filters):
        if result.component_name == "a":
            raise error("filter failed")
        return True

    monkeypatch.setattr(runvault, "_matches_filters", matches)
    if skipped:
        assert runvault.list_simulation_results() == [kept]
        assert logs.record_tuples == [warning(root / "t" / "a.json")]
    else:
        with pytest.raises(error):
            runvault.list_simulation_results()


def test_dates_are_read_once_and_a_failed_comparison_propagates(monkeypatch, root):
    for name in ("a", "b", "c"):
        place(root / "t" / f"{name}.json", f'"{name}"')
    reads = []

    class Record:
        def __init__(self, name):
            self.name = name

        @property
        def simulation_date(self):
            reads.append(self.name)
            return {"a": "2025", "b": "2024", "c": 2023}[self.name]

    monkeypatch.setattr(runvault, "StoredSimulationResult", types.SimpleNamespace(model_validate=Record))
    with pytest.raises(TypeError, match="'<' not supported between instances of 'int' and 'str'|'str' and 'int'"):
        runvault.list_simulation_results()
    assert sorted(reads) == ["a", "b", "c"]


def test_a_failing_logger_propagates(monkeypatch, root):
    place(root / "t" / "bad.json", "nope")

    def broken():
        raise RuntimeError("no logger")

    monkeypatch.setattr(runvault, "log", broken)
    with pytest.raises(RuntimeError, match="no logger"):
        runvault.list_simulation_results()


# ---- the filter ---------------------------------------------------------------------------


class Attributes:
    """A record whose attribute reads are recorded."""

    def __init__(self, **values):
        self._values = values
        self.read = []

    def __getattr__(self, name):
        self.read.append(name)
        return self._values[name]


def test_no_filter_matches_without_reading_an_attribute():
    assert runvault._matches_filters(object(), None, None, None, None) is True


@pytest.mark.parametrize(
    "filters, matches, read",
    [
        (("wg", "straight", "generic", "success"), True, ["component_name", "factory_name", "pdk_name", "status"]),
        (("WG", "straight", "generic", "success"), False, ["component_name"]),
        ((None, "bend", "generic", None), False, ["factory_name"]),
        ((None, None, "generic", "error"), False, ["pdk_name", "status"]),
        (("wg ", None, None, None), False, ["component_name"]),
    ],
)
def test_filters_are_tested_in_order_and_the_first_difference_decides(filters, matches, read):
    result = Attributes(component_name="wg", factory_name="straight", pdk_name="generic", status="success")
    assert runvault._matches_filters(result, *filters) is matches
    assert result.read == read


def test_an_attribute_that_is_none_differs_from_every_filter():
    assert runvault._matches_filters(Attributes(component_name=None), "", None, None, None) is False


def test_other_values_compare_with_their_own_inequality():
    class Anything:
        def __ne__(self, other):
            return 0

    class Unsure:
        def __ne__(self, other):
            return self

        def __bool__(self):
            raise ValueError("no truth")

    assert runvault._matches_filters(Attributes(status=Anything()), None, None, None, "any") is True
    with pytest.raises(ValueError, match="no truth"):
        runvault._matches_filters(Attributes(status=Unsure()), None, None, None, "any")


def test_names_in_the_warning_are_decoded_like_python_decodes_file_names(root, logs):
    raw = os.fsencode(root) + b"/t\xff/bad\xfe.json"
    os.makedirs(os.path.dirname(raw))
    with open(raw, "wb") as f:
        f.write(b"nope")
    assert runvault.list_simulation_results() == []
    assert logs.record_tuples == [warning(root / os.fsdecode(b"t\xff") / os.fsdecode(b"bad\xfe.json"))]
