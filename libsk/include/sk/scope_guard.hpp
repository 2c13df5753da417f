// Runs a clean-up when the scope ends, however it ends (a Lua error that
// unwinds through the frame included).
#pragma once

#include <utility>

namespace sk {

template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F f) noexcept : f_(std::move(f)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() { f_(); }

private:
    F f_;
};
template <class F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace sk
