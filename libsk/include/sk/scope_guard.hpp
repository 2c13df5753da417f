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
    ~ScopeGuard() { run(); }

    // Runs the clean-up now, once; the end of the scope then does nothing.
    void run() {
        if (!armed_) return;
        armed_ = false;
        f_();
    }
    // The clean-up is no longer needed (someone else did it).
    void dismiss() noexcept { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};
template <class F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace sk
