// _frameprobe: probe functions for testing the native frame directly, one per kind of
// parameter and result the modules use. Built for the tests only, never installed.
#include "frame/call.hpp"
#include "frame/module.hpp"

#include <new>
#include <stdexcept>

namespace {

using frame::Args;
using frame::Check;
using frame::Default;
using frame::Kind;
using frame::Namespace;
using frame::Param;
using frame::Ref;
using frame::ResultCheck;
using frame::Signature;

// Hands the bound arguments back as a tuple, so tests see binding and conversion.
template <size_t N>
Ref echo(const Namespace&, const Args<N>& args) {
    const auto values = args.values();
    Ref out = frame::check(PyTuple_New(N));
    for (size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(out.get(), i, Ref::borrow(values[i]).release());
    return out;
}

Ref hand_back(const Namespace&, const Args<1>& args) {
    auto [value] = args.values();
    return Ref::borrow(value);
}

frame::Name target{"target"};

Ref lookup_target(const Namespace& ns, const Args<0>&) { return ns.lookup(target); }

Ref fail_with_memory(const Namespace&, const Args<0>&) { throw std::bad_alloc(); }

Ref fail_with_cpp(const Namespace&, const Args<0>&) { throw std::runtime_error("not a Python error"); }

// Deliberate leaks, for proving that the reference-leak hunt finds one: a reference to
// the argument that is never given back, and a fresh list that is never freed.
Ref leak_reference(const Namespace&, const Args<1>& args) {
    auto [value] = args.values();
    static_cast<void>(Ref::borrow(value).release());
    return frame::none();
}

Ref leak_block(const Namespace&, const Args<0>&) {
    static_cast<void>(frame::new_list().release());
    return frame::none();
}

constexpr Param positional_params[] = {
    {"a", Kind::PositionalOrKeyword, "str", Check::Str},
    {"b", Kind::PositionalOrKeyword, "str | None", Check::StrOrNone},
    {"c", Kind::PositionalOrKeyword, "dict[str, Any]", Check::Dict},
    {"d", Kind::PositionalOrKeyword, "list[float]", Check::List},
    {"e", Kind::PositionalOrKeyword, "Any"},
};

constexpr Param keyword_params[] = {
    {"text", Kind::KeywordOnly, "str", Check::Str},
    {"number", Kind::KeywordOnly, "float", Check::Float},
    {"maybe", Kind::KeywordOnly, "str | None", Check::StrOrNone, Default::none()},
    {"label", Kind::KeywordOnly, "str", Check::Str, Default::str("")},
    {"status", Kind::KeywordOnly, "SimulationStatus", Check::Any, Default::str("success")},
};

constexpr Param varargs_params[] = {
    {"names", Kind::VarPositional, "str"},
    {"flag", Kind::KeywordOnly, "bool", Check::Any, Default::yes()},
};

constexpr Param index_params[] = {
    {"layout", Kind::PositionalOrKeyword, "kf.KCLayout"},
    {"cell_idx", Kind::PositionalOrKeyword, "int", Check::Integer},
};

constexpr Param one_value[] = {{"value", Kind::PositionalOrKeyword, "Any"}};

const Signature positional{
    .name = "positional", .returns = "tuple",
    .doc = "Bind positional-or-keyword parameters.\n\nReturns them as a tuple.",
    .doc_starts_with_signature = true, .body = frame::body<positional_params, echo<5>>};
const Signature keywords{
    .name = "keywords", .returns = "tuple",
    .doc = "Bind keyword-only parameters.", .body = frame::body<keyword_params, echo<5>>};
const Signature varargs{.name = "varargs", .returns = "tuple",
                        .doc = "Collect positional arguments.", .doc_starts_with_signature = true,
                        .body = frame::body<varargs_params, echo<2>>};
const Signature index{.name = "index", .returns = "tuple", .body = frame::body<index_params, echo<2>>};
const Signature nothing{.name = "nothing", .returns = "tuple", .body = frame::body<frame::no_params, echo<0>>};
const Signature hand_back_list{.name = "hand_back_list", .returns = "list[int]",
                               .result = ResultCheck::ListOrNone, .body = frame::body<one_value, hand_back>};
const Signature hand_back_str{.name = "hand_back_str", .returns = "str | None",
                              .result = ResultCheck::StrOrNone, .body = frame::body<one_value, hand_back>};
const Signature lookup{.name = "lookup_target", .returns = "Any", .body = frame::body<frame::no_params, lookup_target>};
const Signature memory{.name = "fail_with_memory", .returns = "None", .body = frame::body<frame::no_params, fail_with_memory>};
const Signature foreign{.name = "fail_with_cpp", .returns = "None", .body = frame::body<frame::no_params, fail_with_cpp>};
const Signature leaking_reference{.name = "leak_reference", .returns = "None",
                                  .body = frame::body<one_value, leak_reference>};
const Signature leaking_block{.name = "leak_block", .returns = "None", .body = frame::body<frame::no_params, leak_block>};

const Signature* const functions[] = {&positional, &keywords, &varargs, &index, &nothing,
                                      &hand_back_list, &hand_back_str, &lookup, &memory, &foreign,
                                      &leaking_reference, &leaking_block};

void import_steps(frame::ModuleBuilder& m) { m.functions(functions); }

}  // namespace

FRAME_MODULE(_frameprobe,
             "Probe functions of the native frame.",
             import_steps)
