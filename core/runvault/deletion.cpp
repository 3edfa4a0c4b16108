// Deleting one result file by ID, clearing the results a listing returns.
#include "core/runvault/functions.hpp"

#include "core/runvault/filesystem.hpp"
#include "core/runvault/result_files.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/logger.hpp"
#include "host/models.hpp"
#include "host/settings.hpp"

#include <string>

namespace runvault {

using frame::Args;
using frame::Check;
using frame::Default;
using frame::Kind;
using frame::Namespace;
using frame::Param;
using frame::Ref;

namespace {

frame::Name component_name_keyword{"component_name"};
frame::Name factory_name_keyword{"factory_name"};
frame::Name simulation_type_keyword{"simulation_type"};
frame::Name pdk_name_keyword{"pdk_name"};
frame::NameTuple clearing_filters{&component_name_keyword, &factory_name_keyword, &simulation_type_keyword,
                                  &pdk_name_keyword};

Ref delete_simulation_result_body(const Namespace& ns, const Args<1>& args) {
    auto [simulation_id] = args.values();
    Ref file_path = locate_result_file(ns, simulation_id);
    if (file_path.get() == Py_None) return frame::boolean(false);

    const std::string path = fs::encode_path(file_path.get());
    if (path_exists(path)) {
        remove_result_file(file_path.get(), path);
        Ref message = frame::check(PyUnicode_FromFormat("Deleted simulation file: %S", file_path.get()));
        host::log(ns).debug(message.get());
        return frame::boolean(true);
    }
    return frame::boolean(false);
}

Ref clear_simulation_results_body(const Namespace& ns, const Args<4>& args) {
    auto [component_name, factory_name, simulation_type, pdk_name] = args.values();
    Ref list = ns.lookup(function_names::list_simulation_results);
    Ref results = frame::call_kw(list.get(), std::array{component_name, factory_name, simulation_type, pdk_name},
                                 clearing_filters);
    // The store's own leftovers go too (killed writers' temporaries, stale, in the type
    // directories that listing read), whether or not a result matched.
    Ref simulations_dir = host::simulations_dir(ns);
    remove_stale_temporaries(simulations_dir.get(), simulation_type);
    if (!frame::truthy(results.get())) return frame::check(PyLong_FromLong(0));

    Py_ssize_t deleted_count = 0;
    Ref iterator = frame::iterate(results.get());
    while (Ref result = frame::next(iterator.get())) {
        Ref delete_result = ns.lookup(function_names::delete_simulation_result);
        Ref simulation_id = host::simulation_id(result.get());
        Ref deleted = frame::call(delete_result.get(), simulation_id.get());
        if (frame::truthy(deleted.get())) ++deleted_count;
    }

    Ref message = frame::check(PyUnicode_FromFormat("Cleared %zd simulation result(s)", deleted_count));
    host::log(ns).debug(message.get());
    return frame::check(PyLong_FromSsize_t(deleted_count));
}

constexpr Param delete_simulation_result_params[] = {
    {"simulation_id", Kind::PositionalOrKeyword, "str", Check::Str},
};

constexpr Param clear_simulation_results_params[] = {
    {"component_name", Kind::KeywordOnly, "str | None", Check::StrOrNone, Default::none()},
    {"factory_name", Kind::KeywordOnly, "str | None", Check::StrOrNone, Default::none()},
    {"simulation_type", Kind::KeywordOnly, "str | None", Check::StrOrNone, Default::none()},
    {"pdk_name", Kind::KeywordOnly, "str | None", Check::StrOrNone, Default::none()},
};

}  // namespace

const frame::Signature delete_simulation_result{
    .name = "delete_simulation_result",
    .params = delete_simulation_result_params,
    .returns = "bool",
    .doc = "Delete a simulation result by its ID.\n"
           "\n"
           "Removes the one result file that a lookup by simulation_id finds first;\n"
           "directories stay in place.\n"
           "\n"
           "Returns True if a file was removed, False otherwise.",
    .doc_starts_with_signature = true,
    .body = frame::body<delete_simulation_result_params, delete_simulation_result_body>,
};

const frame::Signature clear_simulation_results{
    .name = "clear_simulation_results",
    .params = clear_simulation_results_params,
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
    .body = frame::body<clear_simulation_results_params, clear_simulation_results_body>,
};

}  // namespace runvault
