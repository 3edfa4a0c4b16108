// The host package's version.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

namespace host {

// str(__version__): the version text; a str is used as it is.
inline frame::Ref version_text(const frame::Namespace& ns) {
    frame::Ref version = ns.lookup(names::version);
    return frame::str(version.get());
}

}  // namespace host
