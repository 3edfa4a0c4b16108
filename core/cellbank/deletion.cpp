// Cascading deletion: a cell goes together with every cell that places it, and the host
// database hears of the factories concerned before the layout is touched.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/database.hpp"
#include "host/layout.hpp"

#include <vector>

namespace cellbank {

using frame::Args;
using frame::Check;
using frame::Kind;
using frame::Namespace;
using frame::Param;
using frame::Ref;

namespace {

// cellbank.tkcells.pop(idx, None)
void drop_record(PyObject* cellbank, PyObject* idx) {
    Ref tkcells = host::tkcells(cellbank);
    host::drop_record(tkcells.get(), idx);
}

Ref sorted_list(PyObject* iterable) {
    Ref list = frame::check(PySequence_List(iterable));
    frame::check_status(PyList_Sort(list.get()));
    return list;
}

Ref all_cell_idxs_to_delete_body(const Namespace&, const Args<2>& args) {
    auto [cellbank, cell_idxs] = args.values();
    Ref to_delete = frame::check(PySet_New(nullptr));
    Ref distinct = frame::check(PySet_New(cell_idxs));
    Ref ascending = sorted_list(distinct.get());
    std::vector<Ref> stack;
    stack.reserve(static_cast<size_t>(PyList_GET_SIZE(ascending.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ascending.get()); ++i) {
        stack.push_back(Ref::borrow(PyList_GET_ITEM(ascending.get(), i)));
    }
    // The largest index first; parents pushed on top are examined before older entries.
    while (!stack.empty()) {
        Ref idx = std::move(stack.back());
        stack.pop_back();
        if (frame::check_status(PySet_Contains(to_delete.get(), idx.get())) == 1) continue;
        // A RuntimeError: no cell has that index (any longer).
        Ref cell = host::layout_cell(cellbank, idx.get(), {PyExc_RuntimeError});
        if (!cell || host::cell_destroyed(cell.get())) {
            drop_record(cellbank, idx.get());
            continue;
        }
        frame::check_status(PySet_Add(to_delete.get(), idx.get()));
        Ref parents = host::parent_cells(cell.get());
        Ref iterator = frame::iterate(parents.get());
        while (Ref parent = frame::next(iterator.get())) stack.push_back(std::move(parent));
    }
    return sorted_list(to_delete.get());
}

// The factories of the cells about to go are marked "UNKNOWN" and saved again, and their
// components dropped: three batched calls, made also when there is nothing to delete.
void mark_factories_unknown(const Namespace& ns, PyObject* all_cell_idxs) {
    Ref idxs = frame::check(PySequence_Tuple(all_cell_idxs));
    Ref factories = host::factories_by_idxs(ns, idxs.get());
    Ref records = host::factory_records(factories.get());
    const Py_ssize_t count = PyTuple_GET_SIZE(records.get());
    for (Py_ssize_t i = 0; i < count; ++i) host::mark_unknown(PyTuple_GET_ITEM(records.get(), i));
    host::add_factories(ns, records.get());
    Ref names = frame::check(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(names.get(), i, host::factory_record_name(PyTuple_GET_ITEM(records.get(), i)).release());
    }
    host::remove_components_by_factories(ns, names.get());
}

Ref delete_cells_body(const Namespace& ns, const Args<2>& args) {
    auto [cellbank, cell_idxs] = args.values();
    Ref all_cell_idxs = call_module_function(ns, function_names::all_cell_idxs_to_delete, cellbank, cell_idxs);
    mark_factories_unknown(ns, all_cell_idxs.get());

    // Every record goes before its cell, and every cell is unlocked before the one batch.
    Ref valid_idxs = frame::new_list();
    Ref iterator = frame::iterate(all_cell_idxs.get());
    while (Ref idx = frame::next(iterator.get())) {
        // A RuntimeError anywhere in the step: no cell has that index (any longer).
        const bool done = frame::catching(PyExc_RuntimeError, [&] {
            Ref cell = host::layout_cell(cellbank, idx.get());
            if (host::cell_destroyed(cell.get())) {
                drop_record(cellbank, idx.get());
                return;
            }
            host::unlock_cell(cell.get());
            drop_record(cellbank, idx.get());
            frame::append(valid_idxs.get(), idx.get());
        });
        if (!done) drop_record(cellbank, idx.get());
    }
    if (PyList_GET_SIZE(valid_idxs.get()) > 0) host::delete_layout_cells(cellbank, valid_idxs.get());
    return valid_idxs;
}

Ref delete_cell_body(const Namespace& ns, const Args<2>& args) {
    auto [cellbank, cell_idx] = args.values();
    Ref cell_idxs = frame::check(PyList_New(1));
    PyList_SET_ITEM(cell_idxs.get(), 0, Ref::borrow(cell_idx).release());
    return call_module_function(ns, function_names::delete_cells, cellbank, cell_idxs.get());
}

constexpr Param cell_idxs_params[] = {
    {"cellbank", Kind::PositionalOrKeyword, "kf.KCLayout"},
    {"cell_idxs", Kind::PositionalOrKeyword, "Iterable[int]"},
};

constexpr Param cell_idx_params[] = {
    {"cellbank", Kind::PositionalOrKeyword, "kf.KCLayout"},
    {"cell_idx", Kind::PositionalOrKeyword, "int", Check::Integer},
};

}  // namespace

const frame::Signature all_cell_idxs_to_delete{
    .name = "_all_cell_idxs_to_delete",
    .returns = "list[int]",
    .body = frame::body<cell_idxs_params, all_cell_idxs_to_delete_body>,
};

const frame::Signature delete_cells{
    .name = "_delete_cells",
    .returns = "list[int]",
    .body = frame::body<cell_idxs_params, delete_cells_body>,
};

const frame::Signature delete_cell{
    .name = "_delete_cell",
    .returns = "list[int]",
    .result = frame::ResultCheck::ListOrNone,
    .body = frame::body<cell_idx_params, delete_cell_body>,
};

}  // namespace cellbank
