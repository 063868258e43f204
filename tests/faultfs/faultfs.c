/* faultfs: a FUSE file system that passes every request through to a source
 * folder, and can fail on purpose or cost what a network share costs.
 *
 *   faultfs [-o OPTION,...] SOURCE MOUNTPOINT
 *
 * Returns once the mount is in place (the server goes on in the
 * background); `fusermount3 -u MOUNTPOINT` ends it. Its own options, beside
 * libfuse's:
 *
 *   rtt_us=N          each request costs a round trip of N microseconds,
 *                     except a read or write that begins where the one
 *                     before it, on the same open file, ended: the kernel
 *                     cuts a long read into requests of at most 128 KiB,
 *                     which a share's client sends back to back
 *   bandwidth=N       and each read or write costs its bytes at N bytes/s
 *   links_as_folders  a link to a folder shows as that folder itself, with
 *                     its inode number: a folder inside itself, without a
 *                     link as seen through the mount
 *   no_use_ino        inode numbers are not the source's: libfuse gives
 *                     each path a number of its own, as sshfs or rclone
 *                     mount without use_ino, or CIFS with noserverino.
 *                     With links_as_folders, a folder shown inside itself
 *                     then gets a new number at every level
 *   sync_not_stored   an fsync costs its round trip but is not passed on
 *                     to the source: what a share's server takes to store
 *                     a write is its own, and this machine's disk, which
 *                     holds the source, is no model of it
 *   log=PATH          one line for each request: what, where, how much
 *   no_types          a listing gives no kinds (DT_UNKNOWN), as many FUSE
 *                     file systems and some NFS and SMB servers do: a
 *                     program asks about each entry it needs the kind of
 *   write_back        a write is kept in memory, as a share's client or
 *                     server keeps it, until an fsync or a close (flush) of
 *                     the file succeeds; one that fails loses it
 *   faults=PATH       the requests to fail, one a line: "OP WHERE N KIND",
 *                     the Nth request OP (getattr, access, readlink,
 *                     opendir, readdir, open, read, write, flush, fsync,
 *                     statfs) on WHERE, a path of the mount ("/a/b.mov",
 *                     "/" the mount itself), counted from the mount, gets:
 *                       eio, enospc, erofs, edquot  that error
 *                       short  a read gives, a write stores, half of what
 *                              it would (rounded down)
 *                       empty  a read gives, a write stores nothing, and
 *                              no error
 *                       gone   EIO for it and every request after it, and
 *                              nothing not yet stored is kept: the share
 *                              went away
 *                     An fsync or flush that fails loses what write_back
 *                     holds of the file, as a client's lost writeback does.
 *                     The release the kernel sends after the last close is
 *                     no request here: no program sees what it returns.
 *
 * Faults, chosen by the file's name, as it was when the file was opened:
 *
 *   NAME.eio-at-N.EXT   a read that covers byte N fails with EIO
 *   NAME.bad-at-N.EXT   the 4 KiB page that holds byte N cannot be read, as
 *                       a disk's bad sector read through the page cache: a
 *                       read that reaches it from before gives the bytes
 *                       before it, one that begins in it fails with EIO;
 *                       writes to it are stored
 *   NAME.bad-whole-at-N.EXT  the same page, but a read request that reaches
 *                       any byte of it fails whole with EIO, as Windows
 *                       fails a read whose range reaches a bad sector
 *   NAME.hiccup-at-N.EXT  the first two read requests that reach byte N
 *                       fail with EIO, and every later one succeeds, as a
 *                       share that drops a request or two and then
 *                       answers; counted from the file's open
 *   NAME.ends-at-N.EXT  reads end at byte N: one that covers it gives the
 *                       bytes before it, one at or past it gives none,
 *                       while the size is still the whole file's, as for
 *                       a file cut short by another program during a run,
 *                       or a share that ends reads early
 *   NAME.flush-fails.EXT  flush and fsync fail with EIO, so close() fails
 *   NAME.fsync-fails.EXT  fsync and fdatasync fail with EIO; flush, and so
 *                       close(), succeeds
 *   NAME.enospc.EXT     a write fails with ENOSPC
 *   NAME.writes-nothing.EXT  a write stores nothing and returns 0, no error
 *
 * Always: direct I/O, so that the page cache moves neither an error nor the
 * size of a read; one thread, so that requests are served one at a time in
 * the order they came, as the round trips above assume; and, unless
 * no_use_ino, the source's inode numbers, stable as long as the source's
 * are.
 */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct options {
    char *source;
    unsigned rtt_us;
    unsigned long bandwidth; /* bytes per second; 0: no limit */
    int links_as_folders;
    int no_use_ino;
    int sync_not_stored;
    char *log;
    int no_types;
    int write_back;
    char *faults;
};

static struct options options;
static int source_fd = -1;
static FILE *log_file;

/* A request to fail, from the faults file, and how often each request has
 * come so far, by what and where. */
enum fault_kind { fail_with_errno, fail_short, fail_empty, fail_gone };

struct fault {
    char *op;
    char *path;
    long n;
    enum fault_kind kind;
    int error;
    struct fault *next;
};

struct request_count {
    char *op;
    char *path;
    long n;
    struct request_count *next;
};

static struct fault *faults;
static struct request_count *request_counts;
/* Since a "gone" request: every request fails. */
static int share_gone;

/* A write not yet stored (write_back), in the order they came. */
struct held_write {
    char *path;
    off_t off;
    size_t size;
    char *data;
    struct held_write *next;
};

static struct held_write *held_writes;

/* The largest request the kernel sends for one read or write: a longer one
 * comes as several of this size, back to back. */
static const size_t kernel_request_max = 128 * 1024;

/* What a bad-at marker makes unreadable: the page the kernel's cache reads
 * from a disk whole, so that none of it comes back when a sector of it is
 * bad. */
static const long long bad_page_size = 4096;

struct handle {
    int fd;
    int written;
    int flush_fails;
    int fsync_fails;
    int enospc;
    int writes_nothing;
    long long eio_at;   /* -1: none */
    long long ends_at;  /* -1: none */
    long long bad_page; /* where the bad page begins; -1: none */
    long long bad_whole_page; /* likewise, for a bad-whole-at marker */
    long long hiccup_at; /* -1: none */
    int hiccups_left;
};

/* The read or write served last: the next one that begins where it ended
 * is the next piece of one long read or write, and no new round trip. Any
 * other request clears it. */
static const struct handle *last_handle;
static long long last_end = -1;

static const struct fault *fault_for(const char *op, const char *path);
static int fails(const struct fault *f);
static int failed(const struct fault *f);

static void wait_ns(long long ns)
{
    if (ns <= 0)
        return;
    struct timespec t = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
}

static long long round_trip_ns(void)
{
    return (long long)options.rtt_us * 1000LL;
}

static long long transfer_ns(size_t bytes)
{
    if (options.bandwidth == 0)
        return 0;
    return (long long)((double)bytes * 1e9 / (double)options.bandwidth);
}

/* A request that is not a read or write: one round trip. The error it
 * fails with, or 0. */
static int other_request(const char *what, const char *path)
{
    const struct fault *f = fault_for(what, path);
    last_handle = NULL;
    last_end = -1;
    if (log_file)
        fprintf(log_file, "%s %s\n", what, path);
    wait_ns(round_trip_ns());
    return fails(f) ? failed(f) : 0;
}

/* A read or write of `asked` bytes at off that moved `moved`: a round trip
 * unless it goes on where the last one ended, and its bytes. */
static void data_request(const char *what, const char *path, const struct handle *h, off_t off,
                         size_t asked, long long moved)
{
    int continues = h == last_handle && (long long)off == last_end;
    last_handle = h;
    last_end = (long long)off + (long long)asked;
    if (log_file)
        fprintf(log_file, "%s %s %lld %zu %lld%s\n", what, path, (long long)off, asked, moved,
                continues ? " continued" : "");
    wait_ns((continues ? 0 : round_trip_ns()) + transfer_ns(moved > 0 ? (size_t)moved : 0));
}

/* The source's name for a path of the mount: "/" is the source itself. */
static const char *relative(const char *path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static const char *last_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* N where the name holds mark (".eio-at-") then "N.", else -1. */
static long long marked_offset(const char *name, const char *mark)
{
    size_t mark_length = strlen(mark);
    for (const char *p = strstr(name, mark); p; p = strstr(p + 1, mark)) {
        const char *digits = p + mark_length;
        char *after;
        errno = 0;
        unsigned long long n = strtoull(digits, &after, 10);
        if (after != digits && *after == '.' && errno == 0 && n <= (unsigned long long)LLONG_MAX &&
            digits[0] >= '0' && digits[0] <= '9')
            return (long long)n;
    }
    return -1;
}

static int result(int r)
{
    return r < 0 ? -errno : r;
}

static long count_request(const char *op, const char *path)
{
    struct request_count *c;
    for (c = request_counts; c; c = c->next)
        if (strcmp(c->op, op) == 0 && strcmp(c->path, path) == 0)
            return ++c->n;
    c = calloc(1, sizeof *c);
    if (c == NULL)
        abort();
    c->op = strdup(op);
    c->path = strdup(path);
    c->n = 1;
    c->next = request_counts;
    request_counts = c;
    return 1;
}

/* The fault this request gets; counts it. */
static const struct fault *fault_for(const char *op, const char *path)
{
    static const struct fault gone = {NULL, NULL, 0, fail_gone, EIO, NULL};
    long n = count_request(op, path);
    if (share_gone)
        return &gone;
    for (const struct fault *f = faults; f; f = f->next)
        if (f->n == n && strcmp(f->op, op) == 0 && strcmp(f->path, path) == 0) {
            if (f->kind == fail_gone)
                share_gone = 1;
            return f;
        }
    return NULL;
}

static int fails(const struct fault *f)
{
    return f != NULL && (f->kind == fail_with_errno || f->kind == fail_gone);
}

static void drop_held_writes(const char *path)
{
    for (struct held_write **w = &held_writes; *w;) {
        if (path == NULL || strcmp((*w)->path, path) == 0) {
            struct held_write *gone = *w;
            *w = gone->next;
            free(gone->path);
            free(gone->data);
            free(gone);
        } else {
            w = &(*w)->next;
        }
    }
}

/* A share gone away loses all that was held. */
static int failed(const struct fault *f)
{
    if (f->kind == fail_gone)
        drop_held_writes(NULL);
    return -f->error;
}

static void hold_write(const char *path, const char *buf, size_t size, off_t off)
{
    struct held_write *w = calloc(1, sizeof *w), **last = &held_writes;
    if (w == NULL || (w->path = strdup(path)) == NULL || (w->data = malloc(size ? size : 1)) == NULL)
        abort();
    memcpy(w->data, buf, size);
    w->off = off;
    w->size = size;
    while (*last)
        last = &(*last)->next;
    *last = w;
}

/* What is held for path, over the bytes read from the source. */
static void overlay_held_writes(const char *path, char *buf, size_t size, off_t off)
{
    for (const struct held_write *w = held_writes; w; w = w->next) {
        if (strcmp(w->path, path) != 0)
            continue;
        off_t from = w->off > off ? w->off : off;
        off_t to = w->off + (off_t)w->size < off + (off_t)size ? w->off + (off_t)w->size : off + (off_t)size;
        if (from < to)
            memcpy(buf + (from - off), w->data + (from - w->off), (size_t)(to - from));
    }
}

/* Stores what is held for path, in order. */
static int store_held_writes(const char *path, int fd)
{
    int r = 0;
    for (struct held_write *w = held_writes; w && r == 0; w = w->next) {
        if (strcmp(w->path, path) != 0)
            continue;
        ssize_t n = pwrite(fd, w->data, w->size, w->off);
        if (n != (ssize_t)w->size)
            r = n < 0 ? -errno : -EIO;
    }
    drop_held_writes(path);
    return r;
}

/* What write_back holds for the file, stored by an fsync or flush that
 * succeeds (r is 0), and lost by one that fails or cannot store it. */
static int store_or_lose(const char *path, int fd, int r)
{
    if (r == 0)
        r = store_held_writes(path, fd);
    if (r != 0)
        drop_held_writes(path);
    return r;
}

static int parse_kind(const char *word, struct fault *f)
{
    static const struct {
        const char *name;
        enum fault_kind kind;
        int error;
    } kinds[] = {{"eio", fail_with_errno, EIO},   {"enospc", fail_with_errno, ENOSPC},
                 {"erofs", fail_with_errno, EROFS}, {"edquot", fail_with_errno, EDQUOT},
                 {"short", fail_short, 0},          {"empty", fail_empty, 0},
                 {"gone", fail_gone, EIO}};
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i)
        if (strcmp(word, kinds[i].name) == 0) {
            f->kind = kinds[i].kind;
            f->error = kinds[i].error;
            return 0;
        }
    return -1;
}

static int read_faults(const char *file)
{
    FILE *in = fopen(file, "r");
    if (in == NULL)
        return -1;
    char op[32], path[PATH_MAX], kind[32];
    long n;
    int status = 0;
    while (status == 0) {
        int got = fscanf(in, "%31s %4095s %ld %31s", op, path, &n, kind);
        if (got == EOF)
            break;
        struct fault *f = calloc(1, sizeof *f);
        if (got != 4 || f == NULL || parse_kind(kind, f) != 0) {
            free(f);
            status = -1;
            break;
        }
        f->op = strdup(op);
        f->path = strdup(path);
        f->n = n;
        f->next = faults;
        faults = f;
    }
    fclose(in);
    return status;
}

/* A link to a folder shows as the folder, when asked to. */
static int stat_shown(const char *rel, struct stat *st)
{
    if (fstatat(source_fd, rel, st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    struct stat target;
    if (options.links_as_folders && S_ISLNK(st->st_mode) && fstatat(source_fd, rel, &target, 0) == 0 &&
        S_ISDIR(target.st_mode))
        *st = target;
    return 0;
}

static void *ff_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    /* The kernel would send up to 1 MiB in one request; a share's client
     * sends 128 KiB. Reads need the mount option as well (main). */
    conn->max_read = (unsigned)kernel_request_max;
    conn->max_write = (unsigned)kernel_request_max;
    cfg->use_ino = !options.no_use_ino;
    cfg->readdir_ino = !options.no_use_ino;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    /* Timers may otherwise wake some 50 us late: most of a local round
     * trip. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return NULL;
}

static int ff_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    int r = other_request("getattr", path);
    if (r)
        return r;
    if (fi)
        return result(fstat(((struct handle *)(uintptr_t)fi->fh)->fd, st));
    return stat_shown(relative(path), st);
}

static int ff_access(const char *path, int mask)
{
    int r = other_request("access", path);
    if (r)
        return r;
    return result(faccessat(source_fd, relative(path), mask, 0));
}

static int ff_readlink(const char *path, char *buf, size_t size)
{
    int r = other_request("readlink", path);
    if (r)
        return r;
    ssize_t n = readlinkat(source_fd, relative(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int ff_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)off;
    (void)fi;
    (void)flags;
    int r = other_request("readdir", path);
    if (r)
        return r;
    const char *rel = relative(path);
    int fd = openat(source_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? NULL : fdopendir(fd);
    if (dir == NULL) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        return -e;
    }
    struct dirent *d;
    while ((errno = 0, d = readdir(dir)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = d->d_ino;
        st.st_mode = options.no_types ? 0 : (mode_t)(DTTOIF(d->d_type));
        if (options.links_as_folders && d->d_type == DT_LNK) {
            struct stat target;
            if (fstatat(dirfd(dir), d->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
                st.st_ino = target.st_ino;
                st.st_mode = target.st_mode;
            }
        }
        if (fill(buf, d->d_name, &st, 0, 0))
            break;
    }
    int e = errno;
    closedir(dir);
    return -e;
}

static int ff_opendir(const char *path, struct fuse_file_info *fi)
{
    (void)fi;
    return other_request("opendir", path);
}

static int ff_mkdir(const char *path, mode_t mode)
{
    int r = other_request("mkdir", path);
    if (r)
        return r;
    return result(mkdirat(source_fd, relative(path), mode));
}

static int ff_unlink(const char *path)
{
    int r = other_request("unlink", path);
    if (r)
        return r;
    return result(unlinkat(source_fd, relative(path), 0));
}

static int ff_rmdir(const char *path)
{
    int r = other_request("rmdir", path);
    if (r)
        return r;
    return result(unlinkat(source_fd, relative(path), AT_REMOVEDIR));
}

static int ff_symlink(const char *target, const char *path)
{
    int r = other_request("symlink", path);
    if (r)
        return r;
    return result(symlinkat(target, source_fd, relative(path)));
}

static int ff_rename(const char *from, const char *to, unsigned int flags)
{
    int r = other_request("rename", from);
    if (r)
        return r;
    if (flags)
        return -EINVAL;
    return result(renameat(source_fd, relative(from), source_fd, relative(to)));
}

static int ff_link(const char *from, const char *to)
{
    int r = other_request("link", from);
    if (r)
        return r;
    return result(linkat(source_fd, relative(from), source_fd, relative(to), 0));
}

static int ff_chmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    int r = other_request("chmod", path);
    if (r)
        return r;
    if (fi)
        return result(fchmod(((struct handle *)(uintptr_t)fi->fh)->fd, mode));
    return result(fchmodat(source_fd, relative(path), mode, 0));
}

static int ff_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    int r = other_request("chown", path);
    if (r)
        return r;
    if (fi)
        return result(fchown(((struct handle *)(uintptr_t)fi->fh)->fd, uid, gid));
    return result(fchownat(source_fd, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int ff_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    int r = other_request("truncate", path);
    if (r)
        return r;
    if (fi)
        return result(ftruncate(((struct handle *)(uintptr_t)fi->fh)->fd, size));
    int fd = openat(source_fd, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    r = result(ftruncate(fd, size));
    close(fd);
    return r;
}

static int ff_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    int r = other_request("utimens", path);
    if (r)
        return r;
    if (fi)
        return result(futimens(((struct handle *)(uintptr_t)fi->fh)->fd, tv));
    return result(utimensat(source_fd, relative(path), tv, AT_SYMLINK_NOFOLLOW));
}

/* The kernel has checked O_NOFOLLOW against what the mount shows, which for
 * links_as_folders is not what the source holds. */
static int open_handle(const char *path, int flags, mode_t mode, struct fuse_file_info *fi)
{
    struct handle *h = calloc(1, sizeof *h);
    if (h == NULL)
        return -ENOMEM;
    h->fd = openat(source_fd, relative(path), (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode);
    if (h->fd < 0) {
        int e = errno;
        free(h);
        return -e;
    }
    const char *name = last_name(path);
    h->eio_at = marked_offset(name, ".eio-at-");
    h->ends_at = marked_offset(name, ".ends-at-");
    long long bad_at = marked_offset(name, ".bad-at-");
    h->bad_page = bad_at < 0 ? -1 : bad_at - bad_at % bad_page_size;
    long long bad_whole_at = marked_offset(name, ".bad-whole-at-");
    h->bad_whole_page = bad_whole_at < 0 ? -1 : bad_whole_at - bad_whole_at % bad_page_size;
    h->hiccup_at = marked_offset(name, ".hiccup-at-");
    h->hiccups_left = 2;
    h->flush_fails = strstr(name, ".flush-fails.") != NULL;
    h->fsync_fails = strstr(name, ".fsync-fails.") != NULL;
    h->enospc = strstr(name, ".enospc.") != NULL;
    h->writes_nothing = strstr(name, ".writes-nothing.") != NULL;
    fi->fh = (uint64_t)(uintptr_t)h;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int ff_open(const char *path, struct fuse_file_info *fi)
{
    int r = other_request("open", path);
    if (r)
        return r;
    return open_handle(path, fi->flags, 0, fi);
}

static int ff_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    int r = other_request("create", path);
    if (r)
        return r;
    return open_handle(path, fi->flags | O_CREAT, mode, fi);
}

/* How much of a read of size bytes at off the file gives: all of it, or
 * the bytes before where its reads end, or before the bad page it reaches. */
static size_t readable(const struct handle *h, size_t size, off_t off)
{
    long long end = h->ends_at;
    if (h->bad_page > (long long)off && (end < 0 || h->bad_page < end))
        end = h->bad_page;
    if (end < 0 || (long long)size <= end - (long long)off)
        return size;
    return end > (long long)off ? (size_t)(end - (long long)off) : 0;
}

/* Whether a read at off that would give `given` bytes fails with EIO: it
 * covers the eio-at byte, or begins in the bad page. */
static int read_fails(const struct handle *h, off_t off, size_t given)
{
    long long at = (long long)off;
    if (h->bad_page >= 0 && at >= h->bad_page && at - h->bad_page < bad_page_size)
        return 1;
    if (h->bad_whole_page >= 0 && at < h->bad_whole_page + bad_page_size &&
        h->bad_whole_page < at + (long long)given)
        return 1;
    return h->eio_at >= 0 && h->eio_at >= at && h->eio_at - at < (long long)given;
}

/* Whether a read at off that would give `given` bytes is one of the two
 * that reach the hiccup-at byte and fail; counts it. */
static int hiccups(struct handle *h, off_t off, size_t given)
{
    long long at = (long long)off;
    if (h->hiccups_left == 0 || h->hiccup_at < at || h->hiccup_at - at >= (long long)given)
        return 0;
    --h->hiccups_left;
    return 1;
}

/* What a short or empty fault leaves of size bytes. */
static size_t cut(const struct fault *f, size_t size)
{
    return f == NULL ? size : f->kind == fail_short ? size / 2 : f->kind == fail_empty ? 0 : size;
}

static int ff_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    const struct fault *f = fault_for("read", path);
    size_t given = cut(f, readable(h, size, off));
    ssize_t n;
    int e = 0;
    if (fails(f)) {
        e = -failed(f);
        n = -1;
    } else if (read_fails(h, off, given) || hiccups(h, off, given)) {
        e = EIO;
        n = -1;
    } else {
        n = pread(h->fd, buf, given, off);
        e = errno;
        if (n > 0)
            overlay_held_writes(path, buf, (size_t)n, off);
    }
    data_request("read", path, h, off, size, n);
    return n < 0 ? -e : (int)n;
}

static int ff_write(const char *path, const char *buf, size_t size, off_t off,
                    struct fuse_file_info *fi)
{
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    const struct fault *f = fault_for("write", path);
    size_t stored = cut(f, size);
    ssize_t n;
    int e = 0;
    if (fails(f)) {
        e = -failed(f);
        n = -1;
    } else if (h->enospc) {
        e = ENOSPC;
        n = -1;
    } else if (h->writes_nothing || stored == 0) {
        n = 0;
    } else if (options.write_back) {
        hold_write(path, buf, stored, off);
        n = (ssize_t)stored;
    } else {
        n = pwrite(h->fd, buf, stored, off);
        e = errno;
    }
    if (n > 0)
        h->written = 1;
    data_request("write", path, h, off, size, n);
    return n < 0 ? -e : (int)n;
}

static int ff_statfs(const char *path, struct statvfs *st)
{
    int r = other_request("statfs", path);
    if (r)
        return r;
    return result(fstatvfs(source_fd, st));
}

/* Sent at every close(). Costs a round trip only when there is something
 * to store: a share flushes the writes of a file, and nothing else. */
static int ff_flush(const char *path, struct fuse_file_info *fi)
{
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    int r;
    if (h->written) {
        r = other_request("flush", path);
    } else {
        const struct fault *f = fault_for("flush", path);
        if (log_file)
            fprintf(log_file, "flush %s nothing written\n", path);
        r = fails(f) ? failed(f) : 0;
    }
    if (r == 0 && h->flush_fails)
        r = -EIO;
    r = store_or_lose(path, h->fd, r);
    if (r != 0)
        return r;
    int copy = dup(h->fd);
    if (copy < 0)
        return -errno;
    return result(close(copy));
}

static int ff_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    int r = other_request("fsync", path);
    if (r == 0 && (h->flush_fails || h->fsync_fails))
        r = -EIO;
    r = store_or_lose(path, h->fd, r);
    if (r != 0)
        return r;
    if (options.sync_not_stored)
        return 0;
    return result(datasync ? fdatasync(h->fd) : fsync(h->fd));
}

/* The kernel sends it after the last close and ignores what it returns. */
static int ff_release(const char *path, struct fuse_file_info *fi)
{
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    if (log_file)
        fprintf(log_file, "release %s\n", path);
    if (last_handle == h)
        last_handle = NULL;
    close(h->fd);
    free(h);
    return 0;
}

static const struct fuse_operations operations = {
    .init = ff_init,
    .getattr = ff_getattr,
    .access = ff_access,
    .readlink = ff_readlink,
    .opendir = ff_opendir,
    .readdir = ff_readdir,
    .mkdir = ff_mkdir,
    .unlink = ff_unlink,
    .rmdir = ff_rmdir,
    .symlink = ff_symlink,
    .rename = ff_rename,
    .link = ff_link,
    .chmod = ff_chmod,
    .chown = ff_chown,
    .truncate = ff_truncate,
    .utimens = ff_utimens,
    .open = ff_open,
    .create = ff_create,
    .read = ff_read,
    .write = ff_write,
    .statfs = ff_statfs,
    .flush = ff_flush,
    .fsync = ff_fsync,
    .release = ff_release,
};

#define OPTION(t, field, value) {t, offsetof(struct options, field), value}
static const struct fuse_opt option_spec[] = {
    OPTION("rtt_us=%u", rtt_us, 0),
    OPTION("bandwidth=%lu", bandwidth, 0),
    OPTION("links_as_folders", links_as_folders, 1),
    OPTION("no_use_ino", no_use_ino, 1),
    OPTION("sync_not_stored", sync_not_stored, 1),
    OPTION("log=%s", log, 0),
    OPTION("no_types", no_types, 1),
    OPTION("write_back", write_back, 1),
    OPTION("faults=%s", faults, 0),
    FUSE_OPT_END,
};

/* The first argument that is no option is the source; the mount point
 * goes on to libfuse. */
static int take_source(void *data, const char *arg, int key, struct fuse_args *args)
{
    (void)data;
    (void)args;
    if (key == FUSE_OPT_KEY_NONOPT && options.source == NULL) {
        options.source = strdup(arg);
        return 0;
    }
    return 1;
}

int main(int argc, char *argv[])
{
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &options, option_spec, take_source) != 0)
        return 1;
    if (options.source == NULL) {
        fprintf(stderr, "usage: %s [-o rtt_us=N,bandwidth=N,links_as_folders,no_use_ino,sync_not_stored,log=PATH,no_types,write_back,faults=PATH,...] SOURCE MOUNTPOINT\n",
                argv[0]);
        return 1;
    }
    /* Opened before the server goes to the background, which changes to
     * "/": a relative source still means where it was given. */
    source_fd = open(options.source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source_fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], options.source, strerror(errno));
        return 1;
    }
    if (options.faults && read_faults(options.faults) != 0) {
        fprintf(stderr, "%s: %s: not a list of \"OP PATH N KIND\" lines\n", argv[0], options.faults);
        return 1;
    }
    if (options.log) {
        log_file = fopen(options.log, "a");
        if (log_file == NULL) {
            fprintf(stderr, "%s: %s: %s\n", argv[0], options.log, strerror(errno));
            return 1;
        }
        setvbuf(log_file, NULL, _IOLBF, 0);
    }
    char max_read[40];
    snprintf(max_read, sizeof max_read, "-omax_read=%zu", kernel_request_max);
    if (fuse_opt_add_arg(&args, "-s") != 0 || fuse_opt_add_arg(&args, max_read) != 0)
        return 1;
    int status = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    free(options.source);
    free(options.log);
    free(options.faults);
    if (log_file)
        fclose(log_file);
    close(source_fd);
    return status;
}
