// A FUSE file system that never answers, as a user can serve one. Started
// by root, it joins a user namespace the user named (uid and gid) created,
// whose root that user is, mounts the file system at the directory given in
// a mount namespace of its own, becomes that user and writes its process id
// and a line feed to standard output: the mount is seen at
// /proc/PID/root/DIR. It answers the kernel's INIT and then reads every request without ever answering, so that a task
// that asked is left in uninterruptible sleep, beyond SIGKILL, until this
// program ends. Speaks the raw protocol of linux/fuse.h.
//
// Given a FILE, the root holds a regular file of that name, 0666, which
// can be looked up, opened and closed (LOOKUP, OPEN and FLUSH answered):
// a write, poll, ioctl or attribute request of an opened file then sleeps
// as any other.
//
// Usage: silent_fuse MOUNTPOINT UID GID [FILE]
#include <fcntl.h>
#include <grp.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "silent_fuse: %s: %s\n", what, strerror(errno));
    exit(1);
}

void writeTo(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        close(fd) < 0) {
        fail(path);
    }
}

// Answers a request with out, a fuse_*_out of the opcode's.
template <typename Out>
void answer(int fuse, const fuse_in_header& header, const Out& out) {
    struct {
        fuse_out_header header;
        Out out;
    } reply{};
    reply.header.len = sizeof reply;
    reply.header.unique = header.unique;
    reply.out = out;
    if (write(fuse, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
        fail("write /dev/fuse");
    }
}

void answerInit(int fuse, const fuse_in_header& header, const fuse_init_in& in) {
    fuse_init_out init{};
    init.major = FUSE_KERNEL_VERSION;
    init.minor = in.minor < FUSE_KERNEL_MINOR_VERSION ? in.minor : FUSE_KERNEL_MINOR_VERSION;
    init.max_readahead = in.max_readahead;
    init.max_write = 4096;
    answer(fuse, header, init);
}

// Answers with no payload: FLUSH, or an error (negative errno).
void answerEmpty(int fuse, const fuse_in_header& header, int error) {
    fuse_out_header reply{};
    reply.len = sizeof reply;
    reply.error = error;
    reply.unique = header.unique;
    if (write(fuse, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
        fail("write /dev/fuse");
    }
}

// The requests of the one file that are answered; every other stays read.
void answerFile(int fuse, const fuse_in_header& header, const char* payload, const char* file) {
    if (header.opcode == FUSE_LOOKUP && header.nodeid == FUSE_ROOT_ID) {
        if (strcmp(payload, file) != 0) {
            answerEmpty(fuse, header, -ENOENT);
            return;
        }
        fuse_entry_out entry{};
        entry.nodeid = 2;
        entry.entry_valid = 3600;
        entry.attr_valid = 0;  // each stat asks, as a hostile daemon may make it
        entry.attr.ino = 2;
        entry.attr.mode = S_IFREG | 0666;
        entry.attr.nlink = 1;
        answer(fuse, header, entry);
    } else if (header.opcode == FUSE_OPEN && header.nodeid == 2) {
        answer(fuse, header, fuse_open_out{});
    } else if (header.opcode == FUSE_FLUSH) {
        answerEmpty(fuse, header, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: silent_fuse MOUNTPOINT UID GID [FILE]\n");
        return 2;
    }
    const std::string uid = argv[2];
    const std::string gid = argv[3];
    const auto id = [](const std::string& text) { return static_cast<uid_t>(std::stoul(text)); };
    // A child that is the user creates the user namespace, so that the
    // user owns it and has every right in it; root maps its ids and joins.
    int entered[2] = {-1, -1};
    if (pipe(entered) < 0) {
        fail("pipe");
    }
    const pid_t creator = fork();
    if (creator < 0) {
        fail("fork");
    }
    if (creator == 0) {
        char byte = 0;
        if (setgroups(0, nullptr) < 0 || setresgid(id(gid), id(gid), id(gid)) < 0 ||
            setresuid(id(uid), id(uid), id(uid)) < 0 || unshare(CLONE_NEWUSER) < 0 ||
            write(entered[1], &byte, 1) != 1) {
            fail("unshare");
        }
        pause();
        _exit(0);
    }
    char byte = 0;
    if (read(entered[0], &byte, 1) != 1) {
        fail("read");
    }
    const std::string proc = "/proc/" + std::to_string(creator) + "/";
    writeTo((proc + "uid_map").c_str(), "0 " + uid + " 1\n");
    writeTo((proc + "gid_map").c_str(), "0 " + gid + " 1\n");
    const int space = open((proc + "ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0 || setns(space, CLONE_NEWUSER) < 0 || unshare(CLONE_NEWNS) < 0) {
        fail("setns");
    }
    if (kill(creator, SIGKILL) < 0 || waitpid(creator, nullptr, 0) < 0) {
        fail("kill");
    }
    // Opened inside the namespace, as the mount requires.
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        fail("open /dev/fuse");
    }
    const std::string options =
        "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("silent", argv[1], "fuse", MS_NOSUID | MS_NODEV, options.c_str()) < 0) {
        fail("mount");
    }
    // The user from here on (root of the namespace), as the user's own
    // daemon is. Changed ids make a process undumpable, and /proc/PID/root
    // then shut to the user's reader.
    if (setgroups(0, nullptr) < 0 || setresgid(0, 0, 0) < 0 || setresuid(0, 0, 0) < 0 ||
        prctl(PR_SET_DUMPABLE, 1) < 0) {
        fail("set ids");
    }
    const std::string ready = std::to_string(getpid()) + "\n";
    if (write(STDOUT_FILENO, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) {
        fail("write");
    }
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
        const ssize_t got = read(fuse, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;
            }
            if (errno == ENODEV) {
                return 0;  // unmounted
            }
            fail("read /dev/fuse");
        }
        fuse_in_header header{};
        memcpy(&header, buffer.data(), sizeof header);
        if (header.opcode == FUSE_INIT) {
            fuse_init_in in{};
            memcpy(&in, buffer.data() + sizeof header,
                   std::min(sizeof in, static_cast<size_t>(got) - sizeof header));
            answerInit(fuse, header, in);
        } else if (argc == 5) {
            buffer[static_cast<size_t>(got) < buffer.size() ? got : got - 1] = '\0';
            answerFile(fuse, header, buffer.data() + sizeof header, argv[4]);
        }
        // Every other request stays read and unanswered.
    }
}
