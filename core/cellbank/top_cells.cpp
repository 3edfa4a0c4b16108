// Top cells, the unnamed ones among them, and the sweep that removes those pass by pass.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/layout.hpp"

namespace cellbank {

namespace {

frame::Text unnamed{"unnamed"};

frame::Ref get_top_cell_idxs_body(const frame::Namespace&, const frame::Args<1>& args) {
    auto [cellbank] = args.values();
    frame::Ref idxs = frame::new_list();
    frame::Ref cells = host::top_cells(cellbank);
    frame::Ref iterator = frame::iterate(cells.get());
    while (frame::Ref cell = frame::next(iterator.get())) {
        frame::Ref idx = host::cell_index(cell.get());
        frame::append(idxs.get(), idx.get());
    }
    return idxs;
}

// Only kfactory's record counts, never the name stored in the KLayout cell.
bool is_unnamed(PyObject* record) {
    frame::Ref name = host::record_name(record);
    frame::Ref lowered = frame::call_method(name.get(), host::names::lower);
    return frame::check_status(PySequence_Contains(lowered.get(), unnamed.get())) == 1;
}

frame::Ref get_unnamed_top_cell_idxs_body(const frame::Namespace& ns, const frame::Args<1>& args) {
    auto [cellbank] = args.values();
    frame::Ref unnamed_idxs = frame::new_list();
    frame::Ref top_idxs = frame::global(ns, function_names::get_top_cell_idxs)(cellbank);
    frame::Ref iterator = frame::iterate(top_idxs.get());
    while (frame::Ref idx = frame::next(iterator.get())) {
        frame::Ref tkcells = host::tkcells(cellbank);
        frame::Ref record = host::record_of(tkcells.get(), idx.get());
        if (record.get() == Py_None) continue;
        if (is_unnamed(record.get())) frame::append(unnamed_idxs.get(), idx.get());
    }
    return unnamed_idxs;
}

frame::Ref delete_unnamed_top_cells_body(const frame::Namespace& ns, const frame::Args<1>& args) {
    auto [cellbank] = args.values();
    frame::Ref deleted = frame::new_list();
    frame::Ref idxs = frame::global(ns, function_names::get_unnamed_top_cell_idxs)(cellbank);
    // Each pass looks at the layout as the previous one left it, so a cell whose last
    // parent went in this pass is examined in the next.
    while (frame::truthy(idxs.get())) {
        frame::global(ns, function_names::delete_cells)(cellbank, idxs.get());
        frame::extend(deleted.get(), idxs.get());
        idxs = frame::global(ns, function_names::get_unnamed_top_cell_idxs)(cellbank);
    }
    return deleted;
}

}  // namespace

const frame::Signature get_top_cell_idxs{
    .name = function_names::get_top_cell_idxs,
    .returns = "list[int]",
    .doc = "Return the top KCells.",
    .body = frame::body<cellbank_only_params, get_top_cell_idxs_body>,
};

const frame::Signature get_unnamed_top_cell_idxs{
    .name = function_names::get_unnamed_top_cell_idxs,
    .returns = "list[int]",
    .body = frame::body<cellbank_only_params, get_unnamed_top_cell_idxs_body>,
};

const frame::Signature delete_unnamed_top_cells{
    .name = function_names::delete_unnamed_top_cells,
    .returns = "list[int]",
    .body = frame::body<cellbank_only_params, delete_unnamed_top_cells_body>,
};

}  // namespace cellbank
