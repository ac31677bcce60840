// The phone against the board's BLE controller, with a small peripheral written on the
// processor's calls (the part of a firmware a test needs), in virtual time: advertising and
// scanning, connection, discovery, reads and writes, notifications with their flow control,
// indications, Just Works pairing, reconnection with the bond, privacy, ATT time-out.
#include "sim_phone.h"

#include <FreeRTOS.h>
#include <gtest/gtest.h>
#include <task.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelo/core/kernel.h"
#include "kelo_test.h"
#include "rsi_ble_apis.h"
#include "si91x_nwp.h"
#include "sim_ble_controller.h"

namespace {

using sim_phone::Options;
using sim_phone::Phone;

/* ---- The peripheral ---- */

struct Peripheral {
    // Set by on_connect and kept after a disconnection, so it tells who connected last; connected
    // tells whether the link is up.
    uint8_t peer[6] = {};
    bool connected = false;
    uint16_t disconnect_reason = 0;
    // Attribute handles, 0 until with_peripheral has built the services. The names without cccd
    // are the handles of the values, which reads, notifications and indications address.
    uint16_t battery = 0, battery_cccd = 0, rx = 0, tx = 0, tx_cccd = 0;
    std::vector<uint8_t> battery_value{77};
    std::vector<uint8_t> tx_value;
    std::vector<std::vector<uint8_t>> writes;
    // Runs parallel to writes: the entry at an index is the packet type of the write at the same
    // index, because on_write appends to both.
    std::vector<uint8_t> write_types;
    // When false, on_read returns without a response, which leaves the phone's read request open
    // until its ATT time-out.
    bool answer_reads = true;
    uint16_t mtu = 0;
    bool more_data = false;
    // The status starts at a value that is neither success nor a disconnection reason the tests
    // expect, so a missing confirmation event can't pass for one.
    uint16_t confirmations = 0, confirmation_status = 0xFFFF;
    // Holds the event of the first encryption only, with the key made by the pairing; on_ltk
    // answers from it on a reconnection.
    std::optional<rsi_bt_event_encryption_enabled_t> bond;
    std::optional<rsi_bt_event_le_security_keys_t> keys;
    uint32_t encryptions = 0, ltk_requests = 0;
    // With any other value on_ltk gives the right key. Without a bond the request is refused
    // whatever stands here.
    uint8_t ltk_reply = 1; /* 0 refuses; 2 answers with a wrong key */
    uint8_t tx_phy = 0;
    uint16_t phy_status = 0xFFFF;
    // Stays 0 when no data length event arrives, which is how a test sees that the phone lacks the
    // extension.
    uint16_t data_length = 0;
    uint8_t features[8] = {};
};

// The stack's callbacks take no context argument, so they reach the peripheral through this
// pointer. It is valid only while with_peripheral runs its body, and one peripheral exists at a
// time.
Peripheral* g = nullptr;

// Sets up advertising from the start and switches it on. A connection ends connectable
// advertising, so a test calls this again before the phone reconnects. A failed ASSERT leaves only
// this function; the caller goes on.
void advertise(bool bonded_only) {
    // Advertising has to be off before the accept list changes, since a controller refuses to
    // alter a list that advertising is using. The result is not checked, because on the first call
    // nothing is advertising yet.
    rsi_ble_ae_adv_enable_t off{0, 1, 0, 0, 0};
    rsi_ble_start_ae_advertising(&off);
    rsi_ble_clear_acceptlist();
    rsi_ble_ae_adv_params_t p{};
    p.adv_event_prop = 0x13;
    p.primary_adv_intterval_min = 256;
    p.primary_adv_intterval_max = 512;
    p.primary_adv_chnl_map = 7;
    p.adv_tx_power = 127;
    p.primary_adv_phy = p.sec_adv_phy = 1;
    // The filter needs the phone's identity address, which is known only after the keys have
    // arrived. Without keys the parameters stay open to any phone.
    if(bonded_only && g->keys) {
        rsi_ble_addto_acceptlist(g->keys->Identity_addr, g->keys->Identity_addr_type);
        // The own address becomes an RPA only if the resolving list has an entry for the peer
        // address given here; otherwise the public address is used. That is why enable_resolution
        // has to run first.
        p.own_addr_type = RSI_BLE_OWN_ADDR_RESOLVABLE_OR_PUBLIC;
        p.peer_addr_type = g->keys->Identity_addr_type;
        std::memcpy(p.peer_dev_addr, g->keys->Identity_addr, 6);
        p.adv_filter_policy = RSI_BLE_ADV_FILTER_ACCEPT_LIST_ALL;
    }
    int8_t power;
    ASSERT_EQ(rsi_ble_set_ae_params(&p, &power), 0);
    rsi_ble_ae_data_t d{};
    d.type = RSI_BLE_AE_ADV_DATA;
    d.operation = 3;
    // Each structure is a length, a type and its data, and the length counts the type byte. The
    // last one has length 3 for the type and two UUID bytes, low byte first: 0x8A, 0x30 is the
    // 0x308A that the scan test looks for.
    const uint8_t adv[] = {2, 1, 6, 3, 2, 0x8A, 0x30};
    d.data_len = sizeof adv;
    std::memcpy(d.data, adv, sizeof adv);
    ASSERT_EQ(rsi_ble_set_ae_data(&d), 0);
    d.type = RSI_BLE_AE_SCAN_RSP_DATA;
    // The length 9 covers the type byte and the eight characters of the name, so a longer name
    // needs a new length here too.
    const uint8_t name[] = {9, 9, 'T', 'A', 'V', 'O', ' ', 'B', 'a', 'r'};
    // For the bonded phone alone the scan response is set to zero length, so the name copied below
    // is not sent and a response left from an earlier call is replaced.
    d.data_len = bonded_only ? 0 : sizeof name;
    std::memcpy(d.data, name, sizeof name);
    ASSERT_EQ(rsi_ble_set_ae_data(&d), 0);
    rsi_ble_ae_adv_enable_t on{1, 1, 0, 0, 0};
    ASSERT_EQ(rsi_ble_start_ae_advertising(&on), 0);
}

/* privacy for the bonded phone, as a firmware does after the keys arrived */
void enable_resolution() {
    // Reads the keys without a check, so on_keys must have run before, that is, the phone must
    // have paired.
    const rsi_bt_event_le_security_keys_t& k = *g->keys;
    // Address resolution can't be switched while advertising is on. This function leaves
    // advertising off, so advertise has to follow.
    rsi_ble_ae_adv_enable_t off{0, 1, 0, 0, 0};
    rsi_ble_start_ae_advertising(&off);
    ASSERT_EQ(rsi_ble_set_local_irk_value(k.local_irk), 0);
    ASSERT_EQ(rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, k.Identity_addr_type, k.Identity_addr, k.remote_irk, k.local_irk), 0);
    ASSERT_EQ(rsi_ble_set_addr_resolution_enable(1, 900), 0);
    // Mode 0 is network privacy: a peer whose IRK is in the resolving list is refused when it
    // shows its identity address instead of an RPA.
    ASSERT_EQ(rsi_ble_set_privacy_mode(k.Identity_addr_type, k.Identity_addr, 0), 0);
}

void on_connect(const rsi_ble_event_enhance_conn_status_t* e) {
    std::memcpy(g->peer, e->dev_addr, 6);
    g->connected = true;
}
void on_disconnect(const rsi_ble_event_disconnect_t*, uint16_t reason) {
    g->connected = false;
    g->disconnect_reason = reason;
}
// Answers a plain read and a read of a later piece alike, with everything from the offset on; the
// stack below cuts that to the MTU. With MTU 23 a response holds 22 bytes, so the 100 bytes of
// tx_value go out from offsets 0, 22, 44, 66 and 88, the last with 12 bytes.
void on_read(uint16_t, const rsi_ble_read_req_t* r) {
    if(!g->answer_reads) return;
    // Any handle but that of the battery value is answered with tx_value, so a further readable
    // characteristic needs its own case here.
    const std::vector<uint8_t>& v = r->handle == g->battery ? g->battery_value : g->tx_value;
    // An offset equal to the size is valid and gives an empty piece: a reader whose last piece was
    // full learns from it that the value has ended.
    if(r->offset > v.size()) {
        // An ATT error names the request it answers: opcode 0x0C for a read of a later piece, 0x0A
        // for a plain read.
        rsi_ble_att_error_response(r->dev_addr, r->handle, r->type ? 0x0C : 0x0A, RSI_BLE_ATT_ERR_INVALID_OFFSET);
        return;
    }
    rsi_ble_gatt_read_response(r->dev_addr, r->type, r->handle, r->offset, (uint16_t)(v.size() - r->offset), v.data() + r->offset);
}
// Records what the phone wrote, writes to a CCCD included, which is how the subscription test
// finds its two bytes at the end of writes.
void on_write(uint16_t, const rsi_ble_event_write_t* w) {
    g->writes.emplace_back(w->att_value, w->att_value + w->length);
    g->write_types.push_back(w->pkt_type);
    // A write command has no answer in ATT. A write request does, and the phone would wait for it
    // until the time-out.
    if(w->pkt_type == RSI_BLE_WRITE_REQUEST) rsi_ble_gatt_write_response(w->dev_addr, 0);
}
void on_mtu(const rsi_ble_event_mtu_t* m) {
    g->mtu = m->mtu_size;
}
void on_more_data(const rsi_ble_event_le_dev_buf_ind_t*) {
    g->more_data = true;
}
// Also runs when the link ends with an indication still open; the status is then the disconnection
// reason instead of 0.
void on_confirmation(uint16_t status, const rsi_ble_set_att_resp_t*) {
    g->confirmations++;
    g->confirmation_status = status;
}
void on_smp_response(const rsi_bt_event_smp_resp_t* r) {
    // With no input and no output on this side no number can be compared or typed, so pairing
    // falls back to Just Works and the link stays unauthenticated.
    rsi_ble_smp_pair_response(r->dev_addr, RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT, 1);
}
void on_encrypt(uint16_t, const rsi_bt_event_encryption_enabled_t* e) {
    g->encryptions++;
    // A reconnection with the bond raises this event again. Keeping the first one preserves the
    // key made by the pairing, but a second pairing within one test would leave the old key here.
    if(!g->bond) g->bond = *e;
}
// Asked when the phone starts encryption with a stored bond. The reply decides how the
// reconnection goes: the stored key encrypts the link, a refusal leaves it plain, and an altered
// key breaks it.
void on_ltk(const rsi_bt_event_le_ltk_request_t* r) {
    g->ltk_requests++;
    if(!g->bond || g->ltk_reply == 0) {
        rsi_ble_ltk_req_reply(r->dev_addr, 0, nullptr);
        return;
    }
    uint8_t key[16];
    std::memcpy(key, g->bond->localltk, 16);
    // One changed bit is enough: the two ends derive different session keys and the first
    // encrypted packet fails its integrity check.
    if(g->ltk_reply == 2) key[0] ^= 1;
    // Bit 0 says that a key follows and bit 7 that it came from Secure Connections, so the byte is
    // 0x81 after such a pairing and 0x01 after a legacy one.
    rsi_ble_ltk_req_reply(r->dev_addr, (uint8_t)(1 | (g->bond->sc_enable << 7)), key);
}
void on_keys(const rsi_bt_event_le_security_keys_t* k) {
    g->keys = *k;
}
void on_phy(uint16_t status, const rsi_ble_event_phy_update_t* e) {
    g->phy_status = status;
    g->tx_phy = e->TxPhy;
}
void on_length(const rsi_ble_event_data_length_update_t* e) {
    g->data_length = e->MaxTxOctets;
}
void on_features(const rsi_ble_event_remote_features_t* e) {
    std::memcpy(g->features, e->remote_features, 8);
}

// Enters a characteristic after handle h: the declaration, the value and, if cccd is given, its
// CCCD. It moves h to the last handle used and returns the value's handle. With h at 1 the
// declaration gets 2, the value 3 and the CCCD 4; h ends at 4 and 3 is returned.
uint16_t add_characteristic(void* service, uint16_t& h, uint16_t uuid, uint8_t properties, const std::vector<uint8_t>& value,
                            uint16_t* cccd) {
    rsi_ble_req_add_att_t a{};
    a.serv_handler = service;
    a.handle = (uint16_t)(h + 1);
    a.att_uuid.size = 2;
    a.att_uuid.val.val16 = 0x2803;
    a.property = 0x02;
    // The byte after the properties stays zero: the value's handle starts at offset 2 and the UUID
    // at offset 4, which makes 6 bytes.
    a.data[0] = properties;
    rsi_uint16_to_2bytes(&a.data[2], (uint16_t)(h + 2));
    rsi_uint16_to_2bytes(&a.data[4], uuid);
    a.data_len = 6;
    EXPECT_EQ(rsi_ble_add_attribute(&a), 0);
    rsi_ble_req_add_att_t v{};
    v.serv_handler = service;
    v.handle = (uint16_t)(h + 2);
    v.att_uuid.size = 2;
    v.att_uuid.val.val16 = uuid;
    v.property = properties;
    v.config_bitmap = 0x11;
    // The value must fit the fixed data array of the attribute record; the copy below does not
    // check this.
    v.data_len = (uint16_t)value.size();
    std::memcpy(v.data, value.data(), value.size());
    EXPECT_EQ(rsi_ble_add_attribute(&v), 0);
    h = (uint16_t)(h + 2);
    // The CCCD must directly follow its value. Its two bytes start at zero, so notifications and
    // indications are off until the phone writes them.
    if(cccd) {
        rsi_ble_req_add_att_t c{};
        c.serv_handler = service;
        c.handle = (uint16_t)(h + 1);
        c.att_uuid.size = 2;
        c.att_uuid.val.val16 = 0x2902;
        c.property = 0x0A;
        c.config_bitmap = 0x11;
        c.data_len = 2;
        EXPECT_EQ(rsi_ble_add_attribute(&c), 0);
        h = (uint16_t)(h + 1);
        *cccd = h;
    }
    return (uint16_t)(cccd ? h - 1 : h);
}

// The callback gets the service's handler and a running handle to pass to add_characteristic. If
// the service can't be added, the callback does not run and the handles it would have set stay 0.
void add_service(uint16_t uuid, std::function<void(void*, uint16_t&)> characteristics) {
    uuid_t u{};
    u.size = 2;
    u.val.val16 = uuid;
    rsi_ble_resp_add_serv_t r{};
    ASSERT_EQ(rsi_ble_add_service(u, &r), 0);
    // The start handle belongs to the service declaration itself; the first characteristic begins
    // one above it.
    uint16_t h = r.start_handle;
    characteristics(r.serv_handler, h);
}

/* Boots the peripheral and runs `body` in the firmware thread. */
void with_peripheral(const std::function<void(Peripheral&)>& body) {
    kelo_test::BootOptions options;
    options.check_heap = false; /* the processor's memory is not the firmware heap */
    kelo_test::run_firmware([&] {
        // Lives on the firmware thread's stack, so a test must not keep a reference to it after
        // its body returns.
        Peripheral p;
        g = &p;
        sim_board::ble_controller_reset();
        si91x_nwp_set_running(true);
        // The position of an argument chooses the event, and null marks an event the tests don't
        // use. The callbacks are in place before advertising starts, since a phone may connect
        // from then on.
        rsi_ble_gap_register_callbacks(nullptr, nullptr, on_disconnect, nullptr, on_phy, on_length, on_connect, nullptr,
                                       nullptr, nullptr);
        rsi_ble_gap_extended_register_callbacks(on_features, on_more_data);
        rsi_ble_gatt_register_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, on_write,
                                        nullptr, nullptr, on_read, on_mtu, on_confirmation, nullptr);
        rsi_ble_smp_register_callbacks(nullptr, on_smp_response, nullptr, nullptr, on_encrypt, nullptr, nullptr, on_ltk,
                                       on_keys, nullptr, nullptr);
        uint8_t irk[16] = {0x11, 0x22};
        rsi_ble_set_local_irk_value(irk);
        // 100 bytes need several pieces at MTU 23 but fit one response at MTU 240. The letters
        // repeat after 26 while a piece holds 22, so a piece lost or read twice shows in the
        // comparison.
        p.tx_value.assign(100, 0);
        for(size_t i = 0; i < p.tx_value.size(); i++) p.tx_value[i] = (uint8_t)('a' + i % 26);
        // This service is added first, which gives its characteristic the handles 3 and 4 that the
        // discovery test expects in the phone's text.
        add_service(0x180F, [&](void* s, uint16_t& h) {
            p.battery = add_characteristic(s, h, 0x2A19, 0x12, p.battery_value, &p.battery_cccd);
        });
        add_service(0xFFE0, [&](void* s, uint16_t& h) {
            p.rx = add_characteristic(s, h, 0xFFE2, 0x08, std::vector<uint8_t>(20), nullptr);
            // The properties allow reading and indications, while the battery value allows reading
            // and notifications.
            p.tx = add_characteristic(s, h, 0xFFE1, 0x22, p.tx_value, &p.tx_cccd);
        });
        // Comes last, because the attribute table has to be complete before a phone can discover
        // it.
        advertise(false);
        // A failed ASSERT in the body returns from the body only, so the lines below still run.
        body(p);
        g = nullptr;
        si91x_nwp_set_running(false);
    }, options);
}

// For tests that call the phone inside with_peripheral, on the firmware thread. A second phone in
// the same test takes another seed and another identity.
Options firmware_phone(uint64_t seed = 1) {
    Options o;
    o.driver = sim_phone::Driver::FirmwareThread;
    o.seed = seed;
    return o;
}

class SimPhone : public ::testing::Test {
protected:
    // The settings are reset on both sides of a test, so nothing passes from an earlier test in
    // the process or on to a later one.
    void SetUp() override { sim_board::ble_reset_settings(); }
    void TearDown() override { sim_board::ble_reset_settings(); }
};

TEST_F(SimPhone, ScanShowsTheAdvertisingDataAndTheScanResponse) {
    with_peripheral([](Peripheral&) {
        Phone phone(firmware_phone());
        sim_phone::Result r = phone.scan(500);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_NE(r.text.find("device 02:17:91:00:00:02 public connectable"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("name \"TAVO Bar\""), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("services 0x308A"), std::string::npos) << r.text;
    });
}

TEST_F(SimPhone, ConnectsDiscoversReadsAndWrites) {
    with_peripheral([](Peripheral& p) {
        Phone phone(firmware_phone());
        sim_phone::Result r = phone.connect();
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_NE(r.text.find("not encrypted, MTU 240, 2 services"), std::string::npos) << r.text;
        EXPECT_TRUE(p.connected);
        EXPECT_EQ(p.mtu, 240);
        // Bit 5 of the first feature byte is the data length extension.
        EXPECT_EQ(p.features[0] & 0x20, 0x20) << "the phone's features reached the peripheral";

        sim_phone::Result d = phone.discover();
        ASSERT_EQ(d.lines.size(), 5u) << "two services, three characteristics";
        EXPECT_EQ(d.lines[1], "  characteristic 0x0003 0x2A19 \"Battery Level\" read notify cccd 0x0004");
        r = phone.read("battery", "battery level");
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value, std::vector<uint8_t>{77});

        r = phone.write("0xFFE0", "0xFFE2", {'h', 'i'});
        ASSERT_TRUE(r.ok) << r.text;
        r = phone.write("0xFFE0", "0xFFE2", {'n', 'o'}, false);
        ASSERT_TRUE(r.ok) << r.text;
        // A write without response reports success before the peripheral has handled it, so it
        // gets time to arrive before the count is checked.
        kelo_delay_ms(100);
        ASSERT_EQ(p.writes.size(), 2u);
        EXPECT_EQ(p.writes[0], (std::vector<uint8_t>{'h', 'i'}));
        EXPECT_EQ(p.write_types, (std::vector<uint8_t>{RSI_BLE_WRITE_REQUEST, RSI_BLE_WRITE_CMD}));

        // A write spends three bytes on the opcode and the handle, so MTU 240 leaves 237; 238 is
        // the shortest length that must fail.
        r = phone.write("0xFFE0", "0xFFE2", std::vector<uint8_t>(238, 1));
        EXPECT_FALSE(r.ok) << "longer than the MTU takes";
        EXPECT_TRUE(phone.disconnect().ok);
        kelo_delay_ms(100);
        EXPECT_FALSE(p.connected);
        EXPECT_EQ(p.disconnect_reason, RSI_BLE_REASON_REMOTE_USER_TERMINATED);
    });
}

TEST_F(SimPhone, A128BitCharacteristicIsDiscoveredByItsUuid) {
    with_peripheral([](Peripheral&) {
        /* as the firmware enters one: the declaration carries the uuid128_t as it lies in
         * memory (6E400002-B5A3-F393-E0A9-E50E24DCCA9E) */
        uuid128_t value{0x6E400002, 0xB5A3, 0xF393, {0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24}};
        uuid_t service{};
        service.size = 16;
        service.val.val128 = value;
        service.val.val128.data1 = 0x6E400001;
        rsi_ble_resp_add_serv_t r{};
        ASSERT_EQ(rsi_ble_add_service(service, &r), 0);
        rsi_ble_req_add_att_t d{};
        d.serv_handler = r.serv_handler;
        d.handle = (uint16_t)(r.start_handle + 1);
        d.att_uuid.size = 2;
        d.att_uuid.val.val16 = 0x2803;
        d.property = 0x02;
        d.data[0] = 0x08;
        rsi_uint16_to_2bytes(&d.data[2], (uint16_t)(r.start_handle + 2));
        // The last eight bytes lie in little-endian groups: A9 E0 for E0A9, 0E E5 for E50E and 9E
        // CA DC 24 for 24DCCA9E. The text form checked at the end shows that they are put back in
        // order.
        std::memcpy(&d.data[4], &value, sizeof value);
        // Four bytes of properties and handle, then the 16 bytes of the UUID.
        d.data_len = 20;
        ASSERT_EQ(rsi_ble_add_attribute(&d), 0);
        rsi_ble_req_add_att_t v{};
        v.serv_handler = r.serv_handler;
        v.handle = (uint16_t)(r.start_handle + 2);
        v.att_uuid.size = 16;
        v.att_uuid.val.val128 = value;
        v.property = 0x08;
        v.config_bitmap = 0x11;
        v.data_len = 4;
        ASSERT_EQ(rsi_ble_add_attribute(&v), 0);

        Phone phone(firmware_phone());
        ASSERT_TRUE(phone.connect().ok);
        std::optional<sim_phone::Characteristic> c = phone.find("nordic-uart", "uart-rx");
        ASSERT_TRUE(c);
        EXPECT_EQ(c->uuid, "6E400002-B5A3-F393-E0A9-E50E24DCCA9E");
        EXPECT_EQ(c->handle, r.start_handle + 2);
    });
}

TEST_F(SimPhone, LongValuesAreReadInPiecesAtTheSmallestMtu) {
    struct Case {
        uint16_t mtu;
        uint16_t expected_mtu;
    };
    // 23 is the smallest MTU that ATT allows, so the phone keeps it although the peripheral is
    // told 10. A phone that offers 247 gets the peripheral's 240.
    for(Case c : {Case{0, 23}, Case{247, 240}, Case{10, 23}}) {
        with_peripheral([&](Peripheral& p) {
            Options o = firmware_phone();
            o.mtu = c.mtu;
            Phone phone(o);
            ASSERT_TRUE(phone.connect().ok);
            if(c.mtu == 10) {
                EXPECT_EQ(p.mtu, 10) << "the exchange's outcome, unchecked, as the controller computed it";
            }
            sim_phone::Result r = phone.read("0xFFE0", "0xFFE1");
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(r.value, p.tx_value) << "MTU " << c.mtu;
            EXPECT_NE(phone.status().text.find("MTU " + std::to_string(c.expected_mtu)), std::string::npos);
        });
    }
}

TEST_F(SimPhone, NotificationsRunOutOfBuffersAndAskForMore) {
    with_peripheral([](Peripheral& p) {
        Phone phone(firmware_phone());
        ASSERT_TRUE(phone.connect().ok);
        sim_phone::Result r = phone.subscribe("battery", "battery level");
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(p.writes.back(), (std::vector<uint8_t>{1, 0})) << "the CCCD write reached the peripheral";

        int sent = 0, full = 0;
        // sent grows only when a notification was accepted, so after a full answer the same value
        // is tried again and none is skipped.
        while(sent < 12) {
            uint8_t v = (uint8_t)sent;
            int32_t status = rsi_ble_notify_value(p.peer, p.battery, 1, &v);
            if(status == RSI_ERROR_BLE_DEV_BUF_FULL) {
                full++;
                // Cleared before the wait, or an event from an earlier round would end it at once.
                p.more_data = false;
                for(int i = 0; i < 1000 && !p.more_data; i++) kelo_delay_ms(1);
                ASSERT_TRUE(p.more_data) << "the more-data event follows a full answer";
                continue;
            }
            ASSERT_EQ(status, 0);
            sent++;
        }
        EXPECT_GT(full, 0) << "two shared buffers run out";
        for(int i = 0; i < 12; i++) {
            r = phone.wait(1000);
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(r.value, std::vector<uint8_t>{(uint8_t)i}) << "in order";
        }
        // Twelve values were sent and twelve received; one more would mean that a refused
        // notification had gone out as well.
        EXPECT_FALSE(phone.wait(100).ok);
    });
}

TEST_F(SimPhone, AnIndicationIsConfirmedAndASecondWaitsForIt) {
    with_peripheral([](Peripheral& p) {
        Phone phone(firmware_phone());
        ASSERT_TRUE(phone.connect().ok);
        ASSERT_TRUE(phone.subscribe("0xFFE0", "0xFFE1").ok);
        uint8_t v[3] = {1, 2, 3};
        ASSERT_EQ(rsi_ble_indicate_value(p.peer, p.tx, 3, v), 0);
        // ATT allows one open indication per link. No time passes between the two calls, so the
        // first can't have been confirmed yet.
        EXPECT_EQ(rsi_ble_indicate_value(p.peer, p.tx, 3, v), RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS);
        sim_phone::Result r = phone.wait(1000);
        ASSERT_TRUE(r.ok);
        EXPECT_NE(r.text.find("indication"), std::string::npos);
        for(int i = 0; i < 500 && p.confirmations == 0; i++) kelo_delay_ms(1);
        EXPECT_EQ(p.confirmations, 1);
        EXPECT_EQ(p.confirmation_status, 0);
        EXPECT_EQ(rsi_ble_indicate_value(p.peer, p.tx, 3, v), 0);
        ASSERT_TRUE(phone.disconnect().ok);
        for(int i = 0; i < 500 && p.confirmations < 2; i++) kelo_delay_ms(1);
        EXPECT_EQ(p.confirmations, 2) << "an indication cut short by the disconnection ends too";
        EXPECT_EQ(p.confirmation_status, RSI_BLE_REASON_REMOTE_USER_TERMINATED);
    });
}

TEST_F(SimPhone, JustWorksPairingGivesBothEndsTheSameKeys) {
    for(bool legacy : {false, true}) {
        with_peripheral([&](Peripheral& p) {
            Phone phone(firmware_phone());
            ASSERT_TRUE(phone.connect().ok);
            sim_phone::Result r = phone.pair(legacy);
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_NE(r.text.find("unauthenticated"), std::string::npos) << "Just Works is never reported as authenticated";
            // The encryption and key events reach the peripheral after the phone has finished
            // pairing, so they get time before they are checked.
            kelo_delay_ms(200);
            ASSERT_TRUE(p.bond && p.keys);
            EXPECT_EQ(p.bond->enabled, RSI_BLE_ENCRYPTION_ON);
            EXPECT_EQ(p.bond->sc_enable, legacy ? 0 : 1);
            ASSERT_TRUE(phone.bond());
            EXPECT_EQ(0, std::memcmp(phone.bond()->ltk.data(), p.bond->localltk, 16)) << "the phone keeps the device's key";
            sim_board::BleAddress identity = phone.identity();
            EXPECT_EQ(0, std::memcmp(p.keys->Identity_addr, identity.data(), 6));
            // An address is stored with its low byte first: this is the 02:17:91:00:00:02 that the
            // scan test reads as text.
            EXPECT_EQ(phone.bond()->device_identity, (sim_board::BleAddress{0x02, 0x00, 0x00, 0x91, 0x17, 0x02}));
            /* the keys arrive on the connection: the phone enters the resolving list there */
            EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_ADD, p.keys->Identity_addr_type, p.keys->Identity_addr,
                                         p.keys->remote_irk, p.keys->local_irk), 0);
            EXPECT_EQ(rsi_ble_set_addr_resolution_enable(1, 900), 0);
            EXPECT_EQ(rsi_ble_set_addr_resolution_enable(0, 900), 0);
            EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_RESOLVLIST_CLEAR, 0, nullptr, nullptr, nullptr), 0);

            ASSERT_TRUE(phone.disconnect().ok);
            kelo_delay_ms(100);
            advertise(false);
            r = phone.connect();
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_NE(r.text.find("encrypted with our bond"), std::string::npos) << r.text;
            // Exactly one request shows that the link was encrypted from the stored key and not by
            // pairing again.
            EXPECT_EQ(p.ltk_requests, 1u);
            EXPECT_TRUE(sim_board::ble_link().encrypted);
            EXPECT_FALSE(sim_board::ble_link().authenticated);
        });
    }
}

TEST_F(SimPhone, AWrongOrMissingKeyOnReconnection) {
    struct Case {
        uint8_t reply;
        bool stays_connected;
    };
    for(Case c : {Case{0, true}, Case{2, false}}) {
        with_peripheral([&](Peripheral& p) {
            Phone phone(firmware_phone());
            ASSERT_TRUE(phone.connect().ok);
            ASSERT_TRUE(phone.pair().ok);
            ASSERT_TRUE(phone.disconnect().ok);
            kelo_delay_ms(100);
            advertise(false);
            // Set after the pairing, so it affects only the key request of the reconnection.
            p.ltk_reply = c.reply;
            sim_phone::Result r = phone.connect();
            EXPECT_EQ(r.ok, c.stays_connected) << r.text;
            // A refused key leaves the link up without encryption. A wrong key lets encryption
            // start and then fail, which ends the link with a MIC failure.
            if(c.stays_connected) {
                EXPECT_NE(r.text.find("refused our bond"), std::string::npos) << r.text;
            } else {
                kelo_delay_ms(100);
                EXPECT_EQ(p.disconnect_reason, RSI_BLE_REASON_MIC_FAILURE);
            }
            EXPECT_FALSE(sim_board::ble_link().encrypted);
        });
    }
}

TEST_F(SimPhone, OnlyTheBondedPhoneWithItsRpaGetsIn) {
    with_peripheral([](Peripheral& p) {
        Phone phone(firmware_phone());
        ASSERT_TRUE(phone.connect().ok);
        ASSERT_TRUE(phone.pair().ok);
        ASSERT_TRUE(phone.disconnect().ok);
        kelo_delay_ms(100);
        // The resolving list has to hold the phone before advertising starts, because the RPA is
        // made from its entry.
        enable_resolution();
        advertise(true);

        sim_board::BleAdvertisingState adv = sim_board::ble_advertising();
        EXPECT_EQ(adv.own_address_type, RSI_BLE_ADDR_RANDOM);
        std::array<uint8_t, 16> local_irk;
        std::memcpy(local_irk.data(), p.keys->local_irk, 16);
        EXPECT_TRUE(sim_board::ble_air_rpa_matches(adv.address, local_irk)) << "an RPA from our IRK";
        sim_phone::Result scan = phone.scan(300);
        EXPECT_NE(scan.text.find("(our bonded device)"), std::string::npos) << scan.text;

        sim_phone::Options other = firmware_phone(7);
        other.identity = {1, 2, 3, 4, 5, 0x46};
        Phone other_phone(other);
        // The attempts that must fail come first: once the bonded phone is connected, advertising
        // has ended and a failure would prove nothing about the filter.
        EXPECT_FALSE(other_phone.connect(false, 1000).ok) << "not in the accept list";
        EXPECT_FALSE(phone.connect(true, 1000).ok) << "network privacy: the bonded phone must use its RPA";
        sim_phone::Result r = phone.connect(false, 1000);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_NE(r.text.find("encrypted with our bond"), std::string::npos) << r.text;
        sim_board::BleLinkState link = sim_board::ble_link();
        EXPECT_TRUE(link.resolved);
        EXPECT_EQ(link.identity, phone.identity());
    });
}

TEST_F(SimPhone, TheBondOutlivesThePhoneInItsFile) {
    // The process number keeps test processes that run at the same time from sharing a file.
    std::string file = ::testing::TempDir() + "phone_bond_" + std::to_string(getpid()) + ".txt";
    with_peripheral([&](Peripheral&) {
        Options o = firmware_phone();
        o.file = file;
        {
            // This phone is gone before the next one is made, so the bond can reach the next one
            // only through the file.
            Phone phone(o);
            ASSERT_TRUE(phone.connect().ok);
            ASSERT_TRUE(phone.pair().ok);
            ASSERT_TRUE(phone.disconnect().ok);
        }
        o.identity = {9, 9, 9, 9, 9, 9}; /* the file's identity wins */
        Phone again(o);
        ASSERT_TRUE(again.bond());
        EXPECT_EQ(again.identity(), (sim_board::BleAddress{0x33, 0x22, 0x11, 0x70, 0xF3, 0x5C}));
        EXPECT_TRUE(again.forget().ok);
        Phone forgotten(o);
        EXPECT_FALSE(forgotten.bond());
    });
    std::remove(file.c_str());
}

TEST_F(SimPhone, AnUnansweredReadEndsInTheAttTimeout) {
    with_peripheral([](Peripheral& p) {
        Phone phone(firmware_phone());
        ASSERT_TRUE(phone.connect().ok);
        // Switched off only after the connection is up, so the read below is what runs into the
        // time-out.
        p.answer_reads = false;
        TickType_t before = xTaskGetTickCount();
        sim_phone::Result r = phone.read("battery", "battery level");
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.text.find("ATT time-out"), std::string::npos) << r.text;
        // ATT gives a transaction 30 seconds. They pass in virtual time, and the bearer can't be
        // used afterwards, so the phone ends up disconnected.
        EXPECT_GE(xTaskGetTickCount() - before, 30000u);
        EXPECT_FALSE(phone.connected());
    });
}

TEST_F(SimPhone, LinkTuningFollowsWhatThePhoneSupports) {
    for(bool capable : {true, false}) {
        with_peripheral([&](Peripheral& p) {
            Options o = firmware_phone();
            o.le_2m = o.length_extension = capable;
            Phone phone(o);
            ASSERT_TRUE(phone.connect().ok);
            ASSERT_EQ(rsi_ble_setphy(p.peer, 2, 2, 0), 0);
            ASSERT_EQ(rsi_ble_set_data_len(p.peer, 251, 17040), 0);
            ASSERT_EQ(rsi_ble_set_wo_resp_notify_buf_info(p.peer, 1, 10), 0);
            kelo_delay_ms(500);
            // 0x1A is the standard's code for a feature the remote side lacks; the link then stays
            // on the 1M PHY, which is value 1.
            EXPECT_EQ(p.phy_status, capable ? 0 : 0x1A);
            EXPECT_EQ(p.tx_phy, capable ? 2 : 1);
            EXPECT_EQ(p.data_length, capable ? 251 : 0) << "no event without the extension";
            EXPECT_EQ(sim_board::ble_link().notify_buffers, 10);
        });
    }
}

TEST_F(SimPhone, AVanishedPhoneIsDroppedAfterTheSupervisionTimeout) {
    with_peripheral([](Peripheral& p) {
        Phone phone(firmware_phone());
        ASSERT_TRUE(phone.connect().ok);
        ASSERT_TRUE(phone.vanish().ok);
        // The checks at 4.9 and 5.1 seconds bracket a supervision time-out of 5 seconds: the link
        // must outlive the first and be gone by the second.
        kelo_delay_ms(4900);
        EXPECT_TRUE(p.connected);
        kelo_delay_ms(200);
        EXPECT_FALSE(p.connected);
        EXPECT_EQ(p.disconnect_reason, RSI_BLE_REASON_SUPERVISION_TIMEOUT);
    });
}

}  // namespace
