// The cache file and its temporary twin in the build directory.
#include "core/cellbank/functions.hpp"

#include "core/frame/call.hpp"
#include "host/settings.hpp"

namespace cellbank {

using frame::Args;
using frame::Namespace;
using frame::Ref;

namespace {

frame::Name cache_file_name{"cellbank.oas"};
// Written under a ".gds" name, so the layout library writes GDSII, then moved.
frame::Name temp_cache_file_name{"cellbank.temp.gds"};

Ref cellbank_path_body(const Namespace& ns, const Args&) {
    Ref build_dir = host::build_dir(ns);
    return frame::join(build_dir.get(), cache_file_name.get());
}

Ref temp_cellbank_path_body(const Namespace& ns, const Args&) {
    Ref build_dir = host::build_dir(ns);
    return frame::join(build_dir.get(), temp_cache_file_name.get());
}

}  // namespace

const frame::Signature cellbank_path{
    .name = "_cellbank_path",
    .params = {},
    .returns = "Path",
    .body = cellbank_path_body,
};

const frame::Signature temp_cellbank_path{
    .name = "_temp_cellbank_path",
    .params = {},
    .returns = "Path",
    .body = temp_cellbank_path_body,
};

}  // namespace cellbank
