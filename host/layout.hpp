// The shared kfactory layout (hx.cellbank), the KLayout layout beneath it and its cells.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "frame/statements.hpp"
#include "host/names.hpp"

namespace host {

// The keywords of the layout calls below, and the one text value they pass.
inline frame::NameTuple clear_keywords{&names::keep_layers};
inline frame::NameTuple read_keywords{&names::update_kcl_meta_data, &names::register_cells, &names::test_merge};
inline frame::Text overwrite{"overwrite"};
inline frame::NameTuple write_keywords{&names::convert_external_cells};

// ---- the kfactory layout ---------------------------------------------------------------

// hx.cellbank: the shared layout, read anew from the `hx` binding at every use.
inline frame::Ref shared_layout(const frame::Namespace& ns) {
    frame::Ref hx = ns.lookup(names::hx);
    return frame::attr(hx.get(), names::cellbank);
}

// cellbank.kcells: cell index -> KCell.
inline frame::Ref kcells(PyObject* cellbank) { return frame::attr(cellbank, names::kcells); }

// cellbank.tkcells: cell index -> kfactory's cell record.
inline frame::Ref tkcells(PyObject* cellbank) { return frame::attr(cellbank, names::tkcells); }

// kcell.factory_name: the name of the factory that made the cell (str or None); empty when
// the read raised one of `expected`. Most cells of a layout may take that path, and
// raising a C++ exception through KLayout's many unwind tables costs more than the read.
inline frame::Ref factory_name(PyObject* kcell, frame::Expected expected = {}) {
    return frame::expect(PyObject_GetAttr(kcell, names::factory_name.get()), expected);
}

// record.name: the cell name of a tkcells record.
inline frame::Ref record_name(PyObject* record) { return frame::attr(record, names::name); }

// tkcells.get(idx, None)
inline frame::Ref record_of(PyObject* tkcells, PyObject* idx) {
    if (PyDict_CheckExact(tkcells)) {
        frame::Ref record = frame::dict_get(tkcells, idx);
        return record ? std::move(record) : frame::none();
    }
    return frame::call_method(tkcells, names::get, idx, Py_None);
}

// tkcells.pop(idx, None); an index without a record is no error.
inline void drop_record(PyObject* tkcells, PyObject* idx) {
    if (PyDict_CheckExact(tkcells)) {
#if PY_VERSION_HEX >= 0x030D0000
        frame::check_status(PyDict_Pop(tkcells, idx, nullptr));
#else
        if (frame::check_status(PyDict_Contains(tkcells, idx)) == 1) frame::check_status(PyDict_DelItem(tkcells, idx));
#endif
        return;
    }
    frame::call_method(tkcells, names::pop, idx, Py_None);
}

// for idx, record in tkcells.items(): visit(idx, record)
// An exact dict is walked in place and, like the interpreter's own walk, refuses to go on
// once its size has changed; anything else is walked through its items().
template <class Visit>
void for_each_record(PyObject* tkcells, Visit&& visit) {
    if (PyDict_CheckExact(tkcells)) {
        const Py_ssize_t size = PyDict_Size(tkcells);
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        for (;;) {
            if (PyDict_Size(tkcells) != size)
                frame::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!PyDict_Next(tkcells, &position, &key, &value)) return;
            // The visit may run Python code that drops the dict's own references.
            frame::Ref idx = frame::Ref::borrow(key);
            frame::Ref record = frame::Ref::borrow(value);
            visit(idx.get(), record.get());
        }
    }
    frame::Ref items = frame::call_method(tkcells, names::items);
    frame::Ref pairs = frame::unpacked_pairs(items.get());
    frame::Ref iterator = frame::iterate(pairs.get());
    while (frame::Ref pair = frame::next(iterator.get())) {
        visit(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1));
    }
}

// cellbank.clear(keep_layers=False): every cell removed, the layers dropped.
inline void clear_layout(PyObject* cellbank) {
    frame::call_method_kw(cellbank, names::clear, std::array{Py_False}, clear_keywords);
}

// cellbank.read(path, update_kcl_meta_data="overwrite", register_cells=True, test_merge=False)
inline void read_layout(PyObject* cellbank, PyObject* path) {
    frame::call_method_kw(cellbank, names::read, std::array{path, overwrite.get(), Py_True, Py_False}, read_keywords);
}

// cellbank.write(path, convert_external_cells=True): the format follows the file name.
inline void write_layout(PyObject* cellbank, PyObject* path) {
    frame::call_method_kw(cellbank, names::write, std::array{path, Py_True}, write_keywords);
}

// ---- the KLayout layout (cellbank.layout) ---------------------------------------------

// cellbank.layout
inline frame::Ref kdb_layout(PyObject* cellbank) { return frame::attr(cellbank, names::layout); }

// cellbank.layout.cell(idx), which raises RuntimeError when no cell has that index; empty
// when the call raised one of `expected` (as factory_name: an index without a cell is an
// ordinary answer of this lookup).
inline frame::Ref layout_cell(PyObject* cellbank, PyObject* idx, frame::Expected expected = {}) {
    // `cellbank.layout` is part of the expression the caller's except clause covers.
    frame::Ref layout = frame::expect(PyObject_GetAttr(cellbank, names::layout.get()), expected);
    if (!layout) return layout;
    std::array<PyObject*, 2> slots{layout.get(), idx};
    return frame::expect(
        PyObject_VectorcallMethod(names::cell.get(), slots.data(), 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr),
        expected);
}

// cellbank.layout.top_cells()
inline frame::Ref top_cells(PyObject* cellbank) {
    frame::Ref layout = kdb_layout(cellbank);
    return frame::call_method(layout.get(), names::top_cells);
}

// cellbank.layout.delete_cells(idxs), all in one call.
inline void delete_layout_cells(PyObject* cellbank, PyObject* idxs) {
    frame::Ref layout = kdb_layout(cellbank);
    frame::call_method(layout.get(), names::delete_cells, idxs);
}

// cellbank.layout.layer_indexes()
inline frame::Ref layer_indexes(PyObject* cellbank) {
    frame::Ref layout = kdb_layout(cellbank);
    return frame::call_method(layout.get(), names::layer_indexes);
}

// cellbank.layout.layer_infos()
inline frame::Ref layer_infos(PyObject* cellbank) {
    frame::Ref layout = kdb_layout(cellbank);
    return frame::call_method(layout.get(), names::layer_infos);
}

// cellbank.layout.insert_layer_at(idx, info)
inline void insert_layer_at(PyObject* cellbank, PyObject* idx, PyObject* info) {
    frame::Ref layout = kdb_layout(cellbank);
    frame::call_method(layout.get(), names::insert_layer_at, idx, info);
}

// ---- KLayout cells ---------------------------------------------------------------------

// cell._destroyed(): the object no longer names a live cell.
inline bool cell_destroyed(PyObject* cell) {
    frame::Ref destroyed = frame::call_method(cell, names::destroyed);
    return frame::truthy(destroyed.get());
}

// cell.each_parent_cell(): the indices of the cells that place it directly.
inline frame::Ref parent_cells(PyObject* cell) { return frame::call_method(cell, names::each_parent_cell); }

// cell.locked = False
inline void unlock_cell(PyObject* cell) { frame::set_attr(cell, names::locked, Py_False); }

// cell.cell_index()
inline frame::Ref cell_index(PyObject* cell) { return frame::call_method(cell, names::cell_index); }

}  // namespace host
