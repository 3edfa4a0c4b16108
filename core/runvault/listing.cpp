// Listing the stored results, filtered, newest first.
#include "core/runvault/functions.hpp"

#include "core/runvault/directories.hpp"
#include "core/runvault/path_text.hpp"
#include "core/runvault/reading.hpp"
#include "core/runvault/result_files.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/logger.hpp"
#include "host/models.hpp"
#include "host/orjson.hpp"
#include "host/paths.hpp"
#include "host/settings.hpp"

#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace runvault {

namespace {

// A directory whose "*.json" entries are read: the root joined with a listed name, or
// with the simulation_type filter.
struct TypeDir {
    std::string path;
    std::string listed_name;       // when it came from the root's listing
    PyObject* filter = nullptr;    // when it is the filter's (borrowed)

    // type_dir / name in the host's path type, built only for a message.
    frame::Ref file_path(PyObject* root, std::string_view name) const {
        frame::Ref type_name = filter ? frame::Ref::borrow(filter) : fs::decode_name(listed_name);
        frame::Ref file_name = fs::decode_name(name);
        return host::join(root, type_name.get(), file_name.get());
    }
};

// The one candidate of a simulation_type filter: "" and "." leave the root itself. A
// filter the file system cannot spell names nothing that exists.
std::vector<TypeDir> filtered_type_dir(const std::string& root_path, PyObject* simulation_type) {
    std::string name;
    if (!fs::encode_name(simulation_type, name) || name.find('\0') != std::string::npos) return {};
    TypeDir type_dir{fs::child_path(root_path, name), {}, simulation_type};
    return {std::move(type_dir)};
}

// Every directory directly in the root (links followed), in listing order.
std::vector<TypeDir> listed_type_dirs(const std::string& root_path, PyObject* root) {
    std::vector<TypeDir> type_dirs;
    const int error = frame::without_gil([&] {
        std::vector<fs::Entry> entries;
        const int failed = fs::list_dir(root_path, entries);
        for (fs::Entry& entry : entries) {
            if (failed != 0) break;
            if (fs::entry_is_dir(root_path, entry)) {
                type_dirs.push_back(TypeDir{root_path + "/" + entry.name, std::move(entry.name)});
            }
        }
        return failed;
    });
    if (error != 0) raise_path_error(error, root);
    return type_dirs;
}

// The names of a directory's entries ending in ".json", of any kind, dot names included;
// a directory that cannot be listed has none.
void json_entries(const std::string& dir_path, std::vector<std::string>& names) {
    names.clear();
    frame::without_gil([&] {
        fs::scan_dir(dir_path, [&](std::string_view name, unsigned char) {
            if (name.ends_with(".json")) names.emplace_back(name);
            return false;
        });
    });
}

struct Filters {
    PyObject* component_name;
    PyObject* factory_name;
    PyObject* pdk_name;
    PyObject* status;
};

// Read, decode, validate and filter one file, appending its record when it matches.
// False when one of the steps failed with an error of the ordinary family (the error is
// dropped; a signal handler's during the read too, as Path.read_bytes would raise it
// there); interrupts and exit requests propagate.
bool collect(const frame::Namespace& ns, PyObject* results, const std::string& path, const Filters& filters) {
    bool read = true;
    try {
        const bool completed = frame::catching(PyExc_Exception, [&] {
            const host::JsonLoads loads = host::orjson_loads(ns);
            frame::Ref content;
            // The read error would be dropped unseen, so it is never built.
            if (fs::read_file(path, content) != 0) {
                read = false;
                return;
            }
            frame::check_status(PyErr_CheckSignals());
            frame::Ref data = loads(content.get());
            frame::Ref result = host::validate_stored_result(ns, data.get());
            frame::Ref matched = frame::global(ns, function_names::matches_filters)(
                result.get(), filters.component_name, filters.factory_name, filters.pdk_name, filters.status);
            if (frame::truthy(matched.get())) frame::append(results, result.get());
        });
        return completed && read;
    } catch (const std::bad_alloc&) {
        return false;  // a MemoryError, of the ordinary family
    }
}

frame::NameTuple sort_keywords{&host::names::key, &host::names::reverse};

// results.sort(key=operator.attrgetter("simulation_date"), reverse=True): newest first,
// records of equal dates in the order they were collected.
void sort_newest_first(PyObject* results) {
    frame::Ref operator_ = frame::check(PyImport_Import(host::names::operator_module.get()));
    frame::Ref getter = frame::attr(operator_.get(), host::names::attrgetter);
    frame::Ref key = frame::call(getter.get(), host::names::simulation_date.get());
    frame::call_method_kw(results, host::names::sort, std::array{key.get(), Py_True}, sort_keywords);
}

frame::Ref list_simulation_results_body(const frame::Namespace& ns, const frame::Args<5>& args) {
    auto [component_name, factory_name, simulation_type, pdk_name, status] = args.values();
    if (simulation_type != Py_None) refuse_type_outside(simulation_type);
    frame::Ref simulations_dir = host::simulations_dir(ns);
    const std::string root_path = fs::encode_path(simulations_dir.get());
    if (!path_exists(root_path)) return frame::new_list();

    frame::Ref results = frame::new_list();
    const std::vector<TypeDir> type_dirs = simulation_type != Py_None
                                               ? filtered_type_dir(root_path, simulation_type)
                                               : listed_type_dirs(root_path, simulations_dir.get());
    const Filters filters{component_name, factory_name, pdk_name, status};
    std::vector<std::string> file_names;
    for (const TypeDir& type_dir : type_dirs) {
        // Between two type directories, the signal handlers run.
        frame::check_status(PyErr_CheckSignals());
        if (!path_exists(type_dir.path)) continue;
        json_entries(type_dir.path, file_names);
        for (const std::string& name : file_names) {
            if (collect(ns, results.get(), type_dir.path + "/" + name, filters)) continue;
            frame::Ref file_path = type_dir.file_path(simulations_dir.get(), name);
            frame::Ref message =
                frame::check(PyUnicode_FromFormat("Failed to parse simulation file: %S", file_path.get()));
            host::log(ns).warning(message.get());
        }
    }
    sort_newest_first(results.get());
    return results;
}

frame::Ref matches_filters_body(const frame::Namespace&, const frame::Args<5>& args) {
    auto [result, component_name, factory_name, pdk_name, status] = args.values();
    PyObject* const filters[] = {component_name, factory_name, pdk_name, status};
    for (size_t i = 0; i < std::size(filters); ++i) {
        if (filters[i] == Py_None) continue;
        frame::Ref value = frame::attr(result, *host::filtered_attributes[i]);
        // `!=` itself, with no shortcut for one object on both sides.
        frame::Ref differs = frame::check(PyObject_RichCompare(value.get(), filters[i], Py_NE));
        if (frame::truthy(differs.get())) return frame::boolean(false);
    }
    return frame::boolean(true);
}

constexpr frame::Param status_param[] = {
    {"status", frame::Kind::KeywordOnly, "str | None", frame::Check::StrOrNone, frame::Default::none()},
};

constexpr auto list_simulation_results_params = frame::joined(filter_params, status_param);

constexpr frame::Param matches_filters_params[] = {
    {"result", frame::Kind::PositionalOrKeyword, "StoredSimulationResult"},
    {"component_name", frame::Kind::PositionalOrKeyword, "str | None", frame::Check::StrOrNone},
    {"factory_name", frame::Kind::PositionalOrKeyword, "str | None", frame::Check::StrOrNone},
    {"pdk_name", frame::Kind::PositionalOrKeyword, "str | None", frame::Check::StrOrNone},
    {"status", frame::Kind::PositionalOrKeyword, "str | None", frame::Check::StrOrNone},
};

}  // namespace

const frame::Signature matches_filters{
    .name = function_names::matches_filters,
    .returns = "bool",
    .doc = "Check if a result matches the given filters.\n"
           "\n"
           "Each filter that is not None is compared with the result's attribute of\n"
           "the same name, in the order component_name, factory_name, pdk_name,\n"
           "status; the first that differs decides. Strings match exactly.\n"
           "\n"
           "Returns True when no given filter differs.",
    .doc_starts_with_signature = true,
    .body = frame::body<matches_filters_params, matches_filters_body>,
};

const frame::Signature list_simulation_results{
    .name = function_names::list_simulation_results,
    .returns = "list[StoredSimulationResult]",
    .doc = "List simulation results with optional filters.\n"
           "\n"
           "Every '*.json' file of every type directory (only the one named by\n"
           "simulation_type, if given) is read and validated; a file that fails is\n"
           "skipped with a warning. The filters that are not None must match exactly.\n"
           "\n"
           "Returns the matching StoredSimulationResult records, newest first.",
    .doc_starts_with_signature = true,
    .body = frame::body<list_simulation_results_params, list_simulation_results_body>,
};

}  // namespace runvault
