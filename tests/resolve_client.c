/* Asks the C library's resolver about each name on the command line, through
 * gethostbyname and getaddrinfo, and prints "NAME ADDRESS" for every address
 * either finds; nothing for a name neither finds. Built with musl-gcc, it
 * shows what musl programs make of /etc/hosts. */
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

static void print(const char* name, int family, const void* address) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(family, address, text, sizeof text) != NULL) {
        printf("%s %s\n", name, text);
    }
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const struct hostent* host = gethostbyname(argv[i]);
        for (char** address = host != NULL ? host->h_addr_list : NULL; address && *address; ++address) {
            print(argv[i], host->h_addrtype, *address);
        }
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* found = NULL;
        if (getaddrinfo(argv[i], NULL, &hints, &found) == 0) {
            for (const struct addrinfo* at = found; at != NULL; at = at->ai_next) {
                const void* address = at->ai_family == AF_INET
                    ? (const void*)&((const struct sockaddr_in*)at->ai_addr)->sin_addr
                    : (const void*)&((const struct sockaddr_in6*)at->ai_addr)->sin6_addr;
                print(argv[i], at->ai_family, address);
            }
            freeaddrinfo(found);
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
