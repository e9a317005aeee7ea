// A DNS server that reads every query and answers none: each lookup sent
// to it waits out the resolver's timeouts. Listens on the IPv4 address
// given, port 53, until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(53)};
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (argc != 2 || inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || fd < 0 ||
        bind(fd, (struct sockaddr*)&address, sizeof address) < 0) {
        perror("silent_dns");
        return 1;
    }
    char query[4096];
    for (;;) {
        if (recv(fd, query, sizeof query, 0) < 0) {
            perror("silent_dns");
            return 1;
        }
    }
}
