// `hostlink ble`: the BLE peripheral (channel 5): its system commands, the values of its GATT
// services and what a phone changes.
#include <cctype>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "command.h"
#include "hostlink/ble_protocol.h"

namespace hostlink::tool {
namespace {

namespace ble = hostlink::ble;

constexpr uint8_t kChannel = ble::kChannel;
// Limits one wait for a reply, not a whole command: do_init makes eight exchanges (Init, six
// services, GetStatus), so it can take up to about 8 x 3000 ms = 24 s before giving up.
constexpr Millis kReplyMs = 3000;
constexpr Millis kFlushMs = 2000;

// Declared ahead because kBle holds a pointer to run_ble, while run_ble itself names kBle in its
// usage errors.
int run_ble(Invocation& inv);

const Subcommand kBle{
    "ble", "init [--name NAME] | enable | disable | status | forget | set SERVICE CHARACTERISTIC VALUE [--hex] | watch",
    "drive the BLE peripheral and its GATT values",
    "Speaks the BLE channel of the device.\n\n"
    "  init          initialise the peripheral and give the six GATT services their values\n"
    "    --name NAME the advertised device name (default \"TAVO Bar\")\n"
    "  enable        start advertising; prints the status (Advertising, or Connectable with a bond)\n"
    "  disable       stop the radio\n"
    "  status        the peripheral's status and the connected phone's address\n"
    "  forget        forget the bonded phone\n"
    "  set SERVICE CHARACTERISTIC VALUE\n"
    "                give a characteristic a new value; VALUE is text, or hexadecimal with --hex\n"
    "                (or a 0x prefix). SERVICE and CHARACTERISTIC are names (\"Battery Service\",\n"
    "                or its first word \"battery\") or numbers; the Device Name is sent with its\n"
    "                terminating zero\n"
    "  watch         print status changes and the values a phone writes as they arrive, and\n"
    "                acknowledge those values; Ctrl+C ends\n\n"
    "The device keeps the peripheral's state only while one link lasts: run these through\n"
    "hostlink serve (make run holds one), or each run restarts the device. The sequence\n"
    "numbers of the values set are kept beside the socket (PATH.ble-seq).\n\n"
    "Services and characteristics:\n"
    "  Generic Access: Device Name, Appearance\n"
    "  Generic Attribute: Service Changed\n"
    "  Device Information: Serial Number, Hardware Revision, Software Revision\n"
    "  Battery Service: Battery Level, Battery Status\n"
    "  Nordic UART: Uart Rx, Uart Tx, Uart Cnt\n"
    "  HM10 UART: HM10 Rx, HM10 Tx\n\n"
    "Examples:\n"
    "  hostlink --socket S ble init --name \"Desk Bar\"\n"
    "  hostlink --socket S ble enable\n"
    "  hostlink --socket S ble set battery \"Battery Level\" 0x4b\n"
    "  hostlink --socket S ble set \"Nordic UART\" \"Uart Tx\" hello\n"
    "  hostlink --socket S ble watch\n",
    run_ble};
// Must stay below kBle: objects of one source file are initialised from top to bottom, and this
// constructor is handed kBle.
const Registration kRegistration(kBle);

// Characteristics' sequence numbers as the host last agreed them with the device.
class Sequences {
public:
    // Reads triples of service, characteristic and number until the first one that does not parse;
    // those before it are kept. A missing file simply leaves the map empty, so numbering starts at
    // 0.
    explicit Sequences(const std::string& socket) : path_(socket.empty() ? "" : socket + ".ble-seq") {
        std::ifstream in(path_);
        unsigned service, characteristic;
        uint32_t seq;
        while(in >> service >> characteristic >> seq) numbers_[{service, characteristic}] = seq;
    }
    // Gives the number to put into the next update of this characteristic. One that was never
    // acknowledged gets 0.
    uint32_t get(uint16_t service, uint16_t characteristic) const {
        auto it = numbers_.find({service, characteristic});
        return it == numbers_.end() ? 0 : it->second;
    }
    void set(uint16_t service, uint16_t characteristic, uint32_t seq) { numbers_[{service, characteristic}] = seq; }
    void clear() { numbers_.clear(); }
    // Rewrites the whole file from the map, so a number dropped by clear() also disappears from
    // disk, but only once save() runs. With an empty path the numbers last only as long as this
    // object.
    void save() const {
        if(path_.empty()) return;
        std::ofstream out(path_, std::ios::trunc);
        for(const auto& [key, seq] : numbers_) out << key.first << " " << key.second << " " << seq << "\n";
    }

private:
    std::string path_;
    // Keyed by service index, then characteristic index; the value is the next number to send, not
    // the last one used. The saved line "3 0 5" means that characteristic 0 of service 3 is sent
    // with number 5 next time.
    std::map<std::pair<unsigned, unsigned>, uint32_t> numbers_;
};

// Request and reply over the BLE channel. A method that fails reports the reason, stores an exit
// code in failed_ and returns false or nullopt; the caller then stops and returns failed(). It
// holds references only, so the invocation and the link have to outlive it.
class Session {
public:
    Session(Invocation& inv, Link& link) : inv_(inv), link_(link) {}

    // Encodes and sends one frame without waiting for an answer. Anything short of the full
    // payload counts as failure, since the device could not decode part of a frame.
    bool send(const ble::Frame& frame) {
        std::vector<uint8_t> payload = ble::encode(frame);
        if(link_.send(kChannel, payload.data(), payload.size(), inv_.global.channel_wait_ms) != payload.size()) {
            failed_ = channel_unavailable(inv_, "ble", link_, kChannel, inv_.global.channel_wait_ms, "ble");
            return false;
        }
        return true;
    }
    // The next frame for which `match` holds, within kReplyMs; others are passed to `other`.
    template <typename Match>
    std::optional<ble::Frame> wait(Match match, const char* what) {
        // The deadline is set once, before the loop, so a stream of unrelated frames cannot
        // prolong the wait.
        Millis deadline = link_.clock().now() + kReplyMs;
        while(!inv_.stop && link_.clock().now() < deadline) {
            // Receives in slices far shorter than kReplyMs, so that the loop soon notices a stop
            // request, the deadline or a failed link.
            std::optional<Frame> raw = link_.receive(kChannel, 100);
            if(!raw) {
                // No frame is normal while the device is quiet; only a failed link ends the wait
                // early.
                if(link_.status().failed()) {
                    failed_ = link_failed(inv_, "ble", link_);
                    return std::nullopt;
                }
                continue;
            }
            std::string error;
            std::optional<ble::Frame> frame = ble::decode(raw->data, &error);
            // A frame that cannot be decoded is reported and skipped, because the awaited answer
            // may still follow it.
            if(!frame) {
                inv_.err << "hostlink ble: ignored a frame from the device: " << error << "\n";
                continue;
            }
            // A frame that does not match is dropped here. A status change or a phone's write
            // arriving during a wait is therefore neither printed nor acknowledged; do_watch
            // handles those.
            if(match(*frame)) return frame;
        }
        inv_.err << "hostlink ble: no " << what << " from the device within " << kReplyMs
                 << " ms; check the device's log (the peripheral may be in Error: run init)\n";
        failed_ = kExitFailed;
        return std::nullopt;
    }
    // Sends a system request and waits for the response carrying the same command. It does not
    // look at the result in the header, so nullopt means that no answer came, while a refusal
    // comes back as a normal frame for the caller to check.
    std::optional<ble::Frame> ask(BleSystemCommand command) {
        if(!send(ble::system_request(command))) return std::nullopt;
        std::string what = "answer to " + ble::system_command_name(command);
        return wait(
            [command](const ble::Frame& f) {
                return f.header.source == BleIntercomFrameSourceSystem &&
                       f.header.frame_type == BleIntercomFrameTypeResponse && f.header.command == command;
            },
            what.c_str());
    }
    // The same exchange for one service. The answer has to match both service and command, so an
    // Init answer is not taken for an Update answer, nor one service's for another's. The service
    // indexes ble::services() unchecked and must therefore lie within that table.
    std::optional<ble::Frame> service_exchange(uint16_t service, BleServiceCommandEnum command,
                                               const std::vector<ble::Entry>& entries) {
        if(!send(ble::service_frame(service, command, BleIntercomFrameTypeRequest, 0, entries))) return std::nullopt;
        std::string what = ble::service_command_name(command) + " answer of " + ble::services()[service].name;
        return wait(
            [service, command](const ble::Frame& f) {
                return f.header.source == BleIntercomFrameSourceService && f.header.service_index == service &&
                       f.header.command == command && f.header.frame_type == BleIntercomFrameTypeResponse;
            },
            what.c_str());
    }
    // Falls back to kExitFailed when no code was stored, so a failed exchange cannot end as exit
    // code 0.
    int failed() const { return failed_ ? failed_ : kExitFailed; }

private:
    Invocation& inv_;
    Link& link_;
    int failed_ = 0;
};

// Copies the characters as bytes, adding a zero byte on request: "hello" gives 5 bytes, or 6 with
// the terminator.
std::vector<uint8_t> text_value(const std::string& text, bool terminator) {
    std::vector<uint8_t> out(text.begin(), text.end());
    if(terminator) out.push_back(0);
    return out;
}

// Accepts an optional prefix and spaces or colons between digits: "0x01:ff" becomes the bytes 01
// and FF. No digits, an odd number of them ("0x4") or any other character gives false and leaves
// `out` as it was.
bool parse_hex(std::string text, std::vector<uint8_t>& out) {
    if(text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
    std::string digits;
    for(char c : text) {
        if(c == ' ' || c == ':') continue;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can hold for non-ASCII input.
        if(!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if(digits.empty() || digits.size() % 2) return false;
    out.clear();
    // Each pair of digits makes one byte. stoul cannot throw here, since only hexadecimal digits
    // were collected.
    for(size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// The values a host gives the services at Init.
std::vector<std::vector<std::vector<uint8_t>>> init_values(const std::string& name, const std::string& revision) {
    // The outer position is the service index and the next one the characteristic index, exactly
    // as do_init sends them, so the order has to follow ble::services(). {100} is a single byte of
    // value 100, not a hundred bytes, and {} sends an entry without data.
    return {
        {text_value(name, true), {0x80, 0x08}},
        {{0, 0, 0, 0}},
        {text_value("Q73-SIM", true), text_value("sim", true), text_value(revision, true)},
        {{100}, {0, 0, 0}},
        {{}, {}, {0, 0, 0, 0}},
        {{}, {}},
    };
}

// Indices outside the table are printed as numbers instead of being looked up, because do_watch
// passes on whatever the device sent. An unknown service gives just "service 9", without its
// characteristic.
std::string service_char_name(uint16_t service, uint16_t characteristic) {
    const auto& services = ble::services();
    if(service >= services.size()) return "service " + std::to_string(service);
    std::string name = services[service].name;
    if(characteristic < services[service].characteristics.size()) {
        return name + " / " + services[service].characteristics[characteristic].name;
    }
    return name + " / characteristic " + std::to_string(characteristic);
}

// Runs in a fixed order: the system Init, then each service's values with its answer awaited
// before the next, then a status request that has to report Ready. The first missing answer ends
// it.
int do_init(Invocation& inv, Session& session, const std::string& name) {
    Sequences sequences(inv.global.socket);
    // Numbers from before this Init no longer apply; the answers below supply new ones. The file
    // itself changes only at save(), after every service has answered.
    sequences.clear();
    if(!session.ask(BleCommandInit)) return session.failed();
    auto values = init_values(name, inv.global.revision.empty() ? "q73" : inv.global.revision);
    for(uint16_t s = 0; s < values.size(); s++) {
        std::vector<ble::Entry> entries;
        // Every entry starts with sequence number 0, in keeping with the cleared numbers.
        for(uint16_t c = 0; c < values[s].size(); c++) entries.push_back({c, BleIntercomFrameTypeRequest, 0, values[s][c]});
        inv.err << "Initialising " << ble::services()[s].name << "...\n";
        std::optional<ble::Frame> reply = session.service_exchange(s, BleServiceCommandInit, entries);
        if(!reply) return session.failed();
        std::vector<ble::Entry> acks;
        if(ble::decode_entries(reply->data, acks)) {
            // Stores the number after the acknowledged one: an answer for 0 stores 1, which the
            // first `set` of that characteristic then sends.
            for(const ble::Entry& e : acks) sequences.set(s, e.index, e.seq_num + 1);
        }
    }
    sequences.save();
    std::optional<ble::Frame> status = session.ask(BleCommandGetStatus);
    if(!status) return session.failed();
    std::optional<ble::State> state = ble::decode_state(status->data);
    // A status that cannot be decoded counts as failure too, and is tested first so that the state
    // is not read when absent.
    if(!state || state->status != BleServiceStatusReady) {
        inv.err << "hostlink ble: the services were initialised but the peripheral reports "
                << (state ? ble::status_name(state->status) : "no status") << "; check the device's log\n";
        return kExitFailed;
    }
    inv.out << "BLE initialised: 6 services, device name \"" << name << "\", status Ready\n";
    return kExitOk;
}

// Checks names, value and length before anything is sent, so a usage error leaves the device's
// values and the saved numbers untouched.
int do_set(Invocation& inv, Session& session, std::vector<std::string> args, bool hex) {
    if(args.size() != 3) return usage_error(inv, kBle, "set takes SERVICE CHARACTERISTIC VALUE");
    std::optional<uint16_t> service = ble::find_service(args[0]);
    if(!service) return usage_error(inv, kBle, "no service '" + args[0] + "' (see hostlink ble --help)");
    // Looked up within the service just found, because a characteristic index means something only
    // inside its service.
    std::optional<uint16_t> characteristic = ble::find_characteristic(*service, args[1]);
    if(!characteristic) {
        return usage_error(inv, kBle, "the " + std::string(ble::services()[*service].name) + " has no characteristic '" +
                                          args[1] + "' (see hostlink ble --help)");
    }
    std::vector<uint8_t> value;
    // A 0x prefix is enough to select hexadecimal, so text that really begins with 0x cannot be
    // sent as text.
    bool given_in_hex = hex || args[2].rfind("0x", 0) == 0;
    if(given_in_hex) {
        if(!parse_hex(args[2], value)) return usage_error(inv, kBle, "'" + args[2] + "' is not hexadecimal bytes (for example 0x4b or 01ff)");
    } else {
        // Only the Device Name gets its zero byte added, and only when given as text; a
        // hexadecimal value is sent exactly as written.
        bool device_name = *service == BleServiceIndexGenericAccess && *characteristic == 0;
        value = text_value(args[2], device_name);
    }
    const ble::CharacteristicInfo& info = ble::services()[*service].characteristics[*characteristic];
    // A size of 0 in the table sets no limit of its own, and 255 bytes applies instead. The Device
    // Name's added zero counts towards the limit.
    size_t limit = info.size ? info.size : 255;
    if(value.size() > limit) {
        return usage_error(inv, kBle, service_char_name(*service, *characteristic) + " holds at most " +
                                          std::to_string(limit) + " bytes, not " + std::to_string(value.size()));
    }
    Sequences sequences(inv.global.socket);
    uint32_t seq = sequences.get(*service, *characteristic);
    std::optional<ble::Frame> reply = session.service_exchange(
        *service, BleServiceCommandUpdate, {{*characteristic, BleIntercomFrameTypeRequest, seq, value}});
    if(!reply) return session.failed();
    std::vector<ble::Entry> acks;
    if(ble::decode_entries(reply->data, acks)) {
        // The next number follows from the device's answer, not from the number sent: if 5 was
        // sent and the answer carries 7, 8 is stored.
        for(const ble::Entry& e : acks) sequences.set(*service, e.index, e.seq_num + 1);
    }
    sequences.save();
    inv.out << service_char_name(*service, *characteristic) << " = "
            << (given_in_hex ? ble::hex_value(value) : ble::describe_value(value)) << "\n";
    return kExitOk;
}

// Prints what the device reports until Ctrl+C; acknowledges the phone's values.
int do_watch(Invocation& inv, Link& link, Session& session) {
    // Progress goes to the error stream and the reports to the output stream, so the reports can
    // be piped on their own.
    inv.err << "Watching the BLE peripheral; Ctrl+C ends.\n";
    inv.err.flush();
    Sequences sequences(inv.global.socket);
    while(!inv.stop) {
        std::optional<Frame> raw = link.receive(kChannel, 100);
        if(!raw) {
            if(link.status().failed()) return link_failed(inv, "ble", link);
            continue;
        }
        std::string error;
        std::optional<ble::Frame> frame = ble::decode(raw->data, &error);
        if(!frame) {
            inv.out << "unreadable frame: " << error << "\n";
            continue;
        }
        const BleIntercomFrameHeader& h = frame->header;
        // Status changes are recognised by source and command alone. They are only printed, not
        // answered.
        if(h.source == BleIntercomFrameSourceSystem && h.command == BleCommandSetStatus) {
            std::optional<ble::State> state = ble::decode_state(frame->data);
            if(!state) {
                inv.out << "status change with " << frame->data.size() << " bytes instead of 19\n";
            } else {
                inv.out << "status " << ble::status_name(state->status) << (state->address.empty() ? "" : " ")
                        << state->address << "\n";
            }
        } else if(h.source == BleIntercomFrameSourceService && h.frame_type == BleIntercomFrameTypeRequest) {
            std::vector<ble::Entry> entries;
            // Entries that cannot be decoded are passed over without an acknowledgement.
            if(!ble::decode_entries(frame->data, entries)) continue;
            std::vector<ble::Entry> acks;
            for(const ble::Entry& e : entries) {
                // Only requests carry a new value; answering a response would acknowledge an
                // acknowledgement.
                if(e.frame_type != BleIntercomFrameTypeRequest) continue;
                inv.out << service_char_name(h.service_index, e.index) << " written: " << ble::describe_value(e.data)
                        << "\n";
                // The acknowledgement repeats the entry's number and carries no data. For a write
                // numbered 4 it sends 4 and stores 5, so a later `set` of the same characteristic
                // goes on from 5.
                acks.push_back({e.index, BleIntercomFrameTypeResponse, e.seq_num, {}});
                sequences.set(h.service_index, e.index, e.seq_num + 1);
            }
            // One frame acknowledges all the entries of the request. The new numbers reach the
            // file only after it was sent.
            if(!acks.empty()) {
                if(!session.send(ble::service_frame(h.service_index, BleServiceCommandUpdate,
                                                    BleIntercomFrameTypeResponse, 0, acks))) {
                    return session.failed();
                }
                sequences.save();
            }
        } else {
            continue;
        }
        // Flushed after every handled frame so that a reader on a pipe sees each event as it
        // happens.
        inv.out.flush();
    }
    // Ctrl+C is the normal way out, hence success; run_ble then still flushes the last
    // acknowledgement.
    return kExitOk;
}

int run_ble(Invocation& inv) {
    // Works on a copy, from which the options are taken first, so that the action comes first in
    // what remains.
    std::vector<std::string> args = inv.args;
    std::string name = "TAVO Bar";
    bool name_given = false;
    if(!take_option(args, "--name", name, &name_given)) return usage_error(inv, kBle, "--name needs the device name");
    bool hex = take_flag(args, "--hex");
    if(args.empty()) return usage_error(inv, kBle, "say what to do: init, enable, disable, status, forget, set or watch");
    std::string action = args[0];
    args.erase(args.begin());
    static const char* const actions[] = {"init", "enable", "disable", "status", "forget", "set", "watch"};
    // This check, and those of the options below, come before connecting, so a mistyped command
    // never opens the link.
    if(std::find(std::begin(actions), std::end(actions), action) == std::end(actions)) {
        return usage_error(inv, kBle, "unknown action '" + action + "' (init, enable, disable, status, forget, set, watch)");
    }
    if(action != "set" && !args.empty()) return usage_error(inv, kBle, action + " takes no argument '" + args[0] + "'");
    if(name_given && action != "init") return usage_error(inv, kBle, "--name goes with init");
    if(hex && action != "set") return usage_error(inv, kBle, "--hex goes with set");
    // 254 characters plus the terminating zero make 255 bytes, the same as do_set's general limit.
    if(name_given && (name.empty() || name.size() > 254)) return usage_error(inv, kBle, "--name takes 1 to 254 characters");
    if(action == "set" && args.size() != 3) return usage_error(inv, kBle, "set takes SERVICE CHARACTERISTIC VALUE");

    std::unique_ptr<Link> link = inv.connect("ble", {kChannel});
    if(!link) return kExitFailed;
    // Nothing is sent until the device's side of the channel is there; otherwise the first request
    // would have no receiver.
    if(!link->wait_device_channel(kChannel, inv.global.channel_wait_ms)) {
        return channel_unavailable(inv, "ble", *link, kChannel, inv.global.channel_wait_ms, "ble");
    }
    Session session(inv, *link);
    int result = kExitOk;
    if(action == "init") {
        result = do_init(inv, session, name);
    } else if(action == "set") {
        result = do_set(inv, session, args, hex);
    } else if(action == "watch") {
        result = do_watch(inv, *link, session);
    } else {
        // The final branch can only be `forget`, because the action was checked against the list
        // and the other three are handled above.
        BleSystemCommand command = action == "enable"    ? BleCommandEnable
                                   : action == "disable" ? BleCommandDisable
                                   : action == "status"  ? BleCommandGetStatus
                                                         : BleCommandForgetPairing;
        std::optional<ble::Frame> reply = session.ask(command);
        if(!reply) return session.failed();
        // A result of 1 means the device accepted the command; any other value is reported as a
        // refusal.
        if(reply->header.result != 1) {
            inv.err << "hostlink ble: the device refused " << action << "; initialise the peripheral first "
                    << "(hostlink ble init) and see the device's log\n";
            return kExitFailed;
        }
        if(command == BleCommandEnable) {
            // The answer to Enable carries the new status in its first byte. 0xFF stands in when
            // there is no data, so that no missing byte is read.
            uint8_t status = reply->data.empty() ? 0xFF : reply->data[0];
            inv.out << "BLE enabled: " << ble::status_name(status) << "\n";
        } else if(command == BleCommandDisable) {
            inv.out << "BLE disabled\n";
        } else if(command == BleCommandForgetPairing) {
            inv.out << "Bond forgotten\n";
        } else {
            std::optional<ble::State> state = ble::decode_state(reply->data);
            if(!state) {
                inv.err << "hostlink ble: the status carries " << reply->data.size() << " bytes, not 19\n";
                return kExitFailed;
            }
            inv.out << "status " << ble::status_name(state->status);
            if(!state->address.empty()) inv.out << ", phone " << state->address;
            inv.out << "\n";
        }
    }
    // Sent frames may still be queued, such as the last acknowledgement of `watch`, and would be
    // lost when the link is destroyed on return. A command that already failed keeps its own exit
    // code.
    if(result == kExitOk && !link->flush(kFlushMs)) {
        inv.err << "hostlink ble: the last frame did not reach the line: " << link->status().message << "\n";
        return kExitFailed;
    }
    inv.out.flush();
    return result;
}

}  // namespace
}  // namespace hostlink::tool
