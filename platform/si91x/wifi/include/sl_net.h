/* The network manager over the Wi-Fi interface: bring an interface up or down from a stored
 * profile and credential.
 *
 *   sl_net_init(SL_NET_WIFI_CLIENT_INTERFACE, &config, NULL, NULL);
 *   sl_net_set_profile(SL_NET_WIFI_CLIENT_INTERFACE, 0, &profile);
 *   sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK, text, len);
 *   sl_net_up(SL_NET_WIFI_CLIENT_INTERFACE, 0);
 *
 * The steps of each interface (init, up, down) are supplied by the firmware as the
 * sl_net_wifi_client_* and sl_net_wifi_ap_* functions below: the manager calls them. */
#pragma once

#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SL_NET_WIFI_CLIENT_INTERFACE = 1,
    SL_NET_WIFI_AP_INTERFACE = 2,
} sl_net_interface_t;

typedef uint32_t sl_net_profile_id_t;
#define SL_NET_PROFILE_COUNT 4u

typedef uint32_t sl_net_credential_id_t;
#define SL_NET_NO_CREDENTIAL_ID ((sl_net_credential_id_t)0)
#define SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID ((sl_net_credential_id_t)1)
#define SL_NET_DEFAULT_WIFI_AP_CREDENTIAL_ID ((sl_net_credential_id_t)2)
#define SL_NET_CREDENTIAL_COUNT 8u

typedef enum {
    SL_NET_WIFI_PSK = 1, /* a passphrase (8 to 63 characters) or 64 hexadecimal digits of key */
    SL_NET_WIFI_PMK = 2,
} sl_net_credential_type_t;

/* The longest credential kept. */
#define SL_NET_CREDENTIAL_SIZE_MAX 64u

typedef struct {
    sl_wifi_client_configuration_t config;
} sl_net_wifi_client_profile_t;

typedef sl_status_t (*sl_net_event_handler_t)(uint32_t event, sl_status_t status, void* data, uint32_t data_length);

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler);
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_down(sl_net_interface_t interface);

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile);
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile);
/* Copies the credential; the caller may wipe its own copy at once. */
sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length);

/* ---- Steps supplied by the firmware ---- */
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration, void* context,
                                    sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);

#ifdef __cplusplus
}
#endif
