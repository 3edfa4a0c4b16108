// Cascading deletion: a cell goes together with every cell that places it, and the host
// database hears of the factories concerned before the layout is touched.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/database.hpp"
#include "host/layout.hpp"

#include <vector>

namespace cellbank {

namespace {

// cellbank.tkcells.pop(idx, None)
void drop_record(PyObject* cellbank, PyObject* idx) {
    frame::Ref tkcells = host::tkcells(cellbank);
    host::drop_record(tkcells.get(), idx);
}

frame::Ref sorted_list(PyObject* iterable) {
    frame::Ref list = frame::check(PySequence_List(iterable));
    frame::check_status(PyList_Sort(list.get()));
    return list;
}

frame::Ref all_cell_idxs_to_delete_body(const frame::Namespace&, const frame::Args<2>& args) {
    auto [cellbank, cell_idxs] = args.values();
    frame::Ref to_delete = frame::check(PySet_New(nullptr));
    frame::Ref distinct = frame::check(PySet_New(cell_idxs));
    frame::Ref ascending = sorted_list(distinct.get());
    std::vector<frame::Ref> stack;
    stack.reserve(static_cast<size_t>(PyList_GET_SIZE(ascending.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ascending.get()); ++i) {
        stack.push_back(frame::Ref::borrow(PyList_GET_ITEM(ascending.get(), i)));
    }
    // The largest index first; parents pushed on top are examined before older entries.
    while (!stack.empty()) {
        frame::Ref idx = std::move(stack.back());
        stack.pop_back();
        if (frame::check_status(PySet_Contains(to_delete.get(), idx.get())) == 1) continue;
        // A RuntimeError: no cell has that index (any longer).
        frame::Ref cell = host::layout_cell(cellbank, idx.get(), {PyExc_RuntimeError});
        if (!cell || host::cell_destroyed(cell.get())) {
            drop_record(cellbank, idx.get());
            continue;
        }
        frame::check_status(PySet_Add(to_delete.get(), idx.get()));
        frame::Ref parents = host::parent_cells(cell.get());
        frame::Ref iterator = frame::iterate(parents.get());
        while (frame::Ref parent = frame::next(iterator.get())) stack.push_back(std::move(parent));
    }
    return sorted_list(to_delete.get());
}

// The factories of the cells about to go are marked "UNKNOWN" and saved again, and their
// components dropped: three batched calls, made also when there is nothing to delete.
void mark_factories_unknown(const frame::Namespace& ns, PyObject* all_cell_idxs) {
    frame::Ref idxs = frame::check(PySequence_Tuple(all_cell_idxs));
    frame::Ref factories = host::factories_by_idxs(ns, idxs.get());
    frame::Ref records = host::factory_records(factories.get());
    const Py_ssize_t count = PyTuple_GET_SIZE(records.get());
    for (Py_ssize_t i = 0; i < count; ++i) host::mark_unknown(PyTuple_GET_ITEM(records.get(), i));
    host::add_factories(ns, records.get());
    frame::Ref names = frame::check(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(names.get(), i, host::factory_record_name(PyTuple_GET_ITEM(records.get(), i)).release());
    }
    host::remove_components_by_factories(ns, names.get());
}

frame::Ref delete_cells_body(const frame::Namespace& ns, const frame::Args<2>& args) {
    auto [cellbank, cell_idxs] = args.values();
    frame::Ref all_cell_idxs = frame::global(ns, function_names::all_cell_idxs_to_delete)(cellbank, cell_idxs);
    mark_factories_unknown(ns, all_cell_idxs.get());

    // Every record goes before its cell, and every cell is unlocked before the one batch.
    frame::Ref valid_idxs = frame::new_list();
    frame::Ref iterator = frame::iterate(all_cell_idxs.get());
    while (frame::Ref idx = frame::next(iterator.get())) {
        // A RuntimeError anywhere in the step: no cell has that index (any longer).
        const bool done = frame::catching(PyExc_RuntimeError, [&] {
            frame::Ref cell = host::layout_cell(cellbank, idx.get());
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

frame::Ref delete_cell_body(const frame::Namespace& ns, const frame::Args<2>& args) {
    auto [cellbank, cell_idx] = args.values();
    frame::Ref cell_idxs = frame::check(PyList_New(1));
    PyList_SET_ITEM(cell_idxs.get(), 0, frame::Ref::borrow(cell_idx).release());
    return frame::global(ns, function_names::delete_cells)(cellbank, cell_idxs.get());
}

constexpr frame::Param cell_idxs_param[] = {
    {"cell_idxs", frame::Kind::PositionalOrKeyword, "Iterable[int]"},
};
constexpr auto cell_idxs_params = frame::joined(cellbank_only_params, cell_idxs_param);

constexpr frame::Param cell_idx_param[] = {
    {"cell_idx", frame::Kind::PositionalOrKeyword, "int", frame::Check::Integer},
};
constexpr auto cell_idx_params = frame::joined(cellbank_only_params, cell_idx_param);

}  // namespace

const frame::Signature all_cell_idxs_to_delete{
    .name = function_names::all_cell_idxs_to_delete,
    .returns = "list[int]",
    .body = frame::body<cell_idxs_params, all_cell_idxs_to_delete_body>,
};

const frame::Signature delete_cells{
    .name = function_names::delete_cells,
    .returns = "list[int]",
    .body = frame::body<cell_idxs_params, delete_cells_body>,
};

const frame::Signature delete_cell{
    .name = function_names::delete_cell,
    .returns = "list[int]",
    .result = frame::ResultCheck::ListOrNone,
    .body = frame::body<cell_idx_params, delete_cell_body>,
};

}  // namespace cellbank
