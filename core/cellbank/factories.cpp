// Factory names of cells, the factory index of a layout, and duplicate cell names.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/collections.hpp"
#include "host/layout.hpp"

namespace cellbank {

namespace {

frame::Ref maybe_get_factory_name_body(const frame::Namespace&, const frame::Args<1>& args) {
    auto [kcell] = args.values();
    // A cell that no factory registered has no factory name; the frame checks that a name
    // read is a str or None.
    frame::Ref factory_name = host::factory_name(kcell, {PyExc_AttributeError, PyExc_ValueError});
    // An empty Ref is no Python object, so it becomes None here; _factory_name_to_cell_idxs then
    // skips the cell.
    return factory_name ? std::move(factory_name) : frame::none();
}

// Groups cell indexes by factory name in the order of kcells: cells 3 and 5 made by "ring" and a
// cell 7 without a factory give {"ring": [3, 5]}.
frame::Ref factory_name_to_cell_idxs_body(const frame::Namespace& ns, const frame::Args<1>& args) {
    auto [cellbank] = args.values();
    frame::Ref index = frame::check(PyDict_New());
    frame::Ref kcells = host::kcells(cellbank);
    // dict(kcells): a copy taken once, so the walk does not see the layout change.
    frame::Ref cells = frame::call(reinterpret_cast<PyObject*>(&PyDict_Type), kcells.get());
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(cells.get(), &position, &key, &value)) {
        // PyDict_Next lends its references; owning both keeps key and cell alive across the Python
        // call below.
        frame::Ref idx = frame::Ref::borrow(key);
        frame::Ref kcell = frame::Ref::borrow(value);
        frame::Ref factory_name = frame::global(ns, function_names::maybe_get_factory_name)(kcell.get());
        // Skips an empty name as well as None, so neither becomes a key.
        if (!frame::truthy(factory_name.get())) continue;
        frame::Ref idxs = frame::dict_get(index.get(), factory_name.get());
        if (!idxs) {
            idxs = frame::new_list();
            // The dict and idxs share one list object, so the append below reaches the index
            // without storing the list again.
            frame::check_status(PyDict_SetItem(index.get(), factory_name.get(), idxs.get()));
        }
        frame::append(idxs.get(), idx.get());
    }
    return index;
}

// Of the cells sharing a name, the one with the largest index stays. For "ring" at {2, 5, 9}, 9 is
// the keeper and 2 and 5 go to _delete_cells.
frame::Ref remove_duplicate_cell_names_body(const frame::Namespace& ns, const frame::Args<1>& args) {
    auto [cellbank] = args.values();
    frame::Ref name_to_idxs = host::defaultdict_of_sets(ns);
    frame::Ref tkcells = host::tkcells(cellbank);
    host::for_each_record(tkcells.get(), [&](PyObject* idx, PyObject* record) {
        frame::Ref name = host::record_name(record);
        // The subscript makes the defaultdict create and store an empty set for a new name, so
        // group is the stored set and adding to it is enough.
        frame::Ref group = frame::check(PyObject_GetItem(name_to_idxs.get(), name.get()));
        host::set_add(group.get(), idx);
    });

    frame::Ref max = ns.builtin(host::names::max);
    frame::Ref to_delete = frame::check(PySet_New(nullptr));
    frame::Ref groups = frame::check(PyMapping_Values(name_to_idxs.get()));
    frame::Ref iterator = frame::iterate(groups.get());
    while (frame::Ref group = frame::next(iterator.get())) {
        const Py_ssize_t members = PyObject_Size(group.get());
        // A size of -1 means an error is set; without this test it would pass for a group too
        // small to matter.
        if (members < 0) frame::propagate();
        if (members < 2) continue;
        frame::Ref keeper = frame::call(max.get(), group.get());
        // The keeper leaves the set before the iterator is made, since a set that changes size
        // during iteration raises RuntimeError.
        host::set_remove(group.get(), keeper.get());
        frame::Ref others = frame::iterate(group.get());
        while (frame::Ref idx = frame::next(others.get())) frame::check_status(PySet_Add(to_delete.get(), idx.get()));
    }
    // Called even when no name is shared. The deletion cascades to every cell that places one of
    // these, so the returned list can be longer than to_delete.
    return frame::global(ns, function_names::delete_cells)(cellbank, to_delete.get());
}

constexpr frame::Param maybe_get_factory_name_params[] = {
    {"kcell", frame::Kind::PositionalOrKeyword, "Any"},
};

}  // namespace

const frame::Signature maybe_get_factory_name{
    .name = function_names::maybe_get_factory_name,
    .returns = "str | None",
    .result = frame::ResultCheck::StrOrNone,
    .body = frame::body<maybe_get_factory_name_params, maybe_get_factory_name_body>,
};

const frame::Signature factory_name_to_cell_idxs{
    .name = function_names::factory_name_to_cell_idxs,
    .returns = "dict[str, list[int]]",
    .body = frame::body<cellbank_only_params, factory_name_to_cell_idxs_body>,
};

const frame::Signature remove_duplicate_cell_names{
    .name = function_names::remove_duplicate_cell_names,
    .returns = "list[int]",
    .doc = "Remove duplicate cell names in CELLBANK.",
    .result = frame::ResultCheck::ListOrNone,
    .body = frame::body<cellbank_only_params, remove_duplicate_cell_names_body>,
};

}  // namespace cellbank
