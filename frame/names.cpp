#include "frame/names.hpp"

#include "frame/error.hpp"

namespace frame {
namespace {

// Function-local statics: registration runs during static initialisation, in whatever
// order the translation units come, so the registries must exist before first use.
std::vector<Name*>& name_registry() {
    static std::vector<Name*> names;
    return names;
}

std::vector<NameTuple*>& tuple_registry() {
    static std::vector<NameTuple*> tuples;
    return tuples;
}

}  // namespace

Name::Name(const char* text) : text_(text) { name_registry().push_back(this); }

NameTuple::NameTuple(std::initializer_list<const Name*> names) : names_(names) {
    tuple_registry().push_back(this);
}

void intern_names() {
    for (Name* name : name_registry()) {
        if (name->object_ == nullptr) name->object_ = check(PyUnicode_InternFromString(name->text_)).release();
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
