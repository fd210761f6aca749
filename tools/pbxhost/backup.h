// backup.h: `pbxhost backup FILE`, a copy of the database that is whole
// while `run` runs.
//
// What it guarantees: the copy is one consistent snapshot of everything
// committed when it began, the pages still in the -wal file included (a
// plain copy of the database file misses them), made with SQLite's online
// backup API, so `run` and other programs go on writing meanwhile. It is
// written to a temporary file in FILE's directory, checked, synced and only
// then renamed over FILE, and the directory is synced: FILE is either the
// old file or the whole new copy, never part of one, and nothing is left
// behind on failure. FILE that exists and is not a regular file, or is a
// symbolic link, or is the database itself, is refused before anything is
// written. The copy has the database's permission bits. It is a pbxhost
// database of the same schema: restored (the service stopped, the copy put
// in the database's place and any -wal and -shm beside it removed), it is
// the database as it was.
#ifndef PBXHOST_BACKUP_H
#define PBXHOST_BACKUP_H

#include <string>

namespace pbxhost {

// Whether `path` may be replaced by a file pbxhost writes: missing, or an
// existing regular file that is not a symbolic link; false with the reason.
bool IsReplaceableFile(const std::string& path, std::string* why);

// Backs `database` up into `file`; false with one line in *error.
bool BackupDatabase(const std::string& database, const std::string& file, std::string* error);

// The whole command: the exit status (0 done, 1 failed with one line on
// standard error).
int BackupCommand(const std::string& database, const std::string& file);

}  // namespace pbxhost

#endif
