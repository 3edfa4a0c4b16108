// Top cells, the unnamed ones among them, and the sweep that removes those pass by pass.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/layout.hpp"

namespace cellbank {

using frame::Args;
using frame::Namespace;
using frame::Ref;

namespace {

frame::Name lower{"lower"};
frame::Text unnamed{"unnamed"};

Ref get_top_cell_idxs_body(const Namespace&, const Args<1>& args) {
    auto [cellbank] = args.values();
    Ref idxs = frame::new_list();
    Ref cells = host::top_cells(cellbank);
    Ref iterator = frame::iterate(cells.get());
    while (Ref cell = frame::next(iterator.get())) {
        Ref idx = host::cell_index(cell.get());
        frame::append(idxs.get(), idx.get());
    }
    return idxs;
}

// Only kfactory's record counts, never the name stored in the KLayout cell.
bool is_unnamed(PyObject* record) {
    Ref name = host::record_name(record);
    Ref lowered = frame::call_method(name.get(), lower);
    return frame::check_status(PySequence_Contains(lowered.get(), unnamed.get())) == 1;
}

Ref get_unnamed_top_cell_idxs_body(const Namespace& ns, const Args<1>& args) {
    auto [cellbank] = args.values();
    Ref unnamed_idxs = frame::new_list();
    Ref top_idxs = call_module_function(ns, function_names::get_top_cell_idxs, cellbank);
    Ref iterator = frame::iterate(top_idxs.get());
    while (Ref idx = frame::next(iterator.get())) {
        Ref tkcells = host::tkcells(cellbank);
        Ref record = host::record_of(tkcells.get(), idx.get());
        if (record.get() == Py_None) continue;
        if (is_unnamed(record.get())) frame::append(unnamed_idxs.get(), idx.get());
    }
    return unnamed_idxs;
}

// deleted.extend(idxs)
void extend(PyObject* deleted, PyObject* idxs) { frame::check(PySequence_InPlaceConcat(deleted, idxs)); }

Ref delete_unnamed_top_cells_body(const Namespace& ns, const Args<1>& args) {
    auto [cellbank] = args.values();
    Ref deleted = frame::new_list();
    Ref idxs = call_module_function(ns, function_names::get_unnamed_top_cell_idxs, cellbank);
    // Each pass looks at the layout as the previous one left it, so a cell whose last
    // parent went in this pass is examined in the next.
    while (frame::truthy(idxs.get())) {
        call_module_function(ns, function_names::delete_cells, cellbank, idxs.get());
        extend(deleted.get(), idxs.get());
        idxs = call_module_function(ns, function_names::get_unnamed_top_cell_idxs, cellbank);
    }
    return deleted;
}

}  // namespace

const frame::Signature get_top_cell_idxs{
    .name = "_get_top_cell_idxs",
    .returns = "list[int]",
    .doc = "Return the top KCells.",
    .body = frame::body<cellbank_only_params, get_top_cell_idxs_body>,
};

const frame::Signature get_unnamed_top_cell_idxs{
    .name = "_get_unnamed_top_cell_idxs",
    .returns = "list[int]",
    .body = frame::body<cellbank_only_params, get_unnamed_top_cell_idxs_body>,
};

const frame::Signature delete_unnamed_top_cells{
    .name = "_delete_unnamed_top_cells",
    .returns = "list[int]",
    .body = frame::body<cellbank_only_params, delete_unnamed_top_cells_body>,
};

}  // namespace cellbank
