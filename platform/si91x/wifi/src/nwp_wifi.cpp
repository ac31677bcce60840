/* The network processor's Wi-Fi side, as the chip's interface shows it to the application
 * core: the processor's own station (scan, join, background re-join, beacon loss, reports)
 * over the simulated air (targets/sim/air/sim_air.h).
 *
 * Context. SDK calls run in the calling task and hold the model's mutex only while they touch
 * its state. Everything the processor does by itself (finishing a scan, noticing that the
 * access point went away, re-joining, handing received frames over) happens in the task
 * "NwpEvents", which also calls the registered callbacks, never with the mutex held. The air
 * reports its changes through the processor's interrupt line to the core (kNwpIrq): the
 * handler only wakes the task, so changes made by other host threads reach the model on the
 * simulated CPU, at its next instant. */
#include <FreeRTOS.h>
#include <queue.h>
#include <semphr.h>
#include <sim_cpu.h>
#include <task.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "si91x_nwp.h"
#include "sim_air.h"
#include "sl_net.h"
#include "sl_wifi.h"
#include "sl_wifi_sim.h"

// Simulates a station's life: SDK calls change one shared Model under its mutex and then post a
// token to a queue, which wakes the event task. That task runs step, which finishes scans, watches
// the link and re-joins, and returns how long the task may sleep. Reports pile up in the Model and
// reach the callbacks after the mutex is released. sl_wifi_init must come first, since it creates
// the mutex, queue and task. The sl_wifi_sim functions at the end set the simulated times,
// identity and failures, and inject reports from outside the simulated CPU.
struct sl_wifi_buffer {
    std::vector<uint8_t> data;
};

namespace {

constexpr uint32_t kNwpIrq = 74;         /* the processor's interrupt line to the core */
constexpr uint8_t kNwpIrqPriority = 0xE0; /* below the kernel's syscall ceiling */
constexpr uint32_t kBeaconIntervalMs = 100;
constexpr UBaseType_t kTaskPriority = 17;
constexpr uint32_t kTaskStackWords = 2048;
// The queue carries wake-ups, not data: the event task ignores the token's value and looks at the
// whole state after each one, so tokens lost to a full queue cost nothing.
constexpr uint32_t kQueueLength = 16;

// Joined turns into Rejoining when the beacons stay away too long. Rejoining ends in Joined on
// success, or in Idle when the attempts run out. Connect, disconnect and deinit also set Idle.
enum class Station { Idle, Joined, Rejoining };

struct Credential {
    bool set = false;
    sl_wifi_credential_type_t type = SL_WIFI_DEFAULT_CREDENTIAL;
    std::string bytes;
};

// One callback invocation, waiting to be made. The payload is a byte copy of the struct, status or
// count that the callback receives, so it doesn't depend on the Model once queued.
struct Report {
    sl_wifi_event_t event;
    std::vector<uint8_t> data;
};

struct Callback {
    sl_wifi_callback_function_t function = nullptr;
    void* arg = nullptr;
};

// What the simulator can set from outside. It is kept apart from the Model, so values can be set
// before sl_wifi_init and outlast sl_wifi_deinit.
struct Settings {
    sl_mac_address_t mac = {{0x02, 0x17, 0x91, 0x00, 0x00, 0x01}};
    sl_wifi_firmware_version_t firmware = {0x0b, 0x0e, 2, 14, 1, 5, 0, 2};
    uint32_t scan_ms = 1200;
    uint32_t join_ms = 300;
    sl_status_t next_scan_failure = SL_STATUS_OK;
};

// All state of the simulated processor. The kernel keeps pointers to the static buffers in here,
// so the object must not move or be freed once the kernel objects exist.
struct Model {
    /* kernel objects, created once */
    bool created = false;
    StaticTask_t task_buffer;
    StackType_t stack[kTaskStackWords];
    TaskHandle_t task = nullptr;
    StaticQueue_t queue_buffer;
    uint8_t queue_storage[kQueueLength];
    QueueHandle_t queue = nullptr;
    StaticSemaphore_t mutex_buffer;
    SemaphoreHandle_t mutex = nullptr;

    // Gate for most SDK calls. It becomes true after the kernel objects exist, so a call that has
    // passed this check can take the mutex.
    bool initialised = false;
    std::string init_error;
    Callback callbacks[SL_WIFI_EVENT_GROUP_COUNT];
    sl_wifi_advanced_client_configuration_t advanced = {0, 3, 40, 0};
    Credential credentials[SL_NET_CREDENTIAL_COUNT];
    sl_wifi_sim::Counters counters;

    bool scanning = false;
    TickType_t scan_done_at = 0;
    sl_ssid_t scan_ssid{};
    bool scan_ssid_given = false;
    // One bit per channel, bit 0 for channel 1.
    uint16_t scan_channels = 0xFFFF;
    // Result of the last successful scan. It stays until the next one replaces it or a flush
    // clears it; a failed scan leaves it as it was.
    std::vector<sl_wifi_scan_result_item_t> stored;

    // True while sl_wifi_connect waits with the mutex released. It keeps a scan or a second
    // connect from starting in that gap.
    bool joining = false;
    Station station = Station::Idle;
    sl_wifi_client_configuration_t config{};
    sim_air::AccessPoint ap;      /* the access point joined, as last seen */
    bool beacons_lost = false;
    TickType_t lost_since = 0;
    TickType_t next_rejoin = 0;
    // Attempts made since the link was lost, compared with max_retry_attempts.
    uint32_t rejoins = 0;

    std::deque<Report> reports; /* for the event task to hand to the callbacks */
};

Settings g_settings;

/* Reports asked for by the simulator from other threads, taken by the event task. */
std::mutex g_injected_lock;
std::vector<Report> g_injected;
Model* g_model = nullptr;

// Created on first use and kept for the life of the process, which keeps the kernel's static
// buffers at a fixed address.
Model& model() {
    if(!g_model) g_model = new Model();
    return *g_model;
}

void lock(Model& m) {
    xSemaphoreTake(m.mutex, portMAX_DELAY);
}
void unlock(Model& m) {
    xSemaphoreGive(m.mutex);
}

// Makes the event task run step again and work out a new sleep time. Call it after a change that
// brings a deadline forward or queues a report; otherwise the task may sleep on with its old
// timeout. The zero timeout means it doesn't block.
void wake(Model& m) {
    uint8_t token = 0;
    xQueueSend(m.queue, &token, 0); /* a full queue already holds a wake-up */
}

void nwp_irq_handler(void) {
    Model& m = model();
    uint8_t token = 1;
    BaseType_t woken = pdFALSE;
    xQueueSendFromISR(m.queue, &token, &woken);
    // Switches to the event task on leaving the interrupt if the token unblocked it and it
    // outranks the interrupted task.
    portYIELD_FROM_ISR(woken);
}

// Tests bits rather than equality, so a client interface of any band passes, while a value that
// also has an access point bit is refused.
bool is_client(sl_wifi_interface_t interface) {
    return (interface & SL_WIFI_CLIENT_INTERFACE) != 0 && (interface & SL_WIFI_AP_INTERFACE) == 0;
}

sim_air::Security to_air(sl_wifi_security_t security) {
    switch(security) {
    case SL_WIFI_OPEN: return sim_air::Security::Open;
    case SL_WIFI_WPA: return sim_air::Security::Wpa;
    case SL_WIFI_WPA2: return sim_air::Security::Wpa2;
    case SL_WIFI_WEP: return sim_air::Security::Wep;
    case SL_WIFI_WPA_WPA2_MIXED: return sim_air::Security::WpaWpa2Mixed;
    case SL_WIFI_WPA3: return sim_air::Security::Wpa3;
    case SL_WIFI_WPA3_TRANSITION: return sim_air::Security::Wpa3Transition;
    // Every security mode not listed above is treated as WPA2 Enterprise on the air.
    default: return sim_air::Security::Wpa2Enterprise;
    }
}

sl_wifi_security_t from_air(sim_air::Security security) {
    switch(security) {
    case sim_air::Security::Open: return SL_WIFI_OPEN;
    case sim_air::Security::Wpa: return SL_WIFI_WPA;
    case sim_air::Security::Wpa2: return SL_WIFI_WPA2;
    case sim_air::Security::Wep: return SL_WIFI_WEP;
    case sim_air::Security::WpaWpa2Mixed: return SL_WIFI_WPA_WPA2_MIXED;
    case sim_air::Security::Wpa3: return SL_WIFI_WPA3;
    case sim_air::Security::Wpa3Transition: return SL_WIFI_WPA3_TRANSITION;
    case sim_air::Security::Wpa2Enterprise: return SL_WIFI_WPA2_ENTERPRISE;
    }
    return SL_WIFI_SECURITY_UNKNOWN;
}

// The SSID is counted, not null-terminated, so the length decides where it ends. It is capped at
// the array size in case the length field is larger.
std::string ssid_text(const sl_ssid_t& ssid) {
    return std::string(reinterpret_cast<const char*>(ssid.value), std::min<size_t>(ssid.length, sizeof(ssid.value)));
}

/* Queues a module-state report for the event task (mutex held). */
void report_state(Model& m, uint8_t state, uint8_t reason) {
    sl_wifi_module_state_stats_t stats{};
    stats.timestamp = (uint32_t)xTaskGetTickCount();
    stats.state_code = state;
    stats.reason_code = reason;
    // Channel, signal and BSSID come from the access point last seen. A join must therefore update
    // m.ap before reporting, and a report of a lost link still names the access point that was
    // lost.
    stats.channel = m.ap.channel;
    // The signal is sent as a magnitude in an unsigned byte: -60 becomes 60.
    stats.rssi = (uint8_t)(m.ap.rssi < 0 ? -m.ap.rssi : m.ap.rssi);
    std::memcpy(stats.bssid, m.ap.bssid.data(), sizeof(stats.bssid));
    Report r{SL_WIFI_STATS_MODULE_STATE_EVENT, {}};
    r.data.resize(sizeof(stats));
    std::memcpy(r.data.data(), &stats, sizeof(stats));
    m.reports.push_back(std::move(r));
}

sl_status_t join_status(sim_air::JoinResult result) {
    switch(result) {
    case sim_air::JoinResult::Joined: return SL_STATUS_OK;
    case sim_air::JoinResult::NotFound: return SL_STATUS_SI91X_NO_AP_FOUND;
    case sim_air::JoinResult::Refused: return SL_STATUS_SI91X_JOIN_REFUSED;
    case sim_air::JoinResult::SecurityMismatch: return SL_STATUS_SI91X_SECURITY_MISMATCH;
    case sim_air::JoinResult::WrongKey: return SL_STATUS_SI91X_HANDSHAKE_FAILED;
    }
    return SL_STATUS_FAIL;
}

/* One join attempt over the air with the stored configuration (mutex held). */
sim_air::JoinResult try_join(Model& m) {
    std::string key;
    // The key stays empty for an open network or when the credential id lies outside the table.
    if(m.config.security != SL_WIFI_OPEN && m.config.credential_id < SL_NET_CREDENTIAL_COUNT) {
        key = m.credentials[m.config.credential_id].bytes;
    }
    m.counters.joins++;
    sim_air::AccessPoint joined;
    sim_air::JoinResult result = sim_air::join(ssid_text(m.config.ssid), to_air(m.config.security), key, &joined);
    if(result == sim_air::JoinResult::Joined) {
        m.station = Station::Joined;
        m.ap = joined;
        m.beacons_lost = false;
        report_state(m, SL_WIFI_MODULE_STATE_ASSOCIATED, SL_WIFI_REASON_NONE);
    }
    return result;
}

/* The scan's results, strongest first, on the channels asked for (mutex held). */
void finish_scan(Model& m) {
    m.scanning = false;
    Report r{SL_WIFI_SCAN_RESULT_EVENTS, {}};
    if(g_settings.next_scan_failure != SL_STATUS_OK) {
        sl_status_t status = g_settings.next_scan_failure;
        // The failure is used up here, so the scan after this one succeeds again.
        g_settings.next_scan_failure = SL_STATUS_OK;
        r.event |= SL_WIFI_EVENT_FAIL_INDICATION;
        r.data.resize(sizeof(status));
        std::memcpy(r.data.data(), &status, sizeof(status));
        m.reports.push_back(std::move(r));
        return;
    }
    m.stored.clear();
    for(const sim_air::AccessPoint& ap : sim_air::scan()) {
        // The range test comes first because it keeps the shift valid. Channel 6 tests bit 5, so a
        // bitmap of 0x0020 lets channel 6 alone through.
        if(ap.channel < 1 || ap.channel > 14 || !(m.scan_channels & (1u << (ap.channel - 1)))) continue;
        if(m.scan_ssid_given && ap.ssid != ssid_text(m.scan_ssid)) continue;
        sl_wifi_scan_result_item_t item{};
        item.rf_channel = ap.channel;
        item.security_mode = (uint8_t)from_air(ap.security);
        item.rssi_value = (uint8_t)(ap.rssi < 0 ? -ap.rssi : ap.rssi);
        // The item starts zeroed, so a shorter SSID is followed by zeros; a longer one is cut at
        // 32 bytes.
        std::memcpy(item.ssid, ap.ssid.data(), std::min<size_t>(ap.ssid.size(), 32));
        std::memcpy(item.bssid, ap.bssid.data(), sizeof(item.bssid));
        m.stored.push_back(item);
    }
    uint32_t count = (uint32_t)m.stored.size();
    r.data.resize(sizeof(count));
    // The payload is just the count. The callback's owner fetches the entries with
    // sl_wifi_get_stored_scan_results.
    std::memcpy(r.data.data(), &count, sizeof(count));
    m.reports.push_back(std::move(r));
}

/* What the processor does by itself at `now` (mutex held); returns the ticks until it next
 * has something to do (portMAX_DELAY: nothing planned). */
TickType_t step(Model& m, TickType_t now) {
    TickType_t wait = portMAX_DELAY;
    // Tells whether a deadline has passed and, if not, shortens the wait to reach it. The signed
    // view of the difference survives a wrap of the 32-bit tick count: with now 0xFFFFFFF0 and at
    // 0x00000010, left is 32 ticks. A deadline must lie less than 2^31 ticks ahead.
    auto due = [&](TickType_t at) {
        TickType_t left = (TickType_t)(at - now);
        if((int32_t)left <= 0) return true;
        wait = std::min(wait, left);
        return false;
    };
    if(m.scanning && due(m.scan_done_at)) finish_scan(m);

    if(m.station == Station::Joined) {
        std::optional<sim_air::AccessPoint> seen = sim_air::associated();
        if(seen) {
            // Keeps channel and signal current while the access point is heard. Hearing it once
            // also clears the loss, so the missed-beacon time starts afresh at the next gap.
            m.ap = *seen;
            m.beacons_lost = false;
        } else {
            // Notes the start of the gap once; later passes must not move it, or the deadline
            // would keep sliding away.
            if(!m.beacons_lost) {
                m.beacons_lost = true;
                m.lost_since = now;
            }
            // The time is in milliseconds and counted as ticks, one to one. A beacon_missed_count
            // of 40 allows 4000 ticks of silence before the link is given up.
            if(due(m.lost_since + m.advanced.beacon_missed_count * kBeaconIntervalMs)) {
                /* the link is lost: tell the core, then keep trying on our own */
                sim_air::leave();
                report_state(m, SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_REASON_NO_RESPONSE);
                m.station = Station::Rejoining;
                m.rejoins = 0;
                m.next_rejoin = now + m.advanced.scan_interval * 1000u;
            }
        }
    }
    if(m.station == Station::Rejoining && due(m.next_rejoin)) {
        // 0xFFFFFFFF means no limit. With a limit of 2, two attempts are made, and the third time
        // the deadline comes the station goes Idle and reports the access point as not found.
        if(m.advanced.max_retry_attempts != 0xFFFFFFFFu && m.rejoins >= m.advanced.max_retry_attempts) {
            m.station = Station::Idle;
            report_state(m, SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_REASON_AP_NOT_FOUND);
        } else {
            m.rejoins++;
            switch(try_join(m)) {
            // try_join has already set the station and queued the report.
            case sim_air::JoinResult::Joined: break;
            case sim_air::JoinResult::NotFound:
                report_state(m, SL_WIFI_MODULE_STATE_SCANNING, SL_WIFI_REASON_AP_NOT_FOUND);
                break;
            case sim_air::JoinResult::Refused:
                report_state(m, SL_WIFI_MODULE_STATE_SCANNING, SL_WIFI_REASON_NO_RESPONSE);
                break;
            case sim_air::JoinResult::SecurityMismatch:
            case sim_air::JoinResult::WrongKey:
                report_state(m, SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_REASON_AUTH_FAILURE);
                break;
            }
            // Still Rejoining means that the attempt failed. The next one is counted from now, so
            // time spent asleep beyond a deadline doesn't cause a burst of attempts.
            if(m.station == Station::Rejoining) {
                m.next_rejoin = now + m.advanced.scan_interval * 1000u;
                // Called for its effect on the wait, not its result: without it the task would not
                // know when to wake for the next attempt.
                due(m.next_rejoin);
            }
        }
    }
    return wait;
}

// Sleeps until a token arrives or the next deadline from step passes, and does the same work in
// both cases. It is the one place where callbacks are called, so reports arrive one after another.
void event_task(void*) {
    Model& m = model();
    TickType_t wait = portMAX_DELAY;
    for(;;) {
        uint8_t token;
        xQueueReceive(m.queue, &token, wait);
        lock(m);
        wait = step(m, xTaskGetTickCount());
        std::deque<Report> reports;
        // Taking the whole list lets the mutex go before the callbacks run. A callback may call
        // the SDK, which takes this mutex, and the mutex is not recursive.
        reports.swap(m.reports);
        {
            std::lock_guard<std::mutex> guard(g_injected_lock);
            // Injected reports go behind the model's own. This list has a host mutex of its own
            // because host threads outside the simulated CPU can't take a FreeRTOS mutex.
            for(Report& r : g_injected) reports.push_back(std::move(r));
            g_injected.clear();
        }
        bool joined = m.station == Station::Joined;
        unlock(m);

        for(Report& r : reports) {
            // The mask reduces the event to its group, the index that sli_wifi_set_callback stores
            // under. Reports of a group without a callback are dropped.
            Callback cb = m.callbacks[r.event & SL_WIFI_EVENT_GROUP_MASK];
            if(cb.function) cb.function(r.event, r.data.empty() ? nullptr : r.data.data(), (uint32_t)r.data.size(), cb.arg);
        }
        while(std::optional<std::vector<uint8_t>> frame = sim_air::take_station_frame()) {
            // Frames are taken off the air even when not joined, so that old ones don't wait there
            // and turn up after a later join.
            if(!joined) continue;
            // The buffer lives on this task's stack for one pass, so the receiver must copy what
            // it wants to keep before it returns.
            sl_wifi_buffer buffer{std::move(*frame)};
            sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, &buffer);
        }
    }
}

// Runs its body once; later calls to sl_wifi_init reuse the objects, as sl_wifi_deinit leaves them
// in place.
void create_kernel_objects(Model& m) {
    if(m.created) return;
    m.created = true;
    m.mutex = xSemaphoreCreateMutexStatic(&m.mutex_buffer);
    m.queue = xQueueCreateStatic(kQueueLength, 1, m.queue_storage, &m.queue_buffer);
    // The task comes after the mutex and the queue, because it may run as soon as it is created
    // and uses both at once.
    m.task = xTaskCreateStatic(event_task, "NwpEvents", kTaskStackWords, nullptr, kTaskPriority, m.stack,
                               &m.task_buffer);
    sim_irq_set_handler(kNwpIrq, nwp_irq_handler);
    sim_irq_set_priority(kNwpIrq, kNwpIrqPriority);
    sim_irq_enable(kNwpIrq);
    // The listener comes last: from here on the air can raise the interrupt, whose handler needs
    // the queue.
    sim_air::set_listener([] { sim_irq_set_pending(kNwpIrq); });
}

/* The radio firmware runs in exactly one configuration: the co-processor's station beside
 * BLE, on 2.4 GHz. Anything else is refused before the processor starts. */
std::string check_configuration(const sl_wifi_device_configuration_t& c) {
    struct Field {
        const char* name;
        uint32_t value, expected;
    };
    const sl_wifi_boot_configuration_t& b = c.boot_config;
    const Field fields[] = {
        {"boot_option", c.boot_option, 49},
        {"band", (uint32_t)c.band, SL_WIFI_BAND_MODE_2_4GHZ},
        {"region_code", (uint32_t)c.region_code, SL_WIFI_REGION_WORLD_DOMAIN},
        {"oper_mode", b.oper_mode, 0},
        {"coex_mode", b.coex_mode, 0x000D},
        {"feature_bit_map", b.feature_bit_map, 0x00600037},
        {"tcp_ip_feature_bit_map", b.tcp_ip_feature_bit_map, 0x80000001},
        {"custom_feature_bit_map", b.custom_feature_bit_map, 0x81001400},
        {"ext_custom_feature_bit_map", b.ext_custom_feature_bit_map, 0xA0402080},
        {"bt_feature_bit_map", b.bt_feature_bit_map, 0xC0000000},
        {"ext_tcp_ip_feature_bit_map", b.ext_tcp_ip_feature_bit_map, 0x80000000},
        {"ble_feature_bit_map", b.ble_feature_bit_map, 0xE81E1A50},
        {"ble_ext_feature_bit_map", b.ble_ext_feature_bit_map, 0x00186C14},
        {"config_feature_bit_map", b.config_feature_bit_map, 0x00000001},
        {"ta_pool.tx_ratio_in_buffer_pool", c.ta_pool.tx_ratio_in_buffer_pool, 1},
        {"ta_pool.rx_ratio_in_buffer_pool", c.ta_pool.rx_ratio_in_buffer_pool, 1},
        {"ta_pool.global_ratio_in_buffer_pool", c.ta_pool.global_ratio_in_buffer_pool, 1},
        {"efuse_data_type", c.efuse_data_type, 0},
        {"nwp_fw_image_number", c.nwp_fw_image_number, 0},
    };
    for(const Field& f : fields) {
        if(f.value != f.expected) {
            char text[128];
            std::snprintf(text, sizeof(text), "%s is 0x%lX, the radio firmware runs with 0x%lX", f.name,
                          (unsigned long)f.value, (unsigned long)f.expected);
            return text;
        }
    }
    return "";
}

}  // namespace

const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {
    SL_WIFI_SCAN_TYPE_ACTIVE, 0, 0, 0xFFFF, {0}, 0,
};

extern "C" {

sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t, void*, uint32_t, void*) {
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void*,
                         sl_wifi_callback_function_t) {
    if(!configuration) return SL_STATUS_INVALID_PARAMETER;
    Model& m = model();
    // Needed even if the configuration turns out wrong, as recording the error takes the mutex.
    create_kernel_objects(m);
    std::string error = check_configuration(*configuration);
    lock(m);
    // Kept for last_init_error, since the caller gets no more than a status. A successful init
    // stores the empty string and so clears an earlier error.
    m.init_error = error;
    if(error.empty()) {
        m.initialised = true;
        si91x_nwp_set_running(true);
        // An address in the configuration replaces the one set by the simulator; with a null
        // pointer the present one stays.
        if(configuration->mac_address) g_settings.mac = *configuration->mac_address;
    }
    unlock(m);
    return error.empty() ? SL_STATUS_OK : SL_STATUS_INVALID_CONFIGURATION;
}

sl_status_t sl_wifi_deinit(void) {
    Model& m = model();
    // Before the first sl_wifi_init there is no mutex to take and nothing to stop, so this counts
    // as success.
    if(!m.created) return SL_STATUS_OK;
    lock(m);
    if(m.station != Station::Idle) sim_air::leave();
    m.initialised = false;
    si91x_nwp_set_running(false);
    m.station = Station::Idle;
    m.scanning = false;
    // Credentials must be set again after the next init. Callbacks, stored results and counters
    // stay.
    for(Credential& c : m.credentials) c = Credential{};
    unlock(m);
    return SL_STATUS_OK;
}

sl_status_t sli_wifi_set_callback(sl_wifi_event_t event_group, sl_wifi_callback_function_t function, void* arg) {
    // These are the two groups the model reports on; the check also keeps the index below within
    // the table.
    if(event_group != SL_WIFI_SCAN_RESULT_EVENTS && event_group != SL_WIFI_STATS_RESPONSE_EVENTS) {
        return SL_STATUS_NOT_SUPPORTED;
    }
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    lock(m);
    // Replaces an earlier callback of the group. A null function turns its reports off, as the
    // event task skips it.
    m.callbacks[event_group] = Callback{function, arg};
    unlock(m);
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t interface,
                                                      const sl_wifi_advanced_client_configuration_t* configuration) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!configuration || !is_client(interface)) return SL_STATUS_INVALID_PARAMETER;
    lock(m);
    // step reads these values afresh on each pass, so they also apply to a loss or re-join already
    // under way.
    m.advanced = *configuration;
    unlock(m);
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
    if(!model().initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!mac || !is_client(interface)) return SL_STATUS_INVALID_PARAMETER;
    *mac = g_settings.mac;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
    if(!model().initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!version) return SL_STATUS_INVALID_PARAMETER;
    *version = g_settings.firmware;
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    // Stricter than is_client: the 2.4 GHz client interface is the one value accepted.
    if(!configuration || interface != SL_WIFI_CLIENT_2_4GHZ_INTERFACE) return SL_STATUS_INVALID_PARAMETER;
    lock(m);
    sl_status_t status = SL_STATUS_IN_PROGRESS;
    // The radio does one thing at a time: a scan is refused during another scan or while a connect
    // is waiting. An existing link doesn't prevent it.
    if(m.scanning || m.joining) {
        status = SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
    } else {
        m.counters.scans++;
        m.scanning = true;
        m.scan_done_at = xTaskGetTickCount() + g_settings.scan_ms;
        m.scan_ssid_given = optional_ssid != nullptr;
        // Copied, so the caller's SSID need not outlive this call although the scan finishes
        // later.
        if(optional_ssid) m.scan_ssid = *optional_ssid;
        m.scan_channels = configuration->channel_bitmap_2g4;
    }
    unlock(m);
    // The event task may be asleep with no timeout and would not notice scan_done_at by itself. In
    // progress is the success result here; the outcome follows through the scan callback.
    if(status == SL_STATUS_IN_PROGRESS) wake(m);
    return status;
}

sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!parameters || !parameters->scan_info || !is_client(interface)) return SL_STATUS_INVALID_PARAMETER;
    lock(m);
    // With 12 results stored and room for 10, the first 10 are copied and scan_count is 10. The
    // stored list is left intact, so it can be read again.
    uint32_t n = std::min<uint32_t>((uint32_t)m.stored.size(), parameters->array_length);
    std::copy(m.stored.begin(), m.stored.begin() + n, parameters->scan_info);
    parameters->scan_count = n;
    unlock(m);
    return SL_STATUS_OK;
}

void sli_wifi_flush_scan_results_database(void) {
    Model& m = model();
    // Without this, a flush before the first init would take a mutex that doesn't exist.
    if(!m.created) return;
    lock(m);
    m.stored.clear();
    unlock(m);
}

sl_status_t sl_wifi_set_credential(sl_wifi_credential_id_t id, sl_wifi_credential_type_t type, const void* credential,
                                   uint32_t size) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    if(id >= SL_NET_CREDENTIAL_COUNT || (size > 0 && !credential) || size > SL_NET_CREDENTIAL_SIZE_MAX) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    lock(m);
    Credential& c = m.credentials[id];
    // Overwrites the old key in place first, since assigning a shorter one would leave the old
    // tail in the string's memory.
    std::fill(c.bytes.begin(), c.bytes.end(), '\0');
    c.set = true;
    c.type = type;
    c.bytes.assign(static_cast<const char*>(credential), size);
    m.counters.credentials_set++;
    unlock(m);
    return SL_STATUS_OK;
}

// Blocks the calling task for the simulated join time, then makes one attempt and returns its
// result. A failed first join is not retried: the station stays Idle, and background re-joining
// starts after the loss of a link that once stood.
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!configuration || !is_client(interface) || configuration->ssid.length > 32) return SL_STATUS_INVALID_PARAMETER;
    lock(m);
    if(m.scanning || m.joining) {
        unlock(m);
        return SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
    }
    // Any present link or re-joining is given up before the new attempt, without a report to the
    // callbacks.
    if(m.station != Station::Idle) sim_air::leave();
    m.station = Station::Idle;
    m.joining = true;
    m.config = *configuration;
    // The mutex must be free during the delay, or the event task and all other SDK calls would
    // stall; m.joining guards the gap instead.
    unlock(m);

    /* authentication and association take their time on the air */
    uint32_t takes = g_settings.join_ms;
    // With a join time of 300 ms and a timeout of 200 ms, the call waits 200 ms and returns the
    // timeout without trying to join.
    vTaskDelay(pdMS_TO_TICKS(std::min(takes, timeout_ms)));
    lock(m);
    m.joining = false;
    sl_status_t status = takes > timeout_ms ? SL_STATUS_TIMEOUT : join_status(try_join(m));
    unlock(m);
    // Has the event task deliver the associated report and begin watching the link.
    wake(m);
    return status;
}

sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!is_client(interface)) return SL_STATUS_INVALID_PARAMETER;
    lock(m);
    m.counters.leaves++;
    // Must come before the station is set to Idle, as it depends on the old state. A station that
    // is re-joining gets no second report, because the loss was reported when it happened.
    if(m.station == Station::Joined) report_state(m, SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_REASON_USER_DEAUTH);
    if(m.station != Station::Idle) sim_air::leave();
    // Also ends background re-joining, since step acts on the Joined and Rejoining states alone.
    m.station = Station::Idle;
    unlock(m);
    wake(m);
    return SL_STATUS_OK;
}

sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface, sl_wifi_interface_info_t* info) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!info || !is_client(interface)) return SL_STATUS_INVALID_PARAMETER;
    lock(m);
    sl_status_t status = SL_STATUS_WIFI_NOT_CONNECTED;
    // While re-joining, the answer is not connected, although m.ap still holds the lost access
    // point.
    if(m.station == Station::Joined) {
        *info = sl_wifi_interface_info_t{};
        std::memcpy(info->bssid, m.ap.bssid.data(), sizeof(info->bssid));
        info->channel = m.ap.channel;
        std::memcpy(info->ssid, m.ap.ssid.data(), std::min<size_t>(m.ap.ssid.size(), 32));
        std::memcpy(info->mac_address, g_settings.mac.octet, sizeof(info->mac_address));
        status = SL_STATUS_OK;
    }
    unlock(m);
    return status;
}

sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!rssi || !is_client(interface)) return SL_STATUS_INVALID_PARAMETER;
    lock(m);
    sl_status_t status = SL_STATUS_WIFI_NOT_CONNECTED;
    if(m.station == Station::Joined) {
        // Asks the air for a fresh value. If the access point isn't heard but the link is not yet
        // given up, the last known signal is returned.
        if(std::optional<sim_air::AccessPoint> seen = sim_air::associated()) m.ap.rssi = seen->rssi;
        *rssi = m.ap.rssi;
        status = SL_STATUS_OK;
    }
    unlock(m);
    return status;
}

sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t data_length) {
    Model& m = model();
    if(!m.initialised) return SL_STATUS_NOT_INITIALIZED;
    if(!data || data_length == 0 || !is_client(interface)) return SL_STATUS_INVALID_PARAMETER;
    lock(m);
    bool joined = m.station == Station::Joined;
    unlock(m);
    // The link can still drop between releasing the mutex and sending, so a refusal by the air
    // below gives the same status.
    if(!joined) return SL_STATUS_WIFI_NOT_CONNECTED;
    return sim_air::station_send(static_cast<const uint8_t*>(data), data_length) ? SL_STATUS_OK
                                                                                : SL_STATUS_WIFI_NOT_CONNECTED;
}

// Returns a pointer into the buffer, not a copy, so it is valid as long as the buffer is. For 60
// bytes and an offset of 14 the length is 46; an offset of 60 is still accepted and gives 0. The
// length pointer may be null.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* length) {
    if(!buffer || offset > buffer->data.size()) {
        if(length) *length = 0;
        return nullptr;
    }
    if(length) *length = (uint16_t)(buffer->data.size() - offset);
    return buffer->data.data() + offset;
}

}  // extern "C"

namespace sl_wifi_sim {

// Restores the settings alone. The Model keeps its station, credentials, stored results and
// counters.
void reset() {
    g_settings = Settings{};
}
void set_mac_address(const sl_mac_address_t& mac) {
    g_settings.mac = mac;
}
void set_firmware_version(const sl_wifi_firmware_version_t& version) {
    g_settings.firmware = version;
}
void set_scan_time_ms(uint32_t ms) {
    g_settings.scan_ms = ms;
}
void set_join_time_ms(uint32_t ms) {
    g_settings.join_ms = ms;
}
// Takes effect when the scan finishes, not when it starts: sl_wifi_start_scan still returns in
// progress, and the status reaches the scan callback with the fail flag.
void fail_next_scan(sl_status_t status) {
    g_settings.next_scan_failure = status;
}
// Delivers a report without changing the model: the station state stays as it is, and the fields
// other than the two codes are zero.
void report_module_state(uint8_t state_code, uint8_t reason_code) {
    sl_wifi_module_state_stats_t stats{};
    stats.state_code = state_code;
    stats.reason_code = reason_code;
    Report r{SL_WIFI_STATS_MODULE_STATE_EVENT, std::vector<uint8_t>(sizeof(stats))};
    std::memcpy(r.data.data(), &stats, sizeof(stats));
    {
        std::lock_guard<std::mutex> guard(g_injected_lock);
        // Queued before the interrupt is raised, so the task it wakes finds the report.
        g_injected.push_back(std::move(r));
    }
    sim_irq_set_pending(kNwpIrq);
}
// Sends a scan report with a count of 0, whether or not a scan is running. It neither ends a
// running scan nor touches the stored results.
void report_scan_completion() {
    uint32_t count = 0;
    Report r{SL_WIFI_SCAN_RESULT_EVENTS, std::vector<uint8_t>(sizeof(count))};
    {
        std::lock_guard<std::mutex> guard(g_injected_lock);
        g_injected.push_back(std::move(r));
    }
    sim_irq_set_pending(kNwpIrq);
}
std::string last_init_error() {
    return model().init_error;
}
bool running() {
    return model().initialised;
}
// An id outside the table and a credential not set both give an empty string, as does one set with
// size 0.
std::string credential(uint32_t id) {
    Model& m = model();
    return id < SL_NET_CREDENTIAL_COUNT && m.credentials[id].set ? m.credentials[id].bytes : "";
}
Counters counters() {
    return model().counters;
}

}  // namespace sl_wifi_sim
