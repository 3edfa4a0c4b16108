// Factory names of cells, the factory index of a layout, and duplicate cell names.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/collections.hpp"
#include "host/layout.hpp"

namespace cellbank {

using frame::Args;
using frame::Kind;
using frame::Namespace;
using frame::Param;
using frame::Ref;

namespace {

Ref maybe_get_factory_name_body(const Namespace&, const Args<1>& args) {
    auto [kcell] = args.values();
    // A cell that no factory registered has no factory name; the frame checks that a name
    // read is a str or None.
    Ref factory_name = host::factory_name(kcell, {PyExc_AttributeError, PyExc_ValueError});
    return factory_name ? std::move(factory_name) : frame::none();
}

Ref factory_name_to_cell_idxs_body(const Namespace& ns, const Args<1>& args) {
    auto [cellbank] = args.values();
    Ref index = frame::check(PyDict_New());
    Ref kcells = host::kcells(cellbank);
    // dict(kcells): a copy taken once, so the walk does not see the layout change.
    Ref cells = frame::call(reinterpret_cast<PyObject*>(&PyDict_Type), kcells.get());
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(cells.get(), &position, &key, &value)) {
        Ref idx = Ref::borrow(key);
        Ref kcell = Ref::borrow(value);
        Ref factory_name = call_module_function(ns, function_names::maybe_get_factory_name, kcell.get());
        if (!frame::truthy(factory_name.get())) continue;
        Ref idxs = frame::dict_get(index.get(), factory_name.get());
        if (!idxs) {
            idxs = frame::new_list();
            frame::check_status(PyDict_SetItem(index.get(), factory_name.get(), idxs.get()));
        }
        frame::append(idxs.get(), idx.get());
    }
    return index;
}

frame::Name max_builtin{"max"};

Ref remove_duplicate_cell_names_body(const Namespace& ns, const Args<1>& args) {
    auto [cellbank] = args.values();
    Ref name_to_idxs = host::defaultdict_of_sets(ns);
    Ref tkcells = host::tkcells(cellbank);
    host::for_each_record(tkcells.get(), [&](PyObject* idx, PyObject* record) {
        Ref name = host::record_name(record);
        Ref group = frame::check(PyObject_GetItem(name_to_idxs.get(), name.get()));
        host::set_add(group.get(), idx);
    });

    Ref max = ns.builtin(max_builtin);
    Ref to_delete = frame::check(PySet_New(nullptr));
    Ref groups = frame::check(PyMapping_Values(name_to_idxs.get()));
    Ref iterator = frame::iterate(groups.get());
    while (Ref group = frame::next(iterator.get())) {
        const Py_ssize_t members = PyObject_Size(group.get());
        if (members < 0) frame::propagate();
        if (members < 2) continue;
        Ref keeper = frame::call(max.get(), group.get());
        host::set_remove(group.get(), keeper.get());
        Ref others = frame::iterate(group.get());
        while (Ref idx = frame::next(others.get())) frame::check_status(PySet_Add(to_delete.get(), idx.get()));
    }
    return call_module_function(ns, function_names::delete_cells, cellbank, to_delete.get());
}

constexpr Param maybe_get_factory_name_params[] = {
    {"kcell", Kind::PositionalOrKeyword, "Any"},
};

}  // namespace

const frame::Signature maybe_get_factory_name{
    .name = "_maybe_get_factory_name",
    .returns = "str | None",
    .result = frame::ResultCheck::StrOrNone,
    .body = frame::body<maybe_get_factory_name_params, maybe_get_factory_name_body>,
};

const frame::Signature factory_name_to_cell_idxs{
    .name = "_factory_name_to_cell_idxs",
    .returns = "dict[str, list[int]]",
    .body = frame::body<cellbank_only_params, factory_name_to_cell_idxs_body>,
};

const frame::Signature remove_duplicate_cell_names{
    .name = "_remove_duplicate_cell_names",
    .returns = "list[int]",
    .doc = "Remove duplicate cell names in CELLBANK.",
    .result = frame::ResultCheck::ListOrNone,
    .body = frame::body<cellbank_only_params, remove_duplicate_cell_names_body>,
};

}  // namespace cellbank
