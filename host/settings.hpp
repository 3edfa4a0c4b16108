// The host's settings: asked anew at every use, never kept.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

namespace host {

// get_simulations_dir(): the simulations root, a Path that may not exist yet.
inline frame::Ref simulations_dir(const frame::Namespace& ns) {
    return frame::call(ns.lookup(names::get_simulations_dir).get());
}

// get_pdk_name(): the active process design kit's name.
inline frame::Ref pdk_name(const frame::Namespace& ns) { return frame::call(ns.lookup(names::get_pdk_name).get()); }

// settings.get_build_dir(): the build directory, a Path that may not exist yet.
inline frame::Ref build_dir(const frame::Namespace& ns) {
    return frame::call_method(ns.lookup(names::settings).get(), names::get_build_dir);
}

}  // namespace host
