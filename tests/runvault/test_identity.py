"""Simulation identity, result file paths and lookup by ID."""

import hashlib
import json
import os
from pathlib import Path

import pytest

from korvane.core import runvault
from korvane.models import SimulationHyperparameters
from tests.helpers import run_python
from tests.runvault.records import NAME_OUTSIDE, TYPE_OUTSIDE, file_bytes, record

compute_id = runvault._compute_simulation_id


def place(root: Path, *parts: str) -> Path:
    path = root.joinpath(*parts)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("{}")
    return path


def identity_text(**fields):
    return json.dumps(fields, sort_keys=True)


def test_the_documented_example():
    settings = {"width": 0.5, "length": 10}
    assert identity_text(
        component_name="wg",
        factory_name="straight",
        component_settings=settings,
        model_parameters={},
        hyperparameters={},
        simulation_type="circuit",
    ) == (
        '{"component_name": "wg", "component_settings": {"length": 10, "width": 0.5}, "factory_name": "straight", '
        '"hyperparameters": {}, "model_parameters": {}, "simulation_type": "circuit"}'
    )
    assert compute_id("wg", "straight", settings, {}, SimulationHyperparameters(), "circuit") == "c6b4884fd14f9de4"


@pytest.mark.parametrize(
    "component_name, settings, parameters, hyper",
    [
        ("wg", {"length": 10, "width": 0.5}, {}, {}),
        ("\u00e9", {"nested": {"b": 1, "a": [1.5, True, None]}}, {"x": -0.0}, {"mesh": 2}),
        (
            "\U0001f600\x7f",
            {"k": float("nan"), "m": {1: "int key", 2.5: "float key", 3: "another int key"}},
            {"big": 10**30, "tiny": 1e-05},
            {"inf": float("inf")},
        ),
    ],
)
def test_the_id_is_the_digest_of_the_sorted_json_identity(component_name, settings, parameters, hyper):
    text = identity_text(
        component_name=component_name,
        factory_name="f",
        component_settings=settings,
        model_parameters=parameters,
        hyperparameters=hyper,
        simulation_type="t",
    )
    expected = hashlib.sha256(text.encode()).hexdigest()[:16]
    assert compute_id(component_name, "f", settings, parameters, SimulationHyperparameters(**hyper), "t") == expected


def test_what_changes_the_id(hyper):
    base = compute_id("wg", "straight", {"width": 0.5, "length": 10}, {}, hyper, "circuit")
    assert compute_id("wg", "straight", {"length": 10, "width": 0.5}, {}, hyper, "circuit") == base
    assert compute_id("wg", "straight", {"width": 0.5, "length": 10.0}, {}, hyper, "circuit") != base
    assert compute_id("wg", "s", {"flag": True}, {}, hyper, "c") != compute_id("wg", "s", {"flag": 1}, {}, hyper, "c")
    assert compute_id("wg", "straight", {"width": 0.5, "length": 10}, {}, hyper, "fdtd") != base
    assert compute_id("wg", "straight", {"width": 0.5, "length": 10}, {}, SimulationHyperparameters(n=1), "circuit") != base


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"s": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
        ({1: 1, "a": 2}, TypeError, "'<' not supported between instances of 'str' and 'int'"),
        ({(1, 2): 1}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    ],
)
def test_values_json_cannot_write(settings, error, message, hyper):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        compute_id("wg", "f", settings, {}, hyper, "t")


def test_a_mapping_that_contains_itself(hyper):
    looped = {}
    looped["self"] = looped
    with pytest.raises(ValueError, match="Circular reference detected"):
        compute_id("wg", "f", looped, {}, hyper, "t")


def test_the_hyperparameters_dump_is_taken_and_its_error_propagates():
    class Failing:
        def model_dump(self):
            raise RuntimeError("no dump")

    class Plain:
        def model_dump(self):
            return {"mesh": 2}

    with pytest.raises(RuntimeError, match="no dump"):
        compute_id("wg", "f", {}, {}, Failing(), "t")
    assert compute_id("wg", "f", {}, {}, Plain(), "t") == compute_id("wg", "f", {}, {}, SimulationHyperparameters(mesh=2), "t")


def test_json_and_hashlib_are_looked_up_at_every_call(monkeypatch, hyper):
    class Json:
        @staticmethod
        def dumps(value, **options):
            assert options == {"sort_keys": True}
            return "fixed"

    monkeypatch.setattr(runvault, "json", Json)
    assert compute_id("wg", "f", {}, {}, hyper, "t") == hashlib.sha256(b"fixed").hexdigest()[:16]
    monkeypatch.delattr(runvault, "hashlib")
    with pytest.raises(NameError, match="name 'hashlib' is not defined"):
        compute_id("wg", "f", {}, {}, hyper, "t")


# ---- result file paths -------------------------------------------------------------------


def test_file_path_is_root_type_and_name_and_the_type_directory_is_created(root):
    path = runvault._get_simulation_file_path("t", "my_comp", "0123456789abcdef")
    assert path == root / "t" / "my_comp_0123456789abcdef.json"
    assert type(path) is type(root)
    assert (root / "t").is_dir() and not path.exists()
    assert runvault._get_simulation_file_path("t", "my_comp", "0123456789abcdef") == path  # existing is fine


def test_an_empty_type_makes_the_root_the_type_directory(root):
    assert runvault._get_simulation_file_path("", "c", "id") == root / "c_id.json"
    assert root.is_dir()


@pytest.mark.parametrize(
    "simulation_type, component_name, message",
    [
        ("../elsewhere", "c", TYPE_OUTSIDE.format("../elsewhere")),
        ("..", "c", TYPE_OUTSIDE.format("..")),
        ("a/b", "c", TYPE_OUTSIDE.format("a/b")),
        ("/abs", "c", TYPE_OUTSIDE.format("/abs")),
        ("t", "../c", NAME_OUTSIDE.format("../c")),
        ("t", "sub/c", NAME_OUTSIDE.format("sub/c")),
    ],
)
def test_names_leading_outside_are_refused_before_anything_is_created(tmp_path, root, simulation_type, component_name, message):
    with pytest.raises(ValueError) as refused:
        runvault._get_simulation_file_path(simulation_type, component_name, "id")
    assert str(refused.value) == message
    assert sorted(os.listdir(tmp_path)) == []


def test_dots_that_stay_inside_are_accepted(root):
    assert runvault._get_simulation_file_path("...", "..", "id") == root / "..." / ".._id.json"


def test_a_file_at_the_type_directory_or_on_the_way(root):
    place(root, "file")
    with pytest.raises(FileExistsError) as exists:
        runvault._get_simulation_file_path("file", "c", "id")
    assert exists.value.filename == str(root / "file")


def test_a_file_on_the_way_to_the_root(settings, tmp_path):
    (tmp_path / "blocker").write_text("")
    settings.configure(simulations_dir=tmp_path / "blocker" / "sims")
    with pytest.raises(NotADirectoryError):
        runvault._get_simulation_file_path("t", "c", "id")


def test_an_error_of_the_settings_propagates(monkeypatch):
    def broken():
        raise LookupError("no settings")

    monkeypatch.setattr(runvault, "get_simulations_dir", broken)
    with pytest.raises(LookupError, match="no settings"):
        runvault._get_simulation_file_path("t", "c", "id")
    with pytest.raises(LookupError, match="no settings"):
        runvault._find_simulation_file("id")


def test_a_replaced_root_is_used_by_the_next_call(monkeypatch, tmp_path):
    monkeypatch.setattr(runvault, "get_simulations_dir", lambda: tmp_path / "other")
    assert runvault._get_simulation_file_path("t", "c", "id") == tmp_path / "other" / "t" / "c_id.json"


# ---- lookup by ID -------------------------------------------------------------------------


def test_found_in_any_type_directory_but_not_in_the_root_or_deeper(root):
    place(root, "x_abc.json")
    place(root, "t", "deeper", "x_abc.json")
    assert runvault._find_simulation_file("abc") is None
    found = place(root, "any name", "_abc.json")
    assert runvault._find_simulation_file("abc") == found
    assert type(runvault._find_simulation_file("abc")) is type(root)


@pytest.mark.parametrize(
    "file_name, found",
    [
        ("c_abc.json", True),
        ("c_ABC.json", False),
        ("c_abc.json.bak", False),
        ("cabc.json", False),
        ("c_xabc.json", False),
        ("c_abc.JSON", False),
        ("_abc.json", True),
    ],
)
def test_name_matching_is_exact(root, file_name, found):
    path = place(root, "t", file_name)
    assert runvault._find_simulation_file("abc") == (path if found else None)


@pytest.mark.parametrize("simulation_id", ["*", "?", "[a]"])
def test_ids_carry_no_wildcards(root, simulation_id):
    place(root, "t", "c_abc.json")
    assert runvault._find_simulation_file(simulation_id) is None
    literal = place(root, "t", f"c_{simulation_id}.json")
    assert runvault._find_simulation_file(simulation_id) == literal


def test_ids_carry_no_path_meaning(root):
    place(root, "t", "sub", "c_x.json")
    for simulation_id in ("x/../x", "sub/c_x", "\ud800", "a\x00b"):
        assert runvault._find_simulation_file(simulation_id) is None


def test_names_are_decoded_like_python_decodes_file_names(root):
    raw = os.fsencode(root) + b"/t\xff/c\xfe_abc.json"
    os.makedirs(os.path.dirname(raw))
    open(raw, "w").close()
    found = runvault._find_simulation_file("abc")
    assert found == root / os.fsdecode(b"t\xff") / os.fsdecode(b"c\xfe_abc.json")
    assert os.fsencode(found) == raw


def test_first_type_directory_in_listing_order_wins(root):
    for name in ("a", "b", "c"):
        place(root, name, "c_dup.json")
    listed = [name for name in os.listdir(root)]
    assert runvault._find_simulation_file("dup") == root / listed[0] / "c_dup.json"


def test_plain_files_and_links_in_the_root(root, tmp_path):
    place(root, "c_abc.json")  # a plain file directly under the root is skipped
    place(tmp_path, "elsewhere", "c_abc.json")
    (root / "linked").symlink_to(tmp_path / "elsewhere")
    assert runvault._find_simulation_file("abc") == root / "linked" / "c_abc.json"


def test_an_unreadable_type_directory_is_skipped(root, denied):
    # An unreadable root raises instead (test_shared_rules).
    place(root, "closed", "c_abc.json")
    found = place(root, "open", "c_abc.json")
    denied(root / "closed")
    assert runvault._find_simulation_file("abc") == found


# ---- an ID matches a name as text ---------------------------------------------------------

# (ID, the name's bytes on disk, whether the name as Python reads it ends in "_<ID>.json")
TEXT_MATCHES = [
    ("\udcc3\udca9", b"wg_\xc3\xa9.json", False),  # escapes whose bytes spell "é"; the name reads "é"
    ("\u00e9", b"wg_\xc3\xa9.json", True),
    ("\u00e9", b"wg_e\xcc\x81.json", False),  # "e" and a combining accent are other text
    ("\udca9", b"wg_\xc3\xa9.json", False),  # a byte inside a character
    ("\udcff", b"wg_\xff.json", True),  # an undecodable byte reads as its escape
    ("\udcc3", b"wg_\xc3.json", True),  # so does a lead byte with nothing after it
    ("a\udce9", b"wg_a\xe9.json", True),
    ("\udced\udcb3\udcbf", b"wg_\xed\xb3\xbf.json", True),  # an encoded surrogate is three escapes
    ("\udcff", b"wg_\xed\xb3\xbf.json", False),
    ("\ud800", b"wg_\xed\xa0\x80.json", False),  # no name reads as a surrogate of its own
    ("0123456789abcdef", b"wg\xc3_0123456789abcdef.json", True),  # undecodable before the "_"
    ("0123456789abcdef", b"\xe4\xb8\xad_0123456789abcdef.json", True),
]


def place_raw(root: Path, name: bytes) -> bytes:
    raw = os.fsencode(root / "circuit") + b"/" + name
    os.makedirs(os.path.dirname(raw), exist_ok=True)
    with open(raw, "wb") as f:
        f.write(file_bytes(record()))
    return raw


@pytest.mark.parametrize("simulation_id, name, matches", TEXT_MATCHES)
def test_an_id_matches_the_name_as_python_reads_it(root, simulation_id, name, matches):
    raw = place_raw(root, name)
    assert runvault._find_simulation_file(simulation_id) == (root / "circuit" / os.fsdecode(name) if matches else None)
    assert runvault.load_simulation_result(simulation_id) == (record() if matches else None)
    assert runvault.delete_simulation_result(simulation_id) is matches
    assert os.path.exists(raw) is not matches


NON_UTF8 = """
import json, os, sys
from pathlib import Path
from korvane import settings
from korvane.core import runvault

root = Path(sys.argv[1])
settings.configure(simulations_dir=root)
raw = os.fsencode(root) + b"/circuit/wg_\\xc3\\xa9.json"
os.makedirs(os.path.dirname(raw))
open(raw, "w").close()
found = [runvault._find_simulation_file(i) for i in ("\\udcc3\\udca9", "\\u00e9")]
print(json.dumps([sys.getfilesystemencoding(), os.listdir(root / "circuit") == ["wg_\\udcc3\\udca9.json"],
                  [None if f is None else os.fsencode(f) == raw for f in found]]))
"""


def test_names_are_read_with_the_processs_file_system_encoding(tmp_path):
    # Without UTF-8 the C locale reads every byte above 127 as an escape: the escapes of
    # the bytes of "é" are then the name's text, and "é" itself cannot be spelled.
    code = f"import sys; sys.argv[1:] = [{str(tmp_path / 'simulations')!r}]\n" + NON_UTF8
    assert run_python(code, LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0") == ["ascii", True, [True, None]]
