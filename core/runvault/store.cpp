// Saving a result file, loading it by ID, finding it by identity.
#include "core/runvault/functions.hpp"

#include "core/runvault/path_text.hpp"
#include "core/runvault/result_files.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/logger.hpp"
#include "host/models.hpp"
#include "host/orjson.hpp"
#include "host/settings.hpp"
#include "host/stdlib.hpp"
#include "host/version.hpp"

#include <string>
#include <string_view>

namespace runvault {

namespace {

// Builds the whole record in memory first and touches the result file only at write_result_file,
// so an exception from the ID, the path, the model or the dump leaves an earlier result as it was.
// The names unpacked from `args` follow save_simulation_result_params: six identity fields, then
// six outcome fields.
frame::Ref save_simulation_result_body(const frame::Namespace& ns, const frame::Args<12>& args) {
    auto [component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type, result,
          wavelengths, execution_time_seconds, status, error_message, pdk_version] = args.values();
    // Values and identity_keywords are paired by position, so this array must keep the order of
    // that list, as must the one in find_simulation_result_body. Only these six fields go into the
    // ID: two saves that differ only in `wavelengths` or `pdk_version` get the same ID, and the
    // second replaces the first.
    frame::Ref simulation_id = frame::global(ns, function_names::compute_simulation_id)
                                   .by_keyword(std::array{component_name, factory_name, component_settings,
                                                          model_parameters, hyperparameters, simulation_type},
                                               identity_keywords);
    // These arguments go by position and in another order than the identity fields: the type comes
    // first, then the component name, then the ID.
    frame::Ref file_path = frame::global(ns, function_names::get_simulation_file_path)(simulation_type, component_name,
                                                                                       simulation_id.get());

    frame::Ref model = host::stored_result_model(ns);
    // The PDK name is looked up at the time of saving, while `pdk_version` is whatever the caller
    // passed. A caller that leaves it out stores the current name with an empty version.
    frame::Ref pdk_name = host::pdk_name(ns);
    frame::Ref simulation_date = host::utc_now_isoformat(ns);
    frame::Ref korvane_version = host::version_text(ns);
    // clang-format off: the fields one a line, as the model declares them
    frame::Ref record = host::new_stored_result(model.get(), {
        .component_name = component_name,
        .factory_name = factory_name,
        .component_settings = component_settings,
        .model_parameters = model_parameters,
        .hyperparameters = hyperparameters,
        .simulation_type = simulation_type,
        .simulation_id = simulation_id.get(),
        .pdk_name = pdk_name.get(),
        .pdk_version = pdk_version,
        .simulation_date = simulation_date.get(),
        .korvane_version = korvane_version.get(),
        .result = result,
        .wavelengths = wavelengths,
        .execution_time_seconds = execution_time_seconds,
        .status = status,
        .error_message = error_message,
    });
    // clang-format on

    const host::JsonDumps dumps = host::orjson_dumps(ns);
    // The dump is taken from the model instance, not from the raw arguments, so the file and the
    // returned record come from the same object.
    frame::Ref dump = host::model_dump(record.get());
    frame::Ref content = dumps.indented(ns, dump.get());
    // Nothing is returned to test here, so a failed write can show only as an exception, which
    // skips both the "Saved" message and the return of the record.
    write_result_file(file_path.get(), content.get());

    frame::Ref message = frame::check(PyUnicode_FromFormat("Saved simulation result: %S", file_path.get()));
    host::log(ns).debug(message.get());
    return record;
}

// Has two kinds of miss, both answered with None: no path for the ID, which is silent, and a path
// whose file is not there, which is logged. Exceptions from reading, decoding or validating are
// not caught here and reach the caller.
frame::Ref load_simulation_result_body(const frame::Namespace& ns, const frame::Args<1>& args) {
    auto [simulation_id] = args.values();
    frame::Ref file_path = frame::global(ns, function_names::find_simulation_file)(simulation_id);
    if (file_path.get() == Py_None) return frame::none();

    // Encoded once, so that the existence test and the read work on the same bytes. The Python
    // object is kept for the read and the log message.
    const std::string path = fs::encode_path(file_path.get());
    if (found_file_exists(path)) {
        const host::JsonLoads loads = host::orjson_loads(ns);
        // An empty Ref, which is not the same as Py_None, means the file has gone. Control then
        // falls out of both blocks to the warning below.
        frame::Ref content = read_result_file(file_path.get(), path);
        // A file deleted between the test and the read (its directory, listed afresh, no
        // longer shows it) is not found, as at the test.
        if (content) {
            frame::Ref data = loads(content.get());
            return host::validate_stored_result(ns, data.get());
        }
    }
    // Reached both when the existence test fails and when the file vanishes before the read.
    frame::Ref message = frame::check(PyUnicode_FromFormat("Simulation file not found: %S", file_path.get()));
    host::log(ns).warning(message.get());
    return frame::none();
}

// Does no file work of its own: it turns the identity into an ID and hands over to
// load_simulation_result, whose None or exception becomes its own answer.
frame::Ref find_simulation_result_body(const frame::Namespace& ns, const frame::Args<6>& args) {
    auto [component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type] =
        args.values();
    frame::Ref simulation_id = frame::global(ns, function_names::compute_simulation_id)
                                   .by_keyword(std::array{component_name, factory_name, component_settings,
                                                          model_parameters, hyperparameters, simulation_type},
                                               identity_keywords);
    return frame::global(ns, function_names::load_simulation_result)(simulation_id.get());
}

// Joined after identity_field_params, which makes `simulation_type` the sixth and last identity
// field, where both bodies unpack it.
constexpr frame::Param simulation_type_param[] = {
    {"simulation_type", frame::Kind::KeywordOnly, "SimulationType"},
};

// The six identity fields, keyword-only: all of a find's parameters, and the first of a save's.
constexpr auto identity_keyword_params =
    frame::joined(frame::keyword_only(identity_field_params), simulation_type_param);

// What a save records besides the identity.
constexpr frame::Param outcome_params[] = {
    {"result", frame::Kind::KeywordOnly, "SerializedSimulationResult"},
    {"wavelengths", frame::Kind::KeywordOnly, "list[float]", frame::Check::List},
    {"execution_time_seconds", frame::Kind::KeywordOnly, "float", frame::Check::Float},
    {"status", frame::Kind::KeywordOnly, "SimulationStatus", frame::Check::Any, frame::Default::str("success")},
    {"error_message", frame::Kind::KeywordOnly, "str", frame::Check::Str, frame::Default::str("")},
    {"pdk_version", frame::Kind::KeywordOnly, "str", frame::Check::Str, frame::Default::str("")},
};

// Six identity and six outcome entries make the 12 of the body's Args<12>. Order matters as much
// as count: swapping `status` and `error_message` here alone would still compile, and would store
// each in the other's field.
constexpr auto save_simulation_result_params = frame::joined(identity_keyword_params, outcome_params);

}  // namespace

// A save that leaves out `status` is recorded as "success", so a caller storing a failed run has
// to pass the status itself.
const frame::Signature save_simulation_result{
    .name = function_names::save_simulation_result,
    .returns = "StoredSimulationResult",
    .doc = "Save a simulation result to file.\n"
           "\n"
           "The simulation ID is computed from the six identity fields (component\n"
           "name, factory name, component settings, model parameters, hyperparameters,\n"
           "simulation type); the record is completed with the current PDK name, the\n"
           "UTC time of saving and the korvane version, and its dump is written as\n"
           "indented JSON to <simulations dir>/<simulation_type>/<component_name>_<id>.json,\n"
           "replacing an earlier result of the same identity.\n"
           "\n"
           "Returns the StoredSimulationResult that was written.",
    .doc_starts_with_signature = true,
    .body = frame::body<save_simulation_result_params, save_simulation_result_body>,
};

const frame::Signature load_simulation_result{
    .name = function_names::load_simulation_result,
    .returns = "StoredSimulationResult | None",
    .doc = "Load a simulation result by its ID.\n"
           "\n"
           "The result file is located by simulation_id in any type directory, read\n"
           "and validated. A damaged or invalid file raises the decoder's or the\n"
           "model's error.\n"
           "\n"
           "Returns the StoredSimulationResult, or None when no file carries the ID.",
    .doc_starts_with_signature = true,
    .body = frame::body<simulation_id_params, load_simulation_result_body>,
};

// Shares identity_keyword_params with the save, so a new identity field reaches both signatures at
// once. The unpacked names, the Args counts and the by_keyword arrays in the two bodies have to be
// changed along with it.
const frame::Signature find_simulation_result{
    .name = function_names::find_simulation_result,
    .returns = "StoredSimulationResult | None",
    .doc = "Find a cached simulation result by its identity fields.\n"
           "\n"
           "The simulation ID is computed from the six identity fields, as a save of\n"
           "the same inputs computes it, and the result of that ID is loaded.\n"
           "\n"
           "Returns the StoredSimulationResult, or None when none was stored.",
    .doc_starts_with_signature = true,
    .body = frame::body<identity_keyword_params, find_simulation_result_body>,
};

}  // namespace runvault
