// One native function type for every exposed function, driven by a declarative signature.
#pragma once

#include "frame/namespace.hpp"

#include <array>
#include <cstddef>
#include <span>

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

// The bound arguments, in parameter order, as the body sees them (borrowed).
class Args {
public:
    Args(PyObject* const* values, size_t count) noexcept : values_(values), count_(count) {}

    // `auto [a, b] = args.take<2>();` names the parameters in the body; N must be the
    // function's parameter count.
    template <size_t N>
    std::array<PyObject*, N> take() const {
        if (N != count_) wrong_count();
        std::array<PyObject*, N> out{};
        for (size_t i = 0; i < N; ++i) out[i] = values_[i];
        return out;
    }

private:
    [[noreturn]] static void wrong_count();
    PyObject* const* values_;
    size_t count_;
};

using Body = Ref (*)(const Namespace& ns, const Args& args);

struct Signature {
    const char* name;
    std::span<const Param> params;
    const char* returns;                            // annotation text of the result
    const char* doc = nullptr;                      // nullptr: no documentation text
    bool doc_starts_with_signature = false;         // first line of __doc__ is the signature
    ResultCheck result = ResultCheck::Any;
    Body body = nullptr;
};

// Creates the type of the native functions of `module`, "<module name>.native_function";
// called once per process, when that module is executed.
void ready_function_type(PyObject* module);

// A new function object for `sig` in `module`'s namespace.
Ref make_function(const Signature& sig, PyObject* module);

// The function's own signature line, "name(a: str, *, b: str = '') -> R".
Ref signature_text(const Signature& sig);

}  // namespace frame
