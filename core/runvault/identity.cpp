// Simulation identity and file location: the ID, the result file path, lookup by ID.
#include "core/runvault/functions.hpp"

#include "core/runvault/path_text.hpp"
#include "core/runvault/result_files.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "host/models.hpp"
#include "host/paths.hpp"
#include "host/settings.hpp"
#include "host/stdlib.hpp"

#include <string>

namespace runvault {

namespace {

// Each byte gives two digits, so 8 bytes make a 16-character ID. Changing this changes every ID,
// and results already stored under the old ones would no longer be found by a recomputed ID.
constexpr size_t kIdBytes = 8;  // the ID is the first 8 bytes of the digest, in hex

// Reads the first kIdBytes bytes through an unchecked macro, so the caller must already have made
// sure that `digest` is a bytes object at least that long.
frame::Ref hex_prefix(PyObject* digest) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest));
    // Holds no terminating NUL; the length goes to Python explicitly as sizeof out.
    char out[2 * kIdBytes];
    for (size_t i = 0; i < kIdBytes; ++i) {
        // High half first: byte 0x3f gives '3', then 'f'. The bytes are read as unsigned so that
        // the shift stays within 0 to 15 and indexes `digits` safely for values of 0x80 and above.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return frame::check(PyUnicode_FromStringAndSize(out, sizeof out));
}

// Builds a dict of the six fields, then turns it into key-sorted JSON, UTF-8 bytes, a SHA-256
// digest and finally its hex prefix. Equal fields must give equal text at each step, or a later
// lookup computes another ID.
frame::Ref compute_simulation_id_body(const frame::Namespace& ns, const frame::Args<6>& args) {
    auto [component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type] =
        args.values();
    // Kept in a named Ref because `entries` below holds only a borrowed pointer to it.
    frame::Ref hyperparameters_dump = host::model_dump(hyperparameters);
    frame::Ref identity = frame::check(PyDict_New());
    // The key names are hashed along with the values, so renaming, adding or dropping one changes
    // every ID. Their order here does not matter, since the JSON is written with sorted keys.
    const std::pair<const frame::Name*, PyObject*> entries[] = {
        {&host::names::component_name, component_name},
        {&host::names::factory_name, factory_name},
        {&host::names::component_settings, component_settings},
        {&host::names::model_parameters, model_parameters},
        {&host::names::hyperparameters, hyperparameters_dump.get()},
        {&host::names::simulation_type, simulation_type},
    };
    // PyDict_SetItem takes its own references, so the borrowed pointers in `entries` stay the
    // caller's to manage.
    for (const auto& [key, value] : entries) frame::check_status(PyDict_SetItem(identity.get(), key->get(), value));

    frame::Ref identity_text = host::json_dumps_sorted(ns, identity.get());
    frame::Ref utf8 = frame::check(PyUnicode_AsUTF8String(identity_text.get()));
    frame::Ref digest = host::sha256_digest(ns, utf8.get());
    // hex_prefix checks nothing itself: without this test, a shorter digest would be read past its
    // end and another type misread as bytes.
    if (!PyBytes_Check(digest.get()) || PyBytes_GET_SIZE(digest.get()) < static_cast<Py_ssize_t>(kIdBytes)) {
        frame::raise_format(PyExc_TypeError, "sha256 digest is not a bytes object of at least %zu bytes", kIdBytes);
    }
    return hex_prefix(digest.get());
}

// PyUnicode_FindChar returns the index of the first match, so a leading separator at index 0
// counts too, and a negative result means none was found.
bool has_separator(PyObject* name) { return PyUnicode_FindChar(name, '/', 0, PyUnicode_GET_LENGTH(name), 1) >= 0; }

// A type directory is one path component below the root, and a result file one below it.
void refuse_paths_outside(PyObject* simulation_type, PyObject* component_name) {
    // Checked first, so when both names are bad the error is about simulation_type.
    refuse_type_outside(simulation_type);
    // A component_name of ".." needs no refusal: it only becomes the start of a file name, as in
    // ".._<id>.json".
    if (has_separator(component_name)) {
        frame::raise_format(PyExc_ValueError, "component_name must not contain a path separator: %R", component_name);
    }
}

frame::Ref get_simulation_file_path_body(const frame::Namespace& ns, const frame::Args<3>& args) {
    auto [simulation_type, component_name, simulation_id] = args.values();
    frame::Ref root = host::simulations_dir(ns);
    // Must come before make_type_dir, so that a refused name leaves no directory behind.
    refuse_paths_outside(simulation_type, component_name);
    make_type_dir(root.get(), simulation_type);
    // "amp" and "0123456789abcdef" give "amp_0123456789abcdef.json". The lookup by ID relies on
    // this "_<id>.json" ending, so the two must change together.
    frame::Ref file_name = frame::check(PyUnicode_FromFormat("%U_%U.json", component_name, simulation_id));
    return host::join(root.get(), simulation_type, file_name.get());
}

frame::Ref find_simulation_file_body(const frame::Namespace& ns, const frame::Args<1>& args) {
    auto [simulation_id] = args.values();
    frame::Ref root = host::simulations_dir(ns);
    // The search works on file-system bytes, while the Python root object is kept to build the
    // returned path.
    const std::string root_path = fs::encode_path(root.get());
    const FileMatch match = find_by_id(root_path, simulation_id, root.get());
    // An unknown ID is an ordinary answer, None, and not an error.
    if (!match.found) return frame::none();
    return result_path(root.get(), match.type_dir, match.file);
}

// Kept apart from identity_field_params because a save and a find declare their own
// simulation_type.
constexpr frame::Param simulation_type_param[] = {
    {"simulation_type", frame::Kind::PositionalOrKeyword, "str", frame::Check::Str},
};

// The joined order, five shared fields and then simulation_type, must be the order in which
// compute_simulation_id_body unpacks its six arguments.
constexpr auto compute_simulation_id_params = frame::joined(identity_field_params, simulation_type_param);

constexpr frame::Param get_simulation_file_path_params[] = {
    {"simulation_type", frame::Kind::PositionalOrKeyword, "str", frame::Check::Str},
    {"component_name", frame::Kind::PositionalOrKeyword, "str", frame::Check::Str},
    {"simulation_id", frame::Kind::PositionalOrKeyword, "str", frame::Check::Str},
};

}  // namespace

// Must list the same fields as compute_simulation_id_params, in the same order: a new identity
// field belongs in both, and in the dict that is hashed.
const frame::NameTuple identity_keywords{
    &host::names::component_name,   &host::names::factory_name,    &host::names::component_settings,
    &host::names::model_parameters, &host::names::hyperparameters, &host::names::simulation_type,
};

// The separator test already catches "../x", so only the bare ".." needs its own comparison. A
// name such as "..x" passes, and so do "" and ".", which leave the root itself.
void refuse_type_outside(PyObject* simulation_type) {
    if (has_separator(simulation_type) || PyUnicode_CompareWithASCIIString(simulation_type, "..") == 0) {
        frame::raise_format(PyExc_ValueError,
                            "simulation_type must name a directory directly inside the simulations directory: %R",
                            simulation_type);
    }
}

// The 16 digits promised in the doc text are twice kIdBytes, so the two must change together.
const frame::Signature compute_simulation_id{
    .name = function_names::compute_simulation_id,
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
    .name = function_names::get_simulation_file_path,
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
    .name = function_names::find_simulation_file,
    .returns = "Path | None",
    .doc = "Find a simulation result file by its ID.\n"
           "\n"
           "Scans the type directories under the simulations directory in listing\n"
           "order for a file whose name ends in '_<simulation_id>.json'; creates nothing.\n"
           "\n"
           "Returns the path of the first match, or None.",
    .doc_starts_with_signature = true,
    .body = frame::body<simulation_id_params, find_simulation_file_body>,
};

}  // namespace runvault
