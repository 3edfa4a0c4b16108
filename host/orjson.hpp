// orjson, the host environment's JSON writer and reader of result files.
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

namespace host {

inline frame::NameTuple option_keyword{&names::option};

// orjson.dumps, looked up before its argument is computed, as `orjson.dumps(x(), ...)`
// evaluates it.
class JsonDumps {
public:
    explicit JsonDumps(frame::Ref dumps) noexcept : dumps_(std::move(dumps)) {}
    // dumps(value, option=orjson.OPT_INDENT_2): the module is looked up again for the option.
    frame::Ref indented(const frame::Namespace& ns, PyObject* value) const {
        frame::Ref orjson = ns.lookup(names::orjson);
        frame::Ref indent = frame::attr(orjson.get(), names::OPT_INDENT_2);
        return frame::call_kw(dumps_.get(), std::array{value, indent.get()}, option_keyword);
    }

private:
    frame::Ref dumps_;
};

inline JsonDumps orjson_dumps(const frame::Namespace& ns) {
    frame::Ref orjson = ns.lookup(names::orjson);
    return JsonDumps(frame::attr(orjson.get(), names::dumps));
}

// orjson.loads, looked up before the bytes it decodes are read.
class JsonLoads {
public:
    explicit JsonLoads(frame::Ref loads) noexcept : loads_(std::move(loads)) {}
    frame::Ref operator()(PyObject* data) const { return frame::call(loads_.get(), data); }

private:
    frame::Ref loads_;
};

inline JsonLoads orjson_loads(const frame::Namespace& ns) {
    frame::Ref orjson = ns.lookup(names::orjson);
    return JsonLoads(frame::attr(orjson.get(), names::loads));
}

}  // namespace host
