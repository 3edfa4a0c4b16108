// Identifiers, constant texts and tuples of identifiers, interned once when a module is
// executed.
#pragma once

#include "frame/ref.hpp"

#include <initializer_list>
#include <vector>

namespace frame {

void intern_names();  // below

namespace detail {

// A constant text, interned once when a module is executed. Instances are namespace-scope
// objects; they register themselves at load time and receive their string then
// (intern_names).
class Interned {
public:
    explicit Interned(const char* text);
    Interned(const Interned&) = delete;
    Interned& operator=(const Interned&) = delete;

    PyObject* get() const noexcept { return object_; }  // borrowed, interned
    const char* text() const noexcept { return text_; }

private:
    friend void frame::intern_names();
    const char* text_;
    PyObject* object_ = nullptr;
};

}  // namespace detail

// One identifier: a module-global name, an attribute or a keyword.
class Name : public detail::Interned {
public:
    using Interned::Interned;
};

// `FRAME_NAME(x);` declares, at namespace scope, the Name `x` whose text is "x": the C++
// identifier and the Python name are one spelling, so a misspelt or missing name does not
// compile, nor does a second declaration of one in the same list. FRAME_NAME_AS(x, "text")
// is for a Python name that no C++ identifier spells (a C++ keyword, a dunder).
// clang-format off
#define FRAME_NAME(id) inline ::frame::Name id{#id}
#define FRAME_NAME_AS(id, text) inline ::frame::Name id{text}
// clang-format on

// A constant text that is no identifier (a file name, a message, a value passed on):
// never an attribute name or a keyword.
class Text : public detail::Interned {
public:
    using Interned::Interned;
};

// A tuple of names, for keyword-argument calls (the `kwnames` of vectorcall).
class NameTuple {
public:
    NameTuple(std::initializer_list<const Name*> names);
    NameTuple(const NameTuple&) = delete;
    NameTuple& operator=(const NameTuple&) = delete;

    PyObject* get() const noexcept { return tuple_; }  // borrowed
    Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(names_.size()); }

private:
    friend void intern_names();
    std::vector<const Name*> names_;
    PyObject* tuple_ = nullptr;
};

// Interns every registered name and text and builds every registered tuple; idempotent.
// Raises (PythonError) on failure.
void intern_names();

}  // namespace frame
