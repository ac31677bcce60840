/*
 * Keeps the table of subcommands and gives them what they share: help and usage texts, parsing of
 * numbers, options and channels, and the connection to the device. Registration objects fill the
 * table, which the lookup functions then read. The option helpers remove what they recognise from
 * the argument list, so a subcommand takes its options first and treats the remaining words as its
 * own. Failures are written to the invocation's error stream and returned as an exit status or a
 * null link.
 */
#include "command.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>

namespace hostlink::tool {

namespace {

// The map is a local static so that it exists as soon as the first Registration needs it, whatever
// order the files' static objects are constructed in. Its sorting gives the name order of
// subcommands().
std::map<std::string, const Subcommand*>& registry() {
    static std::map<std::string, const Subcommand*> subcommands;
    return subcommands;
}

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for(char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

Registration::Registration(const Subcommand& subcommand) {
    // Only the address is kept, so the Subcommand must outlive the table. A second one with the
    // same name replaces the first.
    registry()[subcommand.name] = &subcommand;
}

const std::vector<const Subcommand*>& subcommands() {
    // Built once, on the first call; a subcommand registered after that would be found by name but
    // be absent from this list.
    static std::vector<const Subcommand*> list = [] {
        std::vector<const Subcommand*> all;
        for(const auto& entry : registry()) all.push_back(entry.second);
        return all;
    }();
    return list;
}

const Subcommand* find_subcommand(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

void print_help(std::ostream& out, const Subcommand& subcommand) {
    out << "Usage: hostlink --socket PATH [--revision REV] [--wait MS] " << subcommand.name;
    if(subcommand.synopsis[0] != '\0') out << " " << subcommand.synopsis;
    out << "\n\n" << subcommand.summary << "\n\n" << subcommand.help;
}

bool wants_help(const Invocation& invocation, const Subcommand& subcommand) {
    for(const std::string& arg : invocation.args) {
        // Words after "--" are plain arguments, so {"--", "--help"} does not ask for help.
        if(arg == "--") break;
        if(arg == "--help" || arg == "-h") {
            print_help(invocation.out, subcommand);
            return true;
        }
    }
    return false;
}

int usage_error(Invocation& invocation, const Subcommand& subcommand, const std::string& text) {
    invocation.err << "hostlink " << subcommand.name << ": " << text << "\n"
                   << "Usage: hostlink --socket PATH " << subcommand.name << " " << subcommand.synopsis
                   << "\n(hostlink " << subcommand.name << " --help says more)\n";
    return kExitUsage;
}

bool parse_number(const std::string& text, long min, long max, long& value) {
    size_t i = 0;
    bool negative = false;
    if(!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    if(i >= text.size()) return false;
    // The magnitude stops growing past every long's range, so any number of digits is read
    // without overflow and a value beyond the range is refused instead of wrapping.
    constexpr long long kBeyond = 1LL << 40;
    long long magnitude = 0;
    for(; i < text.size(); i++) {
        if(!isdigit(static_cast<unsigned char>(text[i]))) return false;
        // Later digits are still checked but no longer added. The magnitude stays below ten times
        // 2^40 plus 10, about 1.1e13, which a long long holds with either sign.
        if(magnitude < kBeyond) magnitude = magnitude * 10 + (text[i] - '0');
    }
    long long result = negative ? -magnitude : magnitude;
    if(result < min || result > max) return false;
    // Written on success only, so a refused text leaves the caller's value as it was.
    value = static_cast<long>(result);
    return true;
}

bool take_option(std::vector<std::string>& args, const std::string& name, std::string& value, bool* given) {
    if(given) *given = false;
    for(size_t i = 0; i < args.size(); i++) {
        // Reaching "--" counts as "not given", which is a success; what follows it is left alone.
        if(args[i] == "--") return true;
        if(args[i] == name) {
            if(i + 1 >= args.size()) return false;
            value = args[i + 1];
            if(given) *given = true;
            // Both words go, and the search ends here, so a repeated option stays in `args` for
            // the caller to refuse.
            args.erase(args.begin() + static_cast<ptrdiff_t>(i), args.begin() + static_cast<ptrdiff_t>(i) + 2);
            return true;
        }
        // The '=' is part of the prefix, so "--color" does not match "--colors=x". "--color="
        // counts as given, with an empty value.
        if(args[i].rfind(name + "=", 0) == 0) {
            value = args[i].substr(name.size() + 1);
            if(given) *given = true;
            args.erase(args.begin() + static_cast<ptrdiff_t>(i));
            return true;
        }
    }
    return true;
}

bool take_flag(std::vector<std::string>& args, const std::string& name) {
    for(size_t i = 0; i < args.size(); i++) {
        if(args[i] == "--") return false;
        if(args[i] == name) {
            args.erase(args.begin() + static_cast<ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

bool parse_channel(const std::string& text, uint8_t& channel) {
    long number;
    // A number out of range falls through to the names, matches none of them and is refused.
    if(parse_number(text, 0, INTERCOM_CHANNEL_COUNT - 1, number)) {
        channel = static_cast<uint8_t>(number);
        return true;
    }
    for(uint8_t c = 0; c < INTERCOM_CHANNEL_COUNT; c++) {
        if(lower(text) == lower(intercom_channel_names[c])) {
            channel = c;
            return true;
        }
    }
    return false;
}

int link_failed(Invocation& invocation, const char* name, const Link& link) {
    invocation.err << "hostlink " << name << ": " << link.status().message << "\n";
    return kExitFailed;
}

int channel_unavailable(Invocation& invocation, const char* name, const Link& link, uint8_t channel, Millis waited_ms,
                        const char* service) {
    // A failed link explains the missing channel better than the elapsed time does, so it is
    // reported first.
    if(link.status().failed()) return link_failed(invocation, name, link);
    invocation.err << "hostlink " << name << ": the device did not open its " << channel_name(channel)
                   << " channel within " << waited_ms << " ms; check that the firmware's " << service
                   << " service runs\n";
    return kExitFailed;
}

std::unique_ptr<Link> Invocation::connect(const char* name, const std::vector<uint8_t>& channels, bool tap,
                                          bool progress) {
    std::string error;
    LinkRequest request{name, channels, tap, &err, &stop};
    std::unique_ptr<Link> link = make_link(global, request, error);
    if(!link) {
        err << "hostlink " << name << ": " << error << "\n";
        return nullptr;
    }
    // Announced as soon as the link is up, so the device's senders never wait for us.
    for(uint8_t channel : channels) link->open(channel);
    if(tap) link->enable_tap();
    if(progress) {
        err << "Synchronising with the device (revision " << global.revision << ")...\n";
        err.flush();
    }
    link->start();
    LinkStatus status = link->status();
    while(status.state == LinkState::Syncing && !stop) {
        // Waits in slices of 100 so that `stop` is looked at between them.
        status = link->wait_while(LinkState::Syncing, 100);
    }
    if(status.ok()) return link;
    // The loop leaves with Syncing only when `stop` was set.
    if(status.state == LinkState::Syncing) {
        err << "hostlink " << name << ": interrupted while synchronising\n";
    } else {
        err << "hostlink " << name << ": " << status.message << "\n";
    }
    return nullptr;
}

}  // namespace hostlink::tool
