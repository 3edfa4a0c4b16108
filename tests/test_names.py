"""Every Python name the C++ sources use is declared once: through FRAME_NAME or
FRAME_NAME_AS (whose identifier cannot differ from a text it spells), and no text, name or
constant, stands in two declarations anywhere in the tree."""

import collections
import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SOURCES = sorted(
    path for folder in ("frame", "host", "core", "tests/frame") for path in (REPO / folder).rglob("*") if path.suffix in {".cpp", ".hpp"}
)

MACRO = re.compile(r"^\s*FRAME_NAME\((\w+)\);")
MACRO_AS = re.compile(r'^\s*FRAME_NAME_AS\(\w+, "([^"]*)"\);')
TEXT = re.compile(r'^\s*(?:inline\s+)?(?:frame::)?Text\s+\w+\{"([^"]*)"\};')
BY_HAND = re.compile(r"^\s*(?:inline\s+)?(?:frame::)?Name\s+\w+\{")


def declarations():
    """(text, place) of every name and constant text the sources declare, and the places of
    names declared by hand."""
    found, by_hand = [], []
    for path in SOURCES:
        for number, line in enumerate(path.read_text().splitlines(), 1):
            place = f"{path.relative_to(REPO)}:{number}"
            if BY_HAND.match(line):
                by_hand.append(place)
            for pattern in (MACRO, MACRO_AS, TEXT):
                if match := pattern.match(line):
                    found.append((match.group(1), place))
    return found, by_hand


def test_the_sources_declare_names():
    found, _ = declarations()
    texts = {text for text, _ in found}
    # One of each kind the check reads, so that a change of the declaration forms shows here.
    assert {"factory_name", "__version__", "_compute_simulation_id", "UNKNOWN"} <= texts


def test_no_text_is_declared_twice():
    found, _ = declarations()
    places = collections.defaultdict(list)
    for text, place in found:
        places[text].append(place)
    assert {text: where for text, where in places.items() if len(where) > 1} == {}


def test_every_name_is_declared_through_the_macros():
    _, by_hand = declarations()
    assert by_hand == []
