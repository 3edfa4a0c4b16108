// Deleting one result file by ID, clearing the results a listing returns.
#include "core/runvault/functions.hpp"

#include "core/runvault/path_text.hpp"
#include "core/runvault/result_files.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/logger.hpp"
#include "host/models.hpp"
#include "host/settings.hpp"

#include <string>

namespace runvault {

namespace {

// The filters a clear passes on to the listing, by keyword.
frame::NameTuple filter_keywords{&host::names::component_name, &host::names::factory_name,
                                 &host::names::simulation_type, &host::names::pdk_name};

frame::Ref delete_simulation_result_body(const frame::Namespace& ns, const frame::Args<1>& args) {
    auto [simulation_id] = args.values();
    frame::Ref file_path = frame::global(ns, function_names::find_simulation_file)(simulation_id);
    if (file_path.get() == Py_None) return frame::boolean(false);

    const std::string path = fs::encode_path(file_path.get());
    // A file that another process removes between the test and the unlink counts as not
    // removed by this call, like one already gone at the test.
    if (found_file_exists(path) && remove_result_file(file_path.get(), path)) {
        frame::Ref message = frame::check(PyUnicode_FromFormat("Deleted simulation file: %S", file_path.get()));
        host::log(ns).debug(message.get());
        return frame::boolean(true);
    }
    return frame::boolean(false);
}

frame::Ref clear_simulation_results_body(const frame::Namespace& ns, const frame::Args<4>& args) {
    auto [component_name, factory_name, simulation_type, pdk_name] = args.values();
    frame::Ref results =
        frame::global(ns, function_names::list_simulation_results)
            .by_keyword(std::array{component_name, factory_name, simulation_type, pdk_name}, filter_keywords);
    // The store's own leftovers go too (killed writers' temporaries, stale, in the type
    // directories that listing read), whether or not a result matched.
    frame::Ref simulations_dir = host::simulations_dir(ns);
    remove_stale_temporaries(simulations_dir.get(), simulation_type);
    if (!frame::truthy(results.get())) return frame::check(PyLong_FromLong(0));

    Py_ssize_t deleted_count = 0;
    frame::Ref iterator = frame::iterate(results.get());
    while (frame::Ref result = frame::next(iterator.get())) {
        // delete_simulation_result(result.simulation_id): the name first, then the argument.
        frame::Ref deleted =
            frame::global(ns, function_names::delete_simulation_result)(host::simulation_id(result.get()).get());
        if (frame::truthy(deleted.get())) ++deleted_count;
    }

    frame::Ref message = frame::check(PyUnicode_FromFormat("Cleared %zd simulation result(s)", deleted_count));
    host::log(ns).debug(message.get());
    return frame::check(PyLong_FromSsize_t(deleted_count));
}

}  // namespace

const frame::Signature delete_simulation_result{
    .name = function_names::delete_simulation_result,
    .returns = "bool",
    .doc = "Delete a simulation result by its ID.\n"
           "\n"
           "Removes the one result file that a lookup by simulation_id finds first;\n"
           "directories stay in place.\n"
           "\n"
           "Returns True if a file was removed, False otherwise.",
    .doc_starts_with_signature = true,
    .body = frame::body<simulation_id_params, delete_simulation_result_body>,
};

const frame::Signature clear_simulation_results{
    .name = function_names::clear_simulation_results,
    .returns = "int",
    .doc = "Clear simulation results with optional filters.\n"
           "\n"
           "Deletes, by ID, every result that list_simulation_results returns for\n"
           "the same filters (of every status); directories stay in place. The\n"
           "store's own temporaries that killed saves left in the type directories\n"
           "listed go as well once they are a day old; they are not counted.\n"
           "\n"
           "Returns the number of files removed.",
    .doc_starts_with_signature = true,
    .body = frame::body<filter_params, clear_simulation_results_body>,
};

}  // namespace runvault
