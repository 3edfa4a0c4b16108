// _frameprobe: probe functions for testing the native frame directly, one per kind of
// parameter and result the modules use. Built for the tests only, never installed.
#include "frame/call.hpp"
#include "frame/module.hpp"

#include <new>
#include <stdexcept>

namespace {

// The probe's names: its functions', and the global that lookup_target reads.
namespace names {
// Builds a Python module whose functions each exercise one path through the frame: binding and
// checking arguments, checking results, looking up a global, turning C++ exceptions into Python
// ones, and leaking on purpose. A call passes through a parameter table, which binds it into Args,
// and then a small body; a Signature ties the two to a name and the declared result. The bodies
// keep no state, so what a test sees comes from the tables, the frame and the objects it passed
// in.
FRAME_NAME(positional);
FRAME_NAME(keywords);
FRAME_NAME(varargs);
FRAME_NAME(index);
FRAME_NAME(nothing);
FRAME_NAME(hand_back_list);
FRAME_NAME(hand_back_str);
FRAME_NAME(lookup_target);
FRAME_NAME(fail_with_memory);
FRAME_NAME(fail_with_cpp);
FRAME_NAME(leak_reference);
FRAME_NAME(leak_block);
FRAME_NAME(target);
}  // namespace names

// Hands the bound arguments back as a tuple, so tests see binding and conversion.
template <size_t N>
frame::Ref echo(const frame::Namespace&, const frame::Args<N>& args) {
    const auto values = args.values();
    frame::Ref out = frame::check(PyTuple_New(N));
    // PyTuple_SET_ITEM takes over a reference, while the values are only borrowed. So each one
    // gets a reference of its own, which release() hands to the tuple; without it the tuple would
    // later drop a reference it never had.
    for (size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(out.get(), i, frame::Ref::borrow(values[i]).release());
    return out;
}

// Returns its argument unchanged, so the caller decides which object meets the result check of the
// signature in use.
frame::Ref hand_back(const frame::Namespace&, const frame::Args<1>& args) {
    auto [value] = args.values();
    return frame::Ref::borrow(value);
}

// The lookup runs on each call, so the answer is whatever the name is bound to at that moment.
frame::Ref lookup_target(const frame::Namespace& ns, const frame::Args<0>&) { return ns.lookup(names::target); }

// Leaves the body as a C++ exception with no Python error set, so the frame has to supply one.
frame::Ref fail_with_memory(const frame::Namespace&, const frame::Args<0>&) { throw std::bad_alloc(); }

// Like std::bad_alloc this derives from std::exception, so the pair shows whether the two are told
// apart.
frame::Ref fail_with_cpp(const frame::Namespace&, const frame::Args<0>&) {
    throw std::runtime_error("not a Python error");
}

// Deliberate leaks, for proving that the reference-leak hunt finds one: a reference to
// the argument that is never given back, and a fresh list that is never freed.
frame::Ref leak_reference(const frame::Namespace&, const frame::Args<1>& args) {
    auto [value] = args.values();
    // borrow() adds a reference and release() gives up the Ref without dropping it, so every call
    // leaves the argument's count one higher.
    static_cast<void>(frame::Ref::borrow(value).release());
    return frame::none();
}

frame::Ref leak_block(const frame::Namespace&, const frame::Args<0>&) {
    // Here the number of live objects grows, where leak_reference only raises the count of an
    // object that already exists.
    static_cast<void>(frame::new_list().release());
    return frame::none();
}

// The number of rows must agree with the N of the echo bound to the table, here echo<5>.
constexpr frame::Param positional_params[] = {
    {"a", frame::Kind::PositionalOrKeyword, "str", frame::Check::Str},
    {"b", frame::Kind::PositionalOrKeyword, "str | None", frame::Check::StrOrNone},
    {"c", frame::Kind::PositionalOrKeyword, "dict[str, Any]", frame::Check::Dict},
    {"d", frame::Kind::PositionalOrKeyword, "list[float]", frame::Check::List},
    {"e", frame::Kind::PositionalOrKeyword, "Any"},
};

// The first two are required and the rest have defaults: keywords(number=1.0, text="x") gives
// ("x", 1.0, None, "", "success"), in table order rather than call order.
constexpr frame::Param keyword_params[] = {
    {"text", frame::Kind::KeywordOnly, "str", frame::Check::Str},
    {"number", frame::Kind::KeywordOnly, "float", frame::Check::Float},
    {"maybe", frame::Kind::KeywordOnly, "str | None", frame::Check::StrOrNone, frame::Default::none()},
    {"label", frame::Kind::KeywordOnly, "str", frame::Check::Str, frame::Default::str("")},
    {"status", frame::Kind::KeywordOnly, "SimulationStatus", frame::Check::Any, frame::Default::str("success")},
};

// The collected arguments arrive as one tuple, hence echo<2>: varargs("a", "b") gives (("a", "b"),
// True).
constexpr frame::Param varargs_params[] = {
    {"names", frame::Kind::VarPositional, "str"},
    {"flag", frame::Kind::KeywordOnly, "bool", frame::Check::Any, frame::Default::yes()},
};

constexpr frame::Param index_params[] = {
    {"layout", frame::Kind::PositionalOrKeyword, "kf.KCLayout"},
    {"cell_idx", frame::Kind::PositionalOrKeyword, "int", frame::Check::Integer},
};

// Shared by both hand_back signatures and leak_reference; it names no check, so the value's type
// is left to the result check.
constexpr frame::Param one_value[] = {{"value", frame::Kind::PositionalOrKeyword, "Any"}};

const frame::Signature positional{.name = names::positional,
                                  .returns = "tuple",
                                  .doc = "Bind positional-or-keyword parameters.\n\nReturns them as a tuple.",
                                  .doc_starts_with_signature = true,
                                  .body = frame::body<positional_params, echo<5>>};
const frame::Signature keywords{.name = names::keywords,
                                .returns = "tuple",
                                .doc = "Bind keyword-only parameters.",
                                .body = frame::body<keyword_params, echo<5>>};
const frame::Signature varargs{.name = names::varargs,
                               .returns = "tuple",
                               .doc = "Collect positional arguments.",
                               .doc_starts_with_signature = true,
                               .body = frame::body<varargs_params, echo<2>>};
const frame::Signature index{.name = names::index, .returns = "tuple", .body = frame::body<index_params, echo<2>>};
const frame::Signature nothing{
    .name = names::nothing, .returns = "tuple", .body = frame::body<frame::no_params, echo<0>>};
const frame::Signature hand_back_list{.name = names::hand_back_list,
                                      .returns = "list[int]",
                                      .result = frame::ResultCheck::ListOrNone,
                                      .body = frame::body<one_value, hand_back>};
const frame::Signature hand_back_str{.name = names::hand_back_str,
                                     .returns = "str | None",
                                     .result = frame::ResultCheck::StrOrNone,
                                     .body = frame::body<one_value, hand_back>};
// From here on the variables are named apart from the Python functions, because the bodies above
// already use those names in this namespace.
const frame::Signature lookup{
    .name = names::lookup_target, .returns = "Any", .body = frame::body<frame::no_params, lookup_target>};
const frame::Signature memory{
    .name = names::fail_with_memory, .returns = "None", .body = frame::body<frame::no_params, fail_with_memory>};
const frame::Signature foreign{
    .name = names::fail_with_cpp, .returns = "None", .body = frame::body<frame::no_params, fail_with_cpp>};
const frame::Signature leaking_reference{
    .name = names::leak_reference, .returns = "None", .body = frame::body<one_value, leak_reference>};
const frame::Signature leaking_block{
    .name = names::leak_block, .returns = "None", .body = frame::body<frame::no_params, leak_block>};

// A signature missing from this table never reaches the module.
const frame::Signature* const functions[] = {&positional, &keywords,       &varargs,           &index,
                                             &nothing,    &hand_back_list, &hand_back_str,     &lookup,
                                             &memory,     &foreign,        &leaking_reference, &leaking_block};

void import_steps(frame::ModuleBuilder& m) { m.functions(functions); }

}  // namespace

FRAME_MODULE(_frameprobe, "Probe functions of the native frame.", import_steps)
