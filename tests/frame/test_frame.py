"""The native function frame, through the probe module built from the same frame."""

import builtins
import copy
import gc
import inspect
import pickle
import sys
import types
import weakref

import pytest

from tests.helpers import run_python

probe = pytest.importorskip("_frameprobe", reason="build the probe module (make probe) and set KORVANE_PROBE_DIR")


class Text(str):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


class Whole(int):
    pass


class Real(float):
    pass


def type_error(call) -> str:
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    return str(info.value)


# ---- positional-or-keyword ---------------------------------------------------------


def test_positional_or_keyword_bind_by_position_and_by_name():
    d = [0.5]
    assert probe.positional("a", None, {}, d, 5) == ("a", None, {}, d, 5)
    assert probe.positional(e=5, d=d, c={}, b="b", a="a") == ("a", "b", {}, d, 5)
    assert probe.positional("a", "b", e=1, d=d, c={"k": 1}) == ("a", "b", {"k": 1}, d, 1)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a", None, {}, [], 1, 2), {}, "positional() takes 5 positional arguments but 6 were given"),
        (("a",), {"x": 1}, "positional() got an unexpected keyword argument 'x'"),
        (("a",), {"a": "again"}, "positional() got multiple values for argument 'a'"),
        (("a", None, {}, []), {}, "positional() missing 1 required positional argument: 'e'"),
        (("a", None, {}), {}, "positional() missing 2 required positional arguments: 'd' and 'e'"),
        ((), {"b": None, "e": 1}, "positional() missing 3 required positional arguments: 'a', 'c', and 'd'"),
        # the order of the checks: count, then keywords, then missing, then types
        ((1, None, {}, [], 1, 2), {"x": 1}, "positional() takes 5 positional arguments but 6 were given"),
        ((1,), {"x": 1}, "positional() got an unexpected keyword argument 'x'"),
        ((1,), {}, "positional() missing 4 required positional arguments: 'b', 'c', 'd', and 'e'"),
    ],
)
def test_positional_binding_errors(args, kwargs, message):
    assert type_error(lambda: probe.positional(*args, **kwargs)) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, None, {}, [], 0), "Argument 'a' has incorrect type (expected str, got NoneType)"),
        ((Text("a"), None, {}, [], 0), "Argument 'a' has incorrect type (expected str, got Text)"),
        (("a", 1, {}, [], 0), "Argument 'b' has incorrect type (expected str, got int)"),
        (("a", Text("b"), {}, [], 0), "Argument 'b' has incorrect type (expected str, got Text)"),
        (("a", None, Mapping(), [], 0), "Argument 'c' has incorrect type (expected dict, got Mapping)"),
        (("a", None, {}, (), 0), "Argument 'd' has incorrect type (expected list, got tuple)"),
        (("a", None, {}, Items(), 0), "Argument 'd' has incorrect type (expected list, got Items)"),
        # checked in parameter order: the first wrong one is reported
        ((1, 2, 3, 4, 5), "Argument 'a' has incorrect type (expected str, got int)"),
    ],
)
def test_exact_type_checks(args, message):
    assert type_error(lambda: probe.positional(*args)) == message


# ---- keyword-only, defaults, float conversion --------------------------------------


def test_keyword_only_defaults_and_float_conversion():
    assert probe.keywords(text="t", number=3) == ("t", 3.0, None, "", "success")
    bound = probe.keywords(text="t", number=Real(2.5), maybe="m", label="l", status=object)
    assert bound == ("t", 2.5, "m", "l", object)
    assert type(bound[1]) is float and type(probe.keywords(text="t", number=3)[1]) is float


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("t",), {}, "keywords() takes 0 positional arguments but 1 was given"),
        (("t", 1), {"number": 1}, "keywords() takes 0 positional arguments but 2 positional arguments (and 1 keyword-only argument) were given"),
        ((), {}, "keywords() missing 2 required keyword-only arguments: 'text' and 'number'"),
        ((), {"text": "t"}, "keywords() missing 1 required keyword-only argument: 'number'"),
        ((), {"text": "t", "number": 1, "other": 1}, "keywords() got an unexpected keyword argument 'other'"),
        ((), {"text": "t", "number": "1.5"}, "must be real number, not str"),
        # the conversion comes before the exact-type checks
        ((), {"text": None, "number": None}, "must be real number, not NoneType"),
        ((), {"text": None, "number": 1}, "Argument 'text' has incorrect type (expected str, got NoneType)"),
        ((), {"text": "t", "number": 1, "label": None}, "Argument 'label' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_keyword_only_errors(args, kwargs, message):
    assert type_error(lambda: probe.keywords(*args, **kwargs)) == message


# ---- *args ---------------------------------------------------------------------------


def test_varargs_collects_positional_arguments_in_order():
    assert probe.varargs() == ((), True)
    assert probe.varargs("b", 1, None, flag=None) == (("b", 1, None), None)
    assert "got an unexpected keyword argument 'names'" in type_error(lambda: probe.varargs(names=()))
    assert type_error(lambda: probe.varargs(other=1)) == "varargs() got an unexpected keyword argument 'other'"


# ---- the integer conversion of cell_idx ---------------------------------------------


def test_integer_conversion():
    big = 10**30
    assert probe.index(None, big)[1] is big  # an int is taken unchanged
    for value, expected in [(True, 1), (3.9, 3), (-3.9, -3), (3.0, 3), (Whole(7), 7)]:
        converted = probe.index("layout", cell_idx=value)
        assert converted == ("layout", expected) and type(converted[1]) is int


@pytest.mark.parametrize("value, type_name", [("3", "str"), (None, "NoneType"), ([3], "list"), (b"3", "bytes")])
def test_integer_conversion_refuses_non_numbers(value, type_name):
    message = f"Argument 'cell_idx' has incorrect type (expected int, got {type_name})"
    assert type_error(lambda: probe.index(None, value)) == message


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_integer_conversion_errors_propagate(value, error):
    with pytest.raises(error):
        probe.index(None, value)


def test_no_parameters_accepts_nothing():
    assert probe.nothing() == ()
    assert type_error(lambda: probe.nothing(1)) == "nothing() takes 0 positional arguments but 1 was given"
    assert type_error(lambda: probe.nothing(x=1)) == "nothing() got an unexpected keyword argument 'x'"


# ---- declared results -------------------------------------------------------------------


def test_declared_result_checks():
    values = [1, 2]
    assert probe.hand_back_list(values) is values
    assert probe.hand_back_list(None) is None and probe.hand_back_str(None) is None
    assert probe.hand_back_str("s") == "s"
    assert type_error(lambda: probe.hand_back_list((1,))) == "Expected list, got tuple"
    assert type_error(lambda: probe.hand_back_list(Items())) == "Expected list, got Items"
    assert type_error(lambda: probe.hand_back_str(5)) == "Expected str, got int"
    assert type_error(lambda: probe.hand_back_str(Text("s"))) == "Expected str, got Text"


# ---- the namespace -----------------------------------------------------------------------


def test_names_are_looked_up_at_every_call_module_first_then_builtins():
    with pytest.raises(NameError, match=r"^name 'target' is not defined$"):
        probe.lookup_target()
    builtins.target = "builtin"
    try:
        assert probe.lookup_target() == "builtin"
        probe.target = "module"
        assert probe.lookup_target() == "module"
        probe.target = "replaced"
        assert probe.lookup_target() == "replaced"
        del probe.target
        assert probe.lookup_target() == "builtin"
    finally:
        del builtins.target
        probe.__dict__.pop("target", None)


def test_a_name_that_is_not_defined_raises_the_interpreters_own_name_error():
    def python_lookup():
        return target  # noqa: F821 (nowhere defined, as the probe's target is not)

    raised = []
    for lookup in (probe.lookup_target, python_lookup):
        with pytest.raises(NameError) as info:
            lookup()
        raised.append((type(info.value), info.value.args, info.value.name))
    assert raised[0] == raised[1] == (NameError, ("name 'target' is not defined",), "target")


def test_cpp_exceptions_become_python_errors():
    with pytest.raises(MemoryError):
        probe.fail_with_memory()
    with pytest.raises(SystemError, match="unexpected C\\+\\+ exception"):
        probe.fail_with_cpp()


def test_an_unexpected_cpp_exception_names_what_it_carried():
    with pytest.raises(SystemError) as info:
        probe.fail_with_cpp()
    assert str(info.value) == "unexpected C++ exception in a native function: not a Python error"


# ---- what the function object tells about itself -----------------------------------------


def test_function_metadata():
    f = probe.keywords
    assert (f.__name__, f.__qualname__, f.__module__) == ("keywords", "keywords", "_frameprobe")
    assert f.__annotations__ == {
        "text": "str",
        "number": "float",
        "maybe": "str | None",
        "label": "str",
        "status": "SimulationStatus",
        "return": "tuple",
    }
    assert f.__kwdefaults__ == {"maybe": None, "label": "", "status": "success"}
    assert f.__defaults__ is None
    assert probe.positional.__kwdefaults__ is None
    assert f.__doc__ == "Bind keyword-only parameters."
    assert probe.index.__doc__ is None
    assert probe.positional.__doc__ == (
        "positional(a: str, b: str | None, c: dict[str, Any], d: list[float], e: Any) -> tuple\n"
        "\nBind positional-or-keyword parameters.\n\nReturns them as a tuple."
    )
    assert probe.varargs.__doc__.splitlines()[0] == "varargs(*names: str, flag: bool = True) -> tuple"
    assert repr(f).startswith("<function keywords at 0x")


def test_inspect_signature():
    sig = inspect.signature(probe.keywords)
    assert str(sig) == (
        "(*, text: 'str', number: 'float', maybe: 'str | None' = None, label: 'str' = '', status: 'SimulationStatus' = 'success') -> 'tuple'"
    )
    assert str(inspect.signature(probe.varargs)) == "(*names: 'str', flag: 'bool' = True) -> 'tuple'"
    params = inspect.signature(probe.index).parameters
    assert [p.kind for p in params.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 2
    assert inspect.signature(probe.nothing).parameters == {}
    assert probe.keywords.__signature__ is probe.keywords.__signature__  # built once


# Two threads ask one function's __signature__ for the first time at once: the first is
# held inside its build (in inspect.Signature, which the build calls last) until the
# second has built and stored its own.
SIGNATURE_RACE = """
import inspect, json, threading, weakref
import _frameprobe as probe

built, entered, second_done = [], threading.Event(), threading.Event()

class Held(inspect.Signature):
    __slots__ = ("__weakref__",)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        built.append(weakref.ref(self))
        if threading.current_thread().name == "first":
            entered.set()
            second_done.wait(60)

inspect.Signature = Held
got = {}
first = threading.Thread(name="first", target=lambda: got.update(first=probe.keywords.__signature__))
first.start()
entered.wait(60)
got["second"] = probe.keywords.__signature__
second_done.set()
first.join()
stored = probe.keywords.__signature__
print(json.dumps({"built": len(built), "alive": [ref() is not None for ref in built],
                  "same": [got["first"] is stored, got["second"] is stored],
                  "text": str(stored)}))
"""


def test_two_threads_building_a_signature_at_once_get_the_one_stored_and_nothing_leaks():
    assert run_python(SIGNATURE_RACE) == {
        "built": 2,
        "alive": [False, True],
        "same": [True, True],
        "text": str(inspect.signature(probe.keywords)),
    }


def test_functions_cannot_be_instantiated():
    with pytest.raises(TypeError):
        type(probe.nothing)()


def test_the_type_is_named_after_its_module_and_documents_itself():
    kind = type(probe.keywords)
    assert (kind.__module__, kind.__name__, kind.__qualname__) == ("_frameprobe", "native_function", "native_function")
    assert kind.__doc__ == "A function of a native module, bound and checked by its declared signature."
    # each function keeps its own text, which a plain attribute lookup (pydoc's) finds first
    assert object.__getattribute__(probe.keywords, "__doc__") == "Bind keyword-only parameters."
    assert vars(probe.index) == {"__doc__": None} and probe.index.__doc__ is None


def test_set_on_a_class_a_function_binds_as_a_def_function_does():
    class Holder:
        index = probe.index
        keywords = probe.keywords

    holder = Holder()
    assert Holder.index is probe.index and probe.index.__get__(None, Holder) is probe.index
    bound = holder.index
    assert type(bound) is types.MethodType and bound.__self__ is holder and bound.__func__ is probe.index
    # the instance is the first positional argument, through the bound method or a direct call
    assert bound(3.9) == (holder, 3) and holder.index(cell_idx=True) == (holder, 1)
    assert Holder.index("layout", 2) == ("layout", 2)
    assert type_error(lambda: holder.keywords(text="t", number=1)) == (
        "keywords() takes 0 positional arguments but 1 positional argument (and 2 keyword-only arguments) were given"
    )
    assert type_error(holder.keywords) == "keywords() takes 0 positional arguments but 1 was given"


def test_identity_hash_equality_and_repr():
    f, g = probe.keywords, probe.index
    assert f == f and f != g and not (f == g)
    assert hash(f) == object.__hash__(f) and {f: 1, g: 2}[f] == 1
    assert repr(g) == f"<function index at {id(g):#x}>"


def test_the_collector_sees_what_a_function_holds():
    f = probe.keywords
    held = [vars(probe), vars(builtins), f.__annotations__, f.__kwdefaults__, f.__signature__, type(f), *f.__kwdefaults__.values()]
    referents = gc.get_referents(f)
    assert gc.is_tracked(f)
    assert [h for h in held if not any(r is h for r in referents)] == []


def test_methods_pickling_and_weak_references_leave_reference_counts_alone():
    class Holder:
        index = probe.index

    f, holder = probe.index, Holder()

    def run():
        holder.index(1)
        bound = holder.index
        bound(2)
        f.__get__(None, Holder)
        pickle.loads(pickle.dumps(f))
        copy.deepcopy(f)
        weakref.ref(f)()

    run()
    gc.collect()
    before = [sys.getrefcount(f), sys.getrefcount(holder), weakref.getweakrefcount(f)]
    for _ in range(2000):
        run()
    gc.collect()
    assert [sys.getrefcount(f), sys.getrefcount(holder), weakref.getweakrefcount(f)] == before
