// The host logger, fetched anew for every message with log().
#pragma once

#include "frame/call.hpp"
#include "frame/namespace.hpp"

namespace host {

namespace logger_names {
inline frame::Name log{"log"};
inline frame::Name debug{"debug"};
inline frame::Name info{"info"};
inline frame::Name warning{"warning"};
}  // namespace logger_names

class Logger {
public:
    explicit Logger(frame::Ref logger) noexcept : logger_(std::move(logger)) {}
    void debug(PyObject* message) const { frame::call_method(logger_.get(), logger_names::debug, message); }
    void info(PyObject* message) const { frame::call_method(logger_.get(), logger_names::info, message); }
    void warning(PyObject* message) const { frame::call_method(logger_.get(), logger_names::warning, message); }

private:
    frame::Ref logger_;
};

// log(): the logger that the host's logger factory hands out now.
inline Logger log(const frame::Namespace& ns) { return Logger(frame::call(ns.lookup(logger_names::log).get())); }

}  // namespace host
