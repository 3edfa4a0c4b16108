// A file descriptor of the store's, closed when it goes.
#pragma once

#include "core/runvault/system_calls.hpp"

namespace runvault::fs {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close_descriptor(fd_);
        fd_ = fd;
    }
    // Closes it now. Returns 0 or errno.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return close_descriptor(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

}  // namespace runvault::fs
