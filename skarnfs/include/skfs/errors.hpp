// The program's own failures beside the engine's (sk::Error), and the errno
// that each typed operation answers for a failure of the engine, decided
// here in one place instead of at each call site.
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "sk/error.hpp"

namespace skfs {

// What only the program can fail at. The names are user-visible as the
// engine's are ("UNEXPECTED: NoExecutableName").
enum class ProgramError : std::uint8_t {
    InvalidArguments,
    NoExecutableName,
    MountFailed,
    FailedToInstallSignalHandlers,
    Explained,  // the log has said why already
};

std::string_view programErrorName(ProgramError e) noexcept;

// Why a step of the program failed: an error of the engine, or one of its
// own.
class Failure {
public:
    Failure(sk::Error e) noexcept : engine_(e), own_(false) {}  // NOLINT: either converts
    Failure(ProgramError e) noexcept : program_(e), own_(true) {}  // NOLINT

    bool isProgram() const noexcept { return own_; }
    sk::Error engine() const noexcept { return engine_; }      // when !isProgram()
    ProgramError program() const noexcept { return program_; }  // when isProgram()
    std::string_view name() const noexcept {
        return own_ ? programErrorName(program_) : sk::errorName(engine_);
    }

    bool operator==(sk::Error e) const noexcept { return !own_ && engine_ == e; }
    bool operator==(ProgramError e) const noexcept { return own_ && program_ == e; }
    bool operator==(const Failure& o) const noexcept {
        return own_ == o.own_ && (own_ ? program_ == o.program_ : engine_ == o.engine_);
    }

private:
    sk::Error engine_ = sk::Error::Unexpected;
    ProgramError program_ = ProgramError::Explained;
    bool own_;
};

template <class T>
using Outcome = tl::expected<T, Failure>;
using RunStatus = tl::expected<void, Failure>;

inline tl::unexpected<Failure> fail(Failure f) noexcept { return tl::unexpected<Failure>(f); }

// The operations that pass an engine failure on to the kernel.
enum class Operation : std::uint8_t {
    getattr,  // the attributes of a declared file
    access,   // the attributes, for the execute bits
    readdir,  // a listing
    open,     // producing a declared file
    flush,    // eval code run at a close
    release,  // eval code run at the release
};

// The negative errno for `e` failing `op`: -EIO for attributes and eval
// code (close(2) passes it on), -ENOMEM for a listing (a path too long to
// be listed), -EPERM for an open whose file cannot be produced, whatever
// the error.
int errnoFor(Operation op, sk::Error e) noexcept;

}  // namespace skfs
