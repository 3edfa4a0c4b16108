// Simulation identity and file location: the ID, the result file path, lookup by ID.
#include "core/runvault/functions.hpp"

#include "core/runvault/filesystem.hpp"
#include "core/runvault/result_files.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/models.hpp"
#include "host/settings.hpp"
#include "host/stdlib.hpp"

#include <string>

namespace runvault {

using frame::Args;
using frame::Check;
using frame::Kind;
using frame::Namespace;
using frame::Param;
using frame::Ref;

namespace {

// Derives a simulation's ID from its identity fields and maps IDs to result files, in both
// directions. The ID is a shortened SHA-256 over sorted JSON, so equal fields give the same ID on
// a later run. Building a path checks the names and creates the type directory, while looking up
// an ID only scans what exists. The two meet in the file name, whose ending "_<id>.json" is what
// the scan compares. The helpers at namespace level reach the bodies through the module namespace,
// so a function replaced there takes effect.
frame::Name component_name_key{"component_name"};
frame::Name factory_name_key{"factory_name"};
frame::Name component_settings_key{"component_settings"};
frame::Name model_parameters_key{"model_parameters"};
frame::Name hyperparameters_key{"hyperparameters"};
frame::Name simulation_type_key{"simulation_type"};

constexpr size_t kIdBytes = 8;  // the ID is the first 8 bytes of the digest, in hex

// Reads kIdBytes bytes with no length test, so the caller must have checked the digest. Each byte
// gives two digits, high half first: 0x3f becomes "3f", and 8 bytes become 16 characters.
Ref hex_prefix(PyObject* digest) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest));
    char out[2 * kIdBytes];
    for (size_t i = 0; i < kIdBytes; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    // The buffer has no terminating zero; its length is passed instead.
    return frame::check(PyUnicode_FromStringAndSize(out, sizeof out));
}

Ref compute_simulation_id_body(const Namespace& ns, const Args<6>& args) {
    auto [component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type] =
        args.values();
    // The record holds the dump rather than the model object. This Ref must outlive entries, which
    // keeps only a raw pointer to it.
    Ref hyperparameters_dump = host::model_dump(hyperparameters);
    Ref identity = frame::check(PyDict_New());
    // The order of these entries does not affect the ID, since the keys are sorted when written.
    // The key texts do: they are part of the hashed JSON, so renaming one changes every ID and
    // results already stored under the former IDs are no longer found by recomputing them.
    const std::pair<const frame::Name*, PyObject*> entries[] = {
        {&component_name_key, component_name},       {&factory_name_key, factory_name},
        {&component_settings_key, component_settings}, {&model_parameters_key, model_parameters},
        {&hyperparameters_key, hyperparameters_dump.get()}, {&simulation_type_key, simulation_type},
    };
    for (const auto& [key, value] : entries) frame::check_status(PyDict_SetItem(identity.get(), key->get(), value));

    Ref identity_text = host::json_dumps_sorted(ns, identity.get());
    Ref utf8 = frame::check(PyUnicode_AsUTF8String(identity_text.get()));
    Ref digest = host::sha256_digest(ns, utf8.get());
    // The digest function is reached through the namespace, so its result is checked for type and
    // length before hex_prefix reads its bytes directly.
    if (!PyBytes_Check(digest.get()) || PyBytes_GET_SIZE(digest.get()) < static_cast<Py_ssize_t>(kIdBytes)) {
        frame::raise(PyExc_TypeError, "sha256 digest is not a 32-byte bytes object");
    }
    return hex_prefix(digest.get());
}

// PyUnicode_FindChar gives an index, and 0 is a match too: "/a" has its separator at 0. The
// argument must be a str, because PyUnicode_GET_LENGTH does not check.
bool has_separator(PyObject* name) { return PyUnicode_FindChar(name, '/', 0, PyUnicode_GET_LENGTH(name), 1) >= 0; }

// A type directory is one path component below the root, and a result file one below it.
void refuse_paths_outside(PyObject* simulation_type, PyObject* component_name) {
    refuse_type_outside(simulation_type);
    if (has_separator(component_name)) {
        frame::raise_format(PyExc_ValueError, "component_name must not contain a path separator: %R", component_name);
    }
}

// Asking for a path has a side effect, the type directory, so a caller that only wants to know
// whether a result exists goes through the lookup by ID.
Ref get_simulation_file_path_body(const Namespace& ns, const Args<3>& args) {
    auto [simulation_type, component_name, simulation_id] = args.values();
    Ref root = host::simulations_dir(ns);
    // Comes before make_type_dir, so a refused name leaves no directory behind.
    refuse_paths_outside(simulation_type, component_name);
    make_type_dir(root.get(), simulation_type);
    // find_by_id matches on this ending, so the format and its suffix must change together.
    // Component "ring" with ID "0a1b2c3d4e5f6071" gives "ring_0a1b2c3d4e5f6071.json", found by
    // "_0a1b2c3d4e5f6071.json".
    Ref file_name = frame::check(PyUnicode_FromFormat("%U_%U.json", component_name, simulation_id));
    return frame::join(root.get(), simulation_type, file_name.get());
}

Ref find_simulation_file_body(const Namespace& ns, const Args<1>& args) {
    auto [simulation_id] = args.values();
    Ref root = host::simulations_dir(ns);
    const std::string root_path = fs::encode_path(root.get());
    // The encoded root serves the scan, which runs without the GIL; the root object serves error
    // messages. A root that exists but cannot be listed raises, whereas an absent root counts as
    // no match and gives None.
    const FileMatch match = find_by_id(root_path, simulation_id, root.get());
    if (!match.found) return frame::none();
    return result_path(root.get(), match.type_dir, match.file);
}

// The order must match the unpacking in compute_simulation_id_body. hyperparameters has no check
// here, so whatever is passed reaches host::model_dump.
constexpr Param compute_simulation_id_params[] = {
    {"component_name", Kind::PositionalOrKeyword, "str", Check::Str},
    {"factory_name", Kind::PositionalOrKeyword, "str", Check::Str},
    {"component_settings", Kind::PositionalOrKeyword, "dict[str, Any]", Check::Dict},
    {"model_parameters", Kind::PositionalOrKeyword, "dict[str, Any]", Check::Dict},
    {"hyperparameters", Kind::PositionalOrKeyword, "SimulationHyperparameters"},
    {"simulation_type", Kind::PositionalOrKeyword, "str", Check::Str},
};

// The str checks matter beyond the error text: has_separator and the "%U" formats work on str
// objects only.
constexpr Param get_simulation_file_path_params[] = {
    {"simulation_type", Kind::PositionalOrKeyword, "str", Check::Str},
    {"component_name", Kind::PositionalOrKeyword, "str", Check::Str},
    {"simulation_id", Kind::PositionalOrKeyword, "str", Check::Str},
};

constexpr Param find_simulation_file_params[] = {
    {"simulation_id", Kind::PositionalOrKeyword, "str", Check::Str},
};

// The identity fields as keywords, in the order callers pass them.
frame::NameTuple identity_keywords{
    &component_name_key,   &factory_name_key,    &component_settings_key,
    &model_parameters_key, &hyperparameters_key, &simulation_type_key,
};

}  // namespace

// The name ".." is compared whole, so "..a" passes, while ".." and "a/b" raise ValueError.
void refuse_type_outside(PyObject* simulation_type) {
    if (has_separator(simulation_type) || PyUnicode_CompareWithASCIIString(simulation_type, "..") == 0) {
        frame::raise_format(PyExc_ValueError,
                            "simulation_type must name a directory directly inside the simulations directory: %R",
                            simulation_type);
    }
}

// The array must follow the order of identity_keywords: values and names are paired by position,
// and two swapped strings would raise no error but give another ID.
Ref compute_id_by_keyword(const Namespace& ns, PyObject* component_name, PyObject* factory_name,
                          PyObject* component_settings, PyObject* model_parameters, PyObject* hyperparameters,
                          PyObject* simulation_type) {
    Ref compute = ns.lookup(function_names::compute_simulation_id);
    return frame::call_kw(compute.get(),
                          std::array{component_name, factory_name, component_settings, model_parameters,
                                     hyperparameters, simulation_type},
                          identity_keywords);
}

// Returns what the bound function returns, which is None when no file matches, so a caller must
// test for that before using it as a path.
Ref locate_result_file(const Namespace& ns, PyObject* simulation_id) {
    Ref find = ns.lookup(function_names::find_simulation_file);
    return frame::call(find.get(), simulation_id);
}

// The parameter array appears twice, in params and in the frame::body argument; both must name the
// same one, so that the declared parameters agree with those the body unpacks.
const frame::Signature compute_simulation_id{
    .name = "_compute_simulation_id",
    .params = compute_simulation_id_params,
    .returns = "str",
    .doc = "Compute a deterministic hash-based ID for a simulation.\n"
           "\n"
           "The ID is the first 16 hexadecimal digits of the SHA-256 digest of the\n"
           "identity record (component name, factory name, component settings, model\n"
           "parameters, the hyperparameters' dump and simulation type), written as\n"
           "JSON with sorted keys. Nothing else enters the ID.\n"
           "\n"
           "Returns the ID as a 16-character lowercase hexadecimal str.",
    .doc_starts_with_signature = true,
    .body = frame::body<compute_simulation_id_params, compute_simulation_id_body>,
};

const frame::Signature get_simulation_file_path{
    .name = "_get_simulation_file_path",
    .params = get_simulation_file_path_params,
    .returns = "Path",
    .doc = "Get the file path for a simulation result.\n"
           "\n"
           "The file is <simulations dir>/<simulation_type>/<component_name>_<simulation_id>.json;\n"
           "its type directory is created (with any missing parent), the file is not.\n"
           "A simulation_type that contains a path separator or is '..', and a\n"
           "component_name that contains a path separator, raise ValueError.\n"
           "\n"
           "Returns the path of the result file.",
    .doc_starts_with_signature = true,
    .body = frame::body<get_simulation_file_path_params, get_simulation_file_path_body>,
};

const frame::Signature find_simulation_file{
    .name = "_find_simulation_file",
    .params = find_simulation_file_params,
    .returns = "Path | None",
    .doc = "Find a simulation result file by its ID.\n"
           "\n"
           "Scans the type directories under the simulations directory in listing\n"
           "order for a file whose name ends in '_<simulation_id>.json'; creates nothing.\n"
           "\n"
           "Returns the path of the first match, or None.",
    .doc_starts_with_signature = true,
    .body = frame::body<find_simulation_file_params, find_simulation_file_body>,
};

}  // namespace runvault
