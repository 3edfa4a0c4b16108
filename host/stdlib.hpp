// The standard modules the results store binds at import: json, hashlib, datetime.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

namespace host {

// Each helper fetches its module or class through the namespace on every call and holds on to
// nothing between calls; the result comes back as an owning Ref.
inline frame::NameTuple sort_keys_keyword{&names::sort_keys};

// json.dumps(value, sort_keys=True)
inline frame::Ref json_dumps_sorted(const frame::Namespace& ns, PyObject* value) {
    frame::Ref json = ns.lookup(names::json);
    // Sorting makes the text independent of insertion order: {"b": 1, "a": 2} and {"a": 2, "b": 1}
    // both give {"a": 2, "b": 1}.
    return frame::call_method_kw(json.get(), names::dumps, std::array{value, Py_True}, sort_keys_keyword);
}

// hashlib.sha256(data).digest()
inline frame::Ref sha256_digest(const frame::Namespace& ns, PyObject* data) {
    frame::Ref hashlib = ns.lookup(names::hashlib);
    frame::Ref hash = frame::call_method(hashlib.get(), names::sha256, data);
    // The digest is 32 raw bytes, not hex text.
    return frame::call_method(hash.get(), names::digest);
}

// datetime.now(UTC).isoformat()
inline frame::Ref utc_now_isoformat(const frame::Namespace& ns) {
    frame::Ref datetime = ns.lookup(names::datetime);
    frame::Ref utc = ns.lookup(names::UTC);
    frame::Ref now = frame::call_method(datetime.get(), names::now, utc.get());
    return frame::call_method(now.get(), names::isoformat);
}

}  // namespace host
