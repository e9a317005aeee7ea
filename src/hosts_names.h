// The names of a block and their addresses as the resolver reads a hosts
// file: the fields of a line, names compared without regard to case, and
// the addresses in one form for the kernel's socket dumps to be matched
// against.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// An address: the family (4 or 6), then the address in network order (an
// IPv4 one in the first four bytes). An IPv4 address reached through IPv6
// (::ffff:a.b.c.d) is held as the IPv4 one (plain).
using Address = std::array<std::uint8_t, 17>;

// An IPv4 address reached through IPv6 as the IPv4 one; any other as it is.
Address plain(Address address);

// The address text gives, as inet_pton reads it; false when it is none.
bool parseAddress(const std::string& text, Address& address);

// The host names of the entry lines of a piece of the block, at most
// limit of them: each name of a line, as the resolver splits it (see
// hostsFields). A name that is an address (10.0.0.1, ::1) is left out: the
// resolver answers it as itself, whatever the hosts file says, so the block
// does not cover it and its connections are no business of the block's.
std::vector<std::string> entryNames(std::string_view blockPiece, size_t limit);

// The fields of a hosts file line as the resolver reads them: split on
// blanks, tabs and CRs, up to the first '#'.
std::vector<std::string_view> hostsFields(std::string_view line);

// Whether name is an IPv4 or IPv6 address that the resolver takes as
// itself, never looking it up.
bool isAddressLiteral(std::string_view name);

// The addresses the lines of a hosts file give to each of names (in lower
// case); a name no line holds has no entry. Like the resolver, it skips
// what follows a '#' and lines whose address does not parse, and compares
// names without regard to case.
using HostsAnswers = std::unordered_map<std::string, std::vector<Address>>;
HostsAnswers hostsAnswers(std::string_view contents, const std::vector<std::string>& names);

// A name in lower case, as the hosts file and DNS compare it.
std::string lowered(std::string_view name);
