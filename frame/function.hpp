// One native function type for every exposed function, driven by a declarative signature.
#pragma once

#include "frame/namespace.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>

namespace frame {

enum class Kind { PositionalOrKeyword, VarPositional, KeywordOnly };

// What the argument check lets through, and what it turns the argument into.
enum class Check {
    Any,        // every value
    Str,        // exactly str
    StrOrNone,  // exactly str, or None
    Dict,       // exactly dict
    List,       // exactly list
    Float,      // any value float conversion accepts; becomes a float
    Integer,    // an int as it is; any other number through int(); anything else refused
};

// A default of a keyword-only parameter.
struct Default {
    enum class Kind { Required, None, True, Text };
    Kind kind = Kind::Required;
    const char* text = nullptr;  // for Text

    static constexpr Default none() { return {Kind::None, nullptr}; }
    static constexpr Default yes() { return {Kind::True, nullptr}; }
    static constexpr Default str(const char* t) { return {Kind::Text, t}; }
};

struct Param {
    const char* name;
    Kind kind;
    const char* annotation;
    Check check = Check::Any;
    Default fallback = {};
};

// Applied to what the body returns, where it hands back another call's result.
enum class ResultCheck { Any, ListOrNone, StrOrNone };

inline constexpr size_t kMaxParams = 16;

// The bound arguments of a function with N parameters, in parameter order, as its body
// sees them (borrowed): `auto [a, b] = args.values();` names them.
template <size_t N>
class Args {
public:
    explicit Args(PyObject* const* values) noexcept : values_(values) {}

    std::array<PyObject*, N> values() const {
        std::array<PyObject*, N> out{};
        for (size_t i = 0; i < N; ++i) out[i] = values_[i];
        return out;
    }

private:
    PyObject* const* values_;
};

// What the frame calls: a body with the bound arguments in parameter order.
using Body = Ref (*)(const Namespace& ns, PyObject* const* values);

template <const auto& Params, Ref (*Function)(const Namespace&, const Args<std::size(Params)>&)>
Ref call_body(const Namespace& ns, PyObject* const* values) {
    return Function(ns, Args<std::size(Params)>(values));
}

// A parameter table together with the body that takes its arguments.
struct Binding {
    std::span<const Param> params;
    Body call;
};

// The binding of a function whose parameter table is `Params`: `Function` must take the
// Args of as many parameters as the table has, and names as many in `args.values()`, and
// the table holds at most kMaxParams rows, or the module does not compile.
template <const auto& Params>
consteval std::span<const Param> parameter_table() {
    // The function object keeps a fixed array of kMaxParams names and defaults.
    static_assert(std::size(Params) <= kMaxParams, "a native function takes at most 16 parameters (kMaxParams)");
    return Params;
}

template <const auto& Params, Ref (*Function)(const Namespace&, const Args<std::size(Params)>&)>
inline constexpr Binding body = {parameter_table<Params>(), call_body<Params, Function>};

// The parameter table of a function without parameters.
inline constexpr std::array<Param, 0> no_params{};

// The number of rows of a parameter table (a C array or a std::array of Param).
template <class Table>
constexpr size_t rows_of() {
    if constexpr (std::is_array_v<Table>) {
        return std::extent_v<Table>;
    } else {
        return std::tuple_size_v<Table>;
    }
}

// The parameters of `first` followed by those of `second`, as one table: rows that several
// functions share are written once.
template <class First, class Second>
constexpr auto joined(const First& first, const Second& second) {
    std::array<Param, rows_of<First>() + rows_of<Second>()> out{};
    size_t i = 0;
    for (const Param& param : first) out[i++] = param;
    for (const Param& param : second) out[i++] = param;
    return out;
}

// The same rows, every one keyword-only.
template <class Table>
constexpr auto keyword_only(const Table& table) {
    std::array<Param, rows_of<Table>()> out{};
    size_t i = 0;
    for (Param param : table) {
        param.kind = Kind::KeywordOnly;
        out[i++] = param;
    }
    return out;
}

struct Signature {
    const Name& name;                               // the function's name in its module
    const char* returns;                            // annotation text of the result
    const char* doc = nullptr;                      // nullptr: no documentation text
    bool doc_starts_with_signature = false;         // first line of __doc__ is the signature
    ResultCheck result = ResultCheck::Any;
    Binding body = {};                              // the parameters and the body
};

// Creates the type of the native functions of `module`, "<module name>.native_function";
// called once per process, when that module is executed.
void ready_function_type(PyObject* module);

// A new function object for `sig` in `module`'s namespace.
Ref make_function(const Signature& sig, PyObject* module);

}  // namespace frame
