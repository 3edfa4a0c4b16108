// The host package's version.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"

namespace host {

namespace version_names {
inline frame::Name version{"__version__"};
}  // namespace version_names

// str(__version__): the version text; a str is used as it is.
inline frame::Ref version_text(const frame::Namespace& ns) {
    frame::Ref version = ns.lookup(version_names::version);
    return frame::str(version.get());
}

}  // namespace host
