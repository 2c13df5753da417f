#include "skfs/mount_table.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace skfs {

namespace {

// Calls `visit` with each record of the table, in its order (a mount comes
// after the mounts it is mounted on).
template <class F>
void forEachMount(F&& visit) {
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return;
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const std::size_t start = rest.find_first_not_of(" \n");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const std::size_t end = rest.find_first_of(" \n");
            fields.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end);
        }
        std::size_t sep = 6;
        while (sep < fields.size() && fields[sep] != "-") ++sep;
        if (fields.size() < 6 || sep + 1 >= fields.size()) continue;
        MountRecord r;
        r.id = std::strtol(std::string(fields[0]).c_str(), nullptr, 10);
        r.device = fields[2];
        r.mountpoint = decodeMountinfoField(fields[4]);
        r.fstype = decodeMountinfoField(fields[sep + 1]);
        visit(std::move(r));
    }
    std::free(line);
    std::fclose(f);
}

}  // namespace

std::string decodeMountinfoField(std::string_view field) {
    const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOct(field[i + 1]) && isOct(field[i + 2]) &&
            isOct(field[i + 3])) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

std::optional<MountRecord> findFuseMountAt(std::string_view mountpoint) {
    std::optional<MountRecord> found;
    forEachMount([&](MountRecord r) {
        const bool fuse = r.fstype == "fuse" || r.fstype.starts_with("fuse.");
        if (fuse && r.mountpoint == mountpoint) found = std::move(r);
    });
    return found;
}

std::optional<MountRecord> findMountAgain(const MountRecord& record) {
    std::optional<MountRecord> found;
    forEachMount([&](MountRecord r) {
        if (r.id == record.id && r.device == record.device) found = std::move(r);
    });
    return found;
}

bool stillMounted(const MountRecord& record) {
    const auto now = findMountAgain(record);
    return now && now->mountpoint == record.mountpoint;
}

Connection connectionState(int fd, int waitMs) noexcept {
    // No events asked for: only the end of the connection (POLLERR) counts.
    struct pollfd p = {fd, 0, 0};
    int ready;
    do ready = ::poll(&p, 1, waitMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !(p.revents & POLLERR)) return Connection::connected;
    // A read of an ended connection fails at once: with ECONNABORTED after
    // an abort the filesystem is told about, with ENODEV otherwise. (The
    // kernel refuses a buffer smaller than the connection's largest write
    // with EINVAL before it looks.) Nothing is read: an ended connection has
    // no requests left.
    constexpr std::size_t kReadSize = (2u << 20) + 4096;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kReadSize]);
    if (buf && ::read(fd, buf.get(), kReadSize) < 0 && errno == ECONNABORTED) return Connection::aborted;
    return Connection::ended;
}

std::string waitingCounterOf(const MountRecord& record) {
    const std::size_t colon = record.device.find(':');
    if (colon == std::string::npos || colon + 1 >= record.device.size()) return {};
    const std::string minor = record.device.substr(colon + 1);
    if (minor.find_first_not_of("0123456789") != std::string::npos) return {};
    return "/sys/fs/fuse/connections/" + minor + "/waiting";
}

}  // namespace skfs
