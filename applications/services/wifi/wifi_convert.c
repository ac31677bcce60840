/* Between the platform's values and the control channel's. */
#include "kelo/core/check.h"
#include "wifi_i.h"

/* Several platform codes share one answer: a security mismatch and a failed handshake both reach
   the host as an authentication failure. Codes not listed become WifiStatusError, so a new one
   needs its own case to be told apart. */
WifiStatus wifi_decode_sl_status(sl_status_t status) {
    switch(status) {
    case SL_STATUS_OK: return WifiStatusOk;
    case SL_STATUS_SI91X_SCAN_NOT_POSSIBLE: return WifiStatusScanNotPossible;
    case SL_STATUS_SI91X_NO_AP_FOUND: return WifiStatusAccessPointNotFound;
    case SL_STATUS_SI91X_SECURITY_MISMATCH:
    case SL_STATUS_SI91X_HANDSHAKE_FAILED: return WifiStatusAuthenticationFailed;
    default: return WifiStatusError;
    }
}

/* Unlike the decoders, this one crashes on a value outside the enum, so the mode must be
   range-checked before the call. */
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode) {
    switch(mode) {
    case WifiSecurityModeOpen: return SL_WIFI_OPEN;
    case WifiSecurityModeWpa: return SL_WIFI_WPA;
    case WifiSecurityModeWpa2: return SL_WIFI_WPA2;
    case WifiSecurityModeWep: return SL_WIFI_WEP;
    case WifiSecurityModeWpaWpa2Mixed: return SL_WIFI_WPA_WPA2_MIXED;
    case WifiSecurityModeWpa3: return SL_WIFI_WPA3;
    case WifiSecurityModeWpa3Transition: return SL_WIFI_WPA3_TRANSITION;
    /* The round trip is not exact here: Unsupported encodes to SL_WIFI_OPEN, which decodes to
       WifiSecurityModeOpen. */
    case WifiSecurityModeUnsupported: return SL_WIFI_OPEN;
    /* Max is no mode, so it leaves the switch and reaches the crash below. */
    case WifiSecurityModeMax: break;
    }
    kelo_crash("Invalid WifiSecurityMode value");
}

/* Values outside the platform's known ones are reported as Unsupported. */
WifiSecurityMode wifi_decode_security_mode(sl_wifi_security_t security) {
    switch(security) {
    case SL_WIFI_OPEN: return WifiSecurityModeOpen;
    case SL_WIFI_WPA: return WifiSecurityModeWpa;
    case SL_WIFI_WPA2: return WifiSecurityModeWpa2;
    case SL_WIFI_WEP: return WifiSecurityModeWep;
    case SL_WIFI_WPA_WPA2_MIXED: return WifiSecurityModeWpaWpa2Mixed;
    case SL_WIFI_WPA3: return WifiSecurityModeWpa3;
    case SL_WIFI_WPA3_TRANSITION: return WifiSecurityModeWpa3Transition;
    default: return WifiSecurityModeUnsupported;
    }
}

/* An open network has no key to look up; every other mode shares the one default client credential
   slot. */
sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode) {
    return mode == WifiSecurityModeOpen ? SL_NET_NO_CREDENTIAL_ID : SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
}
