// backup.cpp: the online backup into a temporary file, synced and renamed.
#include "backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "store.h"

namespace pbxhost {

namespace {

// Gives the directory to create the temporary file in and to sync later: "/var/a.db" gives "/var",
// "/a.db" gives "/", and a bare "a.db" gives ".".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens `path` just to fsync it; `flags` lets one helper serve a file and, with O_DIRECTORY, a
// directory. The descriptor is closed even after a failed fsync, and a failed close counts as a
// failed sync.
bool SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

}  // namespace

bool IsReplaceableFile(const std::string& path, std::string* why) {
    struct stat info{};
    // lstat looks at the link itself; stat would follow it, and the S_ISLNK test below could not
    // be true.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        *why = "cannot check " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        *why = path + " is a symbolic link (give the file itself)";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = path + " exists and is not a regular file";
        return false;
    }
    return true;
}

bool BackupDatabase(const std::string& database, const std::string& file, std::string* error) {
    std::string why;
    auto refuse = [&](const std::string& reason) {
        *error = reason + "; no backup written";
        return false;
    };
    if (!IsReplaceableFile(file, &why)) return refuse(why);
    struct stat source{}, target{};
    // Device and inode together identify the file, so a hard link or another spelling of the path
    // is caught too. A target that does not exist fails its stat and passes.
    if (::stat(database.c_str(), &source) == 0 && ::stat(file.c_str(), &target) == 0 &&
        source.st_dev == target.st_dev && source.st_ino == target.st_ino)
        return refuse(file + " is the database itself");
    std::unique_ptr<Store> store = Store::Open(database, OpenMode::ExistingOnly, &why);
    if (!store) return refuse(why);

    // A name of its own in the target's directory, so the rename stays on
    // one file system.
    std::string pattern = DirectoryOf(file) + "/." + BaseOf(file) + ".backup-XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable buffer ending in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return refuse("cannot create a file beside " + file + ": " + std::strerror(errno));
    const std::string temporary(name.data());
    // mkstemp creates the file for its owner alone; the database's bits are put on it before it
    // holds any data.
    if (::stat(database.c_str(), &source) == 0) ::fchmod(fd, source.st_mode & 0777);
    ::close(fd);
    // From here until the rename a failure must go through `fail`, since `refuse` alone would
    // leave the temporary file behind. The reason is built before the call, so its errno is read
    // before unlink can change it.
    auto fail = [&](const std::string& reason) {
        ::unlink(temporary.c_str());
        return refuse(reason);
    };
    if (!store->Backup(temporary, &why)) return fail(why);
    store.reset();
    if (!SyncPath(temporary, O_RDONLY)) return fail("cannot sync " + temporary + ": " + std::strerror(errno));
    // Checked again: the target may have been replaced meanwhile.
    if (!IsReplaceableFile(file, &why)) return fail(why);
    if (std::rename(temporary.c_str(), file.c_str()) != 0)
        return fail("cannot rename the copy to " + file + ": " + std::strerror(errno));
    // The rename is sure to survive a crash only once the directory is synced. The temporary name
    // is gone by now, so there is nothing to unlink: the copy stays in place, but the result is
    // still false.
    if (!SyncPath(DirectoryOf(file), O_RDONLY | O_DIRECTORY)) {
        *error = "the backup is in " + file + ", but its directory cannot be synced: " + std::strerror(errno);
        return false;
    }
    return true;
}

int BackupCommand(const std::string& database, const std::string& file) {
    std::string error;
    if (!BackupDatabase(database, file, &error)) {
        std::fprintf(stderr, "pbxhost: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace pbxhost
