// The mount that `skarn etcd` serves: whether it is there, and evals sent to
// its _skfs/eval file.
#pragma once

#include <string>
#include <vector>

namespace skarn::etcd {

// The lines of a log read as `after` that it did not hold when read as
// `before`. The log may be a window over its latest lines: when `after`
// does not simply extend `before`, it is taken as the end of `before`
// (as much of it as matches) followed by the new lines; all of `after`
// when no end of `before` begins it.
std::vector<std::string> linesAdded(const std::string& before, const std::string& after);

class MountPoint {
public:
    explicit MountPoint(std::string arg);
    ~MountPoint();
    MountPoint(const MountPoint&) = delete;
    MountPoint& operator=(const MountPoint&) = delete;

    const std::string& arg() const { return arg_; }
    // True while a FUSE file system with an eval file is mounted there.
    bool present();
    // Waits up to `ms` milliseconds, waking early when the mount table
    // changes; returns present().
    bool waitChange(int ms);
    // A descriptor that polls POLLPRI when the mount table changes, or -1.
    int changeFd() const { return infoFd_; }

    struct EvalResult {
        enum class Kind { ok, refused, gone, failed } kind = Kind::ok;
        std::string error{};               // for refused/failed: strerror
        std::vector<std::string> reason{};  // for refused: the mount's log lines
        bool haveLog = false;               // whether the mount has _skfs/log
    };
    // Writes `code` to the eval file (open, write, close: the close's error is
    // the eval's result). For a refused eval the reason is the lines that
    // _skfs/log gained, when the mount has that file.
    EvalResult eval(const std::string& code);

private:
    std::string arg_;
    std::string resolved_;
    int infoFd_ = -1;
};

}  // namespace skarn::etcd
