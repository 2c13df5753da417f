// How many files the kernel lets a mount hold open, and what the log says
// when the table of open files is full.
//
// A slot of the table is freed when the kernel's RELEASE arrives; the kernel
// sends releases as background requests, of which it passes only
// max_background at a time (12 unless the filesystem asks for more) to the
// filesystem. Clients that open and close at a high rate then hold few files
// while hundreds of releases wait in the kernel, and opens fail with ENFILE.
// Raising the limit lets releases reach the loop as fast as opens, so the
// table counts the files really held.
#pragma once

#include <fuse_lowlevel.h>

namespace skfs {

struct Mount;

// The background limits asked for at init: beyond the open-file table, so
// that every release of a held file can be in flight at once. For a user
// other than root the kernel caps them at /proc/sys/fs/fuse/max_user_bgreq
// and max_user_congthresh.
inline constexpr unsigned kMaxBackground = 1024;
inline constexpr unsigned kCongestionThreshold = 768;

// Raises conn's background limits to the values above (never lowers them).
void raiseBackgroundLimits(struct fuse_conn_info* conn) noexcept;

// An open found the table full: logs it at E: with the files held by the
// mounting user and by others, once until the table has emptied to three
// quarters.
void noteTableFull(Mount& m) noexcept;
// A slot was freed: ends the episode logged by noteTableFull once the table
// is three quarters full or less.
void noteSlotFreed(Mount& m) noexcept;

}  // namespace skfs
