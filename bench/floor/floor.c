/* The floor: what moving an outbound's mail costs when a program does only
 * what the rules require, and nothing to show or to guard beyond them.
 *
 *     floor [--across] [--guarded] CONFIG HOMEZONE OUTBOUND TOSSER
 *
 * CONFIG is a node list as vantrope.cfg holds it ("2:250/27.0 /path/to/dest"
 * per line). The outbound and its point directories are listed once, before
 * the first node. Then, per node with anything waiting:
 *
 *   - its flag: a second name (link) of one flag file written once a run,
 *     removed (unlink) when the node is done; a node whose flag exists is busy;
 *   - one listing of its destination;
 *   - per file a lock test (flock LOCK_SH|LOCK_NB on the opened source);
 *   - within one file system, a packet or a "^" file is renamed into place
 *     (a packet under a free name, never over another file);
 *   - a copy (--across, and a "#" or plain line always) is written to a
 *     temporary name, synced (fdatasync), renamed into place, and the
 *     destination synced once per node (or per batch of BATCH copies, so that
 *     the descriptors held stay bounded); only then is a "^" source removed
 *     or a "#" source emptied;
 *   - its flow files read and removed.
 *
 * --guarded adds the calls that keep Vantrope's promises beyond those rules,
 * and nothing else: a look at each opened source (fstat) and a record lock
 * test beside the flock one (peers lock with either); a second look at a
 * name before it is renamed (only the locked file moves); a look at the
 * node's flag before it is removed (only while it is still ours); and a
 * read of a watch on the outbound per node (a flag raised since is seen).
 *
 * Prints nothing but failures, on standard error; exits 1 after any failure.
 * Paths are POSIX paths: the bench writes no drive letters or backslashes. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

enum { BATCH = 256, COPY_BLOCK = 1 << 20 };

static const char *const PACKET_FLAVOURS[] = {".hut", ".dut", ".out"};
static const char *const FLOW_FLAVOURS[] = {".hlo", ".dlo", ".flo"};

static int failures;
static int across;
static int guarded;
static int watch = -1;
static struct stat last_opened;

static void fail(const char *what, const char *path) {
    fprintf(stderr, "floor: %s %s: %s\n", what, path, strerror(errno));
    ++failures;
}

/* The names found in the outbound and its point directories, as full paths. */
static char **waiting;
static size_t waiting_slots;

static size_t hash(const char *text) {
    size_t h = 14695981039346656037u;
    for (; *text; ++text) h = (h ^ (unsigned char)*text) * 1099511628211u;
    return h;
}

static void remember(const char *path) {
    size_t i = hash(path) & (waiting_slots - 1);
    while (waiting[i]) i = (i + 1) & (waiting_slots - 1);
    waiting[i] = strdup(path);
}

static int is_waiting(const char *path) {
    for (size_t i = hash(path) & (waiting_slots - 1); waiting[i]; i = (i + 1) & (waiting_slots - 1))
        if (strcmp(waiting[i], path) == 0) return 1;
    return 0;
}

/* Appends every name of `directory` (full paths) to `names`; returns their count. */
static size_t list_directory(const char *directory, char ***names, size_t count, size_t *capacity) {
    DIR *d = opendir(directory);
    if (!d) return count;
    for (struct dirent *e; (e = readdir(d));) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
        if (count == *capacity) {
            *capacity = *capacity ? 2 * *capacity : 1024;
            *names = realloc(*names, *capacity * sizeof **names);
        }
        if (asprintf(&(*names)[count], "%s/%s", directory, e->d_name) < 0) abort();
        ++count;
    }
    closedir(d);
    return count;
}

static void list_outbound(const char *outbound) {
    char **names = NULL;
    size_t capacity = 0;
    size_t count = list_directory(outbound, &names, 0, &capacity);
    for (size_t i = 0, top = count; i < top; ++i) {
        size_t length = strlen(names[i]);
        if (length > 4 && strcmp(names[i] + length - 4, ".pnt") == 0)
            count = list_directory(names[i], &names, count, &capacity);
    }
    for (waiting_slots = 1024; waiting_slots < 2 * count; waiting_slots *= 2) {}
    waiting = calloc(waiting_slots, sizeof *waiting);
    for (size_t i = 0; i < count; ++i) {
        remember(names[i]);
        free(names[i]);
    }
    free(names);
}

/* One copy waiting for its sync and its name. */
struct Copy {
    int source;
    int temporary;
    char prefix;
    char source_path[PATH_MAX];
    char temporary_path[PATH_MAX];
    char final_path[PATH_MAX];
};

static struct Copy pending[BATCH];
static int pending_count;
static unsigned long temporaries;

static int copy_bytes(int from, int to) {
    for (;;) {
        ssize_t n = copy_file_range(from, NULL, to, NULL, COPY_BLOCK, 0);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
        break;
    }
    for (;;) {
        ssize_t n = sendfile(to, from, NULL, COPY_BLOCK);
        if (n > 0) continue;
        return n == 0 ? 0 : -1;
    }
}

/* Syncs and names every pending copy, syncs the destination once, then acts on
 * the sources as their lines ask. */
static void finish_copies(int destination) {
    for (int i = 0; i < pending_count; ++i) {
        struct Copy *c = &pending[i];
        if (fdatasync(c->temporary) != 0) fail("fdatasync", c->temporary_path);
        close(c->temporary);
        if (rename(c->temporary_path, c->final_path) != 0) fail("rename", c->temporary_path);
    }
    if (pending_count && fsync(destination) != 0) fail("fsync", "destination");
    for (int i = 0; i < pending_count; ++i) {
        struct Copy *c = &pending[i];
        if (c->prefix == '^' && unlink(c->source_path) != 0) fail("unlink", c->source_path);
        if (c->prefix == '#' && truncate(c->source_path, 0) != 0) fail("truncate", c->source_path);
        close(c->source);
    }
    pending_count = 0;
}

static void start_copy(int destination, int source, const char *source_path, const char *final_path, char prefix) {
    if (pending_count == BATCH) finish_copies(destination);
    struct Copy *c = &pending[pending_count];
    snprintf(c->temporary_path, sizeof c->temporary_path, "%s.floor%lu.tmp", final_path, ++temporaries);
    c->temporary = open(c->temporary_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (c->temporary < 0) {
        fail("open", c->temporary_path);
        close(source);
        return;
    }
    if (copy_bytes(source, c->temporary) != 0) {
        fail("copy", source_path);
        close(c->temporary);
        unlink(c->temporary_path);
        close(source);
        return;
    }
    c->source = source;
    c->prefix = prefix;
    snprintf(c->source_path, sizeof c->source_path, "%s", source_path);
    snprintf(c->final_path, sizeof c->final_path, "%s", final_path);
    ++pending_count;
}

/* Opens a source and tests its lock; returns the descriptor, or -1. */
static int open_unlocked(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("open", path);
        return -1;
    }
    struct flock record = {.l_type = F_RDLCK, .l_whence = SEEK_SET};
    if (guarded && (fstat(fd, &last_opened) != 0 || fcntl(fd, F_OFD_SETLK, &record) != 0)) {
        fail("locked", path);
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        fail("locked", path);
        close(fd);
        return -1;
    }
    return fd;
}

/* With --guarded: false (and a failure) when the name no longer leads to the
 * file opened last. */
static int still_there(const char *path) {
    struct stat named;
    if (!guarded) return 1;
    if (fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && last_opened.st_ino == named.st_ino &&
        last_opened.st_dev == named.st_dev)
        return 1;
    fail("moved", path);
    return 0;
}

static const char *name_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void move_packet(int destination, const char *dest_dir, const char *path) {
    int source = open_unlocked(path);
    if (source < 0) return;
    char final_path[PATH_MAX];
    int length = snprintf(final_path, sizeof final_path, "%s/%s", dest_dir, name_of(path));
    memcpy(final_path + length - 3, "pkt", 3);
    if (across) {
        start_copy(destination, source, path, final_path, '^');
        return;
    }
    if (!still_there(path)) {
        close(source);
        return;
    }
    for (int tries = 0; renameat2(AT_FDCWD, path, AT_FDCWD, final_path, RENAME_NOREPLACE) != 0; ++tries) {
        char *c = &final_path[length - 5];
        if (errno != EEXIST || tries == 36) {
            fail("rename", path);
            break;
        }
        *c = *c == '9' ? 'A' : *c == 'Z' || *c == 'y' ? '0' : *c + 1;
    }
    close(source);
}

static void move_listed(int destination, const char *dest_dir, const char *tosser, char *line) {
    char prefix = line[0] == '^' || line[0] == '#' ? line[0] : 0;
    char *entry = prefix ? line + 1 : line;
    char source_path[PATH_MAX];
    char final_path[PATH_MAX];
    if (entry[0] == '/')
        snprintf(source_path, sizeof source_path, "%s", entry);
    else
        snprintf(source_path, sizeof source_path, "%s/%s", tosser, entry);
    snprintf(final_path, sizeof final_path, "%s/%s", dest_dir, name_of(source_path));
    int source = open_unlocked(source_path);
    if (source < 0) return;
    if (across || prefix != '^') {
        start_copy(destination, source, source_path, final_path, prefix);
        return;
    }
    if (still_there(source_path) && rename(source_path, final_path) != 0) fail("rename", source_path);
    close(source);
}

static void move_flow_file(int destination, const char *dest_dir, const char *tosser, const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("open", path);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail("fstat", path);
        close(fd);
        return;
    }
    char *text = malloc(st.st_size + 1);
    ssize_t got = 0;
    for (ssize_t n; got < st.st_size && (n = read(fd, text + got, st.st_size - got)) > 0;) got += n;
    close(fd);
    text[got] = 0;
    for (char *line = text, *end; *line; line = end) {
        end = line + strcspn(line, "\r\n");
        int last = *end == 0;
        *end = 0;
        if (*line) move_listed(destination, dest_dir, tosser, line);
        end += !last;
        end += strspn(end, "\r\n");
    }
    free(text);
    finish_copies(destination);
    if (unlink(path) != 0) fail("unlink", path);
}

static void move_node(const char *flag, const char *base, const char *dest_dir, const char *tosser) {
    char path[PATH_MAX];
    int any = 0;
    for (int i = 0; i < 3 && !any; ++i) {
        snprintf(path, sizeof path, "%s%s", base, PACKET_FLAVOURS[i]);
        any = is_waiting(path);
        snprintf(path, sizeof path, "%s%s", base, FLOW_FLAVOURS[i]);
        any = any || is_waiting(path);
    }
    if (!any) return;
    char node_flag[PATH_MAX];
    snprintf(node_flag, sizeof node_flag, "%s.bsy", base);
    if (link(flag, node_flag) != 0) {
        if (errno != EEXIST) fail("link", node_flag);
        return;
    }
    if (guarded) {
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {}
    }
    DIR *listing = opendir(dest_dir);
    if (!listing) {
        fail("opendir", dest_dir);
    } else {
        while (readdir(listing)) {}
        int destination = dirfd(listing);
        for (int i = 0; i < 3; ++i) {
            snprintf(path, sizeof path, "%s%s", base, PACKET_FLAVOURS[i]);
            if (is_waiting(path)) move_packet(destination, dest_dir, path);
        }
        finish_copies(destination);
        for (int i = 0; i < 3; ++i) {
            snprintf(path, sizeof path, "%s%s", base, FLOW_FLAVOURS[i]);
            if (is_waiting(path)) move_flow_file(destination, dest_dir, tosser, path);
        }
        closedir(listing);
    }
    struct stat st;
    if (guarded && lstat(node_flag, &st) != 0) fail("lstat", node_flag);
    if (unlink(node_flag) != 0) fail("unlink", node_flag);
}

int main(int argc, char **argv) {
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
        if (strcmp(argv[first], "--across") == 0) across = 1;
        else if (strcmp(argv[first], "--guarded") == 0) guarded = 1;
        else break;
    }
    if (argc != first + 4) {
        fprintf(stderr, "usage: floor [--across] [--guarded] CONFIG HOMEZONE OUTBOUND TOSSER\n");
        return 2;
    }
    const char *config_path = argv[first];
    unsigned home_zone = (unsigned)strtoul(argv[first + 1], NULL, 10);
    const char *outbound = argv[first + 2];
    const char *tosser = argv[first + 3];
    if (guarded) {
        watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, outbound, IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
            fail("inotify", outbound);
            return 1;
        }
    }
    FILE *config = fopen(config_path, "r");
    if (!config) {
        fail("open", config_path);
        return 1;
    }
    list_outbound(outbound);
    char flag[PATH_MAX];
    snprintf(flag, sizeof flag, "%s/floor%ld.flag", outbound, (long)getpid());
    int fd = open(flag, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("open", flag);
        return 1;
    }
    dprintf(fd, "%ld floor\n", (long)getpid());
    close(fd);
    char line[PATH_MAX + 64];
    char dest_dir[PATH_MAX];
    while (fgets(line, sizeof line, config)) {
        unsigned zone, net, node, point;
        if (sscanf(line, "%u:%u/%u.%u %4095s", &zone, &net, &node, &point, dest_dir) != 5 || zone != home_zone)
            continue;
        char base[PATH_MAX];
        if (point)
            snprintf(base, sizeof base, "%s/%04x%04x.pnt/0000%04x", outbound, net, node, point);
        else
            snprintf(base, sizeof base, "%s/%04x%04x", outbound, net, node);
        move_node(flag, base, dest_dir, tosser);
    }
    fclose(config);
    unlink(flag);
    return failures ? 1 : 0;
}
