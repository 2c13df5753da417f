// The one closed set of named errors that every part of the program returns,
// and the Result type that carries them.
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

namespace sk {

// Every error the engine can name (the program adds its own,
// skfs::ProgramError). The names are user-visible: they appear
// in log lines as "error.<Name>" and in Lua errors as "Host Error: <Name>".
#define SK_ERROR_LIST(X)             \
    X(OutOfMemory)                   \
    X(FileNotFound)                  \
    X(RootfileExec)                  \
    X(LoadTemplate)                  \
    X(RunTemplate)                   \
    X(PostProcessor)                 \
    X(UnclosedDelimeter)             \
    X(UnexpectedClose)               \
    X(InvalidIndex)                  \
    X(InvalidEvalCode)               \
    X(NameTooLong)                   \
    X(NotDir)                        \
    X(IsDir)                         \
    X(AccessDenied)                  \
    X(SystemResources)               \
    X(SymLinkLoop)                   \
    X(ProcessFdQuotaExceeded)        \
    X(SystemFdQuotaExceeded)         \
    X(NoDevice)                      \
    X(WouldBlock)                    \
    X(NotRegularFile)                \
    X(BrokenPipe)                    \
    X(NotOpenForWriting)             \
    X(InputOutput)                   \
    X(NoSpaceLeft)                   \
    X(DiskQuota)                     \
    X(FileTooBig)                    \
    X(InsideMount)                   \
    X(Unexpected)

enum class Error : std::uint8_t {
#define SK_ERROR_ENUM(name) name,
    SK_ERROR_LIST(SK_ERROR_ENUM)
#undef SK_ERROR_ENUM
};

// The bare name, e.g. "FileNotFound".
constexpr std::string_view errorName(Error e) noexcept {
    constexpr std::string_view names[] = {
#define SK_ERROR_NAME(name) #name,
        SK_ERROR_LIST(SK_ERROR_NAME)
#undef SK_ERROR_NAME
    };
    return names[static_cast<std::size_t>(e)];
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) noexcept { return tl::unexpected<Error>(e); }

// Names the errno of a failed open(), openat() or read().
Error errorFromOpenErrno(int err) noexcept;
// Names the errno of a failed fstatat().
Error errorFromStatErrno(int err) noexcept;
// Names the errno of a failed write().
Error errorFromWriteErrno(int err) noexcept;

}  // namespace sk

// Evaluates a Result-returning expression and returns its error from the
// enclosing function when it failed.
#define SK_TRY(expr)                                                                   \
    do {                                                                               \
        if (auto sk_try_r_ = (expr); !sk_try_r_) return ::sk::fail(sk_try_r_.error()); \
    } while (0)
