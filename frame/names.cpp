#include "frame/names.hpp"

#include "frame/error.hpp"

namespace frame {
namespace {

// Function-local statics: registration runs during static initialisation, in whatever
// order the translation units come, so the registries must exist before first use.
std::vector<detail::Interned*>& text_registry() {
    static std::vector<detail::Interned*> texts;
    return texts;
}

std::vector<NameTuple*>& tuple_registry() {
    static std::vector<NameTuple*> tuples;
    return tuples;
}

}  // namespace

detail::Interned::Interned(const char* text) : text_(text) { text_registry().push_back(this); }

NameTuple::NameTuple(std::initializer_list<const Name*> names) : names_(names) { tuple_registry().push_back(this); }

void intern_names() {
    for (detail::Interned* text : text_registry()) {
        if (text->object_ == nullptr) text->object_ = check(PyUnicode_InternFromString(text->text_)).release();
    }
    for (NameTuple* tuple : tuple_registry()) {
        if (tuple->tuple_ != nullptr) continue;
        Ref items = check(PyTuple_New(tuple->size()));
        Py_ssize_t i = 0;
        for (const Name* name : tuple->names_) PyTuple_SET_ITEM(items.get(), i++, Ref::borrow(name->get()).release());
        tuple->tuple_ = items.release();
    }
}

}  // namespace frame
