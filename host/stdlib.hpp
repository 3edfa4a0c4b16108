// The standard modules the results store binds at import: json, hashlib, datetime.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"

namespace host {

namespace stdlib_names {
inline frame::Name json{"json"};
inline frame::Name dumps{"dumps"};
inline frame::Name sort_keys{"sort_keys"};
inline frame::NameTuple sort_keys_keyword{&sort_keys};
inline frame::Name hashlib{"hashlib"};
inline frame::Name sha256{"sha256"};
inline frame::Name digest{"digest"};
inline frame::Name datetime{"datetime"};
inline frame::Name UTC{"UTC"};
inline frame::Name now{"now"};
inline frame::Name isoformat{"isoformat"};
}  // namespace stdlib_names

// json.dumps(value, sort_keys=True)
inline frame::Ref json_dumps_sorted(const frame::Namespace& ns, PyObject* value) {
    frame::Ref json = ns.lookup(stdlib_names::json);
    return frame::call_method_kw(json.get(), stdlib_names::dumps, std::array{value, Py_True}, stdlib_names::sort_keys_keyword);
}

// hashlib.sha256(data).digest()
inline frame::Ref sha256_digest(const frame::Namespace& ns, PyObject* data) {
    frame::Ref hashlib = ns.lookup(stdlib_names::hashlib);
    frame::Ref hash = frame::call_method(hashlib.get(), stdlib_names::sha256, data);
    return frame::call_method(hash.get(), stdlib_names::digest);
}

// datetime.now(UTC).isoformat()
inline frame::Ref utc_now_isoformat(const frame::Namespace& ns) {
    frame::Ref datetime = ns.lookup(stdlib_names::datetime);
    frame::Ref utc = ns.lookup(stdlib_names::UTC);
    frame::Ref now = frame::call_method(datetime.get(), stdlib_names::now, utc.get());
    return frame::call_method(now.get(), stdlib_names::isoformat);
}

}  // namespace host
