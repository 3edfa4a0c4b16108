// Clearing cells from the shared layout by factory name or, failing that, by cell name.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/layout.hpp"

namespace cellbank {

using frame::Args;
using frame::Check;
using frame::Default;
using frame::Kind;
using frame::Namespace;
using frame::Param;
using frame::Ref;

namespace {

frame::Name extend_method{"extend"};

// mapping[key] if the mapping holds the key, else an empty Ref.
Ref lookup_key(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) return frame::dict_get(mapping, key);
    if (frame::check_status(PySequence_Contains(mapping, key)) == 0) return Ref();
    return frame::check(PyObject_GetItem(mapping, key));
}

// {record.name: idx for idx, record in tkcells.items()}: a later record wins a shared name.
Ref cell_name_index(PyObject* tkcells) {
    Ref cell2idx = frame::check(PyDict_New());
    host::for_each_record(tkcells, [&](PyObject* idx, PyObject* record) {
        Ref name = host::record_name(record);
        frame::check_status(PyDict_SetItem(cell2idx.get(), name.get(), idx));
    });
    return cell2idx;
}

// deleted.extend(more), whatever _delete_cells handed back.
void extend(PyObject* deleted, PyObject* more) {
    if (PyList_CheckExact(deleted)) {
        frame::check(PySequence_InPlaceConcat(deleted, more));
        return;
    }
    frame::call_method(deleted, extend_method, more);
}

Ref clear_cells_from_cache_body(const Namespace& ns, const Args<2>& args) {
    auto [factory_names, remove_unnamed] = args.values();
    Ref layout = host::shared_layout(ns);
    Ref fact2cells = call_module_function(ns, function_names::factory_name_to_cell_idxs, layout.get());
    layout = host::shared_layout(ns);
    Ref tkcells = host::tkcells(layout.get());
    Ref cell2idx = cell_name_index(tkcells.get());

    Ref to_delete = frame::new_list();
    const Py_ssize_t count = PyTuple_GET_SIZE(factory_names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(factory_names, i);
        if (Ref factory_idxs = lookup_key(fact2cells.get(), name)) {
            frame::check(PySequence_InPlaceConcat(to_delete.get(), factory_idxs.get()));
        } else if (Ref idx = frame::dict_get(cell2idx.get(), name)) {
            frame::append(to_delete.get(), idx.get());
        }
    }

    layout = host::shared_layout(ns);
    Ref deleted = call_module_function(ns, function_names::delete_cells, layout.get(), to_delete.get());
    if (frame::truthy(remove_unnamed)) {
        layout = host::shared_layout(ns);
        Ref swept = call_module_function(ns, function_names::delete_unnamed_top_cells, layout.get());
        extend(deleted.get(), swept.get());
    }
    return deleted;
}

constexpr Param clear_cells_from_cache_params[] = {
    {"factory_names", Kind::VarPositional, "str"},
    {"remove_unnamed", Kind::KeywordOnly, "bool", Check::Any, Default::yes()},
};

}  // namespace

const frame::Signature clear_cells_from_cache{
    .name = "clear_cells_from_cache",
    .returns = "list[int]",
    .doc = "Clear cells from cache by factory names.",
    .result = frame::ResultCheck::ListOrNone,
    .body = frame::body<clear_cells_from_cache_params, clear_cells_from_cache_body>,
};

}  // namespace cellbank
