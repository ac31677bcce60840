// The BLE channel's frames and service data as the host builds and reads them.
#include "hostlink/ble_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace hostlink::ble {

// Takes the frame by value so that data_size can be set from the real data without changing the
// caller's frame; whatever size the caller had put there is replaced. The header is copied as raw
// memory, so the bytes on the wire follow the struct's layout and the host's byte order.
std::vector<uint8_t> encode(Frame frame) {
    frame.header.data_size = static_cast<uint32_t>(frame.data.size());
    std::vector<uint8_t> out(sizeof(frame.header) + frame.data.size());
    std::memcpy(out.data(), &frame.header, sizeof(frame.header));
    std::copy(frame.data.begin(), frame.data.end(), out.begin() + sizeof(frame.header));
    return out;
}

// Reads one frame back from raw bytes. On failure it returns no frame and writes the reason to
// error, which may be null.
std::optional<Frame> decode(const uint8_t* payload, size_t size, std::string* error) {
    Frame frame;
    if(size < sizeof(frame.header)) {
        if(error) *error = "a BLE frame of " + std::to_string(size) + " bytes is shorter than its 14-byte header";
        return std::nullopt;
    }
    std::memcpy(&frame.header, payload, sizeof(frame.header));
    // The subtraction cannot wrap, because shorter payloads have already been turned away. Surplus
    // bytes are accepted and dropped: a 20-byte payload has room for 6 data bytes, so an announced
    // 4 gives a frame with 4 and an announced 7 is an error.
    if(frame.header.data_size > size - sizeof(frame.header)) {
        if(error) {
            *error = "a BLE frame announces " + std::to_string(frame.header.data_size) + " data bytes but carries " +
                     std::to_string(size - sizeof(frame.header));
        }
        return std::nullopt;
    }
    frame.data.assign(payload + sizeof(frame.header), payload + sizeof(frame.header) + frame.header.data_size);
    return frame;
}

// Leaves data_size alone, since encode fills it in from the data.
Frame system_request(BleSystemCommand command, std::vector<uint8_t> data) {
    Frame frame;
    frame.header.result = 1;
    frame.header.command = static_cast<uint8_t>(command);
    frame.header.source = BleIntercomFrameSourceSystem;
    frame.header.frame_type = BleIntercomFrameTypeRequest;
    frame.data = std::move(data);
    return frame;
}

// Writes the entry count first, then for each entry its header directly followed by its value.
// decode_entries reads the same layout, so the two must change together.
std::vector<uint8_t> encode_entries(const std::vector<Entry>& entries) {
    std::vector<uint8_t> out(BLE_SERVICE_DATA_HEADER_SIZE);
    uint32_t count = static_cast<uint32_t>(entries.size());
    std::memcpy(out.data(), &count, sizeof(count));
    for(const Entry& e : entries) {
        BleCharacteristicDataHeader h{e.index, static_cast<uint16_t>(e.data.size()), e.frame_type, e.seq_num};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
        out.insert(out.end(), p, p + sizeof(h));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

// The old contents of entries are discarded at once. After a failure the vector holds the entries
// read before the broken one, so callers must look at the result before using it. Bytes left after
// the last counted entry are ignored.
bool decode_entries(const std::vector<uint8_t>& data, std::vector<Entry>& entries, std::string* error) {
    entries.clear();
    if(data.size() < BLE_SERVICE_DATA_HEADER_SIZE) {
        if(error) *error = "service data of " + std::to_string(data.size()) + " bytes has no entry count";
        return false;
    }
    uint32_t count;
    std::memcpy(&count, data.data(), sizeof(count));
    size_t offset = BLE_SERVICE_DATA_HEADER_SIZE;
    for(uint32_t i = 0; i < count; i++) {
        BleCharacteristicDataHeader h;
        // offset never passes the end of the data, because each step forward is checked first, so
        // this difference cannot wrap. A count larger than the data can hold ends here at the
        // first entry without a full header.
        if(data.size() - offset < sizeof(h)) {
            if(error) *error = "entry " + std::to_string(i) + " of " + std::to_string(count) + " runs past the data";
            return false;
        }
        std::memcpy(&h, data.data() + offset, sizeof(h));
        offset += sizeof(h);
        // The size comes from the data itself and is compared with what remains before the value
        // is copied: a size of 5 with 3 bytes left is refused.
        if(h.data_size > data.size() - offset) {
            if(error) *error = "the value of entry " + std::to_string(i) + " runs past the data";
            return false;
        }
        Entry e{h.index, h.frame_type, h.seq_num,
                std::vector<uint8_t>(data.begin() + static_cast<long>(offset),
                                     data.begin() + static_cast<long>(offset + h.data_size))};
        offset += h.data_size;
        entries.push_back(std::move(e));
    }
    return true;
}

// Builds a frame addressed to one service, with the entries packed as its data. As in
// system_request, the size field waits for encode.
Frame service_frame(uint16_t service, BleServiceCommandEnum command, BleIntercomFrameType type, uint32_t num,
                    const std::vector<Entry>& entries) {
    Frame frame;
    frame.header.result = 1;
    frame.header.command = static_cast<uint8_t>(command);
    frame.header.service_index = service;
    frame.header.num = num;
    frame.header.source = BleIntercomFrameSourceService;
    frame.header.frame_type = static_cast<uint8_t>(type);
    frame.data = encode_entries(entries);
    return frame;
}

// The data must have exactly the size of BleState; a shorter or longer block gives no state.
std::optional<State> decode_state(const std::vector<uint8_t>& data) {
    if(data.size() != sizeof(BleState)) return std::nullopt;
    BleState raw;
    std::memcpy(&raw, data.data(), sizeof(raw));
    State state;
    state.status = static_cast<BleServiceStatus>(raw.status);
    // The address may fill its array without a terminator, so the search for the NUL is limited to
    // the array's size.
    state.address.assign(raw.remote_device_address, strnlen(raw.remote_device_address, sizeof(raw.remote_device_address)));
    return state;
}

// The status is the index into the list, so the names must stay in the order of the codes. 6 gives
// "Error", and 7, past the end, gives "status 7".
std::string status_name(uint8_t status) {
    static const char* const names[] = {"Reset", "Initialization", "Ready", "Advertising",
                                        "Connectable", "Connected", "Error"};
    if(status < std::size(names)) return names[status];
    return "status " + std::to_string(status);
}

// Codes 0 to 7 have names; 8 gives "command 8".
std::string system_command_name(uint8_t command) {
    static const char* const names[] = {"Unknown", "Init", "Deinit", "Enable", "Disable",
                                        "GetStatus", "SetStatus", "ForgetPairing"};
    if(command < std::size(names)) return names[command];
    return "command " + std::to_string(command);
}

std::string service_command_name(uint8_t command) {
    static const char* const names[] = {"Unknown", "Init", "Deinit", "Run", "Update"};
    if(command < std::size(names)) return names[command];
    return "command " + std::to_string(command);
}

// The position in this table is the service index that find_service returns, and the position in
// the inner list is the characteristic index, so reordering rows changes what users' numbers and
// names select. The table is built on the first call and lives until the program ends, so the
// reference may be kept.
const std::vector<ServiceInfo>& services() {
    static const std::vector<ServiceInfo> table = {
        {"Generic Access", {{"Device Name", 0x02, 0}, {"Appearance", 0x02, 0}}},
        {"Generic Attribute", {{"Service Changed", 0x20, 4}}},
        {"Device Information", {{"Serial Number", 0x02, 0}, {"Hardware Revision", 0x02, 0}, {"Software Revision", 0x02, 0}}},
        {"Battery Service", {{"Battery Level", 0x12, 1}, {"Battery Status", 0x12, 3}}},
        {"Nordic UART", {{"Uart Rx", 0x08, 237}, {"Uart Tx", 0x22, 237}, {"Uart Cnt", 0x0A, 4}}},
        {"HM10 UART", {{"HM10 Rx", 0x0A, 237}, {"HM10 Tx", 0x12, 237}}},
    };
    return table;
}

namespace {

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, so a char is made unsigned before
    // the call.
    for(char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string first_word(const std::string& text) {
    // Without a space, find returns npos and substr gives the whole text.
    return text.substr(0, text.find(' '));
}

// Index of the name that matches `text` whole, else the only one whose first word does.
template <typename Names>
std::optional<uint16_t> match(const std::string& text, const Names& names) {
    std::string wanted = lower(text);
    bool numeric = !wanted.empty() && std::all_of(wanted.begin(), wanted.end(), ::isdigit);
    // One to three digits are taken as an index and never as a name, and an index past the end
    // finds nothing: with six services "5" is the last and "6" fails. The length limit also keeps
    // stoul within range. Four or more digits go on to the name search.
    if(numeric && wanted.size() < 4) {
        unsigned long n = std::stoul(wanted);
        if(n < names.size()) return static_cast<uint16_t>(n);
        return std::nullopt;
    }
    std::optional<uint16_t> by_word;
    int word_matches = 0;
    for(size_t i = 0; i < names.size(); i++) {
        std::string name = lower(names[i]);
        // A whole match wins at once, even after several first-word matches: "uart tx" finds its
        // characteristic although three names there begin with "uart".
        if(name == wanted) return static_cast<uint16_t>(i);
        if(first_word(name) == wanted) {
            by_word = static_cast<uint16_t>(i);
            word_matches++;
        }
    }
    // An ambiguous word finds nothing instead of the first hit: "nordic" fits one service, while
    // "generic" fits two and is refused.
    if(word_matches == 1) return by_word;
    return std::nullopt;
}

}  // namespace

// Names are collected in table order, so the position that match returns is the service index.
std::optional<uint16_t> find_service(const std::string& text) {
    std::vector<std::string> names;
    for(const ServiceInfo& s : services()) names.push_back(s.name);
    return match(text, names);
}

std::optional<uint16_t> find_characteristic(uint16_t service, const std::string& text) {
    // The index must be checked before the table is read with [], which does no range check.
    if(service >= services().size()) return std::nullopt;
    std::vector<std::string> names;
    for(const CharacteristicInfo& c : services()[service].characteristics) names.push_back(c.name);
    return match(text, names);
}

// Shows printable ASCII in quotes and everything else in hexadecimal. One trailing zero is taken
// as a string terminator and left out of the text, so the bytes 41 00 give "A".
std::string describe_value(const std::vector<uint8_t>& value) {
    size_t length = value.size();
    if(length > 0 && value[length - 1] == 0) length--;
    bool text = length > 0 && std::all_of(value.begin(), value.begin() + static_cast<long>(length),
                                          [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
    if(text) return "\"" + std::string(value.begin(), value.begin() + static_cast<long>(length)) + "\"";
    // The whole value is passed on, including a trailing zero: 01 00 gives 0x0100. A single zero
    // byte leaves no text and gives 0x00.
    return hex_value(value);
}

std::string hex_value(const std::vector<uint8_t>& value) {
    static const char digits[] = "0123456789abcdef";
    std::string hex = "0x";
    for(uint8_t b : value) {
        // The high four bits come first, so each byte takes two digits and 0x0A prints as 0a.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return value.empty() ? "(empty)" : hex;
}

}  // namespace hostlink::ble
