// The cache file and its temporary twin in the build directory: loading the shared
// layout from the one, saving it through the other.
#include "core/cellbank/functions.hpp"

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/layout.hpp"
#include "host/logger.hpp"
#include "host/paths.hpp"
#include "host/settings.hpp"

namespace cellbank {

namespace {

frame::Text cache_file_name{"cellbank.oas"};
// Written under a ".gds" name, so the layout library writes GDSII, then moved.
frame::Text temp_cache_file_name{"cellbank.temp.gds"};

frame::Ref cellbank_path_body(const frame::Namespace& ns, const frame::Args<0>&) {
    frame::Ref build_dir = host::build_dir(ns);
    return host::join(build_dir.get(), cache_file_name.get());
}

frame::Ref temp_cellbank_path_body(const frame::Namespace& ns, const frame::Args<0>&) {
    frame::Ref build_dir = host::build_dir(ns);
    return host::join(build_dir.get(), temp_cache_file_name.get());
}

frame::Text loading_message{"Loading CELLBANK from file."};
frame::Text creating_message{"Creating new CELLBANK."};

frame::NameTuple strict_only{&host::names::strict};

// for idx, info in zip(layer_idxs, layer_infos, strict=True):
//     hx.cellbank.layout.insert_layer_at(idx, info)
void restore_layers(const frame::Namespace& ns, PyObject* layer_idxs, PyObject* layer_infos) {
    frame::Ref zip = ns.builtin(host::names::zip);
    frame::Ref pairs = frame::call_kw(zip.get(), std::array{layer_idxs, layer_infos, Py_True}, strict_only);
    frame::Ref iterator = frame::iterate(pairs.get());
    while (frame::Ref pair = frame::next(iterator.get())) {
        frame::Ref layout = host::shared_layout(ns);
        host::insert_layer_at(layout.get(), PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1));
    }
}

frame::Ref load_cellbank_body(const frame::Namespace& ns, const frame::Args<0>&) {
    frame::Ref cellbank_path = frame::global(ns, function_names::cellbank_path)();
    if (host::path_exists(cellbank_path.get())) {
        host::log(ns).info(loading_message.get());
        // The layer table survives the clear index for index; read() adds the file's
        // further layers where the library puts them.
        frame::Ref layout = host::shared_layout(ns);
        frame::Ref layer_idxs = host::layer_indexes(layout.get());
        layout = host::shared_layout(ns);
        frame::Ref layer_infos = host::layer_infos(layout.get());
        layout = host::shared_layout(ns);
        host::clear_layout(layout.get());
        restore_layers(ns, layer_idxs.get(), layer_infos.get());
        layout = host::shared_layout(ns);
        frame::Ref path = frame::global(ns, function_names::cellbank_path)();
        host::read_layout(layout.get(), path.get());
    } else {
        host::log(ns).info(creating_message.get());
    }
    return host::shared_layout(ns);
}

// Writes the layout under the temporary name and moves it onto the cache file. A failed
// write or move removes the temporary file it leaves (the library creates the file
// before it refuses a layout), so that it does not stop every later save; the error
// then goes on unchanged.
void write_and_move(const frame::Namespace& ns, PyObject* temp_cellbank_path, PyObject* cellbank_path) {
    frame::cleaning_up_on_error(
        [&] {
            frame::Ref layout = host::shared_layout(ns);
            host::write_layout(layout.get(), temp_cellbank_path);
            host::move_file(ns, temp_cellbank_path, cellbank_path);
        },
        [&] { host::remove_file(temp_cellbank_path); });
}

frame::Ref save_cellbank_body(const frame::Namespace& ns, const frame::Args<0>&) {
    frame::Ref layout = host::shared_layout(ns);
    frame::global(ns, function_names::remove_duplicate_cell_names)(layout.get());
    frame::Ref cache_path = frame::global(ns, function_names::cellbank_path)();
    frame::Ref cellbank_path = host::resolve(cache_path.get());
    frame::Ref temp_path = frame::global(ns, function_names::temp_cellbank_path)();
    frame::Ref temp_cellbank_path = host::resolve(temp_path.get());
    frame::Ref build_dir = host::parent(temp_cellbank_path.get());
    host::make_dirs(build_dir.get());
    // An existing temporary file means a save in progress: this one writes nothing.
    if (!host::path_exists(temp_cellbank_path.get())) {
        write_and_move(ns, temp_cellbank_path.get(), cellbank_path.get());
    }
    return host::shared_layout(ns);
}

}  // namespace

const frame::Signature load_cellbank{
    .name = function_names::load_cellbank,
    .returns = "kf.KCLayout",
    .doc = "Load CELLBANK file.",
    .body = frame::body<frame::no_params, load_cellbank_body>,
};

const frame::Signature save_cellbank{
    .name = function_names::save_cellbank,
    .returns = "kf.KCLayout",
    .doc = "Save CELLBANK file.",
    .body = frame::body<frame::no_params, save_cellbank_body>,
};

const frame::Signature cellbank_path{
    .name = function_names::cellbank_path,
    .returns = "Path",
    .body = frame::body<frame::no_params, cellbank_path_body>,
};

const frame::Signature temp_cellbank_path{
    .name = function_names::temp_cellbank_path,
    .returns = "Path",
    .body = frame::body<frame::no_params, temp_cellbank_path_body>,
};

}  // namespace cellbank
