// The host logger, fetched anew for every message with log().
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"
#include "host/names.hpp"

namespace host {

class Logger {
public:
    explicit Logger(frame::Ref logger) noexcept : logger_(std::move(logger)) {}
    void debug(PyObject* message) const { frame::call_method(logger_.get(), names::debug, message); }
    void info(PyObject* message) const { frame::call_method(logger_.get(), names::info, message); }
    void warning(PyObject* message) const { frame::call_method(logger_.get(), names::warning, message); }

private:
    frame::Ref logger_;
};

// log(): the logger that the host's logger factory hands out now.
inline Logger log(const frame::Namespace& ns) { return Logger(frame::call(ns.lookup(names::log).get())); }

}  // namespace host
