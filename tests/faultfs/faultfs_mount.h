// A folder mounted through faultfs for the length of one test:
//
//   faultfs_mount mount(TMCDFLAGS_FAULTFS, source_dir);
//   ASSERT_TRUE(mount.mounted()) << mount.error();
//   run_tool({mount.path() + "/x.eio-at-5000.mov"});
//
// The mount is a new empty folder; the destructor unmounts it and removes
// the folder. Options as with_faultfs.sh gives them: anyone may use it
// within the files' modes, what the test changes in the source shows at
// once, and the mount goes if faultfs ends. More faultfs options (say
// "links_as_folders" or "rtt_us=500,bandwidth=117000000") go in options.
#ifndef TMCDFLAGS_FAULTFS_MOUNT_H
#define TMCDFLAGS_FAULTFS_MOUNT_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

class faultfs_mount {
public:
    faultfs_mount(const std::string& faultfs, const std::string& source, const std::string& options = "")
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/faultfs.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            error_ = "mkdtemp: " + std::string(std::strerror(errno));
            return;
        }
        path_ = name.data();
        std::vector<std::string> args = {faultfs, "-o",
                                         "allow_other,default_permissions,entry_timeout=0,attr_timeout=0,"
                                         "negative_timeout=0,auto_unmount"};
        if (!options.empty())
            args.insert(args.end(), {"-o", options});
        args.insert(args.end(), {source, path_});
        // faultfs returns once the mount is in place.
        if (run(args) != 0) {
            error_ = "cannot mount " + source + " through " + faultfs;
            rmdir(path_.c_str());
            path_.clear();
            return;
        }
        mounted_ = true;
    }

    faultfs_mount(const faultfs_mount&) = delete;
    faultfs_mount& operator=(const faultfs_mount&) = delete;

    // fusermount3 -u fails while something still has a file open there: a
    // few tries, then the mount is detached lazily.
    ~faultfs_mount()
    {
        if (!mounted_)
            return;
        bool gone = false;
        for (int tries = 0; tries < 5 && !gone; ++tries) {
            gone = run({"fusermount3", "-u", path_}) == 0;
            if (!gone)
                usleep(200000);
        }
        if (!gone)
            run({"fusermount3", "-u", "-z", path_});
        rmdir(path_.c_str());
    }

    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    // The exit status of a program run with args, its output left alone;
    // -1 when it could not be run.
    static int run(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        int status;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string path_;
    std::string error_;
    bool mounted_ = false;
};

#endif
