// Clearing cells from the shared layout by factory name or, failing that, by cell name.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/layout.hpp"

namespace cellbank {

namespace {

// mapping[key] if the mapping holds the key, else an empty Ref.
frame::Ref lookup_key(PyObject* mapping, PyObject* key) {
    // An exact dict answers in one probe. Anything else, such as a dict subclass or the result of
    // a replaced function, goes through the general protocol, and testing membership first keeps a
    // defaultdict from inserting an entry for a missing key.
    if (PyDict_CheckExact(mapping)) return frame::dict_get(mapping, key);
    if (frame::check_status(PySequence_Contains(mapping, key)) == 0) return frame::Ref();
    return frame::check(PyObject_GetItem(mapping, key));
}

// {record.name: idx for idx, record in tkcells.items()}: a later record wins a shared name.
frame::Ref cell_name_index(PyObject* tkcells) {
    frame::Ref cell2idx = frame::check(PyDict_New());
    host::for_each_record(tkcells, [&](PyObject* idx, PyObject* record) {
        frame::Ref name = host::record_name(record);
        frame::check_status(PyDict_SetItem(cell2idx.get(), name.get(), idx));
    });
    return cell2idx;
}

frame::Ref clear_cells_from_cache_body(const frame::Namespace& ns, const frame::Args<2>& args) {
    auto [factory_names, remove_unnamed] = args.values();
    frame::Ref layout = host::shared_layout(ns);
    frame::Ref fact2cells = frame::global(ns, function_names::factory_name_to_cell_idxs)(layout.get());
    layout = host::shared_layout(ns);
    frame::Ref tkcells = host::tkcells(layout.get());
    frame::Ref cell2idx = cell_name_index(tkcells.get());

    // Both maps are complete before anything is deleted, so every name resolves against the same
    // set of indexes.
    frame::Ref to_delete = frame::new_list();
    const Py_ssize_t count = PyTuple_GET_SIZE(factory_names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(factory_names, i);
        // A factory match wins and the cell name is then not tried. With fact2cells {"ring": [3,
        // 5]} and cell2idx {"wg": 7}, the names ("ring", "wg", "x") give [3, 5, 7]; "x" matches
        // neither and is skipped without an error.
        if (frame::Ref factory_idxs = lookup_key(fact2cells.get(), name)) {
            // The in-place concat extends to_delete itself and returns a new reference to it,
            // which check() adopts and the end of the statement releases.
            frame::check(PySequence_InPlaceConcat(to_delete.get(), factory_idxs.get()));
        } else if (frame::Ref idx = frame::dict_get(cell2idx.get(), name)) {
            frame::append(to_delete.get(), idx.get());
        }
    }

    layout = host::shared_layout(ns);
    // Runs even with an empty list. A name given twice repeats its indexes here, which
    // _delete_cells as defined in this module collapses through a set.
    frame::Ref deleted = frame::global(ns, function_names::delete_cells)(layout.get(), to_delete.get());
    if (frame::truthy(remove_unnamed)) {
        layout = host::shared_layout(ns);
        // The sweep has to follow the deletion: an unnamed cell becomes a top cell only once the
        // last cell placing it is gone.
        frame::Ref swept = frame::global(ns, function_names::delete_unnamed_top_cells)(layout.get());
        frame::extend(deleted.get(), swept.get());  // whatever _delete_cells handed back
    }
    return deleted;
}

constexpr frame::Param clear_cells_from_cache_params[] = {
    {"factory_names", frame::Kind::VarPositional, "str"},
    {"remove_unnamed", frame::Kind::KeywordOnly, "bool", frame::Check::Any, frame::Default::yes()},
};

}  // namespace

const frame::Signature clear_cells_from_cache{
    .name = function_names::clear_cells_from_cache,
    .returns = "list[int]",
    .doc = "Clear cells from cache by factory names.",
    .result = frame::ResultCheck::ListOrNone,
    .body = frame::body<clear_cells_from_cache_params, clear_cells_from_cache_body>,
};

}  // namespace cellbank
