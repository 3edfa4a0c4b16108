// Identifiers and tuples of identifiers, interned once when a module is executed.
#pragma once

#include "frame/ref.hpp"

#include <initializer_list>
#include <vector>

namespace frame {

// One identifier: a module-global name, an attribute or a keyword. Instances are
// namespace-scope objects; they register themselves at load time and receive their
// interned string when the module is executed (intern_names).
class Name {
public:
    explicit Name(const char* text);
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* get() const noexcept { return object_; }  // borrowed, interned
    const char* text() const noexcept { return text_; }

private:
    friend void intern_names();
    const char* text_;
    PyObject* object_ = nullptr;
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

// Interns every registered name and builds every registered tuple; idempotent.
// Raises (PythonError) on failure.
void intern_names();

}  // namespace frame
