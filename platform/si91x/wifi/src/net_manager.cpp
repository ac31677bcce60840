/* The network manager: profiles and credentials, and the dispatch of init, up and down to the
 * interface's steps, which the firmware supplies (sl_net.h). */
#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include <algorithm>
#include <cstring>

#include "sl_net.h"

namespace {

// Keeps the Wi-Fi client profiles in RAM and forwards init, up and down to the client or access
// point function that the interface id selects. The dispatchers hold no state and hand back the
// status of the function they call. Profiles live in one static table, copied in and out by value
// with the scheduler suspended. Credentials are not kept here but passed on to
// sl_wifi_set_credential.
struct Profiles {
    bool set[SL_NET_PROFILE_COUNT] = {};
    sl_net_wifi_client_profile_t client[SL_NET_PROFILE_COUNT] = {};
};

Profiles g_profiles;

bool known(sl_net_interface_t interface) {
    return interface == SL_NET_WIFI_CLIENT_INTERFACE || interface == SL_NET_WIFI_AP_INTERFACE;
}

}  // namespace

extern "C" {

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler) {
    switch(interface) {
    case SL_NET_WIFI_CLIENT_INTERFACE: return sl_net_wifi_client_init(interface, configuration, context, event_handler);
    case SL_NET_WIFI_AP_INTERFACE: return sl_net_wifi_ap_init(interface, configuration, context, event_handler);
    }
    return SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    if(profile_id >= SL_NET_PROFILE_COUNT) return SL_STATUS_INVALID_PARAMETER;
    switch(interface) {
    case SL_NET_WIFI_CLIENT_INTERFACE: return sl_net_wifi_client_up(interface, profile_id);
    case SL_NET_WIFI_AP_INTERFACE: return sl_net_wifi_ap_up(interface, profile_id);
    }
    return SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_net_down(sl_net_interface_t interface) {
    switch(interface) {
    case SL_NET_WIFI_CLIENT_INTERFACE: return sl_net_wifi_client_down(interface);
    case SL_NET_WIFI_AP_INTERFACE: return sl_net_wifi_ap_down(interface);
    }
    return SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile) {
    // The SSID length is checked against its array here, so a stored profile has a length that
    // fits the buffer.
    if(interface != SL_NET_WIFI_CLIENT_INTERFACE || id >= SL_NET_PROFILE_COUNT || !profile ||
       profile->config.ssid.length > sizeof(profile->config.ssid.value)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // With the scheduler suspended no other task can see a half-copied profile. Nothing between
    // suspend and resume may block.
    vTaskSuspendAll();
    g_profiles.client[id] = *profile;
    g_profiles.set[id] = true;
    xTaskResumeAll();
    return SL_STATUS_OK;
}

sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile) {
    if(!known(interface) || id >= SL_NET_PROFILE_COUNT || !profile) return SL_STATUS_INVALID_PARAMETER;
    // An access point interface is valid but has no stored profile, as sl_net_set_profile takes
    // client profiles alone, so it gets the same answer as an empty slot.
    if(interface != SL_NET_WIFI_CLIENT_INTERFACE || !g_profiles.set[id]) return SL_STATUS_NOT_INITIALIZED;
    vTaskSuspendAll();
    *profile = g_profiles.client[id];
    xTaskResumeAll();
    return SL_STATUS_OK;
}

sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length) {
    if(type != SL_NET_WIFI_PSK && type != SL_NET_WIFI_PMK) return SL_STATUS_NOT_SUPPORTED;
    // The id, pointer and length go on unchecked; sl_wifi_set_credential validates them and
    // refuses until sl_wifi_init has succeeded.
    return sl_wifi_set_credential(id, SL_WIFI_PSK_CREDENTIAL, credential, credential_length);
}

}  // extern "C"
