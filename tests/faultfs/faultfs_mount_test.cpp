// faultfs_mount.h mounts a folder that reads through and fails where the
// file's name says, and leaves no mount and no folder behind.
//
//   faultfs_mount_test FAULTFS
#include "faultfs_mount.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Failed checks are counted rather than ending the run, so later checks and the clean-up still
// happen; main turns the count into exit status 1.
int failures = 0;

void expect(bool ok, const std::string& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    failures += !ok;
}

bool listed_in_mounts(const std::string& path)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string field;
        // The body is empty because the extraction is in the condition: after five rounds, field
        // holds the fifth column, the mount point. "36 25 0:31 / /tmp/x rw" leaves "/tmp/x".
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        if (field == path)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FAULTFS\n", argv[0]);
        return 2;
    }
    char source_name[] = "/tmp/faultfs-source.XXXXXX";
    if (mkdtemp(source_name) == nullptr)
        return 2;
    std::string source = source_name;
    std::string file = "/clip.eio-at-3.mov";
    // The temporary stream closes at the end of the statement, so all six bytes are in the file
    // before the mount.
    std::ofstream(source + file) << "abcdef";

    // Declared outside the block so that the path outlives the mount.
    std::string where;
    {
        faultfs_mount mount(argv[1], source);
        expect(mount.mounted(), "mounted " + mount.error());
        where = mount.path();
        expect(listed_in_mounts(where), "listed among the mounts");
        int fd = open((where + file).c_str(), O_RDONLY);
        char buf[3] = {};
        expect(fd >= 0 && pread(fd, buf, 3, 0) == 3 && std::string(buf, 3) == "abc",
               "the bytes before the fault read through");
        // Cleared so that an EIO left from an earlier call cannot satisfy the check.
        errno = 0;
        // Two bytes from offset 2 are bytes 2 and 3.
        expect(fd >= 0 && pread(fd, buf, 2, 2) < 0 && errno == EIO, "a read over byte 3 fails with EIO");
        // A descriptor still open would make the destructor's plain unmount fail.
        if (fd >= 0)
            close(fd);
    }
    struct stat st;
    expect(!listed_in_mounts(where), "unmounted at the end of its scope");
    expect(stat(where.c_str(), &st) != 0 && errno == ENOENT, "its folder removed");

    unlink((source + file).c_str());
    rmdir(source.c_str());
    return failures == 0 ? 0 : 1;
}
