#include "fatal.h"

#include "bounded_write.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <unistd.h>

namespace {

// glibc's descriptions are capitalised sentences ("Permission denied"); the
// reports use them in lower case, except for a leading abbreviation.
std::string lowerFirst(const char* description) {
    std::string text = description;
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The failure with text, stamped now.
Failure failureOf(std::string_view text) {
    // tzset picks TZ (empty means UTC) or else /etc/localtime, else UTC.
    tzset();
    const time_t now = time(nullptr);
    struct tm local {};
    char stamp[64] = "0000/00/00 00:00:00 ";
    if (localtime_r(&now, &local) != nullptr) {
        snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    }
    std::string report = stamp;
    report += text;
    report += '\n';
    return {std::move(report), std::string(text)};
}

}  // namespace

void fatal(std::string_view text) {
    throw failureOf(text);
}

void endWithReport(const Failure& failure) {
    // Every file of the run is closed first, the lock's among them, and the
    // pipes of the ending process and of the list's reader (which end them
    // unended): a reader of standard error that never reads must not hold
    // up another run. Should the sweep fail, the report still goes out.
    (void)close_range(3, ~0U, 0);
    // Within the bound; nothing is left to report a failed write to. A
    // failure on the way (the clock unread) must not end sy by
    // std::terminate.
    try {
        (void)writeWithinBound(STDERR_FILENO, failure.report, writeBoundMilliseconds);
    } catch (...) {
    }
    _exit(1);
}

void outOfMemory() {
    // The report allocates too: should that fail, the runtime aborts
    // rather than calling this again and again.
    std::set_new_handler(nullptr);
    fatal(errorText(ENOMEM));
}

void fatalFile(std::string_view operation, std::string_view path, int error) {
    fatalFile(operation, path, errorText(error));
}

void fatalFile(std::string_view operation, std::string_view path, std::string_view description) {
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += description;
    fatal(text);
}

std::string errorText(int error) {
    const char* description = strerrordesc_np(error);
    if (description == nullptr) {
        return "errno " + std::to_string(error);
    }
    return lowerFirst(description);
}

std::string signalText(int signal) {
    const char* description = sigdescr_np(signal);
    if (description == nullptr) {
        return "signal " + std::to_string(signal);
    }
    return lowerFirst(description);
}
