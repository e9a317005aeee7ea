/*
 * Turns hosts-file text into host names and addresses by the resolver's reading rules. Both
 * directions split their text with hostsFields: entryNames applies it to what follows entryStart
 * on a block's lines, hostsAnswers to whole lines, whose first field must then pass parseAddress.
 * No state is kept between calls. The fields are views into the caller's text, so names that are
 * returned are first copied into strings.
 */
#include "hosts_names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_set>

#include "entry_lines.h"

Address plain(Address address) {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address[0] == 6 && memcmp(address.data() + 1, mapped, sizeof mapped) == 0) {
        Address four{4};
        memcpy(four.data() + 1, address.data() + 1 + sizeof mapped, 4);
        return four;
    }
    return address;
}

bool parseAddress(const std::string& text, Address& address) {
    // Clears the twelve bytes an IPv4 address leaves unused, so that whole arrays compare equal.
    address = {};
    if (inet_pton(AF_INET, text.c_str(), address.data() + 1) == 1) {
        address[0] = 4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.data() + 1) == 1) {
        address[0] = 6;
        return true;
    }
    return false;
}

std::vector<std::string_view> hostsFields(std::string_view line) {
    // A CR ends the lines of a CRLF file; the resolver takes it as a blank.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    for (size_t from = 0; from < line.size();) {
        while (from < line.size() && blank(line[from])) {
            ++from;
        }
        size_t to = from;
        while (to < line.size() && !blank(line[to])) {
            ++to;
        }
        // Blanks at the line's end leave to equal to from; no empty field may come of them.
        if (to > from) {
            fields.push_back(line.substr(from, to - from));
        }
        from = to;
    }
    return fields;
}

bool isAddressLiteral(std::string_view name) {
    addrinfo hints{};
    // Has getaddrinfo only parse the text, with no lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* answers = nullptr;
    if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &answers) != 0) {
        return false;
    }
    freeaddrinfo(answers);
    return true;
}

std::string lowered(std::string_view name) {
    std::string lower(name);
    // tolower is undefined for a negative char, hence the unsigned parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

std::vector<std::string> entryNames(std::string_view blockPiece, size_t limit) {
    std::vector<std::string> names;
    for (size_t at = 0; at < blockPiece.size() && names.size() < limit;) {
        size_t feed = blockPiece.find('\n', at);
        feed = feed == std::string_view::npos ? blockPiece.size() : feed;
        std::string_view line = blockPiece.substr(at, feed - at);
        if (line.starts_with(entryStart)) {
            // The resolver blocks every name of the line, each one alone.
            for (const std::string_view name : hostsFields(line.substr(entryStart.size()))) {
                // The outer loop checks limit only between lines, and one line may hold several
                // names.
                if (names.size() == limit) {
                    break;
                }
                if (!isAddressLiteral(name)) {
                    names.emplace_back(name);
                }
            }
        }
        at = feed + 1;
    }
    return names;
}

HostsAnswers hostsAnswers(std::string_view contents, const std::vector<std::string>& names) {
    HostsAnswers answers;
    std::unordered_set<std::string> wanted;
    for (const std::string& name : names) {
        wanted.insert(lowered(name));
    }
    for (size_t at = 0; at < contents.size();) {
        size_t end = contents.find('\n', at);
        end = end == std::string_view::npos ? contents.size() : end;
        const std::vector<std::string_view> fields = hostsFields(contents.substr(at, end - at));
        // Advances before the continue below, or a skipped line would be read forever.
        at = end + 1;
        Address address{};
        if (fields.size() < 2 || !parseAddress(std::string(fields[0]), address)) {
            continue;
        }
        for (size_t field = 1; field < fields.size(); ++field) {
            std::string name = lowered(fields[field]);
            if (wanted.contains(name)) {
                answers[name].push_back(address);
            }
        }
    }
    return answers;
}

