// Starts a program inside another root, as a container or an older
// system would run it, while the test that starts it stays outside:
//
//   in_root [--empty | --installed] [--user UID:GID] ROOT FOLDER PROGRAM [ARGUMENT...]
//   in_root --check
//
// In a mount namespace of its own, FOLDER (where the test keeps its
// movies) and PROGRAM are bound into ROOT at the same paths, so that the
// paths the test gives and the report shows are the same inside; then
// ROOT becomes the root and PROGRAM replaces this process, with the
// descriptors it was given, closed ones closed. --empty first covers ROOT
// with a fresh tmpfs: the root then holds the program and the folder and
// nothing else, no C library, no shell, no /dev/null. Without it ROOT is a
// system (a debootstrap root), left as it was but for the empty mount
// points, which are made once. --installed runs the PROGRAM that a package
// installed in ROOT, at that path inside, which is not bound.
//
// Root needs only the mount namespace. Another user gets a user namespace
// too, in which that user is mapped to itself alone: the program then runs
// as that user without any capability, as it would outside. --user, for
// root only, runs the program as UID and GID with no other groups, the
// user changed inside ROOT: that user needs no user namespace, which a
// chroot refuses, and no way into the folders that hold ROOT and PROGRAM,
// a build tree in root's home of mode 700.
//
// The mounts are made private first, so that none reaches the rest of the
// machine, where / is shared (as systemd makes it). That cannot be done
// where / is no mount point (a plain chroot, as package builders make) or
// where a user namespace is refused: --check tells whether it can be done
// here, and prints why not when it cannot.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "in_root: %s: %s\n", what.c_str(), std::strerror(errno));
    _exit(127);
}

void write_file(const char* path, const std::string& text)
{
    // The descriptor may take the place of a closed standard stream: it is
    // closed again before the program starts.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail(std::string("write ") + path);
    close(fd);
}

// Mounts of this process's own, none of which reaches the rest of the
// machine.
void private_mounts()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            fail("unshare a mount namespace");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            fail("unshare a user and mount namespace");
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail(errno == EINVAL ? "make the mounts private (/ is no mount point: a plain chroot?)"
                             : "make the mounts private");
}

// Each folder of path below root, made when missing; the last one too
// when folder, else an empty file to bind a file onto.
void make_mount_point(const std::string& root, const std::string& path, bool folder)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = root + path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir " + dir);
    }
    std::string point = root + path;
    struct stat st;
    if (lstat(point.c_str(), &st) == 0)
        return;
    if (folder) {
        if (mkdir(point.c_str(), 0755) != 0)
            fail("mkdir " + point);
    } else {
        int fd = open(point.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            fail("create " + point);
        close(fd);
    }
}

void bind(const std::string& root, const std::string& path, bool folder)
{
    if (path.empty() || path[0] != '/')
        fail("not an absolute path: " + path);
    make_mount_point(root, path, folder);
    if (mount(path.c_str(), (root + path).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail("bind " + path);
}

struct user {
    bool given = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool parse_user(const char* text, user& u)
{
    unsigned long uid = 0, gid = 0;
    char end = 0;
    if (std::sscanf(text, "%lu:%lu%c", &uid, &gid, &end) != 2)
        return false;
    u = {true, static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
    return true;
}

void change_to(const user& u)
{
    if (setgroups(0, nullptr) != 0 || setresgid(u.gid, u.gid, u.gid) != 0 ||
        setresuid(u.uid, u.uid, u.uid) != 0)
        fail("change to user " + std::to_string(u.uid));
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: in_root [--empty | --installed] [--user UID:GID] ROOT FOLDER PROGRAM [ARGUMENT...]\n"
                         "       in_root --check\n");
    _exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
        private_mounts();
        return 0;
    }
    int first = 1;
    bool empty = false;
    bool installed = false;
    user as;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "--empty") == 0)
            empty = true;
        else if (std::strcmp(argv[first], "--installed") == 0)
            installed = true;
        else if (std::strcmp(argv[first], "--user") == 0 && first + 1 < argc && parse_user(argv[first + 1], as))
            ++first;
        else
            usage();
    }
    if (argc - first < 3 || (empty && installed))
        usage();
    std::string root = argv[first];
    const std::string folder = argv[first + 1];
    char* const* program = argv + first + 2;

    private_mounts();
    if (empty && mount("none", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
        fail("mount a tmpfs on " + root);
    bind(root, folder, true);
    if (!installed)
        bind(root, program[0], false);
    if (chroot(root.c_str()) != 0)
        fail("chroot " + root);
    if (chdir("/") != 0)
        fail("chdir /");
    // Opened before the user changes, who may not reach it; close-on-exec,
    // so that a closed standard descriptor it took is closed again.
    int fd = open(program[0], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("open ") + program[0]);
    if (as.given)
        change_to(as);
    fexecve(fd, program, environ);
    fail(std::string("exec ") + program[0]);
}
