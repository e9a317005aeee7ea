// The least work of list within its memory bound: read the list in 64 KiB
// pieces and write each piece out as it is (cat reads 128 KiB at a time).
//   list LIST
#include <fcntl.h>
#include <unistd.h>

static char piece[65536];

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    ssize_t got;
    while ((got = read(fd, piece, sizeof piece)) > 0) {
        write(1, piece, (size_t)got);
    }
    return 0;
}
