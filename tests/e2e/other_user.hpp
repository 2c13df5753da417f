// A user account of its own for a test, made with useradd and removed with
// userdel, so that a test can act as someone who is neither the user who
// mounted nor root (through setpriv).
//
//     e2e::OtherUser other;
//     if (!other.ok()) GTEST_SKIP() << other.why();
//     auto r = e2e::runProgram(other.run({"cat", path}));
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "run_owner.hpp"

namespace e2e {

class OtherUser {
public:
    OtherUser() {
        if (::geteuid() != 0) {
            why_ = "not root: useradd and setpriv need root";
            return;
        }
        if (runProgram({"setpriv", "--version"}).status != Exited(0)) {
            why_ = "setpriv is missing";
            return;
        }
        // Tests run in parallel and useradd locks the account files: a busy
        // lock is tried again, a name in use (exit status 9) gives way to
        // the next one.
        RunResult r;
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The prefix and the process id let the clean-up run before the
            // tests remove a user that a killed run left (run_owner.hpp).
            const std::string name = std::string(owner::kUserPrefix) + std::to_string(::getpid()) + "x" +
                                     std::to_string(attempt % 10);
            r = runProgram({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
            if (r.status == Exited(0)) {
                name_ = name;
                break;
            }
            if (r.status != Exited(9)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (name_.empty()) {
            why_ = "useradd failed: " + r.err;
            return;
        }
        const struct passwd* pw = ::getpwnam(name_.c_str());
        if (!pw) {
            why_ = "the new user " + name_ + " cannot be looked up";
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    ~OtherUser() {
        if (name_.empty()) return;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (runProgram({"userdel", name_}).status == Exited(0)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "userdel " << name_ << " failed";
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    bool ok() const { return why_.empty(); }
    // Why there is no such user (when !ok()).
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }

    // `argv` run as this user, without supplementary groups.
    std::vector<std::string> run(const std::vector<std::string>& argv) const {
        std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                     "--clear-groups", "--"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

private:
    std::string name_;
    std::string why_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace e2e
